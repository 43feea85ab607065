// The hole-punch layer on real sockets against a scripted remote: what goes on the wire, the
// answers on fresh sockets, the once-only completion, and the attempts that fail (silence, no
// descriptors left). The process's main thread works in a network namespace of its own, so the
// datagrams sprayed at random ports cannot reach other tests.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <udt/udt.h>

#include <cstdio>
#include <future>
#include <thread>

#include "BlockingCalls.h"
#include "HolePunchTestSupport.h"
#include "PeerTestSupport.h"
#include "foundation/KLTLogging.h"
#include "platform/Executors.h"
#include "support/PoolThreads.h"
#include "support/TestEnvironment.h"
#include "tunnel/protocol/TunnexDatagramClass.h"
#include "tunnel/peer/TunnexContext.h"
#include "tunnel/peer/TunnexHolePunch.h"
#include "tunnel/protocol/TunnexHolePunchCodec.h"
#include "tunnel/channel/TunnexUDTChannel.h"
#include "tunnel/TunnexUtilities.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kTransaction = 4242;

class HolePunch : public ::testing::Test {
protected:
    // The node of this test's peers.
    std::shared_ptr<TunnexContext> context = TunnexContext::create();
    static void SetUpTestSuite() {
        if (!test::enterPrivateNetworkNamespace()) GTEST_SKIP() << "needs a private network namespace (root)";
    }
    void SetUp() override {
        if (!test::enterPrivateNetworkNamespace()) GTEST_SKIP() << "needs a private network namespace (root)";
        // The attempt's steps are timers on the pool, whose timer machinery opens its descriptors
        // once, on first use: before any test counts descriptors.
        globalQueue().after(0ms, [] {});
        timing.rounds = 64;
        timing.finalPoll = 200ms;
        timing.attemptLimit = 3s;
        timing.repeatInterval = 50ms;
        // The confirmation waits keep the protocol's silence window: a completion test's remote is
        // silent between its AHOY and its acceptance or transport, a gap that a loaded machine
        // stretches past any short window, and a wait that ran out closes the path it completes on.
        timing.countdownChecks = 20;
        timing.countdownInterval = 20ms;
        timing.mainChannelConnectLimit = 3s;
        layer = TunnexHolePunch::create(context, timing);
        context->setManager(manager);
        context->setMachineUUID("punch-test-uuid");
        setLoggingLevel(kKLTLoggingLevelDebug);
        clearMemoryLog();
        peer = TunnexPeer::init(context);
        context->setConnectionLayer(layer);
        peer->setDelegate(delegate);
        handoff = KLNetSocket::initWithFamily(AF_INET);
        ASSERT_TRUE(handoff->startListeningForDatagramsOnPort(peer, 0));
        ASSERT_TRUE(test::waitFor([&] { return handoff->localPort() != 0; }));
        peer->setHandoffSocket(handoff);
        peer->queue().sync([] {});  // set on the peer's queue before the first word arrives
        record = std::make_shared<TunnexRemotePeer>();
        record->setUUID("remote-uuid");
        const sockaddr_storage address = remote.address();
        record->setAddress(address);
        record->setPort(ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port));
    }
    void TearDown() override {
        if (layer) waitForAttempt();
        // Every step of the attempt and of the completion ran on the peer's queue.
        EXPECT_FALSE(memoryLogContains("runs off its peer's queue"));
        // A completion still running would report into the next test.
        if (layer) {
            EXPECT_TRUE(test::waitFor([&] { return layer->pendingCompletions() == 0; }, 60s));
        }
        context->setConnectionLayer(nullptr);
        context->setManager(nullptr);
        setLoggingLevel(kKLTLoggingLevelInfo);
    }
    // A test that changed the timing starts its attempt on a layer made with it.
    void remakeLayer() {
        layer = TunnexHolePunch::create(context, timing);
        context->setConnectionLayer(layer);
    }
    // For the tests of a wait that runs out: a window a few seconds long, still far beyond the
    // pause between two steps of the attempt.
    void shortenConfirmationWaits() {
        timing.confirmationPolls = 16;
        timing.confirmationPoll = 250ms;
        remakeLayer();
    }
    // For the tests that complete: the attempt's deadline is the protocol's, since the remote's
    // steps up to the completion take what a loaded machine gives them. The tests of an attempt
    // that fails keep the short one, which they wait out.
    void allowTheProtocolsDeadline() {
        timing.attemptLimit = TunnexHolePunch::Timing().attemptLimit;
        remakeLayer();
    }
    std::shared_ptr<TunnexTransaction> transaction(bool originator) {
        auto made = std::make_shared<TunnexTransaction>();
        made->setTransactionId(kTransaction);
        made->setIsOriginator(originator);
        made->setRemotePeer(record);
        made->addInvitedAddress(remote.address());
        manager->registerTransaction(made);
        return made;
    }
    // The attempt runs as steps on the peer's queue: it has ended when none is left.
    void startAttempt(const std::shared_ptr<TunnexTransaction>& made) { layer->connectWithTransaction(peer, made); }
    void waitForAttempt() { EXPECT_TRUE(test::waitFor([&] { return layer->runningAttempts() == 0; }, 120s)); }
    // The descriptors of an attempt's sockets close as the last holder lets go of each, which can
    // be a moment after the attempt has ended (a socket's wake descriptor goes once its thread has).
    void expectDescriptorsBackTo(size_t before) {
        EXPECT_TRUE(test::waitFor([&] { return test::openDescriptorCount() <= before; }))
            << test::openDescriptorCount() << " descriptors open, " << before << " before";
    }
    void responderCompletesOnAFreshSocket(bool acceptArrives);
    // The remote's UDT takes its socket and connects the main channel to where this side punched
    // from; the channel's first message says whether this side wants encryption. -1 on failure.
    int remoteMainChannelTo(const sockaddr_in& punchedFrom) {
        sockaddr_storage address{};
        std::memcpy(&address, &punchedFrom, sizeof punchedFrom);
        Result<int> channel = openUDTChannel(remote.release(), address, TunnexChannelMode::Message, 10s);
        if (!channel) {
            ADD_FAILURE() << channel.error().description();
            return -1;
        }
        char message[64];
        const int received = UDT::recvmsg(*channel, message, sizeof message);
        EXPECT_EQ(Bytes(message, message + std::max(received, 0)), test::bytesFromHex("02a401010007"));
        return *channel;
    }
    // The remote's address as the peer records its hole-punch attempts.
    std::string remoteSenderText() {
        const sockaddr_storage address = remote.address();
        return AddressPortString(reinterpret_cast<const sockaddr_in*>(&address)).value_or("");
    }
    bool fromHandoff(const test::ScriptedRemote::Datagram& datagram) const {
        return datagram.port() == handoff->localPort();
    }

    test::ScriptedRemote remote;
    TunnexHolePunch::Timing timing;
    std::shared_ptr<TunnexHolePunch> layer;
    std::shared_ptr<test::RecordingManager> manager = std::make_shared<test::RecordingManager>();
    std::shared_ptr<test::RecordingPeerDelegate> delegate = std::make_shared<test::RecordingPeerDelegate>();
    std::shared_ptr<TunnexPeer> peer;
    std::shared_ptr<KLNetSocket> handoff;
    std::shared_ptr<TunnexRemotePeer> record;
};

// The responder's whole attempt over a fresh socket: sprayed AHOYs, a confirmation from the
// socket the remote's AHOY reached, and the completion over it, whether the remote's ACCEPT
// arrives or is lost (then the remote's transport handshake stands in for it).
void HolePunch::responderCompletesOnAFreshSocket(bool acceptArrives) {
    allowTheProtocolsDeadline();
    startAttempt(transaction(false));
    // The first AHOY leaves the handoff socket for the advertised address.
    auto first = remote.receive(5s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(fromHandoff(*first));
    const TunnexAhoy ahoy = tunnexBuildAhoy(kTransaction, false);
    EXPECT_EQ(first->bytes, Bytes(ahoy.begin(), ahoy.end()));
    EXPECT_TRUE(test::waitFor([&] { return peer->connectionStatus() == TunnexTunnelConnecting; }));
    EXPECT_EQ(peer->stunPeer(), record);

    // The remote's AHOY reaching a fresh socket is answered with a confirmation record from that
    // socket; a stray datagram there opens nothing.
    auto fresh = remote.receiveMatching([&](const auto& d) { return !fromHandoff(d); }, 5s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->bytes, Bytes(ahoy.begin(), ahoy.end()));
    remote.send({'h', 'i'}, fresh->from);
    const TunnexAhoy remoteAhoy = tunnexBuildAhoy(kTransaction, true);
    remote.send(Bytes(remoteAhoy.begin(), remoteAhoy.end()), fresh->from);
    auto confirm = remote.receiveMatching([&](const auto& d) { return d.bytes.size() == kTunnexAcknowledgementLength; }, 5s);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->port(), fresh->port());
    const TunnexAcknowledgement expected = tunnexBuildAcknowledgement(kTransaction, kTunnexPeerConfirmMsg, "punch-test-uuid");
    EXPECT_EQ(confirm->bytes, Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(peer->connectionAttempts().count(remoteSenderText()), 1u);

    // The acceptance on that socket completes the connection over it: UDT takes the socket and
    // connects the main channel, which says first whether this side wants encryption.
    const TunnexAcknowledgement accept = tunnexBuildAcknowledgement(kTransaction, kTunnexPeerAcceptMsg, "remote-uuid");
    if (acceptArrives) remote.send(Bytes(accept.begin(), accept.end()), fresh->from);
    const int remoteChannel = remoteMainChannelTo(fresh->from);
    ASSERT_NE(remoteChannel, -1);

    waitForAttempt();
    ASSERT_TRUE(test::waitFor([&] { return layer->pendingCompletions() == 0; }));
    EXPECT_EQ(layer->completionsDispatched(), 1u);
    EXPECT_TRUE(memoryLogContains("Connection successful!"));
    EXPECT_TRUE(peer->handoffComplete());
    EXPECT_NE(peer->mainChannel(), nullptr);
    EXPECT_EQ(peer->connectionStatus(), TunnexTunnelEncrypting);
    EXPECT_EQ(manager->statusReports(), (std::vector<std::pair<std::string, TunnexTunnelStatus>>{
                                            {"remote-uuid", TunnexTunnelConnecting},
                                            {"remote-uuid", TunnexTunnelEncrypting}}));
    EXPECT_EQ(delegate->failed.load(), 0);
    peer->teardownConnection();
    UDT::close(remoteChannel);
    // The teardown reports on the global queue: it must land here, not in the next test's manager.
    EXPECT_TRUE(test::waitFor([&] { return manager->statusReports().size() == 3; }));
}

TEST_F(HolePunch, ResponderSpraysAndConfirmsFromAFreshSocket) { responderCompletesOnAFreshSocket(true); }

TEST_F(HolePunch, ResponderWhoseAcceptanceIsLostCompletesOnTheRemotesTransport) {
    responderCompletesOnAFreshSocket(false);
}

TEST_F(HolePunch, SocketOfARepeatedInvitationJoinsTheAttemptAndCarriesTheConnection) {
    // The responder's attempt runs; a repeated invitation reaches another peer of this node (its
    // next registration) on that peer's socket. The socket punches toward the address the
    // invitation gave, what it hears of the attempt is answered from it, and the connection
    // completes over it. Once it has joined, the test lets go of that peer and its socket: what
    // keeps them is the attempt's own hold, and the completion's hand-over of the socket.
    allowTheProtocolsDeadline();
    startAttempt(transaction(false));
    ASSERT_TRUE(remote.receive(5s));
    std::weak_ptr<TunnexPeer> weakNext;
    std::weak_ptr<KLNetSocket> weakNextSocket;
    uint16_t nextPort = 0;
    {
        auto next = TunnexPeer::init(context);
        auto nextSocket = KLNetSocket::initWithFamily(AF_INET);
        ASSERT_TRUE(nextSocket->startListeningForDatagramsOnPort(next, 0));
        ASSERT_TRUE(test::waitFor([&] { return nextSocket->localPort() != 0; }));
        next->setHandoffSocket(nextSocket);
        bool joined = false;
        next->queue().sync([&] { joined = layer->joinAttempt(next, kTransaction, nextSocket, remote.address()); });
        ASSERT_TRUE(joined);
        nextPort = nextSocket->localPort();
        weakNext = next;
        weakNextSocket = nextSocket;
    }
    const auto fromNext = [&](const auto& d) { return d.port() == nextPort; };

    const TunnexAhoy ahoy = tunnexBuildAhoy(kTransaction, false);
    auto punched = remote.receiveMatching(fromNext, 5s);
    ASSERT_TRUE(punched);
    EXPECT_EQ(punched->bytes, Bytes(ahoy.begin(), ahoy.end()));
    // Punched again on the repeat timer, not once only: the joined socket is still open.
    EXPECT_TRUE(remote.receiveMatching(fromNext, 2s));

    const TunnexAhoy remoteAhoy = tunnexBuildAhoy(kTransaction, true);
    remote.send(Bytes(remoteAhoy.begin(), remoteAhoy.end()), punched->from);
    const TunnexAcknowledgement confirm = tunnexBuildAcknowledgement(kTransaction, kTunnexPeerConfirmMsg, "punch-test-uuid");
    ASSERT_TRUE(remote.receiveMatching(
        [&](const auto& d) { return fromNext(d) && d.bytes == Bytes(confirm.begin(), confirm.end()); }, 5s));

    const TunnexAcknowledgement accept = tunnexBuildAcknowledgement(kTransaction, kTunnexPeerAcceptMsg, "remote-uuid");
    remote.send(Bytes(accept.begin(), accept.end()), punched->from);
    const int remoteChannel = remoteMainChannelTo(punched->from);
    ASSERT_NE(remoteChannel, -1);
    waitForAttempt();
    ASSERT_TRUE(test::waitFor([&] { return layer->pendingCompletions() == 0; }));
    EXPECT_EQ(layer->completionsDispatched(), 1u);
    EXPECT_EQ(delegate->failed.load(), 0);
    ASSERT_NE(peer->mainChannel(), nullptr);
    // The transport runs over the joined socket, whose descriptor the main channel took.
    const auto nextSocket = weakNextSocket.lock();
    ASSERT_NE(nextSocket, nullptr) << "the socket that carries the connection was let go";
    EXPECT_EQ(peer->stunPeer()->tunnelSocket(), nextSocket);
    EXPECT_EQ(nextSocket->localPort(), nextPort);
    EXPECT_GE(nextSocket->sock(), 0);
    EXPECT_FALSE(nextSocket->isListening()) << "the joining peer's loop still reads the transport's socket";
    // The joining peer was held for the attempt only.
    EXPECT_TRUE(test::waitFor([&] { return weakNext.expired(); }));
    peer->teardownConnection();
    UDT::close(remoteChannel);
    EXPECT_TRUE(test::waitFor([&] { return manager->statusReports().size() == 3; }));
}

TEST_F(HolePunch, AnsweredFreshSocketRepeatsItsConfirmationUntilTheCompletionStarts) {
    // The remote's AHOY reaches a fresh socket once and the confirmation may be lost: the socket
    // says it again on the repeat timer, with nothing more heard, until a completion starts.
    allowTheProtocolsDeadline();
    startAttempt(transaction(false));
    auto fresh = remote.receiveMatching([&](const auto& d) { return !fromHandoff(d); }, 5s);
    ASSERT_TRUE(fresh);
    const TunnexAhoy remoteAhoy = tunnexBuildAhoy(kTransaction, true);
    remote.send(Bytes(remoteAhoy.begin(), remoteAhoy.end()), fresh->from);
    const TunnexAcknowledgement confirm = tunnexBuildAcknowledgement(kTransaction, kTunnexPeerConfirmMsg, "punch-test-uuid");
    const auto confirmFromFresh = [&](const auto& d) {
        return d.port() == fresh->port() && d.bytes == Bytes(confirm.begin(), confirm.end());
    };
    ASSERT_TRUE(remote.receiveMatching(confirmFromFresh, 5s));
    for (int repeat = 0; repeat < 3; ++repeat) EXPECT_TRUE(remote.receiveMatching(confirmFromFresh, 2s)) << repeat;

    const TunnexAcknowledgement accept = tunnexBuildAcknowledgement(kTransaction, kTunnexPeerAcceptMsg, "remote-uuid");
    remote.send(Bytes(accept.begin(), accept.end()), fresh->from);
    ASSERT_TRUE(test::waitFor([&] { return layer->completionsDispatched() == 1; }));
    // The repeats sent before the completion started are in the remote's buffer already (loopback
    // delivers on send); none follows them.
    while (remote.receiveMatching(confirmFromFresh, 1ms)) {
    }
    EXPECT_FALSE(remote.receiveMatching(confirmFromFresh, 1s));
    waitForAttempt();
}

TEST_F(HolePunch, TwoConfirmationsAtOnceCompleteOnce) {
    allowTheProtocolsDeadline();
    startAttempt(transaction(true));
    auto fresh = remote.receiveMatching([&](const auto& d) { return !fromHandoff(d); }, 5s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->bytes[0], 0xCE);  // the originator's AHOY
    const TunnexAhoy remoteAhoy = tunnexBuildAhoy(kTransaction, false);
    remote.send(Bytes(remoteAhoy.begin(), remoteAhoy.end()), fresh->from);
    // The originator's fresh socket answers with an AHOY and waits for a confirmation.
    ASSERT_TRUE(remote.receiveMatching(
        [&](const auto& d) { return d.port() == fresh->port() && d.bytes.size() == kTunnexAhoyLength; }, 5s));
    ASSERT_TRUE(test::waitFor([&] { return layer->runningConfirmationWaits() == 1; }));

    // The remote confirms on both paths, the handoff socket first: it accepts (from its own
    // socket) and completes. The confirmation on the fresh socket, read by its wait, which is still
    // open, then asks for a second completion and is refused, with no acceptance from that path.
    const TunnexAcknowledgement confirm = tunnexBuildAcknowledgement(kTransaction, kTunnexPeerConfirmMsg, "remote-uuid");
    sockaddr_in toHandoff{};
    toHandoff.sin_family = AF_INET;
    toHandoff.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    toHandoff.sin_port = htons(handoff->localPort());
    remote.send(Bytes(confirm.begin(), confirm.end()), toHandoff);
    const auto isAcknowledgement = [](const auto& d) { return d.bytes.size() == kTunnexAcknowledgementLength; };
    auto accepted = remote.receiveMatching(isAcknowledgement, 5s);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(classifyTunnexDatagram(accepted->bytes).kind, TunnexDatagramKind::Accept);
    EXPECT_EQ(accepted->port(), handoff->localPort());
    ASSERT_TRUE(test::waitFor([&] { return layer->completionsDispatched() == 1; }));
    remote.send(Bytes(confirm.begin(), confirm.end()), fresh->from);
    EXPECT_TRUE(test::waitFor([&] { return layer->completionsRefused() == 1; }, 5s));
    EXPECT_FALSE(remote.receiveMatching(isAcknowledgement, 500ms)) << "an acceptance from the path not taken";
    waitForAttempt();
    EXPECT_EQ(layer->completionsDispatched(), 1u);
    EXPECT_EQ(layer->completionsRefused(), 1u);
    EXPECT_TRUE(peer->connectionCompletionInitiated());
    // The scripted remote speaks no UDT: the one completion fails, once.
    ASSERT_TRUE(test::waitFor([&] { return layer->pendingCompletions() == 0; }, 20s));
    EXPECT_TRUE(memoryLogContains("Main channel connect failed due to error"));
    EXPECT_EQ(delegate->failed.load(), 1);
    EXPECT_EQ(peer->connectionStatus(), TunnexTunnelDisconnected);
}

TEST_F(HolePunch, ManyAnsweredFreshSocketsWaitWithoutAThreadEach) {
    // The remote answers a batch of the responder's fresh sockets at once, so that one poll of the
    // attempt answers them all: every one then waits for its confirmation, and the waits share
    // one thread however many there are.
    constexpr size_t kAnswered = 24;
    // The first poll that finds an answer ends the rounds and closes every socket not answered by
    // then, so the batch must be whole before the attempt's next poll: the attempt waits (its
    // steps run on the peer's queue) while the remote sends it, and a long final poll keeps the
    // sockets open for a test that a loaded machine slows down.
    timing.finalPoll = 20s;
    shortenConfirmationWaits();
    const size_t threadsBefore = test::threadCount();
    startAttempt(transaction(false));
    std::set<uint16_t> freshPorts;
    std::vector<sockaddr_in> freshAddresses;
    while (freshPorts.size() < kAnswered) {
        auto datagram = remote.receiveMatching([&](const auto& d) { return !fromHandoff(d); }, 5s);
        ASSERT_TRUE(datagram);
        if (freshPorts.insert(datagram->port()).second) freshAddresses.push_back(datagram->from);
    }
    const TunnexAhoy remoteAhoy = tunnexBuildAhoy(kTransaction, true);
    std::promise<void> holding, release;
    peer->queue().async([&holding, released = release.get_future().share()] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    for (const auto& address : freshAddresses) remote.send(Bytes(remoteAhoy.begin(), remoteAhoy.end()), address);
    release.set_value();  // on loopback every answer is in its socket once sent
    ASSERT_TRUE(test::waitFor([&] { return layer->runningConfirmationWaits() >= kAnswered; }, 30s))
        << layer->runningConfirmationWaits() << " confirmation waits";
    const size_t waits = layer->runningConfirmationWaits();
    const size_t threadsWaiting = test::threadCount();
    std::printf("%zu confirmation waits open: %zu threads before the attempt, %zu while they wait\n", waits,
                threadsBefore, threadsWaiting);
    EXPECT_LE(threadsWaiting, threadsBefore + 1);
    // The silent remote lets every wait run out, each closing its socket.
    EXPECT_TRUE(test::waitFor([&] { return layer->runningConfirmationWaits() == 0; }, 20s));
    waitForAttempt();
    EXPECT_EQ(delegate->failed.load(), 1);
}

TEST_F(HolePunch, KnownAddressGetsRepeatedAhoysUntilTheAttemptsDeadline) {
    // No spraying toward a remote whose address is known: the AHOY is repeated toward it from the
    // handoff socket (a lost answer is made good by the next), and an attempt that never reaches
    // its completion fails once at its deadline, reporting status 0.
    record->setHasPeerAddress(true);
    const auto started = std::chrono::steady_clock::now();
    startAttempt(transaction(true));
    size_t repeats = 0;
    while (auto datagram = remote.receive(1s)) {
        EXPECT_TRUE(fromHandoff(*datagram));
        EXPECT_EQ(classifyTunnexDatagram(datagram->bytes).kind, TunnexDatagramKind::Hello);
        ++repeats;
    }
    waitForAttempt();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_GE(repeats, 10u);
    EXPECT_EQ(delegate->failed.load(), 1);
    EXPECT_EQ(peer->connectionStatus(), TunnexTunnelDisconnected);
    EXPECT_EQ(manager->statusReports(), (std::vector<std::pair<std::string, TunnexTunnelStatus>>{
                                            {"remote-uuid", TunnexTunnelConnecting},
                                            {"remote-uuid", TunnexTunnelDisconnected}}));
    EXPECT_TRUE(manager->transactionForTransactionId(kTransaction)->isComplete());
}

TEST_F(HolePunch, SilentRemoteFailsOnceAndClosesEveryFreshSocket) {
    const size_t descriptorsBefore = test::openDescriptorCount();
    startAttempt(transaction(true));
    std::set<uint16_t> freshPorts;
    size_t fromHandoffToAdvertised = 0;
    // Until the attempt has failed and a second of silence followed: a loaded machine may pause
    // longer than that between rounds.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto datagram = remote.receive(1s);
        if (!datagram) {
            if (delegate->failed.load() > 0) break;
            continue;
        }
        if (fromHandoff(*datagram)) {
            ++fromHandoffToAdvertised;
        } else {
            freshPorts.insert(datagram->port());
        }
    }
    waitForAttempt();
    // One fresh socket per round; the handoff socket aims at the advertised port first and in the
    // first 16 rounds only.
    EXPECT_EQ(freshPorts.size(), 64u);
    EXPECT_EQ(fromHandoffToAdvertised, 17u);
    EXPECT_EQ(delegate->failed.load(), 1);
    EXPECT_EQ(manager->failures.load(), 1);
    EXPECT_EQ(peer->connectionStatus(), TunnexTunnelDisconnected);
    // Not one more than before (a descriptor of an earlier test may have gone meanwhile).
    expectDescriptorsBackTo(descriptorsBefore);
    // Each poll round says its progress, at debug level only: at the default level a slow punch
    // would write a line every round.
    size_t progressLines = 0;
    for (const std::string& line : memoryLogLines()) {
        if (line.find("portAttemptProgress") == std::string::npos) continue;
        EXPECT_TRUE(line.starts_with("debug: ")) << line;
        ++progressLines;
    }
    EXPECT_EQ(progressLines, 2u) << "a line every 32 rounds";
}

TEST_F(HolePunch, AnsweredFreshSocketIsLetGoWhenItsWaitRunsOut) {
    // The peer goes on knowing which sender was answered, but the answering socket (its datagram
    // descriptor and its wake descriptor) is gone with its wait and the failed attempt, while the
    // peer itself lives on.
    shortenConfirmationWaits();
    const size_t descriptorsBefore = test::openDescriptorCount();
    startAttempt(transaction(true));
    auto fresh = remote.receiveMatching([&](const auto& d) { return !fromHandoff(d); }, 5s);
    ASSERT_TRUE(fresh);
    const TunnexAhoy remoteAhoy = tunnexBuildAhoy(kTransaction, false);
    remote.send(Bytes(remoteAhoy.begin(), remoteAhoy.end()), fresh->from);
    ASSERT_TRUE(test::waitFor([&] { return layer->runningConfirmationWaits() == 1; }));
    EXPECT_TRUE(test::waitFor([&] { return layer->runningConfirmationWaits() == 0; }, 20s));
    EXPECT_TRUE(test::waitFor([&] { return delegate->failed.load() > 0; }, 20s));
    waitForAttempt();
    EXPECT_EQ(peer->connectionAttempts().count(remoteSenderText()), 1u);
    expectDescriptorsBackTo(descriptorsBefore);
}

TEST_F(HolePunch, OwnAhoyOnAFreshSocketOpensNoPath) {
    // An AHOY in this side's role is its own, come back to another of its sockets: it names the
    // transaction and comes from an invited address, yet nothing answers it and no wait opens.
    startAttempt(transaction(true));
    auto fresh = remote.receiveMatching([&](const auto& d) { return !fromHandoff(d); }, 5s);
    ASSERT_TRUE(fresh);
    const TunnexAhoy ownAhoy = tunnexBuildAhoy(kTransaction, true);
    remote.send(Bytes(ownAhoy.begin(), ownAhoy.end()), fresh->from);
    EXPECT_TRUE(test::waitFor([&] { return layer->freshSocketDatagramsIgnored() >= 1; }));
    waitForAttempt();
    EXPECT_TRUE(peer->connectionAttempts().empty());
    EXPECT_EQ(delegate->failed.load(), 1);
}

TEST_F(HolePunch, RunningOutOfDescriptorsFailsCleanly) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const size_t descriptorsBefore = test::openDescriptorCount();
    if (descriptorsBefore + 8 > 64) GTEST_SKIP() << descriptorsBefore << " descriptors already open";
    rlimit limited = saved;
    limited.rlim_cur = 64;
    test::waitUntilEveryPoolThreadRan();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
    layer->connectWithTransaction(peer, transaction(true));
    waitForAttempt();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(memoryLogContains("Error allocating socket for connection"));
    EXPECT_TRUE(peer->cancel());
    EXPECT_EQ(delegate->failed.load(), 1);
    EXPECT_EQ(manager->failures.load(), 1);
    EXPECT_EQ(peer->connectionStatus(), TunnexTunnelDisconnected);
    // Not one more than before (a descriptor of an earlier test may have gone meanwhile).
    expectDescriptorsBackTo(descriptorsBefore);
    // The sockets made before the limit was reached were used and let go.
    std::set<uint16_t> freshPorts;
    while (auto datagram = remote.receive(200ms)) {
        if (!fromHandoff(*datagram)) freshPorts.insert(datagram->port());
    }
    EXPECT_GT(freshPorts.size(), 0u);
    EXPECT_LT(freshPorts.size(), 64u);
}

TEST_F(HolePunch, SendersRefuseWithoutTransaction) {
    layer->ahoySocket(handoff, nullptr);
    layer->acknowledgeSocket(handoff, nullptr, kTunnexPeerConfirmMsg);
    EXPECT_TRUE(memoryLogContains("Did not send AHOY: transaction is nil"));
    EXPECT_TRUE(memoryLogContains("Did not send acknowledgement: transaction is nil"));
    // The short words go where they are sent.
    sockaddr_in to{};
    const sockaddr_storage address = remote.address();
    std::memcpy(&to, &address, sizeof to);
    layer->helloSocket(handoff, record, to, true);
    layer->confirmSocket(handoff, record, to);
    layer->acceptSocket(handoff, record, to);
    std::multiset<Bytes> words;
    while (words.size() < 3) {
        auto datagram = remote.receive(2s);
        if (!datagram) break;
        words.insert(datagram->bytes);
    }
    EXPECT_EQ(words, (std::multiset<Bytes>{{0xFE, 0xCA}, {0x0D, 0xF0}, {0xED, 0xFE}}));
}

}  // namespace
}  // namespace kl
