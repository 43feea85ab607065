// Client sockets owned by a chosen user, for tests of who may connect, and a network of a test's
// own.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "screen/server/LoopbackPeerOwner.h"

namespace kl::test {

// A socket (TCP unless told) of the family belonging to owner: a socket belongs to the file-system
// user of the thread that creates it (posing as another user needs root).
inline int socketOwnedBy(int family, uid_t owner, int type = SOCK_STREAM) {
    int fd = -1;
    std::thread([&] {
        uid_t previous = ::setfsuid(owner);
        fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        ::setfsuid(previous);
    }).join();
    return fd;
}

// Moves the calling thread (and the threads it starts from now on) into a network namespace of its
// own with its loopback up (root only); false when that cannot be done.
inline bool enterPrivateNetwork() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) ::close(fd);
    return up;
}

}  // namespace kl::test
