// A listener given a queue (the daemon's main loop) hands its accepted connections' messages to that
// queue by turns of user: a user who sends from many connections waits behind its own messages, and
// another user's message, sent after them, is handled before most of them. Real AF_UNIX
// connections made as two users; the queue is run by the test, so it decides when turns are taken.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ipc/IPCConnection.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/IPCWire.h"
#include "support/TestEnvironment.h"

namespace kl::ipc {
namespace {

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

// A connection to service made with euid as its effective user (the kernel records the connecting
// thread's credentials; the raw system call changes this thread's alone).
int connectAs(uid_t euid, const std::string& service) {
    int fd = -1;
    std::thread([&] {
        if (::syscall(SYS_setresuid, -1, euid, -1) != 0) return;
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPathForService(service).c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
        (void)::syscall(SYS_setresuid, -1, 0, -1);
    }).join();
    return fd;
}

bool sendMessage(int fd, const std::string& from) {
    auto frame = encodeFrame(FrameKind::Message, 0, Value(Dictionary{{"from", Value(from)}}));
    return frame.ok() && ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL) == ssize_t(frame->size());
}

TEST(IPCListenerTurns, AnotherUsersMessageIsHandledBeforeAFloodingUsersLaterOnes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
    char pattern[] = "/tmp/klipc-turns-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string socketDir = pattern;
    ::chmod(socketDir.c_str(), 0755);  // reachable by the other user
    ::setenv(kSocketDirEnvironment, socketDir.c_str(), 1);
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            ::unsetenv(kSocketDirEnvironment);
            std::filesystem::remove_all(dir);
        }
    } cleanup{socketDir};

    const std::string service = "com.kelvaro.test.turns." + std::to_string(getpid());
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
    const uid_t flooder = 4000001;
    std::vector<int> flooding;
    for (int i = 0; i < 3; ++i) flooding.push_back(connectAs(flooder, service));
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

}  // namespace
}  // namespace kl::ipc
