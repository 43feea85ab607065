// PWServedDatagramGuard: the guard of a datagram forward to a local port (the screen service's
// input port): every datagram goes only to the socket of the served user's screen service that the
// forward was opened to, judged for that datagram. Made by PWServedScreen::guardDatagrams.
//
// Why each datagram lands in that socket, whatever the timing: the daemon holds a copy of the
// socket itself (taken from the service's process, PWSocketKeeper.h) from before the forward's
// first datagram until after its last one has been delivered. While any copy is open the socket
// stays bound, and the kernel refuses every other bind that would take datagrams sent to its
// address and port (the same address, a wildcard of either family, the IPv4-mapped form, bound to
// a device or not; only two sockets that both set SO_REUSEADDR, or SO_REUSEPORT under one uid, may
// share a port, and the service sets neither). So the socket the kernel's receive path picks for
// the forward's datagrams cannot change while the copy is held, even between a send and the
// delivery the loopback makes after it. Each datagram is still judged before it is sent: the
// served user is still the socket's owner, the kernel's exact lookup for the forward's two ends
// still names that socket, and the service still holds it; if not, the datagram is not sent and
// the forward is closed. When the service's process ends, the forward is closed at once, and the
// copy let go only once what was sent before has been delivered, so a restarted service can bind
// the port again and nobody else gets what was on its way.
//
// Threads: send runs on the thread that reads the main channels; close on any; ended on the
// keeper's. One plain lock orders them: a send holds it from its judgement to the send's return, so
// no send follows the close or the process's end.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/PWSocketKeeper.h"
#include "platform/SocketTable.h"
#include "tunnel/peer/TunnexDatagramGuard.h"

namespace kl {

class PWServedDatagramGuard : public TunnexDatagramGuard, public std::enable_shared_from_this<PWServedDatagramGuard> {
public:
    struct Options {
        // The keeper's owner (PWServedScreen) outlives the forwards it guards; without the keeper
        // nothing is sent.
        std::weak_ptr<PWSocketKeeper> keeper;
        std::function<std::optional<uid_t>()> servedUser;
        std::function<SocketLookup(const sockaddr_storage& from, const sockaddr_storage& to)> receiver;
        // Closes the forward and tells the remote (TunnexForwardPolicy::guardDatagrams).
        std::function<void()> closeForward;
        sockaddr_storage from{}, to{};
        uid_t owner = 0;     // of the held socket: the served user when it was taken
        uint64_t inode = 0;  // of the held socket
    };

    // Keeps held with the keeper (watching its process) and guards the forward's datagrams; null
    // when the keeper cannot watch the process.
    static std::shared_ptr<PWServedDatagramGuard> start(Options options, HeldProcessSocket held);

    Outcome send(const std::function<bool()>& send) override;
    void close() override;

    explicit PWServedDatagramGuard(Options options) : options_(std::move(options)) {}

private:
    // Why this datagram may not be sent now; empty when it may. Called with mutex_ held.
    std::string whyNot(PWSocketKeeper& keeper);
    // No send follows: the socket may go. Called with mutex_ held.
    void stopSending(const std::string& why);
    // The service's process ended: no send follows, and the forward closes.
    void ended();

    const Options options_;
    std::mutex mutex_;
    PWSocketKeeper::Id kept_ = 0;  // guarded by mutex_
    bool closed_ = false;          // guarded by mutex_
};

}  // namespace kl
