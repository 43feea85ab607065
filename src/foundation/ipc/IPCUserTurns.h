// Turns on a shared queue, taken by user: a listener whose accepted connections all deliver on one
// queue (the daemon's main loop) posts their work here, not straight to the queue, so that what one
// local user sends from many connections waits behind itself and not in front of everyone else.
//
// Each post() puts one turn on the queue; a turn runs the listener's own work first (accepting a
// connection is how a newcomer is heard at all), then one task of the user next in line. A user
// who had nothing waiting when it posted waits only behind others like it (in the order they came),
// ahead of users served before who still have work waiting; those go round one task each. After
// kNewcomersInARow newcomers' turns, one of the others has one, so users who keep posting one task
// at a time cannot keep those with many waiting from running at all. Tasks of one user run in the
// order posted.
#pragma once

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/ipc/IPCQueue.h"

namespace kl::ipc {

class IPCUserTurns : public std::enable_shared_from_this<IPCUserTurns> {
public:
    static constexpr int kNewcomersInARow = 4;

    explicit IPCUserTurns(std::shared_ptr<IPCQueue> queue) : queue_(std::move(queue)) {}
    IPCUserTurns(const IPCUserTurns&) = delete;
    IPCUserTurns& operator=(const IPCUserTurns&) = delete;

    // The listener's own work: ahead of every user's.
    void postFirst(Task task);
    // user: the user the connection counts as (countedAs in IPCConnectionLimits.h), so that the
    // subordinate uids of one user take that user's turns, not one each.
    void post(uid_t user, Task task);

private:
    void takeTurn();

    const std::shared_ptr<IPCQueue> queue_;
    std::mutex mutex_;  // guards the fields below
    std::deque<Task> first_;
    std::map<uid_t, std::deque<Task>> waiting_;  // only users with something waiting
    // Those users, next first: who had nothing waiting when they posted, and who were served and
    // still have something waiting.
    std::deque<uid_t> newcomers_;
    std::deque<uid_t> served_;
    int newcomersInARow_ = 0;
};

}  // namespace kl::ipc
