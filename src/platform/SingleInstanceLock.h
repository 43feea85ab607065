// One running instance per session: an exclusive lock on a file in the session's runtime folder,
// held for the life of the process (the kernel lets it go when the process ends, however it ends).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/FolderTrust.h"

namespace kl {

class SingleInstanceLock {
public:
    // The lock on the file `name` in folder (made there through its descriptor), or null when
    // another process (or another holder in this one) has it or the file cannot be opened. A link
    // planted there is not followed. heldElsewhere, when given, tells the first case from the second.
    static std::unique_ptr<SingleInstanceLock> acquire(const TrustedFolder& folder, const std::string& name,
                                                       bool* heldElsewhere = nullptr);
    // $XDG_RUNTIME_DIR (without the variable, the runtime folder of kl::paths), made when missing
    // and checked to be this user's alone by the folder rule; else an error naming the folder (a
    // folder another user made or can change could hold the lock first or take it away).
    static Result<TrustedFolder> sessionFolder();

    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace kl
