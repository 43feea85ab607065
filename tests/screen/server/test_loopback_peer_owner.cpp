// The owner of a loopback connection's far end, asked of the kernel: real
// connections made by this user and by another one, and one whose program closed it at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include "LoopbackClient.h"
#include "screen/server/LoopbackPeerOwner.h"

namespace kl {
namespace {

// A listener on loopback of the family, a client socket created by ownerUid (closed before the
// service accepts it when closedFirst), and the service's accepted end.
struct LoopbackPair {
    int listener = -1, client = -1, accepted = -1;
    LoopbackPair(int family, uid_t ownerUid, bool closedFirst = false) {
        listener = ::socket(family, SOCK_STREAM, 0);
        socklen_t length;
        sockaddr_storage address = loopbackSocketAddress(family, 0, length);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0) return;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = test::socketOwnedBy(family, ownerUid);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
        if (closedFirst) {
            ::close(client);
            client = -1;
        }
        accepted = ::accept(listener, nullptr, nullptr);
    }
    ~LoopbackPair() {
        for (int fd : {accepted, client, listener})
            if (fd >= 0) ::close(fd);
    }
};

TEST(LoopbackPeerOwner, NamesTheUserWhoseProgramConnected) {
    std::vector<uid_t> owners = {::geteuid()};
    if (::geteuid() == 0) owners.push_back(65534);  // another user needs root to pose as
    for (int family : {AF_INET, AF_INET6}) {
        for (uid_t owner : owners) {
            LoopbackPair pair(family, owner);
            if (pair.accepted < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback";
            ASSERT_GE(pair.accepted, 0);
            EXPECT_EQ(loopbackPeerOwner(pair.accepted), owner) << family;
            EXPECT_EQ(isPermittedViewerOwner(owner, 1000), owner == 0) << owner;
        }
    }
    EXPECT_FALSE(loopbackPeerOwner(-1));
}

// A client that closes at once leaves a table entry without an owning socket (the kernel prints
// uid 0 for it): it is nobody's, not root's.
TEST(LoopbackPeerOwner, AClientThatClosedAtOnceHasNoOwner) {
    for (int family : {AF_INET, AF_INET6}) {
        LoopbackPair pair(family, ::geteuid(), true);
        if (pair.accepted < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback";
        ASSERT_GE(pair.accepted, 0);
        EXPECT_EQ(loopbackPeerOwner(pair.accepted), std::nullopt) << family;
    }
}

}  // namespace
}  // namespace kl
