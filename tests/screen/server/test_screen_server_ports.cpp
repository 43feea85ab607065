// The service's ports can't be squatted: it serves only when it holds its port on both loopback
// addresses and its input sideband's port, held from its start, so a program of another user can
// take none of them before a viewer comes; and the viewer's sideband gets the cursor only while
// its port is held by the session's user or root (judged for each datagram), and a viewer that
// binds that port late still hears what was told before.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "LoopbackClient.h"
#include "ScreenServerTestSupport.h"
#include "foundation/KLNetSocketAddress.h"
#include "screen/protocol/OutputDatagrams.h"

namespace kl::test {
namespace {

constexpr uid_t kNobody = 65534;

// A socket of nobody's bound at family's loopback address (or the wildcard) on port; -1 with errno
// when the bind fails.
int squat(int family, int type, uint16_t port, bool wildcard = false) {
    int fd = socketOwnedBy(family, kNobody, type);
    if (fd < 0) return -1;
    int on = 1;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    socklen_t length;
    sockaddr_storage address = loopbackSocketAddress(family, port, length);
    if (wildcard) address = wildcardSocketAddress(family, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A process of nobody's that binds 127.0.0.1:port in a loop until it can, then counts the
// datagrams that reach it until it is ended.
class BindLoopProcess {
public:
    explicit BindLoopProcess(uint16_t port) {
        int control[2], report[2];
        if (::pipe2(control, O_CLOEXEC) != 0) return;
        if (::pipe2(report, O_CLOEXEC) != 0) {
            ::close(control[0]);
            ::close(control[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) run(port, control[0], report[1]);
        ::close(control[0]);
        ::close(report[1]);
        control_ = control[1];
        report_ = report[0];
        looping_ = pid_ > 0 && next() == 'l';
    }
    ~BindLoopProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(control_);
        ::close(report_);
    }
    // The loop runs.
    bool looping() const { return looping_; }
    // Until it has bound the port (false: it did not within a few seconds).
    bool bound() { return next() == 'b'; }
    // Ends the process: the datagrams that reached its socket, read or not; -1 when it cannot say.
    long end() {
        (void)!::write(control_, "q", 1);
        long count = -1;
        pollfd readable{report_, POLLIN, 0};
        if (::poll(&readable, 1, 5000) != 1 || ::read(report_, &count, sizeof count) != sizeof count) count = -1;
        return count;
    }

private:
    char next() {
        pollfd readable{report_, POLLIN, 0};
        char byte = 0;
        if (::poll(&readable, 1, 5000) != 1 || ::read(report_, &byte, 1) != 1) return 0;
        return byte;
    }
    [[noreturn]] static void run(uint16_t port, int control, int report) {
        // Only its own: a copy of the viewer's socket would keep the port bound.
        const int low = std::min(control, report), high = std::max(control, report);
        ::close_range(3, unsigned(low) - 1, 0);
        ::close_range(unsigned(low) + 1, unsigned(high) - 1, 0);
        ::close_range(unsigned(high) + 1, ~0u, 0);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(1);
        (void)!::write(report, "l", 1);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        int fd = -1;
        for (;;) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) break;
            ::close(fd);
            pollfd told{control, POLLIN, 0};
            if (::poll(&told, 1, 0) != 0) ::_exit(0);
        }
        (void)!::write(report, "b", 1);
        char command;
        (void)!::read(control, &command, 1);
        long count = 0;
        char byte;
        while (::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0) ++count;
        (void)!::write(report, &count, sizeof count);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int control_ = -1, report_ = -1;
    bool looping_ = false;
};

bool hasIPv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_storage address = loopbackSocketAddress(AF_INET6, 0, length);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

TEST(ScreenServerPorts, APortHeldByAnotherUserBeforeTheStartMeansNoServing) {
    KL_REQUIRE_SHARED_XVFB();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to pose as nobody";
    struct Case {
        const char* name;
        int family, type;
        bool mainPort;  // else the input sideband's
    } cases[] = {
        {"main port on 127.0.0.1", AF_INET, SOCK_STREAM, true},
        {"main port on ::1", AF_INET6, SOCK_STREAM, true},
        {"input sideband on 127.0.0.1", AF_INET, SOCK_DGRAM, false},
        {"input sideband on ::1", AF_INET6, SOCK_DGRAM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.family == AF_INET6 && !hasIPv6Loopback()) continue;
        const uint16_t port = freeLoopbackPort(c.type);
        int squatter = squat(c.family, c.type, port);
        ASSERT_GE(squatter, 0) << std::strerror(errno);
        {
            ServerHarness harness(std::chrono::milliseconds(5000), c.mainPort ? port : 0, c.mainPort ? 0 : port);
            EXPECT_FALSE(harness.started);
        }
        ::close(squatter);
    }
    // Free again: the same ports are served.
    ServerHarness harness;
    EXPECT_TRUE(harness.started);
}

// The input sideband is the service's from its start: nobody can bind its port on any address
// while no viewer is there, so the viewer's typed keys reach the service alone.
TEST(ScreenServerPorts, TypedKeysNeverReachASquatterOfTheInputSideband) {
    KL_REQUIRE_SHARED_XVFB();
    const uint16_t inputPort = freeLoopbackPort(SOCK_DGRAM);
    ServerHarness harness(std::chrono::milliseconds(5000), 0, inputPort);
    ASSERT_TRUE(harness.started);
    auto sink = std::make_shared<RecordingInputSink>();
    harness.server->setInputDatagramSink(sink);

    const uid_t squatter = ::geteuid() == 0 ? kNobody : ::geteuid();
    for (int family : {AF_INET, AF_INET6}) {
        for (bool wildcard : {false, true}) {
            SCOPED_TRACE(testing::Message() << family << (wildcard ? " wildcard" : " loopback"));
            int fd = socketOwnedBy(family, squatter, SOCK_DGRAM);
            ASSERT_GE(fd, 0);
            int on = 1;
            if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            socklen_t length;
            sockaddr_storage address = loopbackSocketAddress(family, inputPort, length);
            if (wildcard) address = wildcardSocketAddress(family, inputPort);
            const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
            const int error = errno;
            ::close(fd);
            if (family == AF_INET6 && !wildcard && bound != 0 && error == EADDRNOTAVAIL) continue;  // no IPv6
            EXPECT_NE(bound, 0);
            EXPECT_EQ(error, EADDRINUSE);
        }
    }

    TestViewer viewer(harness.server->port());
    ASSERT_TRUE(viewer.waitUntil([](auto& s) { return s.helloReceived; }));
    EXPECT_EQ(harness.server->inputSidebandPort(), inputPort);
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_storage to = loopbackSocketAddress(AF_INET, inputPort, length);
    const auto key = viewer::mouseBytes(1, 10, 20);
    ::sendto(udp, key.data(), key.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
    ::close(udp);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(sink->mutex);
        return sink->received.size() == 1;
    }));
}

// The viewer's sideband port on loopback held by another user: the cursor goes nowhere.
TEST(ScreenServerPorts, CursorDatagramsGoOnlyToASidebandOfTheSessionUserOrRoot) {
    KL_REQUIRE_SHARED_XVFB();
    struct Case {
        const char* name;
        std::optional<uid_t> owner;
        bool sent;
    } cases[] = {
        {"held by the session's user", ::getuid(), true},
        {"held by root", 0, true},
        {"held by another user", ::getuid() + 1, false},
        {"held by no one", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHarness harness;
        ASSERT_TRUE(harness.started);
        std::atomic<int> asked{0};
        harness.server->setOutputPeerOwnerLookup([&](const sockaddr_storage& at, const sockaddr_storage& from) -> std::optional<uid_t> {
            EXPECT_TRUE(isLoopbackAddress(from));
            EXPECT_EQ(socketAddressPort(at), harness.sideband.port());
            ++asked;
            return c.owner;
        });
        TestViewer viewer(harness.server->port());
        ASSERT_TRUE(viewer.waitUntil([](auto& s) { return s.helloReceived; }));
        const uint8_t datagram[] = {1, 2, 3};
        EXPECT_EQ(harness.server->sendSidebandDatagram(datagram), c.sent);
        EXPECT_GE(asked.load(), 1);
    }
}

// The viewer's sideband socket goes while another user's bind loop waits for its port, started
// before: each datagram after that is judged as it is sent, so the loop, which holds the port by
// the first send, hears nothing, try after try, while the viewer's own socket heard each datagram
// sent just before.
TEST(ScreenServerPorts, ABindLoopWaitingForTheViewersSidebandPortHearsNothingOnceItGoes) {
    KL_REQUIRE_SHARED_XVFB();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bind loop runs as nobody";
    ServerHarness harness(std::chrono::milliseconds(5000), 0, 0, false, true, false);
    ASSERT_TRUE(harness.started);
    TestViewer viewer(harness.server->port());
    ASSERT_TRUE(viewer.waitUntil([](auto& s) { return s.helloReceived; }));
    const uint8_t datagram[] = {1, 2, 3};
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        // The viewer's socket: the session user's.
        const int sideband = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length;
        const sockaddr_storage at = loopbackSocketAddress(AF_INET, harness.sideband.port(), length);
        ASSERT_EQ(::bind(sideband, reinterpret_cast<const sockaddr*>(&at), length), 0) << std::strerror(errno);
        BindLoopProcess nobody(harness.sideband.port());
        ASSERT_TRUE(nobody.looping());
        EXPECT_TRUE(harness.server->sendSidebandDatagram(datagram));
        pollfd heard{sideband, POLLIN, 0};
        EXPECT_EQ(::poll(&heard, 1, 5000), 1) << "the viewer's socket did not hear the datagram";
        ::close(sideband);
        ASSERT_TRUE(nobody.bound());
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(harness.server->sendSidebandDatagram(datagram));
        EXPECT_EQ(nobody.end(), 0);
    }
}

// A viewer binds its sideband port once the hello says it is served, a moment after it connected:
// the active application, told as its display is activated, waits until that port can hear it
// and is told once, with no switch of application to bring it.
TEST(ScreenServerPorts, AViewerThatBindsItsSidebandLateHearsTheActiveApplicationOnce) {
    KL_REQUIRE_SHARED_XVFB();
    constexpr int64_t kActive = 4242;
    for (bool bindsLate : {false, true}) {
        SCOPED_TRACE(bindsLate ? "bound after the activation" : "bound before the viewer connects");
        ServerHarness harness(std::chrono::milliseconds(5000), 0, 0, false, true, !bindsLate);
        ASSERT_TRUE(harness.started);
        std::weak_ptr<ScreenServer> weak = harness.server;
        harness.delegate->setApplicationHooks({
            [] { return kActive; },
            [weak](int64_t pid) {
                if (auto server = weak.lock()) server->sendSidebandDatagram(writeActiveApplicationDatagram(pid));
            },
        });
        TestViewer viewer(harness.server->port());
        ASSERT_TRUE(viewer.waitUntil([](auto& s) { return s.helloReceived; }));
        ASSERT_TRUE(viewer.handshake(fullHandshake()));
        // Streaming: the activation has told the active application, or found no one to hear it.
        ASSERT_TRUE(waitFor([&] { return harness.state() == ScreenServerState::Streaming; }));
        if (bindsLate) {
            ASSERT_TRUE(harness.sideband.bind());
        }
        EXPECT_TRUE(waitFor([&] { return !harness.sideband.activeApplications().empty(); }));
        // Nothing more follows: past a resting cursor tick or two.
        std::this_thread::sleep_for(3 * kMouseUnheardMoveInterval);
        EXPECT_EQ(harness.sideband.activeApplications(), std::vector<int64_t>{kActive});
    }
}

}  // namespace
}  // namespace kl::test
