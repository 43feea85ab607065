// TunnexForwardPolicy: what a remote may have this node's answering side reach. A remote names the
// host and port of every forward it asks for; a node that serves only what it offers says so
// here, and a request it does not allow is refused as a closed port would refuse it (a failed
// forward result), before anything is looked up, connected or bound.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/peer/TunnexDatagramGuard.h"
#include "tunnel/protocol/TunnexMainChannelMessage.h"

namespace kl {

struct TunnexForwardDestination {
    // Stream: connect to host:port. LocalDatagram: send the forward's datagrams to host:port.
    // RemoteDatagram: listen on port (any host) and relay what arrives to the remote.
    TunnexForwardKind kind = TunnexForwardKind::Stream;
    std::string host;
    uint16_t port = 0;
};

struct TunnexForwardPolicy {
    // Whether the destination may be reached; empty: anything may (the library's general form,
    // for tools and tests that forward anywhere).
    std::function<bool(const TunnexForwardDestination&)> allows;
    // Told of every answered stream connection right after it is made, so the node can check who
    // took it and vouch for it to the service it reaches; the connection carries no byte either way
    // until done is called (once, from any thread, perhaps before connected returns). false: the
    // connection is dropped and the channel refused as a closed port would refuse it. Called on a
    // pool thread: a check that waits does so on a timer, holding none.
    // localEnd gives the connection's local end as it stands: a connect still under way moves on
    // to the name's next address (::1, then 127.0.0.1) when one refuses; nothing when it has none.
    // end: how the node ends the connection later, once it goes on (its forward may stop being
    // allowed: the service's user is no longer the one served).
    using LocalEnd = std::function<std::optional<sockaddr_storage>()>;
    using Verdict = std::function<void(bool goesOn)>;
    struct ConnectionEnd {
        std::function<bool()> ended;  // whether it has ended, or is ending
        // Ends it as the tunnel's teardown would (nothing more is read or sent; the channel closes
        // and the remote is told); from any thread, holding no lock of the tunnel's; once ended,
        // nothing.
        std::function<void()> end;
    };
    std::function<void(const TunnexForwardDestination&, LocalEnd localEnd, Verdict done, ConnectionEnd end)> connected;
    // Makes the guard of a datagram forward a remote asked for (TunnexDatagramGuard.h) once its
    // sending socket is set up, connected from `from` (its own address) to `to` (the destination):
    // every datagram of the forward is then judged by it as it is sent. closeForward closes the
    // forward and tells the remote, from any thread; the guard calls it when it refuses the forward
    // on its own (the destination's holder left). Nothing: the forward is refused (a failed result).
    // Empty: every datagram of an allowed forward is sent (the library's general form). Called on a
    // pool thread.
    using DatagramGuard = std::function<std::shared_ptr<TunnexDatagramGuard>(
        const TunnexForwardDestination&, const sockaddr_storage& from, const sockaddr_storage& to,
        std::function<void()> closeForward)>;
    DatagramGuard guardDatagrams = {};
    // Whether a datagram listener that a remote asks for serves this machine's programs only: bound
    // to the loopback interface, and what a non-loopback address sent dropped. Off: it listens on
    // every interface (the library's general form).
    bool datagramListenersOnLoopback = false;

    bool permits(const TunnexForwardDestination& destination) const { return !allows || allows(destination); }
};

}  // namespace kl
