// A thread of its own that runs a task at a fixed rate until stopped (the cursor tick), or at a
// slower one while the task answers that it has nothing going on. While it has nothing going on,
// a waiter may wait for news instead (the cursor tick: the server's pointer notices), and the task
// runs again once it returns. Stopping wakes it at once, a waiter too, and joins it.
#pragma once

#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kl {

class PeriodicThread {
public:
    // Waits for news itself, returning when wake (a descriptor) becomes readable at the latest;
    // answers false at once when it cannot, and the thread then waits its idle interval.
    using IdleWait = std::function<bool(int wake)>;

    PeriodicThread(std::chrono::nanoseconds interval, std::function<void()> task)
        : PeriodicThread(interval, interval, [task = std::move(task)] {
              task();
              return true;
          }) {}
    // task answers whether it is busy: the next run comes after interval when it is, after
    // idleInterval (or idleWait's news) when not.
    PeriodicThread(std::chrono::nanoseconds interval, std::chrono::nanoseconds idleInterval, std::function<bool()> task,
                   IdleWait idleWait = {})
        : mInterval(interval),
          mIdleInterval(idleInterval),
          mTask(std::move(task)),
          mIdleWait(std::move(idleWait)),
          mWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          mThread([this] { run(); }) {}
    ~PeriodicThread() {
        stop();
        if (mWake >= 0) ::close(mWake);
    }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    void stop() {
        mStopping = true;
        // Left readable: every wait from now on returns at once.
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(mWake, &one, sizeof one);
        if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
    }

private:
    using Clock = std::chrono::steady_clock;

    void run() {
        auto next = Clock::now();
        bool busy = true;
        while (!mStopping) {
            if (!busy && mIdleWait && mIdleWait(mWake)) {
                next = Clock::now();  // the pace starts again from the news
            } else {
                next += busy ? mInterval : mIdleInterval;
                waitUntil(next);
            }
            if (mStopping) break;
            busy = mTask();
            // A late tick does not make up for the ones it missed.
            const auto now = Clock::now();
            if (now - next > (busy ? mInterval : mIdleInterval)) next = now;
        }
    }

    void waitUntil(Clock::time_point when) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - Clock::now()).count();
            if (left <= 0 || mStopping) return;
            pollfd fd{mWake, POLLIN, 0};
            const timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
            ::ppoll(&fd, 1, &timeout, nullptr);
        }
    }

    const std::chrono::nanoseconds mInterval, mIdleInterval;
    const std::function<bool()> mTask;
    const IdleWait mIdleWait;
    const int mWake;  // eventfd, written once by stop()
    std::atomic<bool> mStopping{false};
    std::thread mThread;  // last: starts once the fields it reads are set
};

}  // namespace kl
