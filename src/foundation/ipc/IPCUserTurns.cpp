#include "foundation/ipc/IPCUserTurns.h"

namespace kl::ipc {

void IPCUserTurns::postFirst(Task task) {
    {
        std::lock_guard lock(mutex_);
        first_.push_back(std::move(task));
    }
    queue_->async([self = shared_from_this()] { self->takeTurn(); });
}

void IPCUserTurns::post(uid_t user, Task task) {
    {
        std::lock_guard lock(mutex_);
        auto& tasks = waiting_[user];
        // One who has had nothing waiting has taken no turn from anyone lately: it goes ahead of
        // those who have.
        if (tasks.empty()) newcomers_.push_back(user);
        tasks.push_back(std::move(task));
    }
    queue_->async([self = shared_from_this()] { self->takeTurn(); });
}

void IPCUserTurns::takeTurn() {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (!first_.empty()) {
            task = std::move(first_.front());
            first_.pop_front();
        } else if (!newcomers_.empty() || !served_.empty()) {
            const bool newcomer = !newcomers_.empty() && (served_.empty() || newcomersInARow_ < kNewcomersInARow);
            newcomersInARow_ = newcomer ? newcomersInARow_ + 1 : 0;
            auto& line = newcomer ? newcomers_ : served_;
            const uid_t user = line.front();
            line.pop_front();
            auto found = waiting_.find(user);
            task = std::move(found->second.front());
            found->second.pop_front();
            if (found->second.empty()) waiting_.erase(found);
            else served_.push_back(user);
        }
    }
    // Each post puts one turn on the queue, so there is a task for every turn; the check is for
    // a queue that runs turns after this object's work was taken by an earlier one.
    if (task) task();
}

}  // namespace kl::ipc
