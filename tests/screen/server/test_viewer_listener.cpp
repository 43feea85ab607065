// The viewer listener: connections on both loopback addresses reach the service, connections from
// programs of other users, and root's that the daemon does not vouch for, are closed without
// reaching it, and none of them holds up the others; a port another program holds on either
// address is not served at all.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "foundation/KLNetSocketAddress.h"
#include "foundation/TunnelEndVouchers.h"
#include "screen/server/ViewerListener.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

struct Accepted {
    std::mutex mutex;
    std::vector<std::shared_ptr<KLNetSocket>> sockets;
    size_t count() {
        std::lock_guard lock(mutex);
        return sockets.size();
    }
};

// Whether the service closed the client's connection within the time (reads end of stream).
bool closedByService(int client, int milliseconds = 1000) {
    pollfd fd{client, POLLIN, 0};
    if (::poll(&fd, 1, milliseconds) != 1) return false;
    char byte;
    return ::recv(client, &byte, 1, 0) == 0;
}

TEST(ViewerListener, AcceptsTheSessionUserAndTheDaemonsVouchedEndsOnBothLoopbackAddresses) {
    const uid_t sessionUser = 1000;
    const auto vouchers = test::makeTempDir("vouch") / "run" / "tunnel-ends";
    TunnelEndVoucherWriter daemon(vouchers);
    TunnelEndVoucherReader reader(vouchers);
    Accepted accepted;
    // A root connection without a voucher waits no longer than a moment here.
    auto listener = std::make_unique<ViewerListener>(
        sessionUser,
        [&](std::shared_ptr<KLNetSocket> socket) {
            std::lock_guard lock(accepted.mutex);
            accepted.sockets.push_back(std::move(socket));
        },
        [&](const sockaddr_storage& peer) { return reader.admits(peer); }, std::chrono::milliseconds(200));
    ASSERT_TRUE(listener->start(0));
    ASSERT_NE(listener->port(), 0);

    struct Case {
        int family;
        uid_t owner;
        bool vouched;  // the daemon wrote the client's end down before it connected
        bool admitted;
    };
    const bool root = ::geteuid() == 0;
    std::vector<Case> cases = {{AF_INET, ::geteuid(), false, ::geteuid() == sessionUser},
                               {AF_INET6, ::geteuid(), false, ::geteuid() == sessionUser}};
    if (root) {
        cases.push_back({AF_INET, 0, true, true});
        cases.push_back({AF_INET6, 0, true, true});
        cases.push_back({AF_INET, sessionUser, false, true});
        cases.push_back({AF_INET, 65534, false, false});
        cases.push_back({AF_INET6, 65534, false, false});
        cases.push_back({AF_INET, 65534, true, false});  // a voucher is for root's ends only
    }
    size_t expected = 0;
    std::vector<int> clients;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << " uid " << c.owner << (c.vouched ? " vouched" : ""));
        socklen_t length;
        sockaddr_storage address = loopbackSocketAddress(c.family, listener->port(), length);
        int client = test::socketOwnedBy(c.family, c.owner);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        socklen_t endLength;
        sockaddr_storage end = loopbackSocketAddress(c.family, 0, endLength);
        if (::bind(client, reinterpret_cast<sockaddr*>(&end), endLength) != 0) {
            ASSERT_EQ(c.family, AF_INET6) << "IPv4 loopback must bind";
            continue;  // no IPv6 loopback on this machine
        }
        endLength = sizeof end;
        ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&end), &endLength), 0);
        if (c.vouched) {
            ASSERT_TRUE(daemon.vouch(end));
        }
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
        if (c.admitted) {
            ++expected;
            EXPECT_TRUE(test::waitFor([&] { return accepted.count() == expected; }, std::chrono::seconds(5)));
        } else {
            EXPECT_TRUE(closedByService(client));
            EXPECT_EQ(accepted.count(), expected);
        }
    }
    // Stopping joins the accept thread; the sockets handed over stay the receiver's.
    listener.reset();
    for (auto& socket : accepted.sockets) EXPECT_TRUE(socket->isConnected());
    for (int fd : clients) ::close(fd);
}

// A root-owned connection the daemon did not vouch for: the tunnel's end looks like any root
// program's, so without the voucher it is refused (with the default check, after its patience).
TEST(ViewerListener, ARootConnectionWithoutTheDaemonsVoucherIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as root";
    Accepted accepted;
    ViewerListener listener(1000, [&](std::shared_ptr<KLNetSocket> socket) {
        std::lock_guard lock(accepted.mutex);
        accepted.sockets.push_back(std::move(socket));
    });
    ASSERT_TRUE(listener.start(0));
    socklen_t length;
    sockaddr_storage address = loopbackSocketAddress(AF_INET, listener.port(), length);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    pollfd fd{client, POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 10000), 1);
    char byte;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    EXPECT_EQ(accepted.count(), 0u);
    ::close(client);
}

// Clients that connect and close at once leave the service a peer without an owner: each is refused
// at once, none is waited on, and the session user's viewer is admitted within a second throughout.
TEST(ViewerListener, ClientsThatCloseAtOnceStallNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as root and as another user";
    // Tens of thousands of closed connections linger for a minute: in a network of this test's own
    // (this thread's, and the threads it starts), not the machine's, whose ports others need.
    ASSERT_TRUE(test::enterPrivateNetwork());
    const uid_t sessionUser = 1000;
    // Admitted viewers are counted and let go: hundreds held open would take most of a session's
    // usual 1024 descriptors (sudo's), which the flood and the sanitizers need too.
    struct {
        std::atomic<size_t> admitted{0};
        size_t count() const { return admitted; }
    } accepted;
    ViewerListener listener(sessionUser, [&](std::shared_ptr<KLNetSocket>) { ++accepted.admitted; });
    ASSERT_TRUE(listener.start(0));
    socklen_t length;
    const sockaddr_storage address = loopbackSocketAddress(AF_INET, listener.port(), length);
    std::atomic<bool> flooding{true};
    std::atomic<int> flooded{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 4; ++i) {
        flood.emplace_back([&] {
            while (flooding) {
                // root's, as the daemon's tunnel end would be: once waited on for a voucher
                int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(client, reinterpret_cast<const sockaddr*>(&address), length) == 0) ++flooded;
                ::close(client);
                // What the test holds is that a closed client is never waited on (one wait was two
                // seconds). Four threads that never yield would race the one accept loop for the
                // processors, which a machine busy with other work may let them win.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    // The viewers connect from an address of their own: the flood's closed connections hold
    // 127.0.0.1's ports for a minute, and a busy machine lets it take them all within seconds.
    socklen_t viewerLength;
    sockaddr_storage viewerAddress = loopbackSocketAddress(AF_INET, 0, viewerLength);
    reinterpret_cast<sockaddr_in&>(viewerAddress).sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    std::vector<double> waits;
    std::string failure;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (failure.empty() && std::chrono::steady_clock::now() < end) {
        const size_t before = accepted.count();
        int viewer = test::socketOwnedBy(AF_INET, sessionUser);
        const auto start = std::chrono::steady_clock::now();
        if (::bind(viewer, reinterpret_cast<const sockaddr*>(&viewerAddress), viewerLength) != 0 ||
            ::connect(viewer, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            failure = std::string("the viewer could not connect: ") + std::strerror(errno);
        } else if (!test::waitFor([&] { return accepted.count() > before; }, std::chrono::seconds(5))) {
            failure = "the session user's viewer was not admitted";
        }
        waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ::close(viewer);
    }
    flooding = false;
    for (auto& thread : flood) thread.join();
    ASSERT_EQ(failure, "");
    EXPECT_GT(flooded.load(), 1000) << "the flood did not run";
    const double longest = *std::max_element(waits.begin(), waits.end());
    EXPECT_LT(longest, 1.0) << waits.size() << " viewers among " << flooded.load() << " flooding clients";
    RecordProperty("longest_wait_ms", int(longest * 1000));
    RecordProperty("flooding_clients", flooded.load());
    EXPECT_EQ(accepted.count(), waits.size()) << "a flooding client was admitted";
}

// Root connections waiting for the daemon's voucher wait beside the accept loop: the session
// user's are admitted meanwhile; beyond the bound a root connection is refused at once; a voucher
// that comes in time admits its connection; the others are refused at their deadline.
TEST(ViewerListener, RootConnectionsAwaitingAVoucherAreBoundedAndHoldNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as root and as another user";
    const auto vouchers = test::makeTempDir("pending") / "run" / "tunnel-ends";
    TunnelEndVoucherWriter daemon(vouchers);
    TunnelEndVoucherReader reader(vouchers);
    Accepted accepted;
    ViewerListener listener(
        1000,
        [&](std::shared_ptr<KLNetSocket> socket) {
            std::lock_guard lock(accepted.mutex);
            accepted.sockets.push_back(std::move(socket));
        },
        [&](const sockaddr_storage& peer) { return reader.admits(peer); }, std::chrono::seconds(3));
    ASSERT_TRUE(listener.start(0));
    socklen_t length;
    const sockaddr_storage address = loopbackSocketAddress(AF_INET, listener.port(), length);
    auto connectAs = [&](uid_t owner) {
        int client = test::socketOwnedBy(AF_INET, owner);
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), length), 0);
        return client;
    };
    std::vector<int> waiting;
    for (size_t i = 0; i < ViewerListener::kMaxPendingAdmissions; ++i) waiting.push_back(connectAs(0));
    const auto start = std::chrono::steady_clock::now();
    int session = connectAs(1000);
    EXPECT_TRUE(test::waitFor([&] { return accepted.count() == 1; }, std::chrono::seconds(1)));
    int beyond = connectAs(0);
    EXPECT_TRUE(closedByService(beyond));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "refused only after a wait";

    sockaddr_storage end{};
    socklen_t endLength = sizeof end;
    ASSERT_EQ(::getsockname(waiting.front(), reinterpret_cast<sockaddr*>(&end), &endLength), 0);
    ASSERT_TRUE(daemon.vouch(end));
    EXPECT_TRUE(test::waitFor([&] { return accepted.count() == 2; }, std::chrono::seconds(2)));
    for (size_t i = 1; i < waiting.size(); ++i) EXPECT_TRUE(closedByService(waiting[i], 5000)) << i;
    EXPECT_EQ(accepted.count(), 2u);
    for (int fd : waiting) ::close(fd);
    ::close(session);
    ::close(beyond);
}

// Another program holding the port on either loopback address: the listener holds neither.
TEST(ViewerListener, APortHeldOnEitherAddressFailsToStart) {
    // The other family's port is probed free: as root, in a network of the test's own, where no
    // other program's listener may hold it.
    if (::geteuid() == 0) {
        ASSERT_TRUE(test::enterPrivateNetwork());
    }
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        int squatter = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(squatter, 0);
        int on = 1;
        if (family == AF_INET6) ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        socklen_t length;
        sockaddr_storage address = loopbackSocketAddress(family, 0, length);
        if (::bind(squatter, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ASSERT_EQ(family, AF_INET6);
            ::close(squatter);
            continue;  // no IPv6 loopback on this machine
        }
        ASSERT_EQ(::listen(squatter, 1), 0);
        length = sizeof address;
        ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const uint16_t port = socketAddressPort(address);
        ViewerListener listener(0, [](std::shared_ptr<KLNetSocket>) {});
        EXPECT_FALSE(listener.start(port));
        // Nothing of ours is left on the other address.
        int probe = ::socket(family == AF_INET ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_storage other = loopbackSocketAddress(family == AF_INET ? AF_INET6 : AF_INET, port, length);
        const int bound = ::bind(probe, reinterpret_cast<sockaddr*>(&other), length);
        EXPECT_TRUE(bound == 0 || errno == EADDRNOTAVAIL);
        ::close(probe);
        ::close(squatter);
    }
}

}  // namespace
}  // namespace kl
