// PerUserLogThrottle: log lines that a local user can bring about at will (a refused request, a
// refused connection) are limited per user, so that nobody can fill the log partition: a user's
// first one is logged, then at most one line per interval (a minute), which carries the count of
// the ones left out since the last line.
//
// Threads: any; one lock around the table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kl {

class PerUserLogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit PerUserLogThrottle(Clock::duration interval = std::chrono::minutes(1), Now now = Clock::now);

    // One more line for uid (uid_t(-1) for a user that is not known): nothing when it is left
    // out; otherwise log it, with the number of uid's lines left out since its last one.
    std::optional<uint64_t> note(uid_t uid);
    // "" for 0; otherwise " (n more since the last such line)", to end the logged line with.
    static std::string heldBackText(uint64_t heldBack);

private:
    struct Entry {
        Clock::time_point lastLine;
        uint64_t heldBack = 0;
    };

    const Clock::duration interval_;
    const Now now_;
    std::mutex mutex_;
    std::map<uid_t, Entry> entries_;  // guarded by mutex_
};

}  // namespace kl
