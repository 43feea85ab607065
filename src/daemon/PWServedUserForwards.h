// PWServedUserForwards: the forwards a remote has to the screen service of the desktop user this
// machine serves, each under the user whose service it reaches. When the served user changes (a
// fast user switch at the seat), every forward to the previous user's service ends, the picture
// stream as well as the input: the remote person was let in to the served user's screen, not to
// whoever sat there before, and a forward that lived on would keep showing that screen and, once
// its relay's port had been let go and taken by someone else, would leave the previous user's
// service a stale view of who its viewer is. The served user is looked at on a timer while any
// forward is kept (cheap: PWServedUserWatch.h), and at every datagram by the input's guard.
//
// Threads: any; one plain lock around the forwards, never held while a forward is ended. The
// timer runs on the global queue and holds the watch only weakly; its owner stops it before it
// lets go of what the served user is asked of (stop()).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kl {

class PWServedUserForwards : public std::enable_shared_from_this<PWServedUserForwards> {
public:
    using ServedUser = std::function<std::optional<uid_t>()>;
    struct Forward {
        std::string what;            // for the log: "picture stream", "input forward"
        std::function<bool()> ended;  // it has ended on its own: no longer kept
        std::function<void()> end;    // ends it (and tells the remote), from any thread
    };

    static constexpr std::chrono::milliseconds kLook{100};

    explicit PWServedUserForwards(ServedUser servedUser, std::chrono::milliseconds look = kLook)
        : servedUser_(std::move(servedUser)), look_(look) {}

    // Keeps forward, made to user's service, until it ends; ends it once user is no longer served
    // (at once when that is so already).
    void add(uid_t user, Forward forward);
    // Ends the forwards of every user but the one served now, and forgets those that ended.
    void look();
    size_t kept();
    // No look starts after this returns, and one under way has ended: the owner may let go of
    // what servedUser asks. Forgets every forward (none is ended).
    void stop();

private:
    void scheduleLook();  // called with mutex_ held
    void lookUnderWay();  // look()'s work, counted in looksUnderWay_

    const ServedUser servedUser_;
    const std::chrono::milliseconds look_;
    std::mutex mutex_;
    std::vector<std::pair<uid_t, Forward>> forwards_;  // guarded by mutex_
    bool looking_ = false;                             // guarded by mutex_: a look is scheduled
    bool stopped_ = false;                             // guarded by mutex_
    int looksUnderWay_ = 0;                            // guarded by mutex_
    std::condition_variable idle_;                     // looksUnderWay_ reached 0
};

}  // namespace kl
