#include "platform/ProcessSocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/Files.h"

namespace kl {
namespace {

// Through syscall(2): the C library of the systems we build on declares no wrappers for these.
int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdGetfd(int pidfd, int theirs) { return int(::syscall(SYS_pidfd_getfd, pidfd, theirs, 0)); }

bool notPermitted(int error) { return error == EPERM || error == EACCES; }

// The number of a descriptor of process pid whose link names the socket of inode ("socket:[inode]");
// denied tells whether the kernel refused to show this thread where the descriptors lead.
std::optional<int> descriptorOfSocket(pid_t pid, uint64_t inode, bool& denied) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors) {
        denied = notPermitted(errno);
        return std::nullopt;
    }
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::optional<int> found;
    while (dirent* entry = ::readdir(descriptors)) {
        char target[64];
        const ssize_t length = ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target);
        // The folder itself opens for root whatever its rights; its links need the right to trace.
        if (length < 0 && notPermitted(errno)) denied = true;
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

ProcessTracingRights processTracingRights() {
    ProcessTracingRights rights;
    // The calling thread's own set (pid 0): capabilities belong to threads.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) == 0)
        rights.traceCapability = (data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0;
    if (auto scope = readFile("/proc/sys/kernel/yama/ptrace_scope", 64)) {
        int value = -1;
        if (auto [end, error] = std::from_chars(scope->data(), scope->data() + scope->size(), value);
            error == std::errc())
            rights.yamaScope = value;
    }
    return rights;
}

std::optional<HeldProcessSocket> HeldProcessSocket::take(pid_t pid, uint64_t inode, Refusal& refusal) {
    refusal = {};
    if (pid <= 0 || inode == 0) {
        refusal.why = "no process or no socket to look for";
        return std::nullopt;
    }
    // The pidfd first: the copy is then taken from this process, whatever the pid names later.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        refusal.why = "process " + std::to_string(pid) + " cannot be opened: " + std::strerror(errno);
        return std::nullopt;
    }
    const std::optional<int> theirs = descriptorOfSocket(pid, inode, refusal.notPermitted);
    if (!theirs) {
        ::close(pidfd);
        refusal.why = refusal.notPermitted
                          ? "the descriptors of process " + std::to_string(pid) + " may not be looked at"
                          : "process " + std::to_string(pid) + " holds no socket " + std::to_string(inode);
        return std::nullopt;
    }
    const int copy = pidfdGetfd(pidfd, *theirs);
    if (copy < 0) {
        refusal.notPermitted = notPermitted(errno);
        refusal.why = "the socket of process " + std::to_string(pid) + " cannot be taken: " + std::strerror(errno);
        ::close(pidfd);
        return std::nullopt;
    }
    // The process may have closed that descriptor and opened another under its number meanwhile.
    struct stat taken {};
    if (::fstat(copy, &taken) != 0 || !S_ISSOCK(taken.st_mode) || uint64_t(taken.st_ino) != inode) {
        refusal.why = "process " + std::to_string(pid) + " let the socket go while it was taken";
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
