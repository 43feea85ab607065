#include "screen/server/LoopbackPeerOwner.h"

#include <netinet/in.h>

#include "foundation/KLNetSocketAddress.h"

namespace kl {

sockaddr_storage loopbackSocketAddress(int family, uint16_t port, socklen_t& length) {
    sockaddr_storage address = wildcardSocketAddress(family, port);
    if (family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_loopback;
    else
        reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = socketAddressLength(address);
    return address;
}

std::optional<uid_t> loopbackPeerOwner(int connectedDescriptor) {
    sockaddr_storage ours{}, theirs{};
    socklen_t oursLength = sizeof ours, theirsLength = sizeof theirs;
    if (::getsockname(connectedDescriptor, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        ::getpeername(connectedDescriptor, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0)
        return std::nullopt;
    // The peer's socket: its local end is our peer, its remote end is us.
    auto line = tcpSocketByEnds(theirs, ours);
    if (!line || !line->owned()) return std::nullopt;
    return line->uid;
}

}  // namespace kl
