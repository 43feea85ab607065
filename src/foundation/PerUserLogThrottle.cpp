#include "foundation/PerUserLogThrottle.h"

namespace kl {
namespace {

// Users whose lines are remembered; beyond this, those whose interval has ended are forgotten.
constexpr size_t kRememberedUsers = 256;

}  // namespace

PerUserLogThrottle::PerUserLogThrottle(Clock::duration interval, Now now) : interval_(interval), now_(std::move(now)) {}

std::optional<uint64_t> PerUserLogThrottle::note(uid_t uid) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(uid);
    if (found != entries_.end() && now - found->second.lastLine < interval_) {
        ++found->second.heldBack;
        return std::nullopt;
    }
    if (found == entries_.end() && entries_.size() >= kRememberedUsers) {
        std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.lastLine >= interval_; });
        // Every remembered user is within its interval: a new one is logged, not remembered.
        if (entries_.size() >= kRememberedUsers) return 0;
    }
    Entry& entry = entries_[uid];
    const uint64_t heldBack = entry.heldBack;
    entry = {now, 0};
    return heldBack;
}

std::string PerUserLogThrottle::heldBackText(uint64_t heldBack) {
    if (heldBack == 0) return {};
    return " (" + std::to_string(heldBack) + " more since the last such line)";
}

}  // namespace kl
