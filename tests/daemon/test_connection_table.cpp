// The table of registered control apps, with stand-in objects for connections (sending to an
// object that is not a connection does nothing, so only the bookkeeping is under test here).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "daemon/PWControlAppConnections.h"

namespace kl {
namespace {

struct Objects {
    explicit Objects(size_t n) {
        for (size_t i = 0; i < n; ++i) items.push_back(klipc_dictionary_create());
    }
    ~Objects() {
        for (auto* o : items) klipc_release(o);
    }
    std::vector<klipc_object_t> items;
};

TEST(ControlAppConnectionTable, FillsUpTo128AndCountsEveryLiveConnection) {
    PWControlAppConnectionTable table;
    Objects c(130);
    for (size_t i = 0; i < 129; ++i) table.connectionAccepted(c.items[i], uid_t(1000 + i));
    EXPECT_EQ(table.fillCount(), 128u);
    EXPECT_EQ(table.liveCount(), 129u);
    // 129 users with one connection each: the newest hears the daemon, the oldest waits.
    EXPECT_TRUE(table.isRegistered(c.items[128]));
    EXPECT_FALSE(table.isRegistered(c.items[0]));

    // One leaving gives the slot back to the one that waited.
    EXPECT_EQ(table.connectionInvalidated(c.items[5]), 128u);
    EXPECT_EQ(table.fillCount(), 128u);
    EXPECT_TRUE(table.isRegistered(c.items[0]));
    EXPECT_EQ(table.connectionInvalidated(c.items[6]), 127u);
    EXPECT_EQ(table.fillCount(), 127u);
}

// Users who hold many connections fill the slots; whoever connects next hears the daemon, then
// and after they leave, and each of those users' newest connections give way last.
TEST(ControlAppConnectionTable, SlotsAreSharedByUserSoANewcomerAlwaysHearsTheDaemon) {
    struct Case {
        const char* name;
        size_t users;
        size_t each;
        size_t newcomersEach;  // connections of the newcomer, made after the others
    };
    for (const Case& shape : {Case{"8 users of 16, a newcomer of 1", 8, 16, 1},
                              Case{"32 users of 16, a newcomer of 1", 32, 16, 1},
                              Case{"4 users of 40, a newcomer of 3", 4, 40, 3},
                              Case{"1 user of 200, a newcomer of 16", 1, 200, 16}}) {
        SCOPED_TRACE(shape.name);
        PWControlAppConnectionTable table;
        Objects held(shape.users * shape.each), newcomer(shape.newcomersEach);
        for (size_t i = 0; i < held.items.size(); ++i)
            table.connectionAccepted(held.items[i], uid_t(2000 + i % shape.users));
        EXPECT_EQ(table.fillCount(), std::min<size_t>(held.items.size(), 128));
        for (auto* connection : newcomer.items) EXPECT_TRUE(table.connectionAccepted(connection, 5000));
        for (auto* connection : newcomer.items) EXPECT_TRUE(table.isRegistered(connection));
        EXPECT_EQ(table.fillCount(), 128u);

        // Each holder keeps its newest; the oldest connection went first.
        for (size_t user = 0; user < shape.users; ++user)
            EXPECT_TRUE(table.isRegistered(held.items[held.items.size() - shape.users + user])) << "user " << user;
        EXPECT_FALSE(table.isRegistered(held.items[0]));

        // The holders leave: the newcomer still holds its slots, alone.
        for (auto* connection : held.items) table.connectionInvalidated(connection);
        for (auto* connection : newcomer.items) EXPECT_TRUE(table.isRegistered(connection));
        EXPECT_EQ(table.fillCount(), shape.newcomersEach);
        EXPECT_EQ(table.liveCount(), shape.newcomersEach);
    }
}

TEST(ControlAppConnectionTable, RemovalKeepsOrderAndTheLiveCountNeverGoesBelowZero) {
    PWControlAppConnectionTable table;
    Objects c(4);
    for (size_t i = 0; i < 3; ++i) table.connectionAccepted(c.items[i], 1000);
    EXPECT_EQ(table.connectionInvalidated(c.items[1]), 2u);
    EXPECT_EQ(table.fillCount(), 2u);
    EXPECT_TRUE(table.isRegistered(c.items[0]));
    EXPECT_TRUE(table.isRegistered(c.items[2]));

    // Not in the table: the table stays, the live count still drops.
    EXPECT_EQ(table.connectionInvalidated(c.items[3]), 1u);
    EXPECT_EQ(table.fillCount(), 2u);
    EXPECT_EQ(table.connectionInvalidated(c.items[0]), 0u);
    EXPECT_EQ(table.connectionInvalidated(c.items[2]), std::nullopt) << "an invalid event at 0 reports nothing";
    EXPECT_EQ(table.liveCount(), 0u);
    EXPECT_EQ(table.fillCount(), 0u);
}

// Broadcasts from pool threads while the main loop adds and removes entries (run under tsan).
TEST(ControlAppConnectionTable, BroadcastsFromOtherThreadsWhileEntriesComeAndGo) {
    PWControlAppConnectionTable table;
    Objects c(160);  // past the slots: who holds them changes with every entry
    klipc_object_t message = klipc_dictionary_create();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            while (!stop) table.broadcast(message, nullptr);
        });
    for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < c.items.size(); ++i) table.connectionAccepted(c.items[i], uid_t(1000 + i % 3));
        for (auto* o : c.items) table.connectionInvalidated(o);
    }
    stop = true;
    for (auto& t : senders) t.join();
    klipc_release(message);
    EXPECT_EQ(table.fillCount(), 0u);
    EXPECT_EQ(table.liveCount(), 0u);
}

}  // namespace
}  // namespace kl
