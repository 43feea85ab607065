// What the daemon's answering side lets a remote reach: the ports of the types this machine
// offers, on loopback names only, each kind of forward at its own ports; the screen's ports only
// while the served desktop user's service holds them; and the screen service's main port alone is
// vouched for, once the served user's service has accepted the connection.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

#include "daemon/PWOfferedForwards.h"
#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"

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

struct ScreenFixture {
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
        options.acceptPatience = std::chrono::milliseconds(50);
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
        f.tcp = c.tcp;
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
        EXPECT_EQ(f.policy.connected(screen, end), c.goesOn) << c.what;
        EXPECT_EQ(f.vouched, c.goesOn ? std::vector<uint16_t>{40001} : std::vector<uint16_t>{}) << c.what;
        // Another service's connection goes on unvouched.
        EXPECT_TRUE(f.policy.connected({Kind::Stream, "localhost", 22}, end)) << c.what;
        EXPECT_EQ(f.vouched.size(), c.goesOn ? 1u : 0u) << c.what;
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
