// The forwards to the served user's screen service end when the served user changes: those of
// every user but the one served now, not the served user's; forwards that ended on their own are
// let go, so the daemon keeps nothing for them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "daemon/PWServedUserForwards.h"
#include "foundation/KLTLogging.h"

namespace kl {
namespace {

struct Forwards {
    std::atomic<int> served{1000};  // -1: no one
    std::vector<std::string> ended;  // the forwards ended, in order (look() runs on this thread)
    // A look far off: the test looks itself.
    std::shared_ptr<PWServedUserForwards> forwards = std::make_shared<PWServedUserForwards>(
        [this]() -> std::optional<uid_t> {
            const int user = served.load();
            return user < 0 ? std::nullopt : std::optional<uid_t>(uid_t(user));
        },
        std::chrono::hours(1));

    std::shared_ptr<bool> add(uid_t user, const std::string& name) {
        auto gone = std::make_shared<bool>(false);
        forwards->add(user, {name, [gone] { return *gone; }, [this, name] { ended.push_back(name); }});
        return gone;
    }
};

TEST(ServedUserForwards, AChangeOfTheServedUserEndsThePreviousUsersForwards) {
    clearMemoryLog();
    Forwards f;
    f.add(1000, "picture stream");
    f.add(1000, "input forward");
    f.add(1001, "made as the user changed");  // the served user is 1000: ended at once
    EXPECT_EQ(f.ended, std::vector<std::string>{"made as the user changed"});
    f.forwards->look();
    EXPECT_EQ(f.forwards->kept(), 2u);
    f.served = 1001;
    f.forwards->look();
    EXPECT_EQ(f.ended, (std::vector<std::string>{"made as the user changed", "picture stream", "input forward"}));
    EXPECT_EQ(f.forwards->kept(), 0u);
    EXPECT_TRUE(memoryLogContains("Ending the picture stream to the screen service of user 1000: the served user is "
                                  "now 1001"));
    // Back to the first user: what ended stays ended, and no one is ended twice.
    f.served = 1000;
    f.forwards->look();
    EXPECT_EQ(f.ended.size(), 3u);

    f.add(1000, "with no one served");
    f.served = -1;
    f.forwards->look();
    EXPECT_EQ(f.ended.back(), "with no one served");
    EXPECT_TRUE(memoryLogContains("this machine serves no desktop user now"));
}

TEST(ServedUserForwards, ForwardsThatEndedOnTheirOwnAreLetGo) {
    Forwards f;
    auto first = f.add(1000, "first");
    auto second = f.add(1000, "second");
    *first = true;
    f.forwards->look();
    EXPECT_EQ(f.forwards->kept(), 1u);
    f.served = 1001;
    f.forwards->look();
    EXPECT_EQ(f.ended, std::vector<std::string>{"second"});
}

// The owner stops the watch before it lets go of what the served user is asked of: stop() waits
// for a look that is asking, and no look asks after it.
TEST(ServedUserForwards, StopWaitsForALookUnderWayAndNoLookFollows) {
    std::mutex mutex;
    std::condition_variable changed;
    bool asking = false, released = false;
    std::atomic<int> asked{0};
    auto forwards = std::make_shared<PWServedUserForwards>(
        [&]() -> std::optional<uid_t> {
            ++asked;
            std::unique_lock lock(mutex);
            if (asked == 2) {  // the look on the timer's behalf, made by the test below
                asking = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            return 1000;
        },
        std::chrono::hours(1));
    forwards->add(1000, {"picture stream", [] { return false; }, [] {}});  // asks once
    std::thread look([&] { forwards->look(); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return asking; });
    }
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        forwards->stop();
        stopped = true;
    });
    // stop() has begun (it forgets the forwards first) while the look still asks.
    while (forwards->kept() != 0) std::this_thread::yield();
    EXPECT_FALSE(stopped) << "stop() returned while a look was asking";
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    look.join();
    stop.join();
    EXPECT_TRUE(stopped);
    forwards->look();
    forwards->add(1000, {"after the stop", [] { return false; }, [] {}});
    EXPECT_EQ(asked, 2) << "a look asked after the stop";
    EXPECT_EQ(forwards->kept(), 0u);
}

}  // namespace
}  // namespace kl
