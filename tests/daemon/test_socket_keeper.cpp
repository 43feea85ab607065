// The keeper lets a socket go only once the loopback's receive backlogs are known to be worked off:
// while that cannot be confirmed (here the process has no descriptor left for the markers), the
// socket stays kept, so that no datagram still on its way lands in a socket bound after it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/PWSocketKeeper.h"
#include "foundation/KLTLogging.h"
#include "support/DescriptorExhaustion.h"
#include "support/PoolThreads.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

TEST(SocketKeeper, ASocketIsKeptUntilTheBacklogsAreKnownToBeWorkedOff) {
    PWSocketKeeper keeper;
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    struct stat info{};
    ASSERT_EQ(::fstat(socket, &info), 0);
    HeldProcessSocket::Refusal refusal;
    auto held = HeldProcessSocket::take(::getpid(), info.st_ino, refusal);
    ASSERT_TRUE(held) << refusal.why;
    ::close(socket);  // the keeper's copy is the socket's last
    const auto id = keeper.keep(std::move(*held), {});
    ASSERT_NE(id, 0u);
    ASSERT_EQ(keeper.kept(), 1u);

    clearMemoryLog();
    test::waitUntilEveryPoolThreadRan();
    test::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.ok());
    keeper.release(id);
    // The keeper has tried and could not confirm: the socket is still kept. (Judged once the
    // descriptors are back: a failure's message needs some.)
    const bool tried = test::waitFor([&] {
        exhaustion.topUp();
        return memoryLogContains("Holding 1 socket(s) until the datagrams sent to them are delivered");
    });
    const size_t keptWhileUnconfirmed = keeper.kept();
    exhaustion.release();
    EXPECT_TRUE(tried) << "the socket was let go unconfirmed";
    EXPECT_EQ(keptWhileUnconfirmed, 1u);
    // Confirmed once markers can be sent again.
    EXPECT_TRUE(test::waitFor([&] { return keeper.kept() == 0; }));
}

}  // namespace
}  // namespace kl
