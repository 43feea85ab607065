// Which datagrams of the input socket are taken: only the viewer's address, one source port fixed
// by the first datagram, and over loopback only from the one socket, of root or the session's
// user, that sent the viewer's first datagram, judged for every datagram. The lookup is checked
// against real sockets, asked of the kernel without its tables, and a real relay's port taken over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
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

// The kernel's answer for a sender: an open socket of owner numbered cookie; no owner: none there.
SocketLookup senderOf(std::optional<uid_t> owner, uint64_t cookie = 1) {
    if (!owner) return {SocketLookup::Answer::NoSuchSocket, {}};
    SocketLookup found{SocketLookup::Answer::Found, {}};
    found.socket.uid = *owner;
    found.socket.inode = 100 + cookie;
    found.socket.cookie = cookie;
    return found;
}

TEST(InputSourceFilter, TakesOnlyTheViewersAddressAndFirstPort) {
    InputSourceFilter filter(1000, [](const sockaddr_storage&, const sockaddr_storage&) { return senderOf(1000); });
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

// Over loopback every datagram is judged by the socket that sent it: root's or the session user's,
// and the one that sent the viewer's first accepted datagram; a socket that holds that port later,
// whoever owns it, is another.
TEST(InputSourceFilter, LoopbackDatagramsAreJudgedByTheirSendingSocketEachTime) {
    SocketLookup sender;
    int lookups = 0;
    auto ours = address("127.0.0.1", 7002);
    InputSourceFilter filter(1000, [&](const sockaddr_storage&, const sockaddr_storage& bound) {
        ++lookups;
        EXPECT_EQ(std::memcmp(&bound, &ours, sizeof ours), 0) << "asked from another end than the input socket";
        return sender;
    });
    auto viewer = address("127.0.0.1", 40000);
    filter.viewerChanged(&viewer);
    sender = senderOf(1001);
    EXPECT_EQ(filter.check(address("127.0.0.1", 6000), ours), InputSourceFilter::ForeignOwner);
    sender = senderOf(std::nullopt);  // no such socket (a forged source)
    EXPECT_EQ(filter.check(address("127.0.0.1", 6000), ours), InputSourceFilter::ForeignOwner);
    sender = {SocketLookup::Answer::CannotAsk, {}};
    EXPECT_EQ(filter.check(address("127.0.0.1", 6000), ours), InputSourceFilter::ForeignOwner);
    sender = senderOf(0, 7);
    EXPECT_EQ(filter.check(address("127.0.0.1", 6001), ours), InputSourceFilter::Accepted);
    EXPECT_EQ(filter.check(address("127.0.0.1", 6001), ours), InputSourceFilter::Accepted);
    lookups = 0;
    // Another port is refused without asking.
    EXPECT_EQ(filter.check(address("127.0.0.1", 6000), ours), InputSourceFilter::OtherPort);
    EXPECT_EQ(lookups, 0);
    // The port's later holders: another user's, another of root's, the session user's.
    for (const auto& [later, verdict] : {std::pair{senderOf(1001, 8), InputSourceFilter::ForeignOwner},
                                         std::pair{senderOf(0, 9), InputSourceFilter::OtherSocket},
                                         std::pair{senderOf(1000, 10), InputSourceFilter::OtherSocket},
                                         std::pair{senderOf(std::nullopt), InputSourceFilter::ForeignOwner}}) {
        sender = later;
        EXPECT_EQ(filter.check(address("127.0.0.1", 6001), ours), verdict) << sender.socket.cookie;
    }
    EXPECT_EQ(lookups, 4);
    // Refusals leave the viewer's socket the chosen one.
    sender = senderOf(0, 7);
    EXPECT_EQ(filter.check(address("127.0.0.1", 6001), ours), InputSourceFilter::Accepted);

    // A new viewer's socket is chosen again.
    auto v6 = address("::1", 40000);
    ours = address("::1", 7002);
    filter.viewerChanged(&v6);
    sender = senderOf(1000, 11);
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

// The owner of the sender at 127.0.0.1:(first argument) of datagrams to 127.0.0.1:(second), looked
// up for the test below ("none" when not found).
KL_CHILD_ROLE(SenderOwnerWithoutTables) {
    const auto at = [&](size_t which) { return address("127.0.0.1", uint16_t(std::stoul(arguments.at(which)))); };
    return test::answerWithoutSocketTables([&] {
        const auto owner = udpSocketOwner(at(0), at(1));
        return owner ? std::to_string(*owner) : std::string("none");
    });
}

// The screen service finds a sender's owner without reading the kernel's tables (hidden here: a
// read would wait for ever).
TEST(UdpSocketOwner, DoesNotReadTheKernelsTables) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding the tables needs a mount namespace: root";
    const int input = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage ours = bindAt(input, "127.0.0.1");
    const int sender = test::socketAsUser(AF_INET, SOCK_DGRAM, 4242);
    const sockaddr_storage from = bindAt(sender, "127.0.0.1");
    const auto probe = test::probeWithoutSocketTables(
        "SenderOwnerWithoutTables", {std::to_string(socketAddressPort(from)), std::to_string(socketAddressPort(ours))});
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

// A process of nobody's (a forked child that drops to uid 65534, as a local user would run) that
// binds a socket at `at` (connected to `to` or not) and sends one datagram from it to `to`, then
// holds the socket until the parent lets it go. bound(): whether it could bind and send.
class NobodysSender {
public:
    NobodysSender(const sockaddr_storage& at, const sockaddr_storage& to, bool connected) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Raw calls: the child of a threaded process does no more than system calls.
            const socklen_t length = at.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            char status = 'n';
            if (::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
                ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0) {
                const int sock = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const char byte = 2;
                if (sock >= 0 && ::bind(sock, reinterpret_cast<const sockaddr*>(&at), length) == 0 &&
                    (!connected || ::connect(sock, reinterpret_cast<const sockaddr*>(&to), length) == 0) &&
                    ::sendto(sock, &byte, 1, 0, connected ? nullptr : reinterpret_cast<const sockaddr*>(&to),
                             connected ? 0 : length) == 1)
                    status = 'y';
            }
            (void)!::write(ready[1], &status, 1);
            char wait;
            (void)!::read(release[0], &wait, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char status = 'n';
        bound_ = ::read(ready[0], &status, 1) == 1 && status == 'y';
        ::close(ready[0]);
    }
    ~NobodysSender() {
        if (release_ >= 0) ::close(release_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    bool bound() const { return bound_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool bound_ = false;
};

// The address the input socket saw the next datagram come from.
sockaddr_storage receivedFrom(int input) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    char byte = 0;
    EXPECT_EQ(::recvfrom(input, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length), 1);
    return from;
}

// The daemon's relay (a socket of root's connected to the input socket) sends the viewer's input;
// then it closes and its port is taken by another socket, which sends to the input socket: nobody's
// (bound to the address or the wildcard, connected or not), the session user's, or root's own.
// Each is another socket than the viewer's and is refused; the relay's own datagrams were taken.
TEST(InputSourceFilter, ALaterHolderOfTheRelaysPortIsRefusedWhoeverItIs) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to be the relay and to run as nobody";
    const uid_t sessionUser = 4242;
    enum class Holder { Nobody, SessionUser, Root };
    struct Case {
        const char* what;
        Holder holder;
        bool wildcard;   // bound to the wildcard of the family rather than the loopback address
        bool connected;  // to the input socket
        InputSourceFilter::Verdict verdict;
    };
    const Case cases[] = {
        {"nobody, connected", Holder::Nobody, false, true, InputSourceFilter::ForeignOwner},
        {"nobody, on the wildcard", Holder::Nobody, true, false, InputSourceFilter::ForeignOwner},
        {"the session user", Holder::SessionUser, false, true, InputSourceFilter::OtherSocket},
        {"another socket of root's", Holder::Root, false, false, InputSourceFilter::OtherSocket},
    };
    for (const char* ip : {"127.0.0.1", "::1"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ip) + ": " + c.what);
            const int family = std::string(ip).find(':') != std::string::npos ? AF_INET6 : AF_INET;
            const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            const int input = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_storage ours = bindAt(input, ip);
            InputSourceFilter filter(sessionUser);
            const sockaddr_storage viewer = address(ip, 40000);  // the main channel's peer
            filter.viewerChanged(&viewer);

            const int relay = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(relay, reinterpret_cast<const sockaddr*>(&ours), length), 0);
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(::send(relay, "x", 1, 0), 1);
                EXPECT_EQ(filter.check(receivedFrom(input), ours), InputSourceFilter::Accepted);
            }
            sockaddr_storage relayEnd{};
            socklen_t relayLength = sizeof relayEnd;
            ::getsockname(relay, reinterpret_cast<sockaddr*>(&relayEnd), &relayLength);
            ::close(relay);

            sockaddr_storage at = c.wildcard ? address(family == AF_INET6 ? "::" : "0.0.0.0", 0) : address(ip, 0);
            setSocketAddressPort(at, socketAddressPort(relayEnd));
            if (c.holder == Holder::Nobody) {
                NobodysSender nobody(at, ours, c.connected);
                ASSERT_TRUE(nobody.bound()) << "nobody could not take the relay's port";
                const sockaddr_storage from = receivedFrom(input);
                EXPECT_EQ(socketAddressPort(from), socketAddressPort(relayEnd));
                EXPECT_EQ(filter.check(from, ours), c.verdict);
            } else {
                const int later = c.holder == Holder::Root ? ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                                                           : test::socketAsUser(family, SOCK_DGRAM, sessionUser);
                ASSERT_EQ(::bind(later, reinterpret_cast<const sockaddr*>(&at), length), 0);
                if (c.connected) {
                    ASSERT_EQ(::connect(later, reinterpret_cast<const sockaddr*>(&ours), length), 0);
                }
                ASSERT_EQ(::sendto(later, "y", 1, 0, reinterpret_cast<const sockaddr*>(&ours), length), 1);
                EXPECT_EQ(filter.check(receivedFrom(input), ours), c.verdict);
                ::close(later);
            }
            ::close(input);
        }
    }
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

// A source that keeps sending is logged once; each new source is, within the flood's limit.
TEST(RateLimitedLog, EachSourceIsLoggedOnce) {
    clearMemoryLog();
    RateLimitedLog log(3, std::chrono::seconds(10));
    const auto now = RateLimitedLog::Clock::now();
    EXPECT_TRUE(log.logOncePerSource("127.0.0.1:5000", "dropped from 127.0.0.1:5000", now));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(log.logOncePerSource("127.0.0.1:5000", "again from 5000", now));
    EXPECT_TRUE(log.logOncePerSource("127.0.0.1:5001", "dropped from 127.0.0.1:5001", now));
    EXPECT_FALSE(memoryLogContains("again from 5000"));
    EXPECT_FALSE(memoryLogContains("similar lines left out"));
    // Beyond the sources it remembers, the oldest may be logged again: memory stays bounded.
    for (size_t i = 0; i < RateLimitedLog::kRememberedSources; ++i)
        log.logOncePerSource("source " + std::to_string(i), "a source", now + std::chrono::seconds(20));
    EXPECT_TRUE(log.logOncePerSource("127.0.0.1:5000", "from 5000 once more", now + std::chrono::seconds(40)));
}

}  // namespace
}  // namespace kl
