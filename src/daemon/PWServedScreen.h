// PWServedScreen: the daemon hands what a remote of the account sends only to programs of root or
// of the desktop user this machine serves (PWControlAccess.h). Any local user may listen on a port
// above 1023 that the daemon offers (the screen service's, or a built-in service type's such as the
// screen-sharing or music-sharing port) once nothing else holds it; a forward handed there would
// give that user the remote person's clicks, keys and passwords. So before a tunnel end is
// connected to an offered port (or the screen's input datagrams are sent to its input port), every
// socket that holds the port on loopback must be an allowed owner's; and after connecting, before a
// byte goes either way (and before the daemon vouches for its end), the socket that accepted the
// connection must be an allowed owner's too (the port may have changed hands between the two). The
// screen service's ports are the served user's alone, and each input datagram goes only to the
// served user's service's own socket, judged for that datagram (PWServedDatagramGuard.h). The
// owners come from the kernel, asked for the sockets in question (platform/SocketTable.h).
//
// Threads: any (the tunnel's queues). The wait for an accept runs on timers of the global queue
// and holds no thread. A refusal is logged once per change of its reason, port by port; that the
// kernel will not let the daemon take the service's socket at all, once, with what to change.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProcessSocket.h"
#include "platform/SocketTable.h"
#include "tunnel/peer/TunnexDatagramGuard.h"

namespace kl {

class PWSocketKeeper;

class PWServedScreen : public std::enable_shared_from_this<PWServedScreen> {
public:
    // Asked at every look: it must be cheap (the daemon's is kept current, PWServedUserWatch.h).
    using ServedUser = std::function<std::optional<uid_t>()>;
    using ListenerReached = std::function<SocketLookup(const sockaddr_storage& to)>;
    using SocketByEnds =
        std::function<std::optional<SocketTableLine>(const sockaddr_storage& local, const sockaddr_storage& remote)>;
    using DatagramReceiver = std::function<SocketLookup(const sockaddr_storage& from, const sockaddr_storage& to)>;
    using Processes = std::function<std::vector<pid_t>()>;

    // Who may hold a port: the screen service's are the served user's; another offered service may
    // be root's as well (a system service).
    enum class Owners { ServedUser, RootOrServedUser };

    struct Options {
        ServedUser servedUser = {};
        // Where the owners come from; defaults: the kernel's (platform/SocketTable.h).
        ListenerReached tcpListener = {};
        DatagramReceiver udpReceiver = {};
        SocketByEnds tcpSocket = {};
        // The processes of the served user's screen service that the services scan counts (the
        // installed program, run by that user): where its input socket is looked for.
        Processes screenServiceProcesses = {};
        // The same processes as a scan made now counts them: asked when none of the last scan's
        // holds the socket (the service restarted since, and a viewer came back at once).
        Processes screenServiceProcessesNow = {};
        // How long a service may take to accept a connection the daemon made.
        std::chrono::milliseconds acceptPatience{2000};
    };

    explicit PWServedScreen(Options options);

    // The desktop user served now (none: no one).
    std::optional<uid_t> servedUser() const { return options_.servedUser ? options_.servedUser() : std::nullopt; }

    // Whether the TCP listeners that connections to port on 127.0.0.1 and on ::1 reach (at least
    // one) are allowed owners'.
    bool listenerIsServed(uint16_t port, Owners owners = Owners::ServedUser);
    // Whether the UDP sockets that datagrams to port on 127.0.0.1 and on ::1 reach (at least one)
    // are the served user's.
    bool datagramPortIsServed(uint16_t port);
    // The guard of a datagram forward sending from `from` to `to` (a port of the screen service's
    // on loopback): it holds the socket of the served user's screen service that receives them
    // (PWServedDatagramGuard.h). Null, and the reason logged, when that socket is not the served
    // user's service's or cannot be held.
    std::shared_ptr<TunnexDatagramGuard> guardDatagrams(const sockaddr_storage& from, const sockaddr_storage& to,
                                                        std::function<void()> closeForward);
    // The sockets held for datagram forwards (tests).
    size_t heldSockets();
    // Tells done (once, from a task of the global queue or before returning) whether the socket
    // that accepted the loopback connection made from localEnd (asked at every look: the connect
    // may move on to another address) to port is an allowed owner's, and if so from which end;
    // waits up to the patience for the service to accept it, looking again on a timer.
    using LocalEnd = std::function<std::optional<sockaddr_storage>()>;
    void acceptedByServed(LocalEnd localEnd, uint16_t port, Owners owners,
                          std::function<void(std::optional<sockaddr_storage> acceptedFrom)> done);

private:
    struct AcceptWait;
    // What was looked at: a refusal is logged once per change of each one's reason.
    enum class Check { Listeners, Datagrams, Accept };

    // Whether the sockets that reached gives for 127.0.0.1 and ::1 (at least one) are allowed owners';
    // where says what holding the port means, for the log.
    bool loopbackHoldersServed(Check check, uint16_t port, Owners owners, const std::string& where,
                               const std::function<SocketLookup(int family)>& reached);
    std::shared_ptr<PWSocketKeeper> keeper();
    // Takes the socket of inode from the first of the service's processes that holds it.
    std::optional<HeldProcessSocket> takeServiceSocket(uint64_t inode, HeldProcessSocket::Refusal& refusal);
    // Looks once; schedules the next look while the connection is not yet accepted.
    void lookForAccept(const std::shared_ptr<AcceptWait>& wait);
    bool refuse(Check check, uint16_t port, Owners owners, const std::string& why);
    void served(Check check, uint16_t port);

    const Options options_;
    std::mutex mutex_;
    // Guarded by mutex_; none after a success.
    std::map<std::pair<Check, uint16_t>, std::string> lastRefusal_;
    std::shared_ptr<PWSocketKeeper> keeper_;  // guarded by mutex_; made with the first guard
    bool tracingRefusalLogged_ = false;        // guarded by mutex_
};

}  // namespace kl
