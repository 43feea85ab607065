#include "tunnel/channel/TunnexSendEventGuard.h"

namespace kl {

void TunnexSendEventGuard::judge(int sends, bool foundReadable, Clock::time_point now) {
    if (sends <= 0 || foundReadable) return;
    if (now - windowStart_ > limits_.window) {
        windowStart_ = now;
        inWindow_ = 0;
    }
    inWindow_ += sends;
    if (inWindow_ > limits_.budget && !resting(now)) {
        restUntil_ = now + limits_.rest;
        rests_++;
    }
}

}  // namespace kl
