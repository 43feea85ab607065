// The service's ports can't be squatted: it serves only when it holds its port on both loopback
// addresses and its input sideband's port, held from its start, so a program of another user can
// take none of them before a viewer comes; and the viewer's sideband gets the cursor only while
// its port is held by the session's user or root, and a viewer that binds that port late still
// hears what was told before.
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
        // Nothing more follows: past the port's next look and a resting cursor tick or two.
        std::this_thread::sleep_for(3 * kOutputPeerRecheck);
        EXPECT_EQ(harness.sideband.activeApplications(), std::vector<int64_t>{kActive});
    }
}

}  // namespace
}  // namespace kl::test
