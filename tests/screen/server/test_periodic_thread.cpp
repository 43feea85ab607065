// The cursor tick's thread: while its task has nothing going on it waits for news instead of
// running on a clock (one run per piece of news), falls back to its idle pace when no one can wait
// for news, and stopping ends a wait for news at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "screen/server/PeriodicThread.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

// A task busy for its first runs and idle after them, and a wait for news the test hands out.
struct Recorder {
    static constexpr int kBusyRuns = 3;
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    int waits = 0;         // waits for news begun
    bool waitsForNews = true;
    const int news = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~Recorder() { ::close(news); }
    bool task() {
        std::lock_guard lock(mutex);
        ++runs;
        changed.notify_all();
        return runs <= kBusyRuns;
    }
    bool waitForNews(int wake) {
        {
            std::lock_guard lock(mutex);
            if (!waitsForNews) return false;
            ++waits;
        }
        changed.notify_all();
        pollfd fds[2] = {{wake, POLLIN, 0}, {news, POLLIN, 0}};
        ::poll(fds, 2, -1);
        uint64_t count;
        [[maybe_unused]] auto taken = ::read(news, &count, sizeof count);
        return true;
    }
    void tell() {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(news, &one, sizeof one);
    }
    template <typename Condition>
    bool waitUntil(Condition condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return condition(); });
    }
};

TEST(PeriodicThread, AnIdleTaskRunsOncePerNewsAndStoppingEndsTheWait) {
    Recorder r;
    auto thread = std::make_unique<PeriodicThread>(1ms, 1ms, [&] { return r.task(); },
                                                   [&](int wake) { return r.waitForNews(wake); });
    // Busy runs on the clock; the first idle answer starts a wait, and the task waits with it.
    ASSERT_TRUE(r.waitUntil([&] { return r.waits == 1; }));
    EXPECT_EQ(r.runs, Recorder::kBusyRuns + 1);
    for (int news = 1; news <= 3; ++news) {
        r.tell();
        ASSERT_TRUE(r.waitUntil([&] { return r.waits == news + 1; }));
        EXPECT_EQ(r.runs, Recorder::kBusyRuns + 1 + news);
    }
    // Stopping while the thread waits for news: the wait sees the wake descriptor and the join returns.
    auto stopped = std::async(std::launch::async, [&] { thread.reset(); });
    const auto status = stopped.wait_for(10s);
    if (status != std::future_status::ready) r.tell();  // lets a stop that failed to wake it finish
    EXPECT_EQ(status, std::future_status::ready) << "stopping did not end the wait for news";
}

TEST(PeriodicThread, WithoutAWaitForNewsAnIdleTaskRunsAtTheIdlePace) {
    Recorder r;
    r.waitsForNews = false;
    PeriodicThread thread(1ms, 2ms, [&] { return r.task(); }, [&](int wake) { return r.waitForNews(wake); });
    EXPECT_TRUE(r.waitUntil([&] { return r.runs >= Recorder::kBusyRuns + 5; }));
    thread.stop();
    EXPECT_EQ(r.waits, 0);
}

}  // namespace
}  // namespace kl
