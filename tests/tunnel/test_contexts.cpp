// Two nodes in one process: each context registers its own peer with its own rendezvous stand-in,
// under its own id, server, machine UUID, timing and manager, and neither sees the other's state
// nor the process's default context.
#include <gtest/gtest.h>

#include <functional>

#include "HolePunchTestSupport.h"
#include "PeerTestSupport.h"
#include "StandinProcess.h"
#include "foundation/KLNetSocket.h"
#include "support/TestEnvironment.h"
#include "platform/Executors.h"
#include "tunnel/peer/TunnexContext.h"
#include "tunnel/peer/TunnexPeer.h"
#include "tunnel/peer/TunnexPeerConnectionLayer.h"
#include "tunnel/peer/TunnexRemotePeer.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

struct Node {
    Node(uint64_t id, const std::string& uuid, std::chrono::milliseconds pingInterval) : id(id), uuid(uuid) {
        context->setServerPort(server.port());
        context->setMachineUUID(uuid);
        context->setTiming({pingInterval, 30000ms, 10ms});
        context->setManager(manager);
        peer = TunnexPeer::init(context);
        peer->setPrivateKey(test::bytesFromHex(test::kPeerKeyHex));
    }
    ~Node() {
        if (auto registered = context->registeredPeer()) registered->cancelRegistrationWithServer(true);
    }
    // Ping events the node's server logged, and whether every one carried this node's id.
    size_t pingsOfThisNodeOnly() const {
        size_t pings = 0;
        for (const auto& line : server.lines()) {
            if (line.value("event", "") != "ping") continue;
            if (line.value("id", uint64_t(0)) != id) return 0;
            ++pings;
        }
        return pings;
    }

    const uint64_t id;
    const std::string uuid;
    test::RendezvousStandin server{test::kPeerKeyHex};
    std::shared_ptr<TunnexContext> context = TunnexContext::create();
    std::shared_ptr<test::RecordingManager> manager = std::make_shared<test::RecordingManager>();
    std::shared_ptr<TunnexPeer> peer;
};

bool run(const std::function<bool()>& until) { return mainLoop().runUntil(until, 10s); }

TEST(Contexts, TwoNodesRegisterAndPingTheirOwnServersApart) {
    Node a(101, "node-a-uuid", 100ms);
    Node b(202, "node-b-uuid", 5000ms);
    ASSERT_NE(a.server.port(), 0);
    ASSERT_NE(b.server.port(), 0);
    const auto defaultRegistered = TunnexContext::processDefault()->registeredPeer();

    ASSERT_TRUE(a.peer->registerWithServerAtAddress("127.0.0.1", 5.0, a.id));
    ASSERT_TRUE(b.peer->registerWithServerAtAddress("localhost", 5.0, b.id));
    test::settle(a.peer);
    test::settle(b.peer);
    EXPECT_EQ(a.context->registeredPeer(), a.peer);
    EXPECT_EQ(b.context->registeredPeer(), b.peer);
    EXPECT_EQ(TunnexContext::processDefault()->registeredPeer(), defaultRegistered) << "the default context is untouched";
    EXPECT_EQ(a.context->pingSocket(), a.peer->handoffSocket());
    EXPECT_EQ(b.context->pingSocket(), b.peer->handoffSocket());
    EXPECT_NE(TunnexContext::processDefault()->pingSocket(), a.peer->handoffSocket());
    EXPECT_EQ(a.context->serverHost(), "127.0.0.1");
    EXPECT_EQ(b.context->serverHost(), "localhost");
    EXPECT_EQ(a.context->assignedId(), a.id);
    EXPECT_EQ(b.context->assignedId(), b.id);

    // A pings every 100 ms, B every 5 s: each node's timing drives its own peer only, and each
    // server hears only its node's id.
    ASSERT_TRUE(run([&] { return a.peer->pongCounter() >= 4 && b.peer->pongCounter() >= 1; }));
    EXPECT_LE(b.peer->pongCounter(), 2u);
    // The stand-in's log of a ping may come in after its pong.
    EXPECT_TRUE(run([&] { return a.pingsOfThisNodeOnly() >= 4u; })) << a.pingsOfThisNodeOnly();
    EXPECT_TRUE(run([&] { return b.pingsOfThisNodeOnly() >= 1u; })) << b.pingsOfThisNodeOnly();
    // Each pong asks the node's own manager for the next queued connection (from the main loop, so
    // the last pong's request may still be on its way).
    EXPECT_TRUE(run([&] { return a.manager->fulfilled.load() >= 4; })) << a.manager->fulfilled.load();
    EXPECT_LE(b.manager->fulfilled.load(), 2);
}

TEST(Contexts, ConnectRequestsAndRecyclingStayInTheirNode) {
    Node a(101, "node-a-uuid", 5000ms);
    Node b(202, "node-b-uuid", 5000ms);
    ASSERT_TRUE(a.peer->registerWithServerAtAddress("127.0.0.1", 5.0, a.id));
    ASSERT_TRUE(b.peer->registerWithServerAtAddress("127.0.0.1", 5.0, b.id));
    ASSERT_TRUE(run([&] { return a.peer->pongCounter() >= 1 && b.peer->pongCounter() >= 1; }));

    // A's request names A's machine and reaches A's server, through A's manager.
    auto remote = std::make_shared<TunnexRemotePeer>();
    remote->setUUID("remote-uuid");
    remote->setServerID("77");
    const uint64_t defaultHandles = TunnexContext::processDefault()->connectionHandleCounter();
    a.peer->connectToRemotePeer(remote);
    auto connect = a.server.waitForEvent("connect", 10s);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->value("uuid", ""), "node-a-uuid");
    EXPECT_EQ(connect->value("id", 0), 101);
    EXPECT_EQ(a.manager->transactionsMade.load(), 1);
    EXPECT_EQ(b.manager->transactionsMade.load(), 0);
    EXPECT_EQ(a.context->connectionHandleCounter(), 1u);
    EXPECT_EQ(b.context->connectionHandleCounter(), 0u);
    EXPECT_EQ(TunnexContext::processDefault()->connectionHandleCounter(), defaultHandles);
    EXPECT_EQ(b.server.count("connect"), 0u);

    // A successor inherits its predecessor's context; B's registration stays as it was.
    auto successor = a.context->recycleRegisteredPeer(a.peer);
    ASSERT_TRUE(successor);
    EXPECT_EQ(&successor->context(), a.context.get());
    EXPECT_EQ(a.context->registeredPeer(), successor);
    EXPECT_EQ(b.context->registeredPeer(), b.peer);
    EXPECT_FALSE(a.context->recycleRegisteredPeer(a.peer)) << "a peer no longer registered is left alone";
    const size_t pingsBefore = a.server.count("ping");
    ASSERT_TRUE(run([&] { return a.server.count("ping") > pingsBefore; })) << "the successor pings A's server";
    EXPECT_EQ(a.pingsOfThisNodeOnly(), a.server.count("ping"));
}

// A long-running node registers again and again: the daemon signs in anew (a fresh peer through
// registerWithServerAtAddress) and a silent server has the registration recycled onto a new peer.
// Each time a new ping socket with its datagram thread is made; the one it replaces goes with the
// peer that held it, thread joined and descriptor closed, so a hundred re-registrations leave the
// process with the threads and descriptors of one.
TEST(Contexts, ReRegistrationsLeaveNoSocketOrThreadBehind) {
    constexpr int kRounds = 100;
    struct Way {
        const char* name;
        std::function<std::shared_ptr<TunnexPeer>(Node&)> reRegister;
    };
    const Way ways[] = {
        {"signed in anew", [](Node& node) {
             auto fresh = TunnexPeer::init(node.context);
             fresh->setPrivateKey(test::bytesFromHex(test::kPeerKeyHex));
             return fresh->registerWithServerAtAddress("127.0.0.1", 5.0, node.id) ? fresh : nullptr;
         }},
        {"recycled", [](Node& node) { return node.context->recycleRegisteredPeer(node.context->registeredPeer()); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Node node(101, "node-a-uuid", 5000ms);
        ASSERT_TRUE(node.peer->registerWithServerAtAddress("127.0.0.1", 5.0, node.id));
        ASSERT_TRUE(run([&] { return node.peer->pongCounter() >= 1; }));
        node.peer.reset();  // the context holds its registered peer
        const size_t threadsBefore = test::threadCount();
        const size_t descriptorsBefore = test::openDescriptorCount();

        std::weak_ptr<KLNetSocket> firstSocket = node.context->pingSocket();
        for (int round = 0; round < kRounds; ++round) {
            auto next = way.reRegister(node);
            ASSERT_TRUE(next) << round;
            ASSERT_EQ(node.context->registeredPeer(), next);
        }
        // The last registration works: its socket pings the server and hears the pong.
        auto registered = node.context->registeredPeer();
        ASSERT_TRUE(run([&] { return registered->pongCounter() >= 1; }));
        registered.reset();
        // A replaced peer goes once its queue has run what was posted to it, and its socket with it:
        // the first registration's socket is gone, its thread joined, and then its descriptor
        // closed (by whoever dropped the socket last, a moment after its thread has ended).
        EXPECT_TRUE(test::waitFor([&] { return firstSocket.expired(); }));
        EXPECT_TRUE(test::waitFor([&] { return test::threadCount() <= threadsBefore; }))
            << test::threadCount() << " threads, " << threadsBefore << " before";
        EXPECT_TRUE(test::waitFor([&] { return test::openDescriptorCount() <= descriptorsBefore; }))
            << test::openDescriptorCount() << " descriptors, " << descriptorsBefore << " before";
    }
}

TEST(Contexts, EachContextHasItsOwnLayerAndFollowedInvitations) {
    auto a = TunnexContext::create();
    auto b = TunnexContext::create();
    ASSERT_TRUE(a->connectionLayer());
    EXPECT_NE(a->connectionLayer(), b->connectionLayer());
    EXPECT_NE(a->connectionLayer(), TunnexContext::processDefault()->connectionLayer());
    EXPECT_FALSE(a->manager());

    EXPECT_TRUE(a->followInvitation(7, 1000.0));
    EXPECT_FALSE(a->followInvitation(7, 1001.0)) << "a repeat of a followed invitation";
    EXPECT_TRUE(b->followInvitation(7, 1000.0)) << "the other node follows it for itself";
    a->forgetInvitations(0.0, {7});
    EXPECT_EQ(a->followedInvitationCount(), 0u);
    EXPECT_EQ(b->followedInvitationCount(), 1u);
}

}  // namespace
}  // namespace kl
