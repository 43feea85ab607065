// Which datagrams of the input socket are taken: only the viewer's address, one source port fixed
// by the first datagram, and over loopback only from sockets of root or the session's user. The
// owner lookup is checked against real sockets, asked of the kernel without its tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "screen/input/InputSourceFilter.h"
#include "screen/input/RateLimitedLog.h"
#include "screen/input/UdpSocketOwner.h"
#include "support/SocketAsUser.h"
#include "support/WithoutSocketTables.h"

namespace kl {
namespace {

sockaddr_storage address(const char* ip, uint16_t port) {
    sockaddr_storage s{};
    if (std::string(ip).find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &v6.sin6_addr);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(s);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        inet_pton(AF_INET, ip, &v4.sin_addr);
    }
    return s;
}

TEST(InputSourceFilter, TakesOnlyTheViewersAddressAndFirstPort) {
    InputSourceFilter filter(1000, [](const sockaddr_storage&, const sockaddr_storage&) { return std::optional<uid_t>(1000); });
    const auto ours = address("192.0.2.1", 7002);
    EXPECT_EQ(filter.check(address("192.0.2.7", 5000), ours), InputSourceFilter::NoViewer);
    auto viewer = address("192.0.2.7", 49152);  // the main channel's peer; its port does not matter
    filter.viewerChanged(&viewer);
    EXPECT_EQ(filter.check(address("192.0.2.8", 5000), ours), InputSourceFilter::OtherAddress);
    EXPECT_EQ(filter.check(address("192.0.2.7", 5000), ours), InputSourceFilter::Accepted);
    EXPECT_EQ(filter.check(address("192.0.2.7", 5001), ours), InputSourceFilter::OtherPort);
    EXPECT_EQ(filter.check(address("::ffff:192.0.2.7", 5000), ours), InputSourceFilter::Accepted);
    // A new viewer chooses its port again.
    filter.viewerChanged(&viewer);
    EXPECT_EQ(filter.check(address("192.0.2.7", 5001), ours), InputSourceFilter::Accepted);
    filter.viewerChanged(nullptr);
    EXPECT_EQ(filter.check(address("192.0.2.7", 5001), ours), InputSourceFilter::NoViewer);
}

TEST(InputSourceFilter, LoopbackSocketsMustBelongToRootOrTheSessionUser) {
    std::optional<uid_t> owner;
    int lookups = 0;
    auto ours = address("127.0.0.1", 7002);
    InputSourceFilter filter(1000, [&](const sockaddr_storage&, const sockaddr_storage& peer) {
        ++lookups;
        EXPECT_EQ(std::memcmp(&peer, &ours, sizeof ours), 0) << "asked from another end than the input socket";
        return owner;
    });
    auto viewer = address("127.0.0.1", 40000);
    filter.viewerChanged(&viewer);
    owner = 1001;
    EXPECT_EQ(filter.check(address("127.0.0.1", 6000), ours), InputSourceFilter::ForeignOwner);
    owner.reset();  // no such socket (a forged source)
    EXPECT_EQ(filter.check(address("127.0.0.1", 6000), ours), InputSourceFilter::ForeignOwner);
    owner = 0;
    EXPECT_EQ(filter.check(address("127.0.0.1", 6001), ours), InputSourceFilter::Accepted);
    // The port is fixed now; another local user's socket cannot take over.
    owner = 1001;
    EXPECT_EQ(filter.check(address("127.0.0.1", 6000), ours), InputSourceFilter::OtherPort);
    EXPECT_EQ(filter.check(address("127.0.0.1", 6001), ours), InputSourceFilter::Accepted);
    EXPECT_EQ(lookups, 3);

    auto v6 = address("::1", 40000);
    ours = address("::1", 7002);
    filter.viewerChanged(&v6);
    owner = 1000;
    EXPECT_EQ(filter.check(address("::1", 6002), ours), InputSourceFilter::Accepted);
}

// fd bound at ip (port 0: a free one), and its address.
sockaddr_storage bindAt(int fd, const char* ip, uint16_t port = 0) {
    sockaddr_storage bound = address(ip, port);
    socklen_t length = bound.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), length), 0) << ip;
    length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return bound;
}

// The socket that sent a datagram to the input socket, as the input socket sees its source: bound
// there or to a wildcard of its family, connected to the input socket or to nothing; a socket
// connected elsewhere, or gone, is no one's.
TEST(UdpSocketOwner, FindsTheSocketThatSentToTheInputSocket) {
    struct Case {
        const char* what;
        const char* ip;      // the sender's (and the input socket's) loopback address
        const char* bindAt;  // where the sender is bound
        int connect;         // 0: not connected, 1: to the input socket, 2: elsewhere
        bool closed;
        bool found;
    };
    const Case cases[] = {
        {"bound to the address", "127.0.0.1", "127.0.0.1", 0, false, true},
        {"connected to the input socket", "127.0.0.1", "127.0.0.1", 1, false, true},
        {"bound to the wildcard", "127.0.0.1", "0.0.0.0", 0, false, true},
        {"connected elsewhere", "127.0.0.1", "127.0.0.1", 2, false, false},
        {"gone", "127.0.0.1", "127.0.0.1", 0, true, false},
        {"IPv6", "::1", "::1", 1, false, true},
        {"IPv6 wildcard", "::1", "::", 0, false, true},
    };
    const uid_t owner = ::geteuid() == 0 ? 4242 : ::geteuid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int family = std::string(c.ip).find(':') != std::string::npos ? AF_INET6 : AF_INET;
        const int input = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_storage ours = bindAt(input, c.ip);
        const int sender = test::socketAsUser(family, SOCK_DGRAM, owner);
        sockaddr_storage from = bindAt(sender, c.bindAt);
        sockaddr_storage elsewhere = address(c.ip, 9);
        const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (c.connect) {
            ASSERT_EQ(::connect(sender, reinterpret_cast<const sockaddr*>(c.connect == 1 ? &ours : &elsewhere), length), 0);
        }
        if (c.connect != 2) {
            // The source the input socket sees.
            const char byte = 1;
            ASSERT_EQ(::sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&ours), length), 1);
            socklen_t fromLength = sizeof from;
            char received = 0;
            ASSERT_EQ(::recvfrom(input, &received, 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 1);
        }
        if (c.closed) ::close(sender);
        EXPECT_EQ(udpSocketOwner(from, ours), c.found ? std::optional<uid_t>(owner) : std::nullopt);
        if (!c.closed) ::close(sender);
        ::close(input);
    }
    EXPECT_TRUE(isLoopbackAddress(address("127.3.2.1", 1)));
    EXPECT_TRUE(isLoopbackAddress(address("::ffff:127.0.0.1", 1)));
    EXPECT_FALSE(isLoopbackAddress(address("192.0.2.1", 1)));
    EXPECT_FALSE(isLoopbackAddress(address("::2", 1)));
}

// The screen service finds a sender's owner without reading the kernel's tables (hidden here: a
// read would wait for ever).
TEST(UdpSocketOwner, DoesNotReadTheKernelsTables) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding the tables needs a mount namespace: root";
    const int input = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage ours = bindAt(input, "127.0.0.1");
    const int sender = test::socketAsUser(AF_INET, SOCK_DGRAM, 4242);
    const sockaddr_storage from = bindAt(sender, "127.0.0.1");
    const auto probe = test::probeWithoutSocketTables([&] {
        const auto owner = udpSocketOwner(from, ours);
        return owner ? std::to_string(*owner) : std::string("none");
    });
    ASSERT_TRUE(probe.setUp) << "cannot hide the tables here";
    ASSERT_TRUE(probe.answer) << "the lookup waited on a hidden table";
    EXPECT_EQ(*probe.answer, "4242");
    ::close(sender);
    ::close(input);
}

// A local program of another user that sends from a socket of its own is refused; root's and the
// session user's sockets are taken.
TEST(InputSourceFilter, RealLoopbackSocketsOfOtherUsersAreRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to hold a socket as another user";
    const uid_t sessionUser = 4242, otherUser = 65534;
    const int input = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage ours = bindAt(input, "127.0.0.1");
    const int foreignSocket = test::socketAsUser(AF_INET, SOCK_DGRAM, otherUser), sessionSocket = test::socketAsUser(AF_INET, SOCK_DGRAM, sessionUser);
    const sockaddr_storage foreign = bindAt(foreignSocket, "127.0.0.1"), session = bindAt(sessionSocket, "127.0.0.1");
    const int rootSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage own = bindAt(rootSocket, "127.0.0.1");

    InputSourceFilter filter(sessionUser);
    auto viewer = address("127.0.0.1", 40000);
    for (const auto& [from, verdict] : {std::pair{foreign, InputSourceFilter::ForeignOwner},
                                        std::pair{own, InputSourceFilter::Accepted},
                                        std::pair{session, InputSourceFilter::Accepted}}) {
        filter.viewerChanged(&viewer);
        EXPECT_EQ(filter.check(from, ours), verdict) << socketAddressPort(from);
    }
    for (int fd : {rootSocket, sessionSocket, foreignSocket, input}) ::close(fd);
}

TEST(RateLimitedLog, AFloodOfRefusalsLeavesAFewLinesAndACount) {
    clearMemoryLog();
    RateLimitedLog log(2, std::chrono::seconds(10));
    auto start = RateLimitedLog::Clock::now();
    EXPECT_TRUE(log.log("refused 1", start));
    EXPECT_TRUE(log.log("refused 2", start + std::chrono::seconds(1)));
    for (int i = 3; i <= 7; ++i) EXPECT_FALSE(log.log("refused " + std::to_string(i), start + std::chrono::seconds(2)));
    EXPECT_TRUE(log.log("refused 8", start + std::chrono::seconds(11)));
    EXPECT_FALSE(memoryLogContains("refused 3"));
    EXPECT_TRUE(memoryLogContains("5 similar lines left out"));
    EXPECT_TRUE(memoryLogContains("refused 8"));
}

}  // namespace
}  // namespace kl
