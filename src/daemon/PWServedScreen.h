// PWServedScreen: the daemon hands a remote viewer only to the screen service of the desktop user
// this machine serves (PWControlAccess.h). Any local user may run a copy of the screen service, or
// any program, on the screen's ports once the served user's copy is gone; a viewer handed there
// would give that user the remote person's clicks and keys. So before a tunnel end is connected to
// the screen's main port (or its input datagrams are sent to the input port), every socket that
// holds the port on loopback must be the served user's; and after connecting, before a byte goes
// either way and before the daemon vouches for its end, the socket that accepted the connection
// must be the served user's too (the port may have changed hands between the two). The owners come
// from the kernel's socket tables (platform/SocketTable.h).
//
// Threads: any (the tunnel's queues); a refusal is logged once per change of its reason.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SocketTable.h"

namespace kl {

class PWServedScreen {
public:
    using ServedUser = std::function<std::optional<uid_t>()>;
    using Sockets = std::function<std::vector<SocketTableLine>()>;
    using SocketByEnds =
        std::function<std::optional<SocketTableLine>(const sockaddr_storage& local, const sockaddr_storage& remote)>;

    struct Options {
        ServedUser servedUser = {};
        // Where the owners come from; defaults: the kernel's (platform/SocketTable.h).
        Sockets tcpListeners = {};
        Sockets udpSockets = {};
        SocketByEnds tcpSocket = {};
        // How long the service may take to accept a connection the daemon made.
        std::chrono::milliseconds acceptPatience{2000};
    };

    explicit PWServedScreen(Options options);

    // Whether every TCP listener at port on loopback (and at least one) is the served user's.
    bool listenerIsServed(uint16_t port);
    // Whether every UDP socket bound at port on loopback (and at least one) is the served user's.
    bool datagramPortIsServed(uint16_t port);
    // Whether the socket that accepted the loopback connection made from localEnd to port is the
    // served user's; waits up to the patience for the service to accept it.
    bool acceptedByServed(const sockaddr_storage& localEnd, uint16_t port);

private:
    bool holdersAreServed(const std::vector<SocketTableLine>& lines, uint16_t port, bool listeners, const char* what);
    bool refuse(const std::string& why);
    void served();

    const Options options_;
    std::mutex mutex_;
    std::string lastRefusal_;  // guarded by mutex_; empty after a success
};

}  // namespace kl
