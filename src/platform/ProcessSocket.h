// ProcessSocket: a copy of another process's socket, taken through a pidfd (pidfd_open and
// pidfd_getfd, which need the right to trace the process: root's, with the capability
// CAP_SYS_PTRACE, where Yama's ptrace_scope is not 3). While the copy is held the socket stays
// open, and so stays bound to its address and port, whatever the process does; the pidfd says when
// the process has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kl {

// What stands between the calling thread and another user's process: looking at its descriptors
// and program needs the capability CAP_SYS_PTRACE, taking a descriptor needs it too and a Yama
// ptrace_scope below 3.
struct ProcessTracingRights {
    bool traceCapability = false;   // CAP_SYS_PTRACE in the thread's effective set
    std::optional<int> yamaScope;   // kernel.yama.ptrace_scope; none without Yama
};
ProcessTracingRights processTracingRights();

class HeldProcessSocket {
public:
    struct Refusal {
        std::string why;
        // The kernel would not let this thread look into the process or take its descriptor: the
        // same holds for every other user's process (processTracingRights says what is missing).
        bool notPermitted = false;
    };

    // Finds the socket of inode among the descriptors of process pid (only that process's own
    // descriptors are looked at) and takes a copy of it, checked to be that socket. Nothing, and
    // why in refusal, when the process has no such socket, has ended, or cannot be asked.
    static std::optional<HeldProcessSocket> take(pid_t pid, uint64_t inode, Refusal& refusal);

    HeldProcessSocket(HeldProcessSocket&& other) noexcept;
    HeldProcessSocket& operator=(HeldProcessSocket&& other) noexcept;
    HeldProcessSocket(const HeldProcessSocket&) = delete;
    HeldProcessSocket& operator=(const HeldProcessSocket&) = delete;
    ~HeldProcessSocket();  // lets the copy and the pidfd go

    pid_t pid() const { return pid_; }
    // Readable (POLLIN) once the process has ended.
    int pidfd() const { return pidfd_; }
    // This process's copy of the socket.
    int socket() const { return socket_; }
    // Whether the process still holds the socket where it was found (kcmp); true when the kernel
    // cannot compare (the process's end shows on the pidfd all the same).
    bool stillHeldByProcess() const;

private:
    HeldProcessSocket(pid_t pid, int pidfd, int socket, int theirs) : pid_(pid), pidfd_(pidfd), socket_(socket), theirs_(theirs) {}
    void release();

    pid_t pid_ = 0;
    int pidfd_ = -1;
    int socket_ = -1;
    int theirs_ = -1;  // the descriptor number in the process
};

}  // namespace kl
