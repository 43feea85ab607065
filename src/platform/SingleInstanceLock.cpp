#include "platform/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Paths.h"

namespace kl {

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const TrustedFolder& folder, const std::string& name,
                                                                bool* heldElsewhere) {
    if (heldElsewhere) *heldElsewhere = false;
    int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (heldElsewhere) *heldElsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

Result<TrustedFolder> SingleInstanceLock::sessionFolder() {
    // The session's folder even for root: one instance per session, not per machine.
    const char* session = std::getenv("XDG_RUNTIME_DIR");
    if (session && *session == '/') return makeTrustedFolder(session, FolderUse::Private, 0700);
    return paths::ensureRuntimeDir();
}

SingleInstanceLock::~SingleInstanceLock() { ::close(fd_); }

}  // namespace kl
