// A listener given a queue (the daemon's main loop) hands its accepted connections' messages to that
// queue by turns of user: a user who sends from many connections waits behind its own messages, and
// another user's message, sent after them, is handled before most of them; a user's subordinate
// uids take its turns. Real AF_UNIX connections made as those users; the queue is run by the
// test, so it decides when turns are taken.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectAs.h"
#include "foundation/ipc/IPCConnection.h"
#include "support/PlantedSubuids.h"
#include "support/TestEnvironment.h"

namespace kl::ipc {
namespace {

using test::connectAs;
using test::sendMessage;

// Tasks posted from the listener's threads wait here until the test runs them.
class HeldQueue final : public IPCQueue {
public:
    void async(Task task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    const std::string& label() const override { return label_; }
    size_t waiting() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    void runOne() {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }

private:
    std::mutex mutex_;
    std::deque<Task> tasks_;
    std::string label_ = "held";
};

// The flooding user's three connections (as uids) send a message each, then root's sends one:
// root's is handled before most of the others.
void floodThenRoot(const uid_t (&uids)[3]) {
    static int round = 0;
    const std::string service = "com.kelvaro.test.turns." + std::to_string(getpid()) + "." + std::to_string(++round);
    auto queue = std::make_shared<HeldQueue>();
    std::mutex mutex;
    std::vector<std::shared_ptr<IPCConnection>> accepted;
    std::vector<std::string> handled;
    auto listener = IPCConnection::listener(service, queue);
    listener->setEventHandler([&](IPCEvent& event) {
        if (event.kind != EventKind::NewConnection) return;
        event.connection->setEventHandler([&](IPCEvent& message) {
            if (message.kind != EventKind::Message) return;
            const Value* from = message.message.body.get("from");
            std::lock_guard lock(mutex);
            handled.push_back(from && from->asString() ? *from->asString() : "?");
        });
        event.connection->resume();
        std::lock_guard lock(mutex);
        accepted.push_back(event.connection);
    });
    listener->resume();
    ASSERT_FALSE(listener->listenFailure()) << *listener->listenFailure();

    // A user with three connections, and root with one: all accepted.
    std::vector<int> flooding;
    for (uid_t uid : uids) flooding.push_back(connectAs(uid, service));
    const int root = connectAs(0, service);
    ASSERT_GE(root, 0);
    for (int fd : flooding) ASSERT_GE(fd, 0);
    auto acceptedCount = [&] {
        std::lock_guard lock(mutex);
        return accepted.size();
    };
    ASSERT_TRUE(test::waitFor([&] {
        queue->runOne();
        return acceptedCount() == 4;
    }));

    // The flooding user's messages are on the queue first, one turn each, then root's.
    for (size_t i = 0; i < flooding.size(); ++i) {
        ASSERT_TRUE(sendMessage(flooding[i], "flooder" + std::to_string(i)));
        ASSERT_TRUE(test::waitFor([&] { return queue->waiting() == i + 1; })) << queue->waiting();
    }
    ASSERT_TRUE(sendMessage(root, "root"));
    ASSERT_TRUE(test::waitFor([&] { return queue->waiting() == flooding.size() + 1; })) << queue->waiting();
    for (size_t i = 0; i <= flooding.size(); ++i) queue->runOne();

    std::vector<std::string> order;
    {
        std::lock_guard lock(mutex);
        order = handled;
    }
    ASSERT_EQ(order.size(), flooding.size() + 1);
    const auto rootsTurn = std::find(order.begin(), order.end(), "root") - order.begin();
    EXPECT_LE(rootsTurn, 1) << "root's message waited behind " << rootsTurn << " of the flooding user's";
    // The flooding user's own messages keep their order.
    std::vector<std::string> flooders;
    std::copy_if(order.begin(), order.end(), std::back_inserter(flooders), [](const auto& s) { return s != "root"; });
    EXPECT_EQ(flooders, (std::vector<std::string>{"flooder0", "flooder1", "flooder2"}));

    for (auto& connection : accepted) connection->shutdown();
    listener->shutdown();
    for (int fd : flooding) ::close(fd);
    ::close(root);
}


// A user who sends from three connections, made as its own uid or as three of its subordinate
// uids, which count as it.
TEST(IPCListenerTurns, AnotherUsersMessageIsHandledBeforeAFloodingUsersLaterOnes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
    test::SharedSocketFolder folder;
    ASSERT_TRUE(folder.made());
    const uid_t flooder = 4000001, subordinate = 5000000;
    test::PlantedSubuids planted(std::to_string(flooder) + ":" + std::to_string(subordinate) + ":65536\n");
    struct Case {
        const char* name;
        uid_t uids[3];
    };
    for (const Case& shape : {Case{"as one uid", {flooder, flooder, flooder}},
                              Case{"as its subordinate uids", {subordinate, subordinate + 1, subordinate + 65535}}}) {
        SCOPED_TRACE(shape.name);
        floodThenRoot(shape.uids);
    }
}

}  // namespace
}  // namespace kl::ipc
