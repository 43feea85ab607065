// Which datagrams of the input socket come from the connected viewer. Only the viewer's own address
// may send, and only from one port: the one its first accepted datagram came from. Over loopback
// any local program could send from that address, and could take that port as soon as the sender
// lets it go (the daemon's relay closes its forward when the served user changes), so there every
// datagram is judged by the socket that sent it, asked of the kernel for that datagram: it must be
// root's (the tunnel's daemon) or the session user's, and the very socket that sent the viewer's
// first accepted datagram. The kernel numbers each socket once (its cookie): a later holder of the
// port, whoever it is, is another socket and is refused. While that socket lives no one else can
// send from its port (it is bound without SO_REUSEADDR, and SO_REUSEPORT needs its owner's uid).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/SocketTable.h"

namespace kl {

class InputSourceFilter {
public:
    enum Verdict { Accepted, NoViewer, OtherAddress, OtherPort, ForeignOwner, OtherSocket };
    // The local UDP socket at `sender` that datagrams from `bound` reach: the one that sent a
    // datagram from `sender` to `bound`.
    using SenderLookup = std::function<SocketLookup(const sockaddr_storage& sender, const sockaddr_storage& bound)>;

    // sender: default, the kernel's answer (UdpSocketOwner.h).
    explicit InputSourceFilter(uid_t sessionUser, SenderLookup sender = {});

    // A new viewer (null: none); its sending socket is chosen again by its first datagram.
    void viewerChanged(const sockaddr_storage* viewer);
    // A datagram from from, received by the input socket at to.
    Verdict check(const sockaddr_storage& from, const sockaddr_storage& to);
    static const char* describe(Verdict verdict);

private:
    uid_t sessionUser_;
    SenderLookup sender_;
    std::mutex mutex_;  // viewerChanged comes from the main channel's thread
    std::optional<sockaddr_storage> viewer_;
    std::optional<uint16_t> port_;
    std::optional<uint64_t> socket_;  // over loopback: the cookie of the viewer's sending socket
};

}  // namespace kl
