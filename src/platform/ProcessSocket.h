// ProcessSocket: a copy of another process's socket, taken through a pidfd (pidfd_open and
// pidfd_getfd, which need the right to trace the process: root's). While the copy is held the
// socket stays open, and so stays bound to its address and port, whatever the process does; the
// pidfd says when the process has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kl {

class HeldProcessSocket {
public:
    // Finds the socket of inode among the descriptors of process pid (only that process's own
    // descriptors are looked at) and takes a copy of it, checked to be that socket. Nothing, and
    // why in why, when the process has no such socket, has ended, or cannot be asked.
    static std::optional<HeldProcessSocket> take(pid_t pid, uint64_t inode, std::string& why);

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
