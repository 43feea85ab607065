#include "screen/input/UdpSocketOwner.h"

#include "platform/SocketTable.h"

namespace kl {

SocketLookup udpSocketSending(const sockaddr_storage& sender, const sockaddr_storage& bound) {
    // The sender is the one a datagram sent the other way, from bound to sender, reaches.
    return udpSocketReceiving(bound, sender);
}

std::optional<uid_t> udpSocketOwner(const sockaddr_storage& bound, const sockaddr_storage& peer) {
    const SocketLookup lookup = udpSocketSending(bound, peer);
    if (!lookup.found() || !lookup.socket.owned()) return std::nullopt;
    return lookup.socket.uid;
}

bool isLoopbackAddress(const sockaddr_storage& address) {
    auto endpoint = tcpEndpointFromAddress(address);
    return endpoint && isLoopbackEndpoint(*endpoint);
}

}  // namespace kl
