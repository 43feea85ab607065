#include "daemon/PWServedUserForwards.h"

#include "foundation/KLTLogging.h"
#include "platform/Executors.h"

namespace kl {

void PWServedUserForwards::add(uid_t user, Forward forward) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        forwards_.emplace_back(user, std::move(forward));
        scheduleLook();
    }
    look();  // the user may have changed while the forward was made
}

void PWServedUserForwards::scheduleLook() {
    if (looking_ || stopped_ || forwards_.empty()) return;
    looking_ = true;
    globalQueue().after(look_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->looking_ = false;
        }
        self->look();
    });
}

namespace {
thread_local bool insideLook = false;  // a forward's end may let go of the owner: no wait for itself
}  // namespace

void PWServedUserForwards::look() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        ++looksUnderWay_;
    }
    const bool outer = !insideLook;
    insideLook = true;
    lookUnderWay();
    if (outer) insideLook = false;
    std::lock_guard lock(mutex_);
    if (--looksUnderWay_ == 0) idle_.notify_all();
}

void PWServedUserForwards::stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    forwards_.clear();
    if (!insideLook) idle_.wait(lock, [this] { return looksUnderWay_ == 0; });
}

void PWServedUserForwards::lookUnderWay() {
    const std::optional<uid_t> served = servedUser_();
    std::vector<std::pair<uid_t, Forward>> ending;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<uid_t, Forward>> staying;
        for (auto& kept : forwards_) {
            if (kept.second.ended && kept.second.ended()) continue;
            (served == kept.first ? staying : ending).push_back(std::move(kept));
        }
        forwards_ = std::move(staying);
        scheduleLook();
    }
    const std::string why =
        served ? "the served user is now " + std::to_string(*served) : "this machine serves no desktop user now";
    for (auto& [user, forward] : ending) {
        KLLog(kKLTLoggingLevelError, "Ending the %s to the screen service of user %d: %s", forward.what.c_str(),
              int(user), why.c_str());
        if (forward.end) forward.end();
    }
}

size_t PWServedUserForwards::kept() {
    std::lock_guard lock(mutex_);
    return forwards_.size();
}

}  // namespace kl
