#include "platform/ProcessSocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace kl {
namespace {

// Through syscall(2): the C library of the systems we build on declares no wrappers for these.
int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdGetfd(int pidfd, int theirs) { return int(::syscall(SYS_pidfd_getfd, pidfd, theirs, 0)); }

// The number of a descriptor of process pid whose link names the socket of inode ("socket:[inode]").
std::optional<int> descriptorOfSocket(pid_t pid, uint64_t inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors) return std::nullopt;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::optional<int> found;
    while (dirent* entry = ::readdir(descriptors)) {
        char target[64];
        const ssize_t length = ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target);
        if (length <= 0 || std::string_view(target, size_t(length)) != wanted) continue;
        int number = -1;
        const std::string_view name(entry->d_name);
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (error == std::errc() && end == name.data() + name.size() && number >= 0) {
            found = number;
            break;
        }
    }
    ::closedir(descriptors);
    return found;
}

}  // namespace

std::optional<HeldProcessSocket> HeldProcessSocket::take(pid_t pid, uint64_t inode, std::string& why) {
    if (pid <= 0 || inode == 0) {
        why = "no process or no socket to look for";
        return std::nullopt;
    }
    // The pidfd first: the copy is then taken from this process, whatever the pid names later.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        why = "process " + std::to_string(pid) + " cannot be opened: " + std::strerror(errno);
        return std::nullopt;
    }
    const std::optional<int> theirs = descriptorOfSocket(pid, inode);
    if (!theirs) {
        ::close(pidfd);
        why = "process " + std::to_string(pid) + " holds no socket " + std::to_string(inode);
        return std::nullopt;
    }
    const int copy = pidfdGetfd(pidfd, *theirs);
    if (copy < 0) {
        why = "the socket of process " + std::to_string(pid) + " cannot be taken: " + std::strerror(errno);
        ::close(pidfd);
        return std::nullopt;
    }
    // The process may have closed that descriptor and opened another under its number meanwhile.
    struct stat taken {};
    if (::fstat(copy, &taken) != 0 || !S_ISSOCK(taken.st_mode) || uint64_t(taken.st_ino) != inode) {
        why = "process " + std::to_string(pid) + " let the socket go while it was taken";
        ::close(copy);
        ::close(pidfd);
        return std::nullopt;
    }
    return HeldProcessSocket(pid, pidfd, copy, *theirs);
}

HeldProcessSocket::HeldProcessSocket(HeldProcessSocket&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      socket_(std::exchange(other.socket_, -1)),
      theirs_(other.theirs_) {}

HeldProcessSocket& HeldProcessSocket::operator=(HeldProcessSocket&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
        socket_ = std::exchange(other.socket_, -1);
        theirs_ = other.theirs_;
    }
    return *this;
}

HeldProcessSocket::~HeldProcessSocket() { release(); }

void HeldProcessSocket::release() {
    if (socket_ >= 0) ::close(std::exchange(socket_, -1));
    if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

bool HeldProcessSocket::stillHeldByProcess() const {
    const long same = ::syscall(SYS_kcmp, ::getpid(), pid_, KCMP_FILE, socket_, theirs_);
    if (same == 0) return true;
    if (same < 0 && (errno == ENOSYS || errno == EPERM)) return true;
    return false;
}

}  // namespace kl
