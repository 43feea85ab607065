// A thread of its own that runs a task at a fixed rate until stopped (the cursor tick), or at a
// slower one while the task answers that it has nothing going on. Stopping wakes it at once and
// joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kl {

class PeriodicThread {
public:
    PeriodicThread(std::chrono::nanoseconds interval, std::function<void()> task)
        : PeriodicThread(interval, interval, [task = std::move(task)] {
              task();
              return true;
          }) {}
    // task answers whether it is busy: the next run comes after interval when it is, after
    // idleInterval when not.
    PeriodicThread(std::chrono::nanoseconds interval, std::chrono::nanoseconds idleInterval, std::function<bool()> task)
        : mInterval(interval), mIdleInterval(idleInterval), mTask(std::move(task)), mThread([this] { run(); }) {}
    ~PeriodicThread() { stop(); }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    void stop() {
        {
            std::lock_guard lock(mMutex);
            mStopping = true;
        }
        mWake.notify_all();
        if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
    }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        std::chrono::nanoseconds interval = mInterval;
        std::unique_lock lock(mMutex);
        while (!mStopping) {
            next += interval;
            if (mWake.wait_until(lock, next, [this] { return mStopping; })) break;
            lock.unlock();
            interval = mTask() ? mInterval : mIdleInterval;
            lock.lock();
            // A late tick does not make up for the ones it missed.
            auto now = std::chrono::steady_clock::now();
            if (now - next > interval) next = now;
        }
    }

    std::chrono::nanoseconds mInterval, mIdleInterval;
    std::function<bool()> mTask;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStopping = false;  // under mMutex
    std::thread mThread;
};

}  // namespace kl
