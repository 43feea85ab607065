// PWServedUserWatch: the desktop user this machine serves (PWControlAccess.h, servedDesktopUser),
// kept current cheaply. The answer comes from two files, the daemon's preferences (the signed-in
// user) and logind's record of seat0, and is read again only when one of them may have changed
// (platform/FileChangeWatch.h): asking costs one non-blocking read otherwise, so it can be asked for
// every datagram, and it is never older than the files.
//
// Threads: any; one plain lock around the watch and the answer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/FileChangeWatch.h"

namespace kl {

class PWServedUserWatch {
public:
    using Read = std::function<std::optional<uid_t>()>;

    // The daemon's: servedDesktopUser() from its preferences file and seat0's record.
    PWServedUserWatch();
    // read from files (tests).
    PWServedUserWatch(std::vector<std::filesystem::path> files, Read read);

    std::optional<uid_t> current();

private:
    std::mutex mutex_;
    FileChangeWatch watch_;      // guarded by mutex_
    const Read read_;
    std::optional<uid_t> user_;  // guarded by mutex_
};

}  // namespace kl
