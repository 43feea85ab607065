// Whether the socket manager's loop may sleep until UDT sends a datagram. Every datagram of a
// burst would end a wait of its own, so past a budget of send events within a short window the
// loop looks every poll cycle for a while instead. Only the events of a wake that found nothing to
// read count: the acknowledgement UDT sends for each message of a quick exchange is what tells the
// loop that the message can be read, and resting then held every message for a poll cycle.
// Used on the loop's thread only.
#pragma once

#include <chrono>

namespace kl {

class TunnexSendEventGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int budget;                        // events within a window
        std::chrono::milliseconds window;
        std::chrono::milliseconds rest;    // how long the loop then looks instead
    };

    explicit TunnexSendEventGuard(Limits limits) : limits_(limits) {}

    // The send events that ended a wait, and whether the look after it found a socket to read.
    void judge(int sends, bool foundReadable, Clock::time_point now);
    bool resting(Clock::time_point now) const { return now < restUntil_; }
    unsigned long rests() const { return rests_; }

private:
    const Limits limits_;
    Clock::time_point windowStart_{};
    int inWindow_ = 0;
    Clock::time_point restUntil_{};
    unsigned long rests_ = 0;
};

}  // namespace kl
