#include "screen/input/InputSourceFilter.h"

#include "foundation/KLNetSocketAddress.h"
#include "screen/input/UdpSocketOwner.h"
#include "screen/server/LoopbackPeerOwner.h"

namespace kl {

InputSourceFilter::InputSourceFilter(uid_t sessionUser, SenderLookup sender)
    : sessionUser_(sessionUser), sender_(sender ? std::move(sender) : SenderLookup(udpSocketSending)) {}

void InputSourceFilter::viewerChanged(const sockaddr_storage* viewer) {
    std::lock_guard lock(mutex_);
    viewer_ = viewer ? std::optional(*viewer) : std::nullopt;
    port_.reset();
    socket_.reset();
}

InputSourceFilter::Verdict InputSourceFilter::check(const sockaddr_storage& from, const sockaddr_storage& to) {
    std::lock_guard lock(mutex_);
    if (!viewer_) return NoViewer;
    if (!sameHostAddress(reinterpret_cast<const sockaddr*>(&*viewer_), from)) return OtherAddress;
    const uint16_t port = socketAddressPort(from);
    // Another port is refused without asking the kernel: a flood from other ports costs nothing.
    if (port_ && *port_ != port) return OtherPort;
    if (isLoopbackAddress(from)) {
        // Asked for this datagram, after it came: a socket that took the port since is no longer
        // the one that sent it, and is refused too (a datagram of the viewer's lost at worst).
        const SocketLookup sender = sender_(from, to);
        if (!sender.found() || !sender.socket.owned() || !isPermittedViewerOwner(sender.socket.uid, sessionUser_))
            return ForeignOwner;
        if (socket_ && *socket_ != sender.socket.cookie) return OtherSocket;
        socket_ = sender.socket.cookie;
    }
    port_ = port;
    return Accepted;
}

const char* InputSourceFilter::describe(Verdict verdict) {
    switch (verdict) {
        case Accepted: return "accepted";
        case NoViewer: return "no viewer is connected";
        case OtherAddress: return "not from the viewer's address";
        case OtherPort: return "not from the viewer's input port";
        case ForeignOwner: return "from a local socket of another user";
        case OtherSocket: return "from another socket than the viewer's, at its port";
    }
    return "";
}

}  // namespace kl
