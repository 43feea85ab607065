// Lines a local user can bring about at will, limited per user on a fake clock: the first at once,
// then at most one a minute carrying the count of those left out; each user on their own.
#include <gtest/gtest.h>

#include "foundation/PerUserLogThrottle.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

TEST(PerUserLogThrottle, FirstLineAtOnceThenOneAMinuteWithTheCountLeftOut) {
    auto now = PerUserLogThrottle::Clock::time_point{} + 1h;
    PerUserLogThrottle throttle(1min, [&] { return now; });
    struct Step {
        std::chrono::seconds after;  // since the previous step
        uid_t uid;
        std::optional<uint64_t> logged;
    };
    const Step steps[] = {
        {0s, 65534, 0},             // the first: logged
        {0s, 65534, std::nullopt},  // the same second: left out
        {30s, 65534, std::nullopt},
        {0s, 1000, 0},              // another user has their own minute
        {29s, 65534, std::nullopt},
        {1s, 65534, 3},             // a minute after the first line: logged with the 3 left out
        {1s, 65534, std::nullopt},
        {59s, 65534, 1},
        {10min, 65534, 0},          // quiet for long: nothing left out
        {0s, 1000, 0},
    };
    int i = 0;
    for (const auto& step : steps) {
        now += step.after;
        EXPECT_EQ(throttle.note(step.uid), step.logged) << "step " << i++;
    }
    EXPECT_EQ(PerUserLogThrottle::heldBackText(0), "");
    EXPECT_EQ(PerUserLogThrottle::heldBackText(3), " (3 more since the last such line)");
}

// 20,000 refusals in 10 s, as a flood from one user: one line.
TEST(PerUserLogThrottle, AFloodFromOneUserIsOneLine) {
    auto now = PerUserLogThrottle::Clock::time_point{} + 1h;
    PerUserLogThrottle throttle(1min, [&] { return now; });
    int lines = 0;
    for (int i = 0; i < 20000; ++i) {
        now += 500us;
        if (throttle.note(65534)) ++lines;
    }
    EXPECT_EQ(lines, 1);
    now += 1min;
    EXPECT_EQ(throttle.note(65534), 19999u);
}

}  // namespace
}  // namespace kl
