// A socket made as another user: the kernel records the file system uid of its maker as the
// socket's owner, so a test running as root can hold a socket that sock_diag and /proc show as any
// user's. The uid is changed on a thread of its own (setfsuid is per thread), so the caller's
// other threads are not touched.
#pragma once

#include <sys/fsuid.h>
#include <sys/socket.h>

#include <thread>

namespace kl::test {

inline int socketAsUser(int family, int type, uid_t owner) {
    int fd = -1;
    std::thread([&] {
        const uid_t previous = ::setfsuid(owner);
        fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        ::setfsuid(previous);
    }).join();
    return fd;
}

}  // namespace kl::test
