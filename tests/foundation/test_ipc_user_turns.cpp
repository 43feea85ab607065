// Turns on a listener's shared queue: the listener's own work first, a user who had nothing
// waiting next, the rest round by round, each user's tasks in the order posted.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ipc/IPCUserTurns.h"

namespace kl::ipc {
namespace {

// A queue run by hand, so the test decides when the turns are taken.
class HeldQueue final : public IPCQueue {
public:
    void async(Task task) override { tasks.push_back(std::move(task)); }
    const std::string& label() const override { return name; }
    void runTurns(size_t count) {
        for (; count > 0 && !tasks.empty(); --count) {
            Task task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    std::deque<Task> tasks;
    std::string name = "held";
};

struct Fixture {
    std::shared_ptr<HeldQueue> queue = std::make_shared<HeldQueue>();
    std::shared_ptr<IPCUserTurns> turns = std::make_shared<IPCUserTurns>(queue);
    std::vector<std::string> ran;
    void post(uid_t user, std::string what) {
        turns->post(user, [this, what] { ran.push_back(what); });
    }
};

TEST(IPCUserTurns, TheListenerAndANewcomerGoAheadOfUsersFloodingAndThoseTakeTurns) {
    Fixture f;
    const uid_t flooderA = 4000001, flooderB = 4000002;
    for (int i = 0; i < 4; ++i) {
        f.post(flooderA, "a" + std::to_string(i));
        f.post(flooderB, "b" + std::to_string(i));
    }
    f.queue->runTurns(2);
    EXPECT_EQ(f.ran, (std::vector<std::string>{"a0", "b0"}));
    f.ran.clear();
    // Root arrives behind six tasks already on the queue, and its connection's accept after that.
    f.post(0, "root");
    f.turns->postFirst([&] { f.ran.push_back("accept"); });
    EXPECT_EQ(f.queue->tasks.size(), 8u) << "one turn on the queue for every task";
    f.queue->runTurns(f.queue->tasks.size());
    EXPECT_EQ(f.ran, (std::vector<std::string>{"accept", "root", "a1", "b1", "a2", "b2", "a3", "b3"}));
    EXPECT_TRUE(f.queue->tasks.empty());
}

TEST(IPCUserTurns, NewcomersInARowLetAUserWithMoreWaitingHaveATurn) {
    Fixture f;
    const uid_t heavy = 4000001;
    for (int i = 0; i < 3; ++i) f.post(heavy, "h" + std::to_string(i));
    f.queue->runTurns(2);  // h0 as a newcomer, h1 from the line of those served
    for (uid_t user = 1; user <= IPCUserTurns::kNewcomersInARow + 2; ++user) f.post(user, "u" + std::to_string(user));
    // A task that posts more for its own user (a drain that goes on later) has it run after the
    // others waiting, its user a newcomer again.
    f.turns->post(1, [&] {
        f.ran.push_back("u1'");
        f.post(1, "u1''");
    });
    f.queue->runTurns(f.queue->tasks.size());
    f.queue->runTurns(f.queue->tasks.size());  // what the tasks posted
    EXPECT_EQ(f.ran, (std::vector<std::string>{"h0", "h1", "u1", "u2", "u3", "u4", "h2", "u5", "u6", "u1'", "u1''"}));
}

}  // namespace
}  // namespace kl::ipc
