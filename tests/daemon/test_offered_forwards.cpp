// What the daemon's answering side lets a remote reach: the ports of the types this machine
// offers, on loopback names only, each kind of forward at its own ports; every offered stream port
// only while root or the served desktop user listens there and accepts the connection, the
// screen's ports only while the served user's service holds them; and the screen service's main
// port alone is vouched for, once the served user's service has accepted the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/PWOfferedForwards.h"
#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "support/PoolHog.h"
#include "support/PoolThreads.h"
#include "support/SocketAsUser.h"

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

// A socket as the kernel describes it; ends as "address:port" text.
TcpEndpoint endpointOf(std::string text) {
    const size_t colon = text.rfind(':');
    sockaddr_storage address = wildcardSocketAddress(text.find(':') < colon ? AF_INET6 : AF_INET,
                                                     uint16_t(std::stoi(text.substr(colon + 1))));
    const std::string host = text.substr(0, colon);
    if (address.ss_family == AF_INET6)
        inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
    else
        inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in&>(address).sin_addr);
    return *tcpEndpointFromAddress(address);
}
SocketTableLine line(const std::string& local, const std::string& remote, uint8_t state, uid_t uid, uint64_t inode) {
    return {endpointOf(local), endpointOf(remote), state, uid, inode};
}
using Sockets = std::vector<SocketTableLine>;
constexpr uid_t kServed = 1000, kNobody = 65534;
constexpr uint8_t kListen = kTcpStateListen, kEstablished = 1, kBound = 7;
const std::string kScreenPort = "127.0.0.1:7001";
const std::string kInputPort = "127.0.0.1:7002";
const std::string kNoRemote = "0.0.0.0:0";
const std::string kTunnelEnd = "127.0.0.1:40001";  // the daemon's end

// The policy's verdict on a connection made from end; nothing when none came in 5 s. connectionEnd:
// how the policy may end it later.
std::optional<bool> verdictOn(const TunnexForwardPolicy& policy, const TunnexForwardDestination& destination,
                              const sockaddr_storage& end, TunnexForwardPolicy::ConnectionEnd connectionEnd = {}) {
    auto verdict = std::make_shared<std::promise<bool>>();
    auto told = verdict->get_future();
    policy.connected(destination, [end] { return std::optional<sockaddr_storage>(end); },
                     [verdict](bool goesOn) { verdict->set_value(goesOn); }, connectionEnd);
    if (told.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return told.get();
}

struct ScreenFixture {
    explicit ScreenFixture(std::chrono::milliseconds patience = std::chrono::milliseconds(50)) : patience(patience) {}
    // The policy's work after a verdict (the forward's registration with the served-user watch)
    // may still run on a pool thread and ask the answers below: they go only once it is done.
    ~ScreenFixture() { test::waitUntilEveryPoolThreadRan(); }

    std::chrono::milliseconds patience;
    std::mutex servedMutex;  // the policy asks from the pool; tests that change it later take it
    std::optional<uid_t> served = kServed;
    Sockets tcp, udp;
    std::mutex tcpMutex;  // tcp as the accept's looks on timers read it
    std::vector<uint16_t> vouched;
    std::vector<std::string> offered{"_ssh._tcp", kPWScreenServiceType};
    TunnexForwardPolicy policy = offeredForwardPolicy(
        [this] { return offered; }, std::make_shared<PWServedScreen>(screenOptions()),
        [this](const sockaddr_storage& end) { vouched.push_back(socketAddressPort(end)); });

    // The kernel's answers as the sockets above give them.
    PWServedScreen::Options screenOptions() {
        PWServedScreen::Options options;
        options.servedUser = [this] {
            std::lock_guard lock(servedMutex);
            return served;
        };
        options.tcpListener = [this](const sockaddr_storage& to) {
            // The address connected to before a wildcard; an IPv4 one reaches IPv6's wildcard too.
            const auto at = *tcpEndpointFromAddress(to);
            const bool v4 = to.ss_family == AF_INET;
            SocketLookup lookup{SocketLookup::Answer::NoSuchSocket, {}};
            for (const auto& wanted : {at, v4 ? anyIPv4Endpoint(at.port) : at, anyIPv6Endpoint(at.port)})
                for (const auto& socket : tcp)
                    if (!lookup.found() && socket.state == kListen && socket.local == wanted)
                        lookup = {SocketLookup::Answer::Found, socket};
            return lookup;
        };
        options.udpReceiver = [this](const sockaddr_storage& from, const sockaddr_storage& to) {
            // The address sent to before a wildcard; unconnected, or connected to the sender.
            const auto at = *tcpEndpointFromAddress(to), sender = *tcpEndpointFromAddress(from);
            SocketLookup lookup{SocketLookup::Answer::NoSuchSocket, {}};
            for (const auto& wanted : {at, anyIPv4Endpoint(at.port), anyIPv6Endpoint(at.port)})
                for (const auto& socket : udp)
                    if (!lookup.found() && socket.local == wanted && (socket.remote.port == 0 || socket.remote == sender))
                        lookup = {SocketLookup::Answer::Found, socket};
            return lookup;
        };
        options.tcpSocket = [this](const sockaddr_storage& local, const sockaddr_storage& remote) {
            std::lock_guard lock(tcpMutex);
            std::optional<SocketTableLine> found;
            for (const auto& socket : tcp)
                if (socket.local == tcpEndpointFromAddress(local) && socket.remote == tcpEndpointFromAddress(remote))
                    found = socket;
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
    const TunnexForwardDestination screen{Kind::Stream, "localhost", kPWScreenMainPort};
    const TunnexForwardDestination input{Kind::LocalDatagram, "127.0.0.1", kPWScreenInputSidebandPort};
    struct Case {
        const char* what;
        std::optional<uid_t> served;
        Sockets tcp, udp;
        bool screenAllowed, inputAllowed;
    };
    const auto servedHolds = line(kScreenPort, kNoRemote, kListen, kServed, 11);
    const auto servedInput = line(kInputPort, kNoRemote, kBound, kServed, 12);
    const Case cases[] = {
        {"the served user's service", kServed, {servedHolds}, {servedInput}, true, true},
        {"nobody's copy", kServed, {line(kScreenPort, kNoRemote, kListen, kNobody, 11)},
         {line(kInputPort, kNoRemote, kBound, kNobody, 12)}, false, false},
        {"nobody's on the IPv6 wildcard beside it", kServed,
         {servedHolds, line(":::7001", kNoRemote, kListen, kNobody, 13)},
         {servedInput, line(":::7002", kNoRemote, kBound, kNobody, 14)}, false, false},
        {"nothing listens", kServed, {}, {}, false, false},
        {"no desktop user is served", std::nullopt, {servedHolds}, {servedInput}, false, false},
        {"root serves, root's service", 0, {line(kScreenPort, kNoRemote, kListen, 0, 11)},
         {line(kInputPort, kNoRemote, kBound, 0, 12)}, true, true},
    };
    for (const auto& c : cases) {
        ScreenFixture f;
        f.served = c.served;
        f.tcp = c.tcp;
        f.tcp.push_back(line("0.0.0.0:22", kNoRemote, kListen, 0, 15));  // root's sshd
        f.udp = c.udp;
        EXPECT_EQ(f.policy.permits(screen), c.screenAllowed) << c.what;
        EXPECT_EQ(f.policy.permits(input), c.inputAllowed) << c.what;
        // Ports of other services are not the screen's business.
        EXPECT_TRUE(f.policy.permits({Kind::Stream, "localhost", 22})) << c.what;
    }
}

TEST(OfferedForwards, ARefusalIsLoggedOncePerChange) {
    const TunnexForwardDestination screen{Kind::Stream, "localhost", kPWScreenMainPort};
    ScreenFixture f;
    auto refusals = [] {
        const auto lines = memoryLogLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Not handing a viewer to the screen service") != std::string::npos;
        });
    };
    clearMemoryLog();
    f.tcp = {line(kScreenPort, kNoRemote, kListen, kNobody, 11)};
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.policy.permits(screen));
    EXPECT_EQ(refusals(), 1);
    f.served = std::nullopt;  // another reason
    EXPECT_FALSE(f.policy.permits(screen));
    EXPECT_EQ(refusals(), 2);
    f.served = kServed;
    f.tcp = {line(kScreenPort, kNoRemote, kListen, kServed, 11)};
    EXPECT_TRUE(f.policy.permits(screen));
    f.tcp = {line(kScreenPort, kNoRemote, kListen, kNobody, 11)};
    EXPECT_FALSE(f.policy.permits(screen));  // refused again after a success: logged again
    EXPECT_EQ(refusals(), 3);
}

// Port by port: refusals at two ports that alternate are each logged once, naming the owner.
TEST(OfferedForwards, RefusalsAtOtherPortsAreLoggedOncePerPortNamingTheOwner) {
    ScreenFixture f;
    f.offered = {"_rfb._tcp", "_daap._tcp", kPWScreenServiceType};
    f.tcp = {line("127.0.0.1:5900", kNoRemote, kListen, kNobody, 11),
             line("127.0.0.1:3689", kNoRemote, kListen, kNobody, 12)};
    f.udp = {line(kInputPort, kNoRemote, kBound, kNobody, 13)};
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
    const TunnexForwardDestination screen{Kind::Stream, "localhost", kPWScreenMainPort};
    sockaddr_storage end = wildcardSocketAddress(AF_INET, 40001);
    reinterpret_cast<sockaddr_in&>(end).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto ours = line(kTunnelEnd, kScreenPort, kEstablished, 0, 20);
    struct Case {
        const char* what;
        Sockets tcp;
        bool goesOn;
    };
    const Case cases[] = {
        {"accepted by the served user", {ours, line(kScreenPort, kTunnelEnd, kEstablished, kServed, 21)}, true},
        {"accepted by nobody", {ours, line(kScreenPort, kTunnelEnd, kEstablished, kNobody, 21)}, false},
        {"never accepted", {ours, line(kScreenPort, kTunnelEnd, kEstablished, kServed, 0)}, false},
        {"gone", {ours}, false},
    };
    for (const auto& c : cases) {
        ScreenFixture f;
        f.tcp = c.tcp;
        EXPECT_EQ(verdictOn(f.policy, screen, end), c.goesOn) << c.what;
        EXPECT_EQ(f.vouched, c.goesOn ? std::vector<uint16_t>{40001} : std::vector<uint16_t>{}) << c.what;
    }
}

// When the served user changes, the picture stream to the previous user's service ends (the remote
// was let in to the served user's screen); a connection to another offered service goes on, and so
// does a screen connection while its user is served.
TEST(OfferedForwards, AScreenConnectionEndsWhenTheServedUserChanges) {
    sockaddr_storage end = wildcardSocketAddress(AF_INET, 40001);
    reinterpret_cast<sockaddr_in&>(end).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_storage otherEnd = wildcardSocketAddress(AF_INET, 40002);
    reinterpret_cast<sockaddr_in&>(otherEnd).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ScreenFixture f;
    f.offered = {"_rfb._tcp", kPWScreenServiceType};
    f.tcp = {line(kScreenPort, kTunnelEnd, kEstablished, kServed, 21),
             line("127.0.0.1:5900", "127.0.0.1:40002", kEstablished, kServed, 22)};
    // Each connection's end, as the tunnel gives it; the order in which they were ended.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ended;
    auto connectionEnd = [&](std::string name) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        return TunnexForwardPolicy::ConnectionEnd{[done] { return done->load(); }, [&, done, name] {
                                                      done->store(true);
                                                      std::lock_guard lock(mutex);
                                                      ended.push_back(name);
                                                      changed.notify_all();
                                                  }};
    };
    // The other service's first: were it kept, it would be ended first.
    ASSERT_EQ(verdictOn(f.policy, {Kind::Stream, "localhost", 5900}, otherEnd, connectionEnd("5900")), true);
    ASSERT_EQ(verdictOn(f.policy, {Kind::Stream, "localhost", kPWScreenMainPort}, end, connectionEnd("screen")), true);
    {
        std::lock_guard lock(f.servedMutex);
        f.served = 1001;  // a fast user switch at the seat
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !ended.empty(); }))
        << "the picture stream to the previous user's service goes on";
    EXPECT_EQ(ended, std::vector<std::string>{"screen"});
}

// "localhost" names ::1 and 127.0.0.1: a connect to the first that is refused moves on to the
// next. The accept is looked for from the end the connection has at each look, and that end is
// vouched for.
TEST(OfferedForwards, TheAcceptIsLookedForWhereTheConnectLanded) {
    ScreenFixture f(std::chrono::seconds(2));
    f.tcp = {line(kTunnelEnd, kScreenPort, kEstablished, 0, 20),
             line(kScreenPort, kTunnelEnd, kEstablished, kServed, 21)};
    sockaddr_storage first = wildcardSocketAddress(AF_INET6, 40002);
    reinterpret_cast<sockaddr_in6&>(first).sin6_addr = in6addr_loopback;
    sockaddr_storage landed = wildcardSocketAddress(AF_INET, 40001);
    reinterpret_cast<sockaddr_in&>(landed).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<int> looks{0};
    auto verdict = std::make_shared<std::promise<bool>>();
    auto told = verdict->get_future();
    f.policy.connected({Kind::Stream, "localhost", kPWScreenMainPort},
                       [&]() -> std::optional<sockaddr_storage> { return ++looks <= 2 ? first : landed; },
                       [verdict](bool goesOn) { verdict->set_value(goesOn); }, {});
    ASSERT_EQ(told.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(told.get());
    EXPECT_EQ(f.vouched, std::vector<uint16_t>{40001});
}

// Every other offered stream port: any local user may bind one above 1023 once nothing holds it,
// so a forward reaches it only while each listener there is root's or the served user's, and goes
// on only once one of theirs accepted the connection (never vouched for: only the screen service
// asks). A port nothing serves is refused like a closed one.
TEST(OfferedForwards, AnOfferedPortIsReachedOnlyThroughRootsOrTheServedUsersListener) {
    sockaddr_storage end = wildcardSocketAddress(AF_INET, 40001);
    reinterpret_cast<sockaddr_in&>(end).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Case {
        const char* what;
        uint16_t port;
        const char* at;  // where the listener is bound
        std::optional<uid_t> served, listener, accepter;  // no listener: nothing listens
        bool allowed, goesOn;
    };
    constexpr std::optional<uid_t> none;
    const Case cases[] = {
        {"nobody on the screen-sharing port", 5900, "127.0.0.1", kServed, kNobody, kNobody, false, false},
        {"nobody on the music-sharing port", 3689, "127.0.0.1", kServed, kNobody, kNobody, false, false},
        {"nobody on the echo port", 1337, "127.0.0.1", kServed, kNobody, kNobody, false, false},
        {"nobody with no desktop user served", 5900, "127.0.0.1", none, kNobody, kNobody, false, false},
        {"root's", 5900, "127.0.0.1", kServed, 0, 0, true, true},
        {"root's with no desktop user served", 3689, "127.0.0.1", none, 0, 0, true, true},
        {"the served user's", 1337, "127.0.0.1", kServed, kServed, kServed, true, true},
        {"the served user's, on the wildcard address", 3689, "0.0.0.0", kServed, kServed, kServed, true, true},
        {"nothing listens", 5900, "127.0.0.1", kServed, none, none, false, false},
        {"root's listener, nobody's accept", 5900, "127.0.0.1", kServed, 0, kNobody, true, false},
        {"root's listener, never accepted", 1337, "127.0.0.1", kServed, 0, none, true, false},
        // The screen service's port is the served user's alone.
        {"root's on the screen's port", 7001, "127.0.0.1", kServed, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        ScreenFixture f;
        f.offered = {"_rfb._tcp", "_daap._tcp", "_echo._tcp", kPWScreenServiceType};
        f.served = c.served;
        const std::string port = ":" + std::to_string(c.port);
        if (c.listener) f.tcp.push_back(line(c.at + port, kNoRemote, kListen, *c.listener, 11));
        // The daemon's end, and the service's end once a listener's queue holds the connection:
        // owned once accepted.
        const std::string serviceEnd = "127.0.0.1" + port;
        f.tcp.push_back(line(kTunnelEnd, serviceEnd, kEstablished, 0, 20));
        if (c.listener)
            f.tcp.push_back(line(serviceEnd, kTunnelEnd, kEstablished, c.accepter.value_or(0), c.accepter ? 21 : 0));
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
    ScreenFixture f(std::chrono::seconds(2));
    f.offered = {"_rfb._tcp"};
    const std::string vnc = "127.0.0.1:5900";
    test::PoolHog hog(1);
    constexpr int kWaiting = 20;
    std::vector<std::future<bool>> verdicts;
    for (int i = 0; i < kWaiting; ++i) {
        const uint16_t from = uint16_t(40001 + i);
        const std::string ours = "127.0.0.1:" + std::to_string(from);
        f.tcp.push_back(line(ours, vnc, kEstablished, 0, 100 + i));
        f.tcp.push_back(line(vnc, ours, kEstablished, 0, 0));  // never accepted
    }
    for (int i = 0; i < kWaiting; ++i) {
        sockaddr_storage end = wildcardSocketAddress(AF_INET, uint16_t(40001 + i));
        reinterpret_cast<sockaddr_in&>(end).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto verdict = std::make_shared<std::promise<bool>>();
        verdicts.push_back(verdict->get_future());
        // From the pool, as the tunnel asks.
        globalQueue().async([&f, end, verdict] {
            f.policy.connected({Kind::Stream, "localhost", 5900}, [end] { return std::optional<sockaddr_storage>(end); },
                               [verdict](bool goesOn) { verdict->set_value(goesOn); }, {});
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

// No step of the wait sleeps where it is asked: the first look comes at once, on the asking thread
// (a tunnel's queue, a pool thread), and every later look on a timer after the ask has returned. A
// step that slept there, however briefly, would hold the tunnel's thread through every connection
// a listener leaves unaccepted.
TEST(OfferedForwards, OnlyTheFirstLookForAnAcceptRunsWhereItIsAsked) {
    ScreenFixture f(std::chrono::seconds(2));
    const std::string ours = "127.0.0.1:40001";
    f.tcp = {line(ours, kScreenPort, kEstablished, 0, 20), line(kScreenPort, ours, kEstablished, kServed, 0)};
    sockaddr_storage end = wildcardSocketAddress(AF_INET, 40001);
    reinterpret_cast<sockaddr_in&>(end).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto asker = std::this_thread::get_id();
    std::atomic<bool> asking{true};
    std::atomic<int> looksWhileAsking{0}, looksLater{0};
    auto verdict = std::make_shared<std::promise<bool>>();
    auto told = verdict->get_future();
    f.policy.connected({Kind::Stream, "localhost", kPWScreenMainPort},
                       [&]() -> std::optional<sockaddr_storage> {
                           if (asking && std::this_thread::get_id() == asker) ++looksWhileAsking;
                           else ++looksLater;
                           return end;
                       },
                       [verdict](bool goesOn) { verdict->set_value(goesOn); }, {});
    asking = false;
    EXPECT_EQ(looksWhileAsking.load(), 1) << "a look slept on the asking thread";
    // The service accepts: a later look, on a timer, sees it.
    {
        std::lock_guard lock(f.tcpMutex);
        f.tcp[1].inode = 21;
    }
    ASSERT_EQ(told.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(told.get());
    EXPECT_GE(looksLater.load(), 1);
}

// The input forward's guard is the screen's: it holds the served user's socket that receives the
// datagrams (here a socket of the served user's in this process, standing for the service) and
// sends through it; a socket of anyone else's there gets no guard, so no forward.
TEST(OfferedForwards, TheInputForwardIsGuardedByTheServedUsersSocket) {
    for (uid_t holder : {kServed, kNobody}) {
        SCOPED_TRACE(holder);
        PWServedScreen::Options options;
        options.servedUser = [] { return std::optional<uid_t>(kServed); };
        options.screenServiceProcesses = [] { return std::vector<pid_t>{::getpid()}; };
        auto screen = std::make_shared<PWServedScreen>(std::move(options));
        auto policy = offeredForwardPolicy([] { return std::vector<std::string>{kPWScreenServiceType}; }, screen, {});
        const int service = test::socketAsUser(AF_INET, SOCK_DGRAM, holder);
        ASSERT_GE(service, 0);
        sockaddr_storage to = wildcardSocketAddress(AF_INET, 0);
        reinterpret_cast<sockaddr_in&>(to).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(sockaddr_in);
        ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&to), length), 0);
        ASSERT_EQ(::getsockname(service, reinterpret_cast<sockaddr*>(&to), &length), 0);
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage from = wildcardSocketAddress(AF_INET, 0);
        reinterpret_cast<sockaddr_in&>(from).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
        ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), length), 0);
        ASSERT_EQ(::getsockname(sender, reinterpret_cast<sockaddr*>(&from), &length), 0);

        const TunnexForwardDestination input{Kind::LocalDatagram, "127.0.0.1", kPWScreenInputSidebandPort};
        auto guard = policy.guardDatagrams(input, from, to, [] {});
        if (holder == kNobody) {
            EXPECT_FALSE(guard);
            EXPECT_EQ(screen->heldSockets(), 0u);
        } else {
            ASSERT_TRUE(guard);
            EXPECT_EQ(screen->heldSockets(), 1u) << "the guard holds the service's socket";
            const char datagram = 'p';
            EXPECT_EQ(guard->send([&] {
                return ::sendto(sender, &datagram, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) == 1;
            }), TunnexDatagramGuard::Outcome::Sent);
            char received = 0;
            pollfd ready{service, POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 5000), 1);
            EXPECT_EQ(::recv(service, &received, 1, 0), 1);
            EXPECT_EQ(received, datagram);
            guard->close();
        }
        // Only the screen's input port is guarded, and only through the screen.
        EXPECT_FALSE(policy.guardDatagrams({Kind::LocalDatagram, "127.0.0.1", kPWScreenMainPort}, from, to, [] {}));
        guard.reset();
        ::close(sender);
        ::close(service);
    }
}

TEST(OfferedForwards, ThePolicyFollowsTheScan) {
    ScreenFixture f;
    f.offered = {"_ssh._tcp"};
    f.tcp = {line(kScreenPort, kNoRemote, kListen, kServed, 11)};
    const TunnexForwardDestination screen{Kind::Stream, "localhost", kPWScreenMainPort};
    EXPECT_FALSE(f.policy.permits(screen));
    f.offered.push_back(kPWScreenServiceType);  // the screen service started
    EXPECT_TRUE(f.policy.permits(screen));
    // The cursor sideband's listener takes datagrams of this machine's screen service only.
    EXPECT_TRUE(f.policy.datagramListenersOnLoopback);
}

}  // namespace
}  // namespace kl
