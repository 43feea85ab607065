#include "screen/input/UdpSocketOwner.h"

#include "platform/SocketTable.h"

namespace kl {

std::optional<uid_t> findUdpSocketOwner(std::string_view udpTable, std::string_view udp6Table, const sockaddr_storage& bound) {
    auto local = tcpEndpointFromAddress(bound);
    if (!local) return std::nullopt;
    // A table line has the same layout as the TCP tables'. The sender is the socket bound at that
    // address and port, whatever it is connected to (a viewer's socket is usually connected to our
    // input port); a socket bound to the wildcard address shows a zero local address.
    for (std::string_view table : {udpTable, udp6Table})
        for (const TcpEndpoint& at : {*local, anyIPv4Endpoint(local->port), anyIPv6Endpoint(local->port)})
            if (auto owner = findTcpSocketOwner(table, at, std::nullopt)) return owner;
    return std::nullopt;
}

std::optional<uid_t> udpSocketOwner(const sockaddr_storage& bound) {
    return findUdpSocketOwner(readSocketTable("/proc/net/udp"), readSocketTable("/proc/net/udp6"), bound);
}

bool isLoopbackAddress(const sockaddr_storage& address) {
    auto endpoint = tcpEndpointFromAddress(address);
    return endpoint && isLoopbackEndpoint(*endpoint);
}

}  // namespace kl
