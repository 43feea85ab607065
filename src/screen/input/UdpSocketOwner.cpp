#include "screen/input/UdpSocketOwner.h"

#include "platform/SocketTable.h"

namespace kl {

std::optional<uid_t> udpSocketOwner(const sockaddr_storage& bound, const sockaddr_storage& peer) {
    // The socket at bound is the one a datagram sent the other way, from peer to bound, reaches.
    const SocketLookup lookup = udpSocketReceiving(peer, bound);
    if (!lookup.found() || !lookup.socket.owned()) return std::nullopt;
    return lookup.socket.uid;
}

bool isLoopbackAddress(const sockaddr_storage& address) {
    auto endpoint = tcpEndpointFromAddress(address);
    return endpoint && isLoopbackEndpoint(*endpoint);
}

}  // namespace kl
