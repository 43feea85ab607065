// What the daemon's answering side lets a remote reach: the ports of the types this machine
// offers, on loopback names only, each kind of forward at its own ports; every offered stream port
// only while root or the served desktop user listens there and accepts the connection, the
// screen's ports only while the served user's service holds them; and the screen service's main
// port alone is vouched for, once the served user's service has accepted the connection.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "daemon/PWOfferedForwards.h"
#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "support/PoolHog.h"

namespace kl {
namespace {

using Kind = TunnexForwardKind;

TEST(OfferedForwards, OnlyTheOfferedTypesPortsOnLoopbackAreReached) {
    // What the scan lists: the built-in types and a running screen service.
    const PWOfferedPorts ports = offeredPortsForServiceTypes(
        {"_ssh._tcp", "_daap._tcp", "_rfb._tcp", kPWScreenServiceType, "_unknown._tcp"});
    const PWOfferedPorts noScreen = offeredPortsForServiceTypes({"_ssh._tcp"});
    struct Case {
        Kind kind;
        const char* host;
        uint16_t port;
        bool allowed;
        bool allowedWithoutScreen;
    };
    const Case cases[] = {
        {Kind::Stream, "localhost", 22, true, true},
        {Kind::Stream, "127.0.0.1", 3689, true, false},
        {Kind::Stream, "::1", 5900, true, false},
        {Kind::Stream, "localhost", 7001, true, false},
        {Kind::Stream, "127.0.0.1", 6543, false, false},   // listens here, offered by nobody
        {Kind::Stream, "127.0.0.1", 7002, false, false},   // a datagram port is no stream port
        {Kind::Stream, "192.168.1.1", 22, false, false},   // another machine
        {Kind::Stream, "localhost.example.com", 22, false, false},
        {Kind::Stream, "127.0.0.2", 22, false, false},
        {Kind::Stream, "", 22, false, false},
        {Kind::LocalDatagram, "127.0.0.1", 7002, true, false},
        {Kind::LocalDatagram, "127.0.0.1", 7001, false, false},
        {Kind::LocalDatagram, "10.0.0.1", 7002, false, false},
        {Kind::LocalDatagram, "localhost", 53, false, false},
        {Kind::RemoteDatagram, "", 7000, true, false},
        {Kind::RemoteDatagram, "", 7002, false, false},    // would squat the input sideband
        {Kind::RemoteDatagram, "", 22, false, false},
    };
    for (const auto& c : cases) {
        const TunnexForwardDestination destination{c.kind, c.host, c.port};
        EXPECT_EQ(offeredPortsAllow(ports, destination), c.allowed) << int(c.kind) << " " << c.host << ":" << c.port;
        EXPECT_EQ(offeredPortsAllow(noScreen, destination), c.allowedWithoutScreen)
            << int(c.kind) << " " << c.host << ":" << c.port;
    }
}

// A line of a socket table as the kernel writes it on a little-endian machine.
std::string tableLine(const char* local, const char* remote, const char* state, uid_t uid, int inode) {
    return std::string("   0: ") + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + " 0 " + std::to_string(inode) + " 1\n";
}
constexpr const char* kTitle = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
constexpr uid_t kServed = 1000, kNobody = 65534;
constexpr const char* kScreenPort = "0100007F:1B59";   // 127.0.0.1:7001
constexpr const char* kInputPort = "0100007F:1B5A";    // 127.0.0.1:7002
constexpr const char* kNoRemote = "00000000:0000";
constexpr const char* kTunnelEnd = "0100007F:9C41";    // 127.0.0.1:40001, the daemon's end

// The policy's verdict on a connection made from end; nothing when none came in 5 s.
std::optional<bool> verdictOn(const TunnexForwardPolicy& policy, const TunnexForwardDestination& destination,
                              const sockaddr_storage& end) {
    auto verdict = std::make_shared<std::promise<bool>>();
    auto told = verdict->get_future();
    policy.connected(destination, [end] { return std::optional<sockaddr_storage>(end); },
                     [verdict](bool goesOn) { verdict->set_value(goesOn); });
    if (told.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return told.get();
}

struct ScreenFixture {
    explicit ScreenFixture(std::chrono::milliseconds patience = std::chrono::milliseconds(50)) : patience(patience) {}

    std::chrono::milliseconds patience;
    std::optional<uid_t> served = kServed;
    std::string tcp, udp;
    std::vector<uint16_t> vouched;
    std::vector<std::string> offered{"_ssh._tcp", kPWScreenServiceType};
    TunnexForwardPolicy policy = offeredForwardPolicy(
        [this] { return offered; }, std::make_shared<PWServedScreen>(screenOptions()),
        [this](const sockaddr_storage& end) { vouched.push_back(socketAddressPort(end)); });

    // The sockets as the tables above show them.
    PWServedScreen::Options screenOptions() {
        PWServedScreen::Options options;
        options.servedUser = [this] { return served; };
        options.tcpListeners = [this] { return parseSocketTable(tcp); };
        options.udpSockets = [this] { return parseSocketTable(udp); };
        options.tcpSocket = [this](const sockaddr_storage& local, const sockaddr_storage& remote) {
            std::optional<SocketTableLine> found;
            for (const auto& line : parseSocketTable(tcp))
                if (line.local == tcpEndpointFromAddress(local) && line.remote == tcpEndpointFromAddress(remote))
                    found = line;
            return found;
        };
        options.acceptPatience = patience;
        return options;
    }
};

// The screen's ports are reached only while the served user's service holds them: another user's
// program there (a copy of the service started first, or a listener that took the port after the
// service left) gets nothing, and neither does anyone while no desktop user is served.
TEST(OfferedForwards, TheScreensPortsAreReachedOnlyWhileTheServedUserHoldsThem) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    const TunnexForwardDestination screen{Kind::Stream, "localhost", kPWScreenMainPort};
    const TunnexForwardDestination input{Kind::LocalDatagram, "127.0.0.1", kPWScreenInputSidebandPort};
    struct Case {
        const char* what;
        std::optional<uid_t> served;
        std::string tcp, udp;
        bool screenAllowed, inputAllowed;
    };
    const std::string servedHolds = kTitle + tableLine(kScreenPort, kNoRemote, "0A", kServed, 11);
    const std::string servedInput = kTitle + tableLine(kInputPort, kNoRemote, "07", kServed, 12);
    const Case cases[] = {
        {"the served user's service", kServed, servedHolds, servedInput, true, true},
        {"nobody's copy", kServed, kTitle + tableLine(kScreenPort, kNoRemote, "0A", kNobody, 11),
         kTitle + tableLine(kInputPort, kNoRemote, "07", kNobody, 12), false, false},
        {"nobody's on the IPv6 wildcard beside it",  kServed,
         servedHolds + tableLine("00000000000000000000000000000000:1B59", kNoRemote, "0A", kNobody, 13),
         servedInput + tableLine("00000000:1B5A", kNoRemote, "07", kNobody, 14), false, false},
        {"nothing listens", kServed, kTitle, kTitle, false, false},
        {"no desktop user is served", std::nullopt, servedHolds, servedInput, false, false},
        {"root serves, root's service", 0, kTitle + tableLine(kScreenPort, kNoRemote, "0A", 0, 11),
         kTitle + tableLine(kInputPort, kNoRemote, "07", 0, 12), true, true},
    };
    for (const auto& c : cases) {
        ScreenFixture f;
        f.served = c.served;
        f.tcp = c.tcp + tableLine("00000000:0016", kNoRemote, "0A", 0, 15);  // root's sshd
        f.udp = c.udp;
        EXPECT_EQ(f.policy.permits(screen), c.screenAllowed) << c.what;
        EXPECT_EQ(f.policy.permits(input), c.inputAllowed) << c.what;
        // The input forward is judged by the same rule while it lives.
        ASSERT_TRUE(f.policy.stillAllows) << c.what;
        EXPECT_EQ(f.policy.stillAllows(input), c.inputAllowed) << c.what;
        // Ports of other services are not the screen's business.
        EXPECT_TRUE(f.policy.permits({Kind::Stream, "localhost", 22})) << c.what;
    }
}

TEST(OfferedForwards, ARefusalIsLoggedOncePerChange) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    const TunnexForwardDestination screen{Kind::Stream, "localhost", kPWScreenMainPort};
    ScreenFixture f;
    auto refusals = [] {
        const auto lines = memoryLogLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Not handing a viewer to the screen service") != std::string::npos;
        });
    };
    clearMemoryLog();
    f.tcp = kTitle + tableLine(kScreenPort, kNoRemote, "0A", kNobody, 11);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.policy.permits(screen));
    EXPECT_EQ(refusals(), 1);
    f.served = std::nullopt;  // another reason
    EXPECT_FALSE(f.policy.permits(screen));
    EXPECT_EQ(refusals(), 2);
    f.served = kServed;
    f.tcp = kTitle + tableLine(kScreenPort, kNoRemote, "0A", kServed, 11);
    EXPECT_TRUE(f.policy.permits(screen));
    f.tcp = kTitle + tableLine(kScreenPort, kNoRemote, "0A", kNobody, 11);
    EXPECT_FALSE(f.policy.permits(screen));  // refused again after a success: logged again
    EXPECT_EQ(refusals(), 3);
}

// Port by port: refusals at two ports that alternate are each logged once, naming the owner.
TEST(OfferedForwards, RefusalsAtOtherPortsAreLoggedOncePerPortNamingTheOwner) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    ScreenFixture f;
    f.offered = {"_rfb._tcp", "_daap._tcp", kPWScreenServiceType};
    f.tcp = kTitle + tableLine("0100007F:170C", kNoRemote, "0A", kNobody, 11) +
            tableLine("0100007F:0E69", kNoRemote, "0A", kNobody, 12);
    f.udp = kTitle + tableLine(kInputPort, kNoRemote, "07", kNobody, 13);
    clearMemoryLog();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(f.policy.permits({Kind::Stream, "localhost", 5900}));
        EXPECT_FALSE(f.policy.permits({Kind::Stream, "localhost", 3689}));
    }
    EXPECT_FALSE(f.policy.permits({Kind::LocalDatagram, "127.0.0.1", kPWScreenInputSidebandPort}));
    const auto lines = memoryLogLines();
    auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Not forwarding to the service on port 5900: user 65534 listens on port 5900, not root or the "
                    "served user 1000"),
              1);
    EXPECT_EQ(count("Not forwarding to the service on port 3689: user 65534 listens on port 3689"), 1);
    EXPECT_EQ(count("user 65534 holds datagram port 7002, not the served user 1000"), 1);
    EXPECT_EQ(count("Not "), 3) << "one line per port";
}

// After connecting, the socket that took the connection must be the served user's before the
// daemon vouches for its end: the port may have changed hands since the listener was looked at.
TEST(OfferedForwards, AScreenConnectionIsVouchedForOnlyWhenTheServedUserAcceptedIt) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    const TunnexForwardDestination screen{Kind::Stream, "localhost", kPWScreenMainPort};
    sockaddr_storage end = wildcardSocketAddress(AF_INET, 40001);
    reinterpret_cast<sockaddr_in&>(end).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string ours = tableLine(kTunnelEnd, kScreenPort, "01", 0, 20);
    struct Case {
        const char* what;
        std::string tcp;
        bool goesOn;
    };
    const Case cases[] = {
        {"accepted by the served user", kTitle + ours + tableLine(kScreenPort, kTunnelEnd, "01", kServed, 21), true},
        {"accepted by nobody", kTitle + ours + tableLine(kScreenPort, kTunnelEnd, "01", kNobody, 21), false},
        {"never accepted", kTitle + ours + tableLine(kScreenPort, kTunnelEnd, "01", kServed, 0), false},
        {"gone", kTitle + ours, false},
    };
    for (const auto& c : cases) {
        ScreenFixture f;
        f.tcp = c.tcp;
        EXPECT_EQ(verdictOn(f.policy, screen, end), c.goesOn) << c.what;
        EXPECT_EQ(f.vouched, c.goesOn ? std::vector<uint16_t>{40001} : std::vector<uint16_t>{}) << c.what;
    }
}

// "localhost" names ::1 and 127.0.0.1: a connect to the first that is refused moves on to the
// next. The accept is looked for from the end the connection has at each look, and that end is
// vouched for.
TEST(OfferedForwards, TheAcceptIsLookedForWhereTheConnectLanded) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    ScreenFixture f(std::chrono::seconds(2));
    f.tcp = kTitle + tableLine(kTunnelEnd, kScreenPort, "01", 0, 20) +
            tableLine(kScreenPort, kTunnelEnd, "01", kServed, 21);
    sockaddr_storage first = wildcardSocketAddress(AF_INET6, 40002);
    reinterpret_cast<sockaddr_in6&>(first).sin6_addr = in6addr_loopback;
    sockaddr_storage landed = wildcardSocketAddress(AF_INET, 40001);
    reinterpret_cast<sockaddr_in&>(landed).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<int> looks{0};
    auto verdict = std::make_shared<std::promise<bool>>();
    auto told = verdict->get_future();
    f.policy.connected({Kind::Stream, "localhost", kPWScreenMainPort},
                       [&]() -> std::optional<sockaddr_storage> { return ++looks <= 2 ? first : landed; },
                       [verdict](bool goesOn) { verdict->set_value(goesOn); });
    ASSERT_EQ(told.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(told.get());
    EXPECT_EQ(f.vouched, std::vector<uint16_t>{40001});
}

// Every other offered stream port: any local user may bind one above 1023 once nothing holds it,
// so a forward reaches it only while each listener there is root's or the served user's, and goes
// on only once one of theirs accepted the connection (never vouched for: only the screen service
// asks). A port nothing serves is refused like a closed one.
TEST(OfferedForwards, AnOfferedPortIsReachedOnlyThroughRootsOrTheServedUsersListener) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    sockaddr_storage end = wildcardSocketAddress(AF_INET, 40001);
    reinterpret_cast<sockaddr_in&>(end).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Case {
        const char* what;
        uint16_t port;
        const char* at;  // the port as the table writes it
        std::optional<uid_t> served, listener, accepter;  // no listener: nothing listens
        bool allowed, goesOn;
    };
    constexpr std::optional<uid_t> none;
    const Case cases[] = {
        {"nobody on the screen-sharing port", 5900, "0100007F:170C", kServed, kNobody, kNobody, false, false},
        {"nobody on the music-sharing port", 3689, "0100007F:0E69", kServed, kNobody, kNobody, false, false},
        {"nobody on the echo port", 1337, "0100007F:0539", kServed, kNobody, kNobody, false, false},
        {"nobody with no desktop user served", 5900, "0100007F:170C", none, kNobody, kNobody, false, false},
        {"root's", 5900, "0100007F:170C", kServed, 0, 0, true, true},
        {"root's with no desktop user served", 3689, "0100007F:0E69", none, 0, 0, true, true},
        {"the served user's", 1337, "0100007F:0539", kServed, kServed, kServed, true, true},
        {"the served user's, on the wildcard address", 3689, "00000000:0E69", kServed, kServed, kServed, true, true},
        {"nothing listens", 5900, "0100007F:170C", kServed, none, none, false, false},
        {"root's listener, nobody's accept", 5900, "0100007F:170C", kServed, 0, kNobody, true, false},
        {"root's listener, never accepted", 1337, "0100007F:0539", kServed, 0, none, true, false},
        // The screen service's port is the served user's alone.
        {"root's on the screen's port", 7001, kScreenPort, kServed, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        ScreenFixture f;
        f.offered = {"_rfb._tcp", "_daap._tcp", "_echo._tcp", kPWScreenServiceType};
        f.served = c.served;
        f.tcp = kTitle;
        if (c.listener) f.tcp += tableLine(c.at, kNoRemote, "0A", *c.listener, 11);
        // The daemon's end, and the service's end once a listener's queue holds the connection:
        // owned once accepted.
        const std::string serviceEnd = std::string(c.at).replace(0, 8, "0100007F");
        f.tcp += tableLine(kTunnelEnd, serviceEnd.c_str(), "01", 0, 20);
        if (c.listener) f.tcp += tableLine(serviceEnd.c_str(), kTunnelEnd, "01", c.accepter.value_or(0), c.accepter ? 21 : 0);
        const TunnexForwardDestination destination{Kind::Stream, "127.0.0.1", c.port};
        EXPECT_EQ(f.policy.permits(destination), c.allowed) << c.what;
        EXPECT_EQ(verdictOn(f.policy, destination, end), c.goesOn) << c.what;
        EXPECT_TRUE(f.vouched.empty()) << c.what;
    }
}

// Waiting for a service to accept holds no pool thread: connections left in the queue of a
// listener that never accepts wait on timers while the pool, all but one of its threads held,
// still runs other work; each is refused once the patience is spent.
TEST(OfferedForwards, WaitingForAnAcceptHoldsNoPoolThread) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    ScreenFixture f(std::chrono::seconds(2));
    f.offered = {"_rfb._tcp"};
    const char* vnc = "0100007F:170C";
    test::PoolHog hog(1);
    constexpr int kWaiting = 20;
    std::vector<std::future<bool>> verdicts;
    for (int i = 0; i < kWaiting; ++i) {
        const uint16_t from = uint16_t(40001 + i);
        char ours[32];
        std::snprintf(ours, sizeof ours, "0100007F:%04X", from);
        f.tcp += tableLine(ours, vnc, "01", 0, 100 + i) + tableLine(vnc, ours, "01", 0, 0);  // never accepted
    }
    for (int i = 0; i < kWaiting; ++i) {
        sockaddr_storage end = wildcardSocketAddress(AF_INET, uint16_t(40001 + i));
        reinterpret_cast<sockaddr_in&>(end).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto verdict = std::make_shared<std::promise<bool>>();
        verdicts.push_back(verdict->get_future());
        // From the pool, as the tunnel asks.
        globalQueue().async([&f, end, verdict] {
            f.policy.connected({Kind::Stream, "localhost", 5900}, [end] { return std::optional<sockaddr_storage>(end); },
                               [verdict](bool goesOn) { verdict->set_value(goesOn); });
        });
    }
    EXPECT_TRUE(test::PoolHog::poolStillRuns());
    // While they still wait.
    EXPECT_EQ(std::count_if(verdicts.begin(), verdicts.end(), [](const std::future<bool>& verdict) {
                  return verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
              }),
              0);
    for (auto& verdict : verdicts) {
        ASSERT_EQ(verdict.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_FALSE(verdict.get());
    }
}

TEST(OfferedForwards, ThePolicyFollowsTheScan) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    ScreenFixture f;
    f.offered = {"_ssh._tcp"};
    f.tcp = std::string(kTitle) + tableLine(kScreenPort, kNoRemote, "0A", kServed, 11);
    const TunnexForwardDestination screen{Kind::Stream, "localhost", kPWScreenMainPort};
    EXPECT_FALSE(f.policy.permits(screen));
    f.offered.push_back(kPWScreenServiceType);  // the screen service started
    EXPECT_TRUE(f.policy.permits(screen));
    // The cursor sideband's listener takes datagrams of this machine's screen service only.
    EXPECT_TRUE(f.policy.datagramListenersOnLoopback);
}

}  // namespace
}  // namespace kl
