// The registrar publishing the services of a host whose tunnel is up: two real tunnel peers joined
// on loopback, a recording DNS-SD publisher, and the kernel's own list of listening sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "ForwardTestSupport.h"
#include "RegistrarTestSupport.h"
#include "daemon/FakeAccountClient.h"
#include "daemon/model/KLTNetService.h"
#include "daemon/registrar/KLTServiceRegistrar.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

const std::string kHostB = "uuid-of-b";

std::shared_ptr<KLTNetService> recordOf(const std::string& uuid, const std::string& type, const std::string& name = "Office",
                                        int32_t status = 1) {
    auto record = std::make_shared<KLTNetService>("remote.", type, name);
    record->setUuid(uuid);
    record->setStatus(status);
    return record;
}

class RegistrarPublishing : public test::ForwardPeers {
protected:
    void SetUp() override {
        test::ForwardPeers::SetUp();
        connect(false);
        publisher = std::make_shared<test::RecordingPublisher>([this](Task task) { loop.post(std::move(task)); });
        registrar = KLTServiceRegistrar::create(
            {publisher, &loop, manager, std::string("uuid-of-this-machine"), &updates, std::nullopt});
        startPortsInOwnRange();
    }
    // Daemons of other tests running beside this one hand out ports from 1024 up too: this
    // registrar's ports start in a range of this process's own (20000-32000, by its pid).
    void startPortsInOwnRange() {
        firstPort = test::freeLoopbackPort();
        ASSERT_GT(firstPort, 1024);
        while (registrar->nextHopefullyAvailablePortAssignment() != firstPort - 1) {
        }
    }
    void TearDown() override {
        setTunnexServiceRegistrar(nullptr, {});
        registrar->unregisterServicesForUUID(kHostB);
        test::ForwardPeers::TearDown();
    }

    // The one publication there is.
    DnsSdService onlyPublication() {
        auto published = publisher->published();
        EXPECT_EQ(published.size(), 1u);
        return published.empty() ? DnsSdService{} : published.begin()->second;
    }
    bool listening(uint16_t port) { return !test::listeningAddresses(port).empty(); }
    // Publication -> its port: a publication withdrawn and made again has a new id.
    std::map<DnsSdPublisher::Id, uint16_t> portsByPublication(const std::map<DnsSdPublisher::Id, DnsSdService>& published) {
        std::map<DnsSdPublisher::Id, uint16_t> ports;
        for (const auto& [id, service] : published) ports[id] = service.port;
        return ports;
    }
    std::map<DnsSdPublisher::Id, uint16_t> portsByPublication() { return portsByPublication(publisher->published()); }
    // Installs the registrar as the daemon does: the tunnel's calls reach it on the loop.
    void installRegistrar() {
        setTunnexServiceRegistrar(registrar, [this](Task task) { loop.post(std::move(task)); });
    }

    MainLoop loop;
    uint16_t firstPort = 0;
    Signal<const PWRemoteHostUpdate&> updates;
    std::shared_ptr<test::RecordingPublisher> publisher;
    std::shared_ptr<KLTServiceRegistrar> registrar;
};

TEST_F(RegistrarPublishing, PublishesOnALoopbackOnlyForwardAndBuildsItsURL) {
    registrar->broadcastService(recordOf(kHostB, "_ssh._tcp"));
    const auto service = onlyPublication();
    EXPECT_EQ(service.name, "\xF0\x9F\x9A\x80 Office");
    EXPECT_EQ(service.type, "_ssh._tcp");
    EXPECT_TRUE(service.localOnly);
    EXPECT_GE(service.port, 1024);

    auto holder = registrar->portHolderForUUID(kHostB, "_ssh._tcp");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->localPort(), service.port);
    EXPECT_EQ(holder->remotePort(), 22);
    EXPECT_EQ(holder->peer(), peerA);
    // Both loopback families, nothing else.
    EXPECT_EQ(test::listeningAddresses(service.port), (std::set<std::string>{"127.0.0.1", "::1"}));

    const std::string port = std::to_string(service.port);
    EXPECT_EQ(registrar->URLStringForUUID(kHostB, "_ssh._tcp", std::nullopt), "ssh://127.0.0.1:" + port + "/");
    EXPECT_EQ(registrar->URLStringForUUID(kHostB, "_ssh._tcp", "ann"), "ssh://ann@127.0.0.1:" + port + "/");
    EXPECT_EQ(registrar->URLStringForUUID("uuid-of-nobody", "_ssh._tcp", "ann"), std::nullopt);

    // Nothing claims success before avahi answers (there may be no avahi-daemon at all).
    EXPECT_FALSE(memoryLogContains("Successfully registered"));
    // avahi's answer (after a collision, another name) becomes the registered name, and is what
    // the success line reports.
    publisher->answer(publisher->published().begin()->first, DnsSdPublishEvent::Registered, "\xF0\x9F\x9A\x80 Office #2");
    ASSERT_TRUE(loop.runUntil([&] { return holder->registeredName() == "\xF0\x9F\x9A\x80 Office #2"; }, 5s));
    EXPECT_TRUE(memoryLogContains("info: Successfully registered _ssh._tcp service (\xF0\x9F\x9A\x80 Office #2) on local port: " +
                                  port));
}

TEST_F(RegistrarPublishing, HomeSharingIsPublishedWithoutAURL) {
    registrar->broadcastService(recordOf(kHostB, "_home-sharing._tcp"));
    EXPECT_EQ(onlyPublication().type, "_home-sharing._tcp");
    EXPECT_EQ(registrar->URLStringForUUID(kHostB, "_home-sharing._tcp", "ann"), std::nullopt);
}

TEST_F(RegistrarPublishing, RecordsThatAreNeverPublished) {
    for (const auto& record : {recordOf("uuid-of-this-machine", "_ssh._tcp"), recordOf(kHostB, "_smb._tcp"),
                               recordOf(kHostB, "_ftp._tcp"), recordOf(kHostB, "_echo._tcp"), recordOf(kHostB, "")})
        registrar->broadcastService(record);
    registrar->broadcastService(std::shared_ptr<KLTNetService>());
    EXPECT_TRUE(publisher->published().empty());
    EXPECT_EQ(peerA->serviceListenerCount(), 0u);
    EXPECT_EQ(registrar->nextHopefullyAvailablePortAssignment(), firstPort);
}

TEST_F(RegistrarPublishing, RepeatedAnnouncementsKeepThePublicationAndItsPort) {
    auto record = recordOf(kHostB, "_rfb._tcp");
    registrar->broadcastService(record);
    const auto first = publisher->published();
    ASSERT_EQ(first.size(), 1u);
    const uint16_t port = first.begin()->second.port;
    // The host-list tick and the tunnel coming up announce the same record again.
    for (int i = 0; i < 5; ++i) registrar->broadcastService(recordOf(kHostB, "_rfb._tcp"));
    const auto after = publisher->published();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->first, first.begin()->first) << "withdrawn and published again";
    EXPECT_EQ(after.begin()->second.port, port);
    EXPECT_TRUE(listening(port));
    EXPECT_EQ(peerA->serviceListenerCount(), 1u);

    // Its listener closed under it (a teardown of the peer that held it): the next announcement
    // publishes it again on a port that listens.
    ASSERT_TRUE(peerA->cancelPortForwardForServiceKey(record->serviceKey()));
    registrar->broadcastService(record);
    const uint16_t reopened = onlyPublication().port;
    EXPECT_NE(reopened, port);
    EXPECT_TRUE(listening(reopened));
    EXPECT_EQ(peerA->serviceListenerCount(), 1u);
}

TEST_F(RegistrarPublishing, HostListUpdatesPublishAndWithdraw) {
    registrar->listenForServiceUpdates();
    PWRemoteHostUpdate update;
    auto ssh = recordOf(kHostB, "_ssh._tcp"), vnc = recordOf(kHostB, "_rfb._tcp"), afp = recordOf(kHostB, "_afpovertcp._tcp");
    update.added = {{ssh->serviceKey(), ssh}, {vnc->serviceKey(), vnc}};
    update.existing = {{afp->serviceKey(), afp}};
    updates.emit(update);
    EXPECT_EQ(publisher->published().size(), 3u);
    const uint16_t vncPort = registrar->localPortForUUID(kHostB, "_rfb._tcp");

    // Removed, and existing with status 0: both withdrawn, ports closed.
    PWRemoteHostUpdate next;
    next.removed = {{vnc->serviceKey(), vnc}};
    auto afpGone = recordOf(kHostB, "_afpovertcp._tcp", "Office", 0);
    next.existing = {{afpGone->serviceKey(), afpGone}, {ssh->serviceKey(), ssh}};
    updates.emit(next);
    ASSERT_EQ(publisher->published().size(), 1u);
    EXPECT_NE(registrar->portHolderForUUID(kHostB, "_ssh._tcp"), nullptr);
    EXPECT_FALSE(listening(vncPort));
    EXPECT_EQ(peerA->serviceListenerCount(), 1u);

    // After request 27 updates are ignored; what was published stays.
    registrar->ignoreServiceUpdates();
    updates.emit(update);
    EXPECT_EQ(publisher->published().size(), 1u);
}

// Each host list announces every record again; only what changed moves or goes.
TEST_F(RegistrarPublishing, AHostListChangeKeepsUnchangedServicesOnTheirPorts) {
    registrar->listenForServiceUpdates();
    auto updateOf = [](std::initializer_list<std::shared_ptr<KLTNetService>> added,
                       std::initializer_list<std::shared_ptr<KLTNetService>> removed,
                       std::initializer_list<std::shared_ptr<KLTNetService>> existing) {
        PWRemoteHostUpdate update;
        for (const auto& record : added) update.added[record->serviceKey()] = record;
        for (const auto& record : removed) update.removed[record->serviceKey()] = record;
        for (const auto& record : existing) update.existing[record->serviceKey()] = record;
        return update;
    };
    updates.emit(updateOf({recordOf(kHostB, "_ssh._tcp"), recordOf(kHostB, "_rfb._tcp"), recordOf(kHostB, "_daap._tcp"),
                           recordOf(kHostB, "_afpovertcp._tcp")},
                          {}, {}));
    const auto first = publisher->published();
    ASSERT_EQ(first.size(), 4u);
    auto portOf = [&](const std::string& type) { return registrar->localPortForUUID(kHostB, type); };
    const uint16_t ssh = portOf("_ssh._tcp"), vnc = portOf("_rfb._tcp"), daap = portOf("_daap._tcp"),
                   afp = portOf("_afpovertcp._tcp");

    // Another host's status changed: B's records come again, as new objects of the same content.
    for (int i = 0; i < 3; ++i)
        updates.emit(updateOf({}, {},
                              {recordOf(kHostB, "_ssh._tcp"), recordOf(kHostB, "_rfb._tcp"),
                               recordOf(kHostB, "_daap._tcp"), recordOf(kHostB, "_afpovertcp._tcp")}));
    EXPECT_EQ(portsByPublication(), portsByPublication(first)) << "an unchanged service was withdrawn and published again";
    EXPECT_EQ(peerA->serviceListenerCount(), 4u);
    for (uint16_t port : {ssh, vnc, daap, afp}) EXPECT_TRUE(listening(port)) << port;

    // ssh now names another host under the same name: it moves. rfb is removed: it goes. daap
    // stays. afp's host was renamed: the old name goes, the new one is published.
    const std::string kHostC = "uuid-of-c";
    auto remoteOfC = std::make_shared<TunnexRemotePeer>();
    remoteOfC->setUUID(kHostC);
    manager->assignPeerToRemote(peerA, remoteOfC);
    updates.emit(updateOf({recordOf(kHostB, "_afpovertcp._tcp", "Study")},
                          {recordOf(kHostB, "_rfb._tcp"), recordOf(kHostB, "_afpovertcp._tcp")},
                          {recordOf(kHostC, "_ssh._tcp"), recordOf(kHostB, "_daap._tcp")}));
    const auto last = publisher->published();
    EXPECT_EQ(last.size(), 3u);
    const auto movedSsh = registrar->portHolderForUUID(kHostC, "_ssh._tcp");
    ASSERT_NE(movedSsh, nullptr);
    EXPECT_EQ(registrar->portHolderForUUID(kHostB, "_ssh._tcp"), nullptr);
    EXPECT_NE(movedSsh->localPort(), ssh);
    EXPECT_TRUE(listening(movedSsh->localPort()));
    EXPECT_EQ(registrar->portHolderForUUID(kHostB, "_rfb._tcp"), nullptr);
    EXPECT_EQ(portOf("_daap._tcp"), daap);
    EXPECT_EQ(registrar->portHolderForServiceKey("remote.~_afpovertcp._tcp~Office"), nullptr);
    const auto renamed = registrar->portHolderForServiceKey("remote.~_afpovertcp._tcp~Study");
    ASSERT_NE(renamed, nullptr);
    EXPECT_TRUE(listening(renamed->localPort()));
    for (uint16_t port : {ssh, vnc, afp}) EXPECT_FALSE(listening(port)) << port << " outlived its service";
    EXPECT_EQ(peerA->serviceListenerCount(), 3u);
    // The unchanged one kept its publication too.
    size_t kept = 0;
    for (const auto& [id, service] : first) kept += last.count(id) && last.at(id).port == daap;
    EXPECT_EQ(kept, 1u);
    registrar->unregisterServicesForUUID(kHostC);
}

TEST_F(RegistrarPublishing, PublicationsStopAtTheLimitAndTheFirstRefusalIsLogged) {
    registrar = KLTServiceRegistrar::create({publisher, &loop, manager, std::string("uuid-of-this-machine"), &updates, 3});
    startPortsInOwnRange();
    clearMemoryLog();
    const std::vector<std::string> names{"One", "Two", "Three", "Four", "Five"};
    for (int round = 0; round < 3; ++round)
        for (const auto& name : names) registrar->broadcastService(recordOf(kHostB, "_ssh._tcp", name));
    EXPECT_EQ(publisher->published().size(), 3u);
    EXPECT_EQ(peerA->serviceListenerCount(), 3u);
    size_t refusals = 0;
    for (const auto& line : memoryLogLines()) refusals += line.find("Not publishing") != std::string::npos;
    EXPECT_EQ(refusals, 1u);

    // A withdrawal makes room for one of those that waited.
    registrar->unbroadcastService(recordOf(kHostB, "_ssh._tcp", "One"));
    registrar->broadcastService(recordOf(kHostB, "_ssh._tcp", "Five"));
    EXPECT_NE(registrar->portHolderForServiceKey("remote.~_ssh._tcp~Five"), nullptr);
    EXPECT_EQ(publisher->published().size(), 3u);
}

TEST(RegistrarLimits, PublicationsLeaveTheReserveOfTheDescriptorLimitFree) {
    struct Case {
        uint64_t descriptors;
        size_t publications;
    };
    for (const Case& c : std::vector<Case>{{0, 0}, {64, 16}, {1024, 256}, {2048, 512}, {20000, 512}, {1u << 20, 512}}) {
        EXPECT_EQ(KLTPublicationLimitForDescriptors(c.descriptors), c.publications) << c.descriptors;
    }
}

TEST_F(RegistrarPublishing, TheHostGoingAwayWithdrawsEverythingOfIt) {
    registrar->broadcastService(recordOf(kHostB, "_ssh._tcp"));
    registrar->broadcastService(recordOf(kHostB, "_daap._tcp"));
    ASSERT_EQ(registrar->portHoldersForUUID(kHostB).size(), 2u);
    const uint16_t port = registrar->localPortForUUID(kHostB, "_daap._tcp");
    registrar->unregisterServicesForUUID(kHostB);
    EXPECT_TRUE(publisher->published().empty());
    EXPECT_TRUE(registrar->portHoldersForUUID(kHostB).empty());
    EXPECT_FALSE(listening(port));
    EXPECT_EQ(peerA->serviceListenerCount(), 0u);
}

TEST_F(RegistrarPublishing, TheTunnelManagerPublishesOnConnectAndWithdrawsOnDisconnect) {
    installRegistrar();
    for (const auto& type : {"_ssh._tcp", "_rfb._tcp", "_smb._tcp"}) {
        auto record = recordOf(kHostB, type);
        record->setServerID(Value(int64_t(42)));
        manager->registerRemoteWithService(record);
    }
    manager->registerServicesForUUID(kHostB);
    ASSERT_TRUE(loop.runUntil([&] { return publisher->published().size() == 2; }, 10s)) << publisher->published().size();
    EXPECT_EQ(peerA->serviceListenerCount(), 2u);

    // The other side ends the tunnel (its daemon quits): this side hears it and withdraws.
    peerB->disconnectFromPeers();
    EXPECT_TRUE(loop.runUntil([&] { return publisher->published().empty(); }, 20s));
    EXPECT_TRUE(registrar->portHoldersForUUID(kHostB).empty());
}

TEST_F(RegistrarPublishing, SigningOutEndsTheAccountsTunnelsAndEveryPublication) {
    installRegistrar();
    test::FakeAccountClient client;
    registrar->followSignOuts(client);
    registrar->broadcastService(recordOf(kHostB, "_ssh._tcp"));
    const uint16_t port = registrar->localPortForUUID(kHostB, "_ssh._tcp");
    ASSERT_NE(port, 0);
    registrar->broadcastService(recordOf("uuid-of-nobody", "_rfb._tcp"));  // no peer yet: retried
    ASSERT_EQ(registrar->pendingBroadcastCount(), 1u);

    // Going offline is no sign-out: everything stays.
    client.signInStateDidChange.emit(PWRegistrarSignedIn, PWRegistrarSignedInOffline);
    EXPECT_EQ(publisher->published().size(), 1u);
    EXPECT_NE(manager->peerForUUID(kHostB), nullptr);

    client.signInStateDidChange.emit(PWRegistrarSignedInOffline, PWRegistrarSignedOut);
    EXPECT_TRUE(publisher->published().empty());
    EXPECT_TRUE(registrar->portHoldersForUUID(kHostB).empty());
    EXPECT_EQ(registrar->pendingBroadcastCount(), 0u);
    EXPECT_FALSE(listening(port));
    EXPECT_EQ(peerA->serviceListenerCount(), 0u);
    // The tunnel itself is gone, not only what was published over it.
    EXPECT_EQ(manager->peerForUUID(kHostB), nullptr);
    EXPECT_TRUE(test::waitFor([&] { return peerA->connectionStatus() == TunnexTunnelDisconnected; }, 10s));
}

TEST_F(RegistrarPublishing, ADnsSdFailureClosesTheForwardItOpened) {
    // Refused at once.
    publisher->refuse = true;
    registrar->broadcastService(recordOf(kHostB, "_ssh._tcp"));
    EXPECT_EQ(registrar->portHolderForUUID(kHostB, "_ssh._tcp"), nullptr);
    EXPECT_EQ(peerA->serviceListenerCount(), 0u);

    // Refused later by the daemon.
    publisher->refuse = false;
    registrar->broadcastService(recordOf(kHostB, "_rfb._tcp"));
    const uint16_t port = registrar->localPortForUUID(kHostB, "_rfb._tcp");
    ASSERT_NE(port, 0);
    publisher->answer(publisher->published().begin()->first, DnsSdPublishEvent::Failed, "");
    ASSERT_TRUE(loop.runUntil([&] { return registrar->portHolderForUUID(kHostB, "_rfb._tcp") == nullptr; }, 5s));
    EXPECT_FALSE(listening(port));
    EXPECT_EQ(peerA->serviceListenerCount(), 0u);
}

TEST_F(RegistrarPublishing, SixteenTakenPortsGiveUpAndUseUpSixteenNumbers) {
    // Sixteen consecutive ports held by listeners of this test on every address, outside the
    // machine's ephemeral range: on a busy machine the clients of other programs leave its ports in
    // TIME_WAIT, where no listener may bind, so that sixteen free ones in a row are rare there.
    // The listeners take a port that a listener's own connections left in TIME_WAIT, as the
    // daemon's do; a second listener is refused all the same.
    int ephemeralLow = 32768, ephemeralHigh = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow >> ephemeralHigh;
    std::vector<int> held;
    uint16_t base = 0;
    for (int candidate = 10000; candidate + 16 < 65536 && !base; candidate += 17) {
        if (candidate + 16 > ephemeralLow && candidate <= ephemeralHigh) continue;
        for (int fd : held) ::close(fd);
        held.clear();
        for (int port = candidate; port < candidate + 16; ++port) {
            int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            int off = 0, on = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(uint16_t(port));
            address.sin6_addr = in6addr_any;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
                ::close(fd);
                break;
            }
            held.push_back(fd);
        }
        if (held.size() == 16) base = uint16_t(candidate);
    }
    ASSERT_NE(base, 0) << "no 16 free ports in a row";
    while (registrar->nextHopefullyAvailablePortAssignment() != base - 1) {
    }

    registrar->broadcastService(recordOf(kHostB, "_ssh._tcp"));
    EXPECT_TRUE(publisher->published().empty());
    EXPECT_EQ(registrar->portHolderForUUID(kHostB, "_ssh._tcp"), nullptr);
    EXPECT_EQ(registrar->nextHopefullyAvailablePortAssignment(), base + 16);
    for (int fd : held) ::close(fd);
}

TEST_F(RegistrarPublishing, WithoutATunnelPeerTheMainLoopRetriesUntilWithdrawn) {
    auto record = recordOf("uuid-of-nobody", "_ssh._tcp");
    clearMemoryLog();
    registrar->broadcastService(record);
    EXPECT_EQ(registrar->pendingBroadcastCount(), 1u);
    auto attempts = [] {
        size_t count = 0;
        for (const auto& line : memoryLogLines()) count += line.find("using registeredTunnexPeer") != std::string::npos;
        return count;
    };
    ASSERT_TRUE(loop.runUntil([&] { return attempts() >= 2; }, 5s));
    EXPECT_EQ(registrar->pendingBroadcastCount(), 1u);

    // Each way of ending it stops the retries.
    registrar->unbroadcastService(record);
    EXPECT_EQ(registrar->pendingBroadcastCount(), 0u);
    registrar->broadcastService(record);
    registrar->unregisterServicesForUUID("uuid-of-nobody");
    EXPECT_EQ(registrar->pendingBroadcastCount(), 0u);
    registrar->broadcastService(record);
    registrar->cancelPendingBroadcasts();
    EXPECT_EQ(registrar->pendingBroadcastCount(), 0u);
    const size_t before = attempts();
    loop.runUntil([] { return false; }, 1500ms);
    EXPECT_EQ(attempts(), before);
    EXPECT_TRUE(publisher->published().empty());
}

TEST_F(RegistrarPublishing, CallsFromSeveralThreadsLeaveOnePortPerPublication) {
    // Tunnel threads announce and withdraw the same services through the tunnel's door while the
    // main loop withdraws them too: every call lands on the loop, between the loop's own.
    installRegistrar();
    const std::vector<std::shared_ptr<KLTNetService>> records{recordOf(kHostB, "_ssh._tcp"), recordOf(kHostB, "_rfb._tcp"),
                                                              recordOf(kHostB, "_daap._tcp")};
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const std::shared_ptr<TunnexServiceRecord> record = records[size_t(t + i) % records.size()];
                if ((t + i) % 5 == 4)
                    postToTunnexServiceRegistrar([](TunnexServiceRegistrar& r) { r.unregisterServicesForUUID(kHostB); });
                else
                    postToTunnexServiceRegistrar([record](TunnexServiceRegistrar& r) { r.broadcastService(record); });
            }
            --running;
        });
    }
    size_t turn = 0;
    loop.runUntil([&] {
        registrar->unbroadcastService(records[turn++ % records.size()]);
        return running == 0;
    }, 20s);
    for (auto& thread : threads) thread.join();
    // After every call posted by the threads.
    bool done = false;
    postToTunnexServiceRegistrar([&](TunnexServiceRegistrar&) { done = true; });
    ASSERT_TRUE(loop.runUntil([&] { return done; }, 20s));
    registrar->broadcastService(records[0]);

    const auto holders = registrar->portHoldersForUUID(kHostB);
    const auto published = publisher->published();
    ASSERT_EQ(published.size(), holders.size());
    EXPECT_EQ(peerA->serviceListenerCount(), holders.size());
    for (const auto& holder : holders) {
        ASSERT_TRUE(published.count(holder->dnsReference()));
        EXPECT_EQ(published.at(holder->dnsReference()).port, holder->localPort());
        EXPECT_TRUE(listening(holder->localPort()));
    }
}

}  // namespace
}  // namespace kl
