// When the socket manager's loop stops sleeping on UDT's send events: only a burst of events
// whose wakes found nothing to read makes it rest.
#include <gtest/gtest.h>

#include "tunnel/channel/TunnexSendEventGuard.h"

namespace kl::test {
namespace {

using namespace std::chrono_literals;
using Clock = TunnexSendEventGuard::Clock;

TEST(SendEventGuard, RestsOnlyAfterABurstOfWakesThatFoundNothingToRead) {
    const struct {
        const char* name;
        int wakes;
        int sendsPerWake;
        bool foundReadable;
        std::chrono::microseconds spacing;
        bool rests;
    } cases[] = {
        // A quick exchange: every message's acknowledgement wakes the loop to read it.
        {"exchange", 2000, 3, true, 5us, false},
        // A sender's own datagrams wake it to nothing: past the budget within the window, it rests.
        {"bulk send", 30, 3, false, 100us, true},
        // As many, spread over windows, never reach the budget of one.
        {"sparse", 200, 3, false, 1ms, false},
    };
    for (const auto& c : cases) {
        TunnexSendEventGuard guard({64, 10ms, 50ms});
        Clock::time_point now{};
        now += 1s;
        for (int i = 0; i < c.wakes; i++, now += c.spacing) guard.judge(c.sendsPerWake, c.foundReadable, now);
        EXPECT_EQ(guard.rests() > 0, c.rests) << c.name;
        EXPECT_EQ(guard.resting(now), c.rests) << c.name;
        if (c.rests) {
            EXPECT_FALSE(guard.resting(now + 50ms)) << c.name << ": the rest ends";
        }
    }
}

}  // namespace
}  // namespace kl::test
