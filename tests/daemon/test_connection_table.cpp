// The table of registered control apps, with stand-in objects for connections (sending to an
// object that is not a connection does nothing, so only the bookkeeping is under test there), and
// with real connections for whom a broadcast reaches.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/PWControlAppConnections.h"
#include "foundation/ConnectAs.h"
#include "support/PlantedSubuids.h"
#include "support/TestEnvironment.h"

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

// One user's subordinate uids count as that user: however many connect, another user's control
// app keeps its slot, connected before them or not.
TEST(ControlAppConnectionTable, SubordinateUidsShareTheSlotsOfTheirOwner) {
    const uid_t owner = 4000001, other = 4000002, subordinates = 5000000;
    test::PlantedSubuids planted(std::to_string(owner) + ":" + std::to_string(subordinates) + ":65536\n");
    PWControlAppConnectionTable table;
    Objects others(1), held(200);
    EXPECT_TRUE(table.connectionAccepted(others.items[0], other));
    for (size_t i = 0; i < held.items.size(); ++i) table.connectionAccepted(held.items[i], subordinates + uid_t(i));
    EXPECT_TRUE(table.isRegistered(others.items[0]));
    EXPECT_TRUE(table.isRegistered(held.items.back()));
    EXPECT_FALSE(table.isRegistered(held.items.front()));
    EXPECT_EQ(table.fillCount(), 128u);
}

// Within its user's share, a user's own control app comes before the connections of its
// subordinate uids (a container's, say), however many of them came later: with 127 other users
// and the owner's subordinate uids filling the slots, the owner's own app keeps one.
TEST(ControlAppConnectionTable, AUsersOwnAppComesBeforeItsSubordinateUidsConnections) {
    const uid_t owner = 4000001, others = 4100000, subordinates = 5000000;
    test::PlantedSubuids planted(std::to_string(owner) + ":" + std::to_string(subordinates) + ":65536\n");
    PWControlAppConnectionTable table;
    Objects own(1), crowd(127), contained(16);
    table.connectionAccepted(own.items[0], owner);
    for (size_t i = 0; i < crowd.items.size(); ++i) table.connectionAccepted(crowd.items[i], others + uid_t(i));
    for (size_t i = 0; i < contained.items.size(); ++i)
        table.connectionAccepted(contained.items[i], subordinates + uid_t(i));
    EXPECT_TRUE(table.isRegistered(own.items[0]));
    for (klipc_object_t other : crowd.items) EXPECT_TRUE(table.isRegistered(other));
    EXPECT_FALSE(table.isRegistered(contained.items.back()));
    EXPECT_EQ(table.fillCount(), 128u);
}

// Connections to a listener in this process whose far ends are plain sockets: the table holds the
// listener's ends, and a message a broadcast sends shows as bytes to read at a far end.
class LiveConnections {
public:
    explicit LiveConnections(size_t count) {
        ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("sockets").c_str(), 1);
        const std::string service = "com.kelvaro.test.table." + std::to_string(getpid());
        listener_ = klipc_connection_create_listener(service.c_str(), nullptr);
        klipc_connection_set_event_handler(listener_, [shared = shared_](KLIPCMessageType type, klipc_object_t object) {
            if (type != KLIPC_LISTENER_NEW_CONNECTION) return;
            klipc_connection_set_event_handler(object, [](KLIPCMessageType, klipc_object_t) {});
            klipc_connection_resume(object);
            std::lock_guard lock(shared->mutex);
            shared->ends.push_back(klipc_retain(object));
            shared->changed.notify_all();
        });
        klipc_connection_resume(listener_);
        // One at a time, so that the listener's ends come in the far ends' order.
        for (size_t i = 0; i < count; ++i) {
            farEnds_.push_back(test::connectAs(::geteuid(), service));
            // A connection that has sent a whole frame is not closed for its silence.
            EXPECT_TRUE(test::sendMessage(farEnds_.back(), "app"));
            std::unique_lock lock(shared_->mutex);
            EXPECT_TRUE(shared_->changed.wait_for(lock, std::chrono::seconds(10),
                                                  [&] { return shared_->ends.size() == i + 1; }));
        }
    }
    ~LiveConnections() {
        for (klipc_connection_t end : shared_->ends) {
            klipc_connection_cancel(end);
            klipc_release(end);
        }
        klipc_connection_cancel(listener_);
        klipc_release(listener_);
        for (int fd : farEnds_) ::close(fd);
        ::unsetenv(ipc::kSocketDirEnvironment);
    }
    klipc_connection_t end(size_t i) {
        std::lock_guard lock(shared_->mutex);
        return i < shared_->ends.size() ? shared_->ends[i] : nullptr;
    }
    bool heard(size_t i) const {
        pollfd readable{farEnds_[i], POLLIN, 0};
        return ::poll(&readable, 1, 0) == 1;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<klipc_connection_t> ends;  // retained
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    klipc_connection_t listener_ = nullptr;
    std::vector<int> farEnds_;
};

// Root's client asks the daemon to restart the other control apps (the message leaves the asker
// out): root's own control app, connected before it, hears it among the others' apps, which fill
// the slots with one connection each.
TEST(ControlAppConnectionTable, TheConnectionLeftOutOfABroadcastTakesNoSlotFromItsUsersOthers) {
    struct Case {
        const char* name;
        size_t othersBefore;  // other users' apps connected before root's
        size_t othersAfter;   // and between root's app and root's asking client
    };
    for (const Case& shape : {Case{"127 other users after root's app", 0, 127},
                              Case{"128 other users before root's app", 128, 0},
                              Case{"100 before and 100 after", 100, 100}}) {
        SCOPED_TRACE(shape.name);
        const size_t app = shape.othersBefore, asker = app + 1 + shape.othersAfter;
        LiveConnections connections(asker + 1);
        PWControlAppConnectionTable table;
        for (size_t i = 0; i <= asker; ++i)
            ASSERT_TRUE(table.connectionAccepted(connections.end(i), i == app || i == asker ? 0 : uid_t(1000 + i)));
        klipc_object_t message = klipc_dictionary_create();
        table.broadcast(message, connections.end(asker));
        klipc_release(message);

        // The slots go to root's app and the other users' newest 127.
        std::vector<size_t> hearing{app};
        for (size_t i = asker; i-- > 0 && hearing.size() < PWControlAppConnectionTable::kCapacity;)
            if (i != app) hearing.push_back(i);
        EXPECT_TRUE(test::waitFor([&] {
            return std::all_of(hearing.begin(), hearing.end(), [&](size_t i) { return connections.heard(i); });
        })) << "root's app heard: " << connections.heard(app);
        EXPECT_FALSE(connections.heard(asker));
    }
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
