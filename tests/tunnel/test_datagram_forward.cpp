// Datagram forwards end to end inside one process: a local UDP client sends to a forwarded port of
// one peer, the datagrams cross the loopback tunnel's main channel (encrypted or not) and the other
// peer sends them on to a UDP server; results of each kind reach the delegate.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>

#include "ForwardTestSupport.h"
#include "foundation/KLNetSocketAddress.h"
#include "tunnel/peer/TunnexContext.h"

namespace kl {
namespace {

using namespace kl::test;
using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 (AF_INET) or on every interface (AF_INET6); -1 when the port is taken.
int boundUdp(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address = wildcardSocketAddress(family, port);
    if (family == AF_INET) reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), socketAddressLength(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return socketAddressPort(address);
}

// The first IPv4 address of an interface that is up and not the loopback.
bool firstNonLoopbackAddress(sockaddr_in* address) {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP) ||
            (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        std::memcpy(address, entry->ifa_addr, sizeof *address);
        found = true;
    }
    ::freeifaddrs(interfaces);
    return found;
}

// Another host: a network namespace joined to this one by a veth pair, this machine's end at
// hostAddress(), the other's at .2 of the same /30. Removed again however the test ends.
class OtherHost {
public:
    OtherHost()
        : name_("klscan" + std::to_string(::getpid())),
          link_("kls" + std::to_string(::getpid())),
          subnet_("10.214." + std::to_string(::getpid() % 250) + ".") {
        run("ip netns del " + name_ + " 2>/dev/null");
        ok_ = run("ip netns add " + name_) && run("ip link add " + link_ + " type veth peer name other netns " + name_) &&
              run("ip addr add " + subnet_ + "1/30 dev " + link_) && run("ip link set " + link_ + " up") &&
              run("ip -n " + name_ + " addr add " + subnet_ + "2/30 dev other") &&
              run("ip -n " + name_ + " link set other up") && run("ip -n " + name_ + " link set lo up");
    }
    ~OtherHost() {
        run("ip netns del " + name_ + " 2>/dev/null");
        run("ip link del " + link_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    std::string hostAddress() const { return subnet_ + "1"; }

    // Sends datagram from the other host to this machine's port; true when the port answers as a
    // closed one (nothing here listens for that host), false when nothing comes back in seconds.
    bool sendIsRefused(uint16_t port, const Bytes& datagram) const {
        bool refused = false;
        std::thread([&] {
            const int target = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
            if (target >= 0) ::close(target);
            if (!entered) return;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, hostAddress().c_str(), &to.sin_addr);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                ::send(fd, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size())) {
                pollfd p{fd, POLLIN, 0};
                char byte = 0;
                refused = ::poll(&p, 1, 5000) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
            }
            if (fd >= 0) ::close(fd);
        }).join();
        return refused;
    }

private:
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
    std::string name_, link_, subnet_;
    bool ok_ = false;
};

// A UDP port on every interface that is free now (bound and released).
uint16_t freeUdpPort() {
    int fd = boundUdp(AF_INET6, 0);
    const uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

// A UDP server on 127.0.0.1 (at port, or a free one) that keeps every datagram it receives.
class UdpReceiver {
public:
    explicit UdpReceiver(uint16_t port = 0) : fd_(boundUdp(AF_INET, port)) {
        thread_ = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
                if (n < 0) continue;
                std::lock_guard lock(mutex_);
                received_.emplace_back(buffer.begin(), buffer.begin() + n);
            }
        });
    }
    ~UdpReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return boundPort(fd_); }
    std::vector<Bytes> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

// Datagram i of a stream: its number, the stream's mark, then a pattern; sizes vary, one is large.
Bytes numbered(uint8_t mark, uint32_t i) {
    const size_t size = i == 7 ? 60000 : 8 + (i * 197) % 1800;
    Bytes datagram(size);
    std::memcpy(datagram.data(), &i, sizeof i);
    datagram[4] = mark;
    for (size_t k = 5; k < size; ++k) datagram[k] = uint8_t(i * 31 + k);
    return datagram;
}

void sendNumbered(uint16_t port, uint8_t mark, uint32_t count) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    KLNetSocket::getAddressForHost("127.0.0.1", AF_INET, SOCK_DGRAM, to);
    setSocketAddressPort(to, port);
    for (uint32_t i = 0; i < count; ++i) {
        const Bytes datagram = numbered(mark, i);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), socketAddressLength(to));
        std::this_thread::sleep_for(500us);
    }
    ::close(fd);
}

// Every datagram of the stream arrived, in order and intact.
void expectStream(UdpReceiver& receiver, uint8_t mark, uint32_t count) {
    ASSERT_TRUE(waitFor([&] { return receiver.received().size() >= count; }, 20s))
        << "received " << receiver.received().size() << " of " << count;
    const auto received = receiver.received();
    ASSERT_EQ(received.size(), count);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(received[i], numbered(mark, i)) << "datagram " << i;
}

class DatagramForwards : public ForwardPeers {
protected:
    std::shared_ptr<TestConnector> connector(const std::string& key) {
        auto made = std::make_shared<TestConnector>(key, "uuid-of-b");
        connectors.push_back(made);
        return made;
    }
    uint16_t forward(uint16_t localPort, const std::string& host, uint16_t remotePort, const std::string& key) {
        return peerA->requestPortForwardFromPort(localPort, host, remotePort, TunnexPeer::kForwardTypeDatagram,
                                                 remoteOfA, nullptr, connector(key), true);
    }
    // A reverse forward: B listens on listening and A sends on to 127.0.0.1:destinationPort; true
    // once B reports that it listens.
    bool reverseForward(uint16_t destinationPort, uint16_t listening) {
        if (peerA->requestReversePortForwardToPort(destinationPort, "127.0.0.1", listening, remoteOfA, nullptr) !=
            listening) {
            return false;
        }
        auto result = resultFor(TunnexForwardKind::RemoteDatagram, peerA->datagramForwardHash(listening));
        return result && result->success;
    }
    // The first result of the kind for the hash, once it has arrived (a failed name lookup may
    // wait for the resolver's time-outs).
    std::optional<ForwardSuccessResult> resultFor(TunnexForwardKind kind, uint32_t hash) {
        std::optional<ForwardSuccessResult> found;
        waitFor(
            [&] {
                for (const auto& result : reports->results()) {
                    if (result.forwardKind == uint8_t(kind) && result.chanHash == hash) found = result;
                }
                return found.has_value();
            },
            40s);
        return found;
    }
};

class DatagramForwardsEncrypted : public DatagramForwards, public ::testing::WithParamInterface<bool> {};

// Two forwards relayed at the same moment from their own threads: with encryption, one stream runs
// over both in the order they are sent, so any reordering between encryption and send would show.
TEST_P(DatagramForwardsEncrypted, DatagramsArriveIntactAndInOrder) {
    connect(GetParam());
    ASSERT_EQ(peerA->usingEncryption(), GetParam());
    UdpReceiver first, second;
    const uint16_t portOne = freeUdpPort(), portTwo = freeUdpPort();
    ASSERT_EQ(forward(portOne, "127.0.0.1", first.port(), "svc-one"), portOne);
    ASSERT_EQ(forward(portTwo, "127.0.0.1", second.port(), "svc-two"), portTwo);
    EXPECT_EQ(connectors[0]->localPort(), portOne);
    EXPECT_EQ(connectors[0]->remotePort(), first.port());
    for (auto [port, target] : {std::pair{portOne, first.port()}, std::pair{portTwo, second.port()}}) {
        auto result = resultFor(TunnexForwardKind::LocalDatagram, peerA->datagramForwardHash(port));
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->host, "127.0.0.1");
        EXPECT_EQ(result->port, target);
    }
    EXPECT_EQ(peerA->datagramForwardCount(), 2u);
    EXPECT_EQ(peerB->datagramForwardCount(), 2u);

    constexpr uint32_t kCount = 40;
    auto one = std::async(std::launch::async, [&] { sendNumbered(portOne, 1, kCount); });
    auto two = std::async(std::launch::async, [&] { sendNumbered(portTwo, 2, kCount); });
    one.get();
    two.get();
    expectStream(first, 1, kCount);
    expectStream(second, 2, kCount);
}

INSTANTIATE_TEST_SUITE_P(Encryption, DatagramForwardsEncrypted, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST_F(DatagramForwards, AReverseForwardListensOnTheRemoteSide) {
    connect(true);
    UdpReceiver receiver;
    const uint16_t listening = freeUdpPort();
    ASSERT_TRUE(reverseForward(receiver.port(), listening));
    // B listens, A sends on.
    sendNumbered(listening, 3, 10);
    expectStream(receiver, 3, 10);
}

TEST_F(DatagramForwards, FailuresAreReportedNotHidden) {
    connect(false);
    // The remote cannot resolve the host: a failed result of kind 1, and nothing kept there.
    const uint16_t local = freeUdpPort();
    ASSERT_EQ(forward(local, "no-such-host.invalid", 9, "svc-nowhere"), local);
    EXPECT_EQ(forward(local, "127.0.0.1", 9, "svc-again"), 0);  // the port's forward exists
    auto result = resultFor(TunnexForwardKind::LocalDatagram, peerA->datagramForwardHash(local));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->host, "no-such-host.invalid");
    EXPECT_EQ(result->port, 9);
    EXPECT_EQ(peerB->datagramForwardCount(), 0u);

    // A local port that is taken: no forward, and the connector's ports stay unset.
    int taken = boundUdp(AF_INET6, 0);
    auto busy = connector("svc-busy");
    EXPECT_EQ(peerA->requestPortForwardFromPort(boundPort(taken), "127.0.0.1", 9, TunnexPeer::kForwardTypeDatagram,
                                                remoteOfA, nullptr, busy, true),
              0);
    EXPECT_EQ(busy->localPort(), 0);
    // The same on the remote side of a reverse forward: a failed result of kind 2.
    const uint16_t takenPort = boundPort(taken);
    ASSERT_EQ(peerA->requestReversePortForwardToPort(9, "127.0.0.1", takenPort, remoteOfA, nullptr), takenPort);
    result = resultFor(TunnexForwardKind::RemoteDatagram, peerA->datagramForwardHash(takenPort));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_TRUE(waitFor([&] { return peerB->datagramForwardCount() == 0; }));
    ::close(taken);

    // A reverse forward whose destination does not resolve here is not requested at all.
    EXPECT_EQ(peerA->requestReversePortForwardToPort(9, "no-such-host.invalid", freeUdpPort(), remoteOfA, nullptr), 0);
    // Host names that do not fit the message, a local port of 0.
    EXPECT_EQ(forward(freeUdpPort(), std::string(256, 'h'), 9, "svc-long"), 0);
    EXPECT_EQ(forward(0, "127.0.0.1", 9, "svc-zero"), 0);
    // Left: the unresolved forward's listener and the reverse forward's half here.
    EXPECT_EQ(peerA->datagramForwardCount(), 2u);
}

// A policy that offers nothing to datagrams: both kinds of request are answered with a failed
// result, the remote side keeps no socket, and nothing is sent to the named port.
TEST_F(DatagramForwards, ARemoteOffersNoDatagramForwardItsPolicyRefuses) {
    context->setForwardPolicy(
        {[](const TunnexForwardDestination& d) { return d.kind == TunnexForwardKind::Stream; }, {}});
    connect(false);
    UdpReceiver receiver;
    const uint16_t local = freeUdpPort(), listening = freeUdpPort();
    ASSERT_EQ(forward(local, "127.0.0.1", receiver.port(), "svc-refused"), local);
    ASSERT_EQ(peerA->requestReversePortForwardToPort(receiver.port(), "127.0.0.1", listening, remoteOfA, nullptr),
              listening);
    auto sending = resultFor(TunnexForwardKind::LocalDatagram, peerA->datagramForwardHash(local));
    auto listener = resultFor(TunnexForwardKind::RemoteDatagram, peerA->datagramForwardHash(listening));
    ASSERT_TRUE(sending && listener);
    EXPECT_FALSE(sending->success);
    EXPECT_FALSE(listener->success);
    EXPECT_EQ(peerB->datagramForwardCount(), 0u);
    // Relayed by A, dropped by B: a datagram that got through would be there well within this.
    sendNumbered(local, 4, 5);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(receiver.received().empty());
}

// A datagram for a hash that has no forward on the receiving side is dropped, and so is one too
// large for a UDP datagram; the inbound stream still runs over both, so later datagrams decrypt.
TEST_F(DatagramForwards, DroppedDatagramsKeepTheStreamInStep) {
    connect(true);
    UdpReceiver receiver;
    const uint16_t local = freeUdpPort();
    ASSERT_EQ(forward(local, "127.0.0.1", receiver.port(), "svc-stray"), local);
    ASSERT_TRUE(resultFor(TunnexForwardKind::LocalDatagram, peerA->datagramForwardHash(local)));

    // Handed to the dispatcher as if a local client had sent them (the forward takes this
    // machine's datagrams only).
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* from = reinterpret_cast<const sockaddr*>(&client);
    auto stray = KLNetSocket::initWithFamily(AF_INET);
    stray->setTag(0x5eed);
    const Bytes junk(333, 0x77);
    peerA->datagramReceivedForSocketFromAddress(*stray, KLNetDatagram{junk, nullptr}, from, sizeof client);
    auto oversized = KLNetSocket::initWithFamily(AF_INET);
    oversized->setTag(peerA->datagramForwardHash(local));
    const Bytes huge(70000, 0x55);
    peerA->datagramReceivedForSocketFromAddress(*oversized, KLNetDatagram{huge, nullptr}, from, sizeof client);
    sendNumbered(local, 4, 10);
    expectStream(receiver, 4, 10);
    EXPECT_TRUE(memoryLogContains("larger than one UDP datagram"));
}

// A forward for this machine's clients only relays what a loopback address sent; without that
// choice it relays from anywhere. The other datagram goes first from this machine's own network
// address: relayed, it would arrive before the loopback one (one main channel, in order).
TEST_F(DatagramForwards, AForwardForThisMachineOnlyDropsDatagramsFromOtherAddresses) {
    sockaddr_in outside{};
    // This machine's own network address; on a machine without one, this end of a link to a
    // namespace of the test's own.
    std::optional<OtherHost> link;
    if (!firstNonLoopbackAddress(&outside) && ::geteuid() == 0 && link.emplace().ok()) {
        outside.sin_family = AF_INET;
        ::inet_pton(AF_INET, link->hostAddress().c_str(), &outside.sin_addr);
    }
    if (outside.sin_family != AF_INET) GTEST_SKIP() << "no network address besides the loopback (root makes one)";
    connect(false);
    for (bool loopbackOnly : {true, false}) {
        UdpReceiver receiver;
        const uint16_t local = freeUdpPort();
        ASSERT_EQ(peerA->requestPortForwardFromPort(local, "127.0.0.1", receiver.port(), TunnexPeer::kForwardTypeDatagram,
                                                    remoteOfA, nullptr, connector("svc-scope"), loopbackOnly),
                  local);
        ASSERT_TRUE(resultFor(TunnexForwardKind::LocalDatagram, peerA->datagramForwardHash(local)));

        const Bytes foreign = numbered(9, 0), own = numbered(9, 1);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = outside;
        to.sin_port = htons(local);
        ::sendto(fd, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        sockaddr_storage loopback{};
        KLNetSocket::getAddressForHost("127.0.0.1", AF_INET, SOCK_DGRAM, loopback);
        setSocketAddressPort(loopback, local);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::sendto(fd, own.data(), own.size(), 0, reinterpret_cast<sockaddr*>(&loopback), socketAddressLength(loopback));
        ::close(fd);

        ASSERT_TRUE(waitFor([&] { return receiver.received().size() >= (loopbackOnly ? 1u : 2u); }, 20s));
        const auto received = receiver.received();
        if (loopbackOnly) {
            EXPECT_EQ(received, std::vector<Bytes>{own});
        } else {
            EXPECT_EQ(received, (std::vector<Bytes>{foreign, own}));
        }
    }
}

// A node whose datagram listeners serve its own programs (as the screen host's cursor sideband
// does): a remote's listener is on the loopback interface, so another host's datagram meets a
// closed port, and one this machine sends from its own network address is not relayed either.
// Relayed, that one would arrive before the loopback one (one main channel, in order).
TEST_F(DatagramForwards, AListenerForThisMachinesProgramsHearsNoOtherAddress) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    OtherHost other;
    if (!other.ok()) GTEST_SKIP() << "cannot create a network namespace here";
    TunnexForwardPolicy policy;
    policy.datagramListenersOnLoopback = true;
    context->setForwardPolicy(policy);
    connect(false);
    UdpReceiver receiver;
    const uint16_t listening = freeUdpPort();
    ASSERT_TRUE(reverseForward(receiver.port(), listening));

    EXPECT_TRUE(other.sendIsRefused(listening, numbered(8, 0)));
    const Bytes fromOwnAddress = numbered(8, 1), fromLoopback = numbered(8, 2);
    auto sendTo = [&](const std::string& address, const Bytes& datagram) {
        sockaddr_storage to{};
        ASSERT_TRUE(KLNetSocket::getAddressForHost(address, AF_INET, SOCK_DGRAM, to));
        setSocketAddressPort(to, listening);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), socketAddressLength(to));
        ::close(fd);
    };
    sendTo(other.hostAddress(), fromOwnAddress);
    sendTo("127.0.0.1", fromLoopback);
    ASSERT_TRUE(waitFor([&] { return !receiver.received().empty(); }, 20s));
    EXPECT_EQ(receiver.received(), std::vector<Bytes>{fromLoopback});
}

// A guard whose verdict the test sets; it notes what it was asked and when it was closed.
class TestGuard : public TunnexDatagramGuard {
public:
    std::atomic<bool> allowed{true};
    std::atomic<int> judged{0}, closed{0};
    sockaddr_storage from{}, to{};
    std::function<void()> closeForward;

    Outcome send(const std::function<bool()>& send) override {
        ++judged;
        if (closed || !allowed) return Outcome::Refused;
        return send() ? Outcome::Sent : Outcome::NotSent;
    }
    void close() override { ++closed; }
};

// A node whose policy guards each datagram forward a remote asks for with a TestGuard (or refuses
// it at once when makesGuards is off).
class GuardedDatagramForwards : public DatagramForwards {
protected:
    std::mutex mutex;
    std::vector<std::shared_ptr<TestGuard>> guards;
    std::atomic<bool> makesGuards{true};
    void SetUp() override {
        DatagramForwards::SetUp();
        TunnexForwardPolicy policy;
        policy.guardDatagrams = [this](const TunnexForwardDestination& destination, const sockaddr_storage& from,
                                       const sockaddr_storage& to,
                                       std::function<void()> closeForward) -> std::shared_ptr<TunnexDatagramGuard> {
            EXPECT_EQ(destination.kind, TunnexForwardKind::LocalDatagram);
            if (!makesGuards) return nullptr;
            auto guard = std::make_shared<TestGuard>();
            guard->from = from;
            guard->to = to;
            guard->closeForward = std::move(closeForward);
            std::lock_guard lock(mutex);
            guards.push_back(guard);
            return guard;
        };
        context->setForwardPolicy(policy);
        connect(false);
    }
    std::shared_ptr<TestGuard> lastGuard() {
        std::lock_guard lock(mutex);
        return guards.empty() ? nullptr : guards.back();
    }
    // A forward from a free local port to 127.0.0.1:port; whether it was made.
    bool guardedForward(uint16_t port, uint16_t& local) {
        local = freeUdpPort();
        EXPECT_EQ(forward(local, "127.0.0.1", port, "svc-guarded-" + std::to_string(local)), local);
        auto result = resultFor(TunnexForwardKind::LocalDatagram, peerA->datagramForwardHash(local));
        return result && result->success;
    }
    // The same, made: its guard (null, the failure noted, when it was not).
    std::shared_ptr<TestGuard> guardedForwardTo(uint16_t port, uint16_t& local) {
        EXPECT_TRUE(guardedForward(port, local));
        auto made = lastGuard();
        EXPECT_TRUE(made);
        return made;
    }
    // One datagram relayed, and handled by B.
    void relayOne(uint16_t local, uint8_t mark) {
        const size_t before = peerB->mainChannelMessagesDone(uint8_t(TunnexMainChannelMessageType::ForwardDatagramMsg));
        sendNumbered(local, mark, 1);
        ASSERT_TRUE(waitFor([&] {
            return peerB->mainChannelMessagesDone(uint8_t(TunnexMainChannelMessageType::ForwardDatagramMsg)) > before;
        }));
    }
    // Both halves of the forward gone, its guard closed, and the requesting side's port free again.
    void expectClosedOnBothSides(uint16_t local, const std::shared_ptr<TestGuard>& closedGuard) {
        EXPECT_TRUE(waitFor([&] { return peerB->datagramForwardCount() == 0 && peerA->datagramForwardCount() == 0; }));
        EXPECT_TRUE(memoryLogContains("closed: no longer allowed"));
        EXPECT_TRUE(memoryLogContains("closed by the remote"));
        EXPECT_EQ(closedGuard->closed, 1);
        // Its listener lets the descriptor go at the loop's next pass.
        EXPECT_TRUE(waitFor([&] {
            const int fd = boundUdp(AF_INET6, local);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        })) << "the requesting side still listens";
    }
};

// The guard is made once the sending socket is connected, with its two ends, and judges every
// datagram: the first it refuses is not sent, and the forward closes on both sides.
TEST_F(GuardedDatagramForwards, EachDatagramIsSentOnlyAsItsGuardAllows) {
    UdpReceiver receiver;
    uint16_t local = 0;
    auto judge = guardedForwardTo(receiver.port(), local);
    ASSERT_TRUE(judge);
    EXPECT_EQ(socketAddressPort(judge->to), receiver.port());
    EXPECT_NE(socketAddressPort(judge->from), 0);
    sendNumbered(local, 5, 3);
    expectStream(receiver, 5, 3);
    EXPECT_EQ(judge->judged, 3);

    judge->allowed = false;
    ASSERT_NO_FATAL_FAILURE(relayOne(local, 6));
    expectClosedOnBothSides(local, judge);
    EXPECT_EQ(receiver.received().size(), 3u);
}

// A guard that refuses its forward on its own (its destination's holder left), from a thread of
// its own, closes it on both sides at once.
TEST_F(GuardedDatagramForwards, AGuardClosesItsForwardOnItsOwn) {
    UdpReceiver receiver;
    uint16_t local = 0;
    auto judge = guardedForwardTo(receiver.port(), local);
    ASSERT_TRUE(judge);
    std::thread([judge] { judge->closeForward(); }).join();
    expectClosedOnBothSides(local, judge);
    EXPECT_EQ(judge->judged, 0);
}

// A forward whose guard cannot be made is refused: a failed result, and nothing kept.
TEST_F(GuardedDatagramForwards, AForwardWithoutAGuardIsRefused) {
    makesGuards = false;
    UdpReceiver receiver;
    uint16_t local = 0;
    EXPECT_FALSE(guardedForward(receiver.port(), local));
    EXPECT_EQ(peerB->datagramForwardCount(), 0u);
    sendNumbered(local, 4, 3);
    // A forward that is guarded, to the same receiver, then carries a marker: over the same
    // tunnel, after those three, so whatever B did with them was done before the marker arrives.
    makesGuards = true;
    uint16_t marked = 0;
    ASSERT_TRUE(guardedForward(receiver.port(), marked));
    sendNumbered(marked, 5, 1);
    ASSERT_TRUE(waitFor([&] { return !receiver.received().empty(); }));
    EXPECT_EQ(receiver.received(), std::vector<Bytes>{numbered(5, 0)}) << "the refused forward's datagrams arrived";
}

// A send that finds the port closed (its holder left) fails once with the kernel's answer to the
// datagram before; the datagram goes once more, judged, and reaches whoever the guard allowed.
// The guard is closed once when the forward goes, whoever closes it.
TEST_F(GuardedDatagramForwards, AFailedSendGoesOnceMoreAndTheGuardIsClosedWithTheForward) {
    auto holder = std::make_optional<UdpReceiver>();
    const uint16_t port = holder->port();
    uint16_t local = 0;
    auto judge = guardedForwardTo(port, local);
    ASSERT_TRUE(judge);
    holder.reset();
    ASSERT_NO_FATAL_FAILURE(relayOne(local, 8));  // finds the port closed
    UdpReceiver next(port);
    ASSERT_EQ(next.port(), port);
    ASSERT_NO_FATAL_FAILURE(relayOne(local, 9));
    ASSERT_TRUE(waitFor([&] { return !next.received().empty(); }));
    EXPECT_EQ(next.received(), std::vector<Bytes>{numbered(9, 0)});
    EXPECT_EQ(judge->judged, 2);
    EXPECT_EQ(judge->closed, 0);

    peerA->teardownConnection();
    EXPECT_TRUE(waitFor([&] { return peerB->datagramForwardCount() == 0; }));
    EXPECT_TRUE(waitFor([&] { return judge->closed == 1; }));
}

TEST_F(DatagramForwards, TeardownClosesTheSocketsAndFreesThePort) {
    connect(true);
    setLoggingLevel(kKLTLoggingLevelVerbose);  // the fixture restores it
    UdpReceiver receiver;
    const uint16_t local = freeUdpPort();
    ASSERT_EQ(forward(local, "127.0.0.1", receiver.port(), "svc-gone"), local);
    ASSERT_TRUE(resultFor(TunnexForwardKind::LocalDatagram, peerA->datagramForwardHash(local)));
    EXPECT_EQ(boundUdp(AF_INET6, local), -1);  // the forward holds it

    peerA->teardownConnection();
    EXPECT_TRUE(waitFor([&] { return peerA->datagramForwardCount() == 0 && peerB->datagramForwardCount() == 0; }));
    EXPECT_TRUE(waitFor([&] {
        int fd = boundUdp(AF_INET6, local);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }));
    EXPECT_TRUE(memoryLogContains("Will close socket"));
    // A forward asked for after the teardown is refused.
    EXPECT_EQ(forward(freeUdpPort(), "127.0.0.1", receiver.port(), "svc-late"), 0);
}

}  // namespace
}  // namespace kl
