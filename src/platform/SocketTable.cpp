#include "platform/SocketTable.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace kl {
namespace {

using Lookup = SocketLookup::Answer;

// The kernel gives the loopback device index 1 in every network namespace.
constexpr uint32_t kLoopbackInterface = 1;

void setPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    else if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
}

// A socket of the kernel's answer as a table line.
SocketTableLine lineOf(const inet_diag_msg& diag) {
    sockaddr_storage local{}, remote{};
    local.ss_family = remote.ss_family = diag.idiag_family;
    if (diag.idiag_family == AF_INET) {
        auto& l = reinterpret_cast<sockaddr_in&>(local);
        auto& r = reinterpret_cast<sockaddr_in&>(remote);
        l.sin_port = diag.id.idiag_sport;
        r.sin_port = diag.id.idiag_dport;
        std::memcpy(&l.sin_addr, diag.id.idiag_src, 4);
        std::memcpy(&r.sin_addr, diag.id.idiag_dst, 4);
    } else {
        auto& l = reinterpret_cast<sockaddr_in6&>(local);
        auto& r = reinterpret_cast<sockaddr_in6&>(remote);
        l.sin6_port = diag.id.idiag_sport;
        r.sin6_port = diag.id.idiag_dport;
        std::memcpy(&l.sin6_addr, diag.id.idiag_src, 16);
        std::memcpy(&r.sin6_addr, diag.id.idiag_dst, 16);
    }
    SocketTableLine line;
    line.local = tcpEndpointFromAddress(local).value_or(TcpEndpoint{});
    line.remote = tcpEndpointFromAddress(remote).value_or(TcpEndpoint{});
    line.state = diag.idiag_state;
    line.uid = diag.idiag_uid;
    line.inode = diag.idiag_inode;
    line.cookie = uint64_t(diag.id.idiag_cookie[0]) | uint64_t(diag.id.idiag_cookie[1]) << 32;
    return line;
}

// Sends one sock_diag lookup (the kernel's entry for one socket) and hands its answer to take.
// The kernel answers a lookup while it takes the request, so reading its answer never waits.
Lookup askKernel(const inet_diag_req_v2& request, const std::function<void(const inet_diag_msg&)>& take) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request = request;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Lookup::CannotAsk;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::CannotAsk;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof message)) {
        alignas(nlmsghdr) char reply[8192];
        ssize_t length;
        do length = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        while (length < 0 && errno == EINTR);
        // Walked by hand: the NLMSG_OK macro compares the header's unsigned length with a signed
        // count, which the compiler rightly warns about.
        const size_t received = length > 0 ? size_t(length) : 0;
        for (size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
            auto* header = reinterpret_cast<nlmsghdr*>(reply + offset);
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > received - offset) break;
            offset += NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_type == NLMSG_ERROR) {
                const bool fits = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr));
                result = fits && -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(header))->error == ENOENT
                             ? Lookup::NoSuchSocket
                             : Lookup::CannotAsk;
                break;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            take(*reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
            result = Lookup::Found;
            break;
        }
    }
    ::close(fd);
    return result;
}

// An IPv4-mapped IPv6 address as the plain IPv4 address; any other address as it is.
sockaddr_storage unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
    sockaddr_storage plain{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(plain);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
    return plain;
}

// One sock_diag lookup of protocol's socket by the request's two ends (which end the kernel
// matches to the socket's own depends on the protocol: see the callers) and the interface a
// packet would arrive on (0: any).
Lookup askKernelByEnds(uint8_t protocol, const sockaddr_storage& srcEnd, const sockaddr_storage& dstEnd,
                       uint32_t interface, SocketTableLine& found) {
    // The kernel finds no IPv4 socket by the mapped form of its address: asked as IPv4.
    const sockaddr_storage src = unmapped(srcEnd), dst = unmapped(dstEnd);
    if (src.ss_family != dst.ss_family || (src.ss_family != AF_INET && src.ss_family != AF_INET6))
        return Lookup::CannotAsk;
    inet_diag_req_v2 request{};
    request.sdiag_family = uint8_t(src.ss_family);
    request.sdiag_protocol = protocol;
    request.idiag_states = ~0u;
    inet_diag_sockid& id = request.id;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    id.idiag_if = interface;
    if (src.ss_family == AF_INET) {
        const auto& s = reinterpret_cast<const sockaddr_in&>(src);
        const auto& d = reinterpret_cast<const sockaddr_in&>(dst);
        id.idiag_sport = s.sin_port;
        id.idiag_dport = d.sin_port;
        std::memcpy(id.idiag_src, &s.sin_addr, 4);
        std::memcpy(id.idiag_dst, &d.sin_addr, 4);
    } else {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(src);
        const auto& d = reinterpret_cast<const sockaddr_in6&>(dst);
        id.idiag_sport = s.sin6_port;
        id.idiag_dport = d.sin6_port;
        std::memcpy(id.idiag_src, &s.sin6_addr, 16);
        std::memcpy(id.idiag_dst, &d.sin6_addr, 16);
    }
    return askKernel(request, [&](const inet_diag_msg& diag) { found = lineOf(diag); });
}

}  // namespace

std::optional<SocketTableLine> tcpSocketByEnds(const sockaddr_storage& local, const sockaddr_storage& remote) {
    // A TCP lookup matches the request's source end to the socket's own.
    SocketTableLine line;
    if (askKernelByEnds(IPPROTO_TCP, local, remote, 0, line) != Lookup::Found) return std::nullopt;
    return line;
}

SocketLookup udpSocketReceiving(const sockaddr_storage& from, const sockaddr_storage& to) {
    // A UDP lookup runs the receive path's own: the request's source is the datagram's sender and
    // its destination the address sent to. The interface counts: a socket bound to the loopback
    // device takes a datagram that arrives there before a socket bound to no device does, and a
    // lookup that named no interface would not see it at all.
    SocketLookup lookup;
    lookup.answer = askKernelByEnds(IPPROTO_UDP, from, to, kLoopbackInterface, lookup.socket);
    return lookup;
}

SocketLookup tcpListenerReached(const sockaddr_storage& to) {
    // A TCP lookup runs the receive path's own too (established sockets, then listeners), the
    // request's source end taken as the socket's own. Asked from port 0 of the same address, where
    // no connection can be, it finds the listener a connection request would reach; asked on the
    // loopback device, as the request would arrive, it sees listeners bound to that device too.
    sockaddr_storage from = to;
    setPort(from, 0);
    SocketLookup lookup;
    lookup.answer = askKernelByEnds(IPPROTO_TCP, to, from, kLoopbackInterface, lookup.socket);
    if (lookup.found() && lookup.socket.state != kTcpStateListen) lookup = {Lookup::NoSuchSocket, {}};
    return lookup;
}

std::optional<TcpEndpoint> tcpEndpointFromAddress(const sockaddr_storage& address) {
    TcpEndpoint endpoint;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        endpoint.address[10] = endpoint.address[11] = 0xff;
        std::memcpy(endpoint.address.data() + 12, &v4.sin_addr, 4);
        endpoint.port = ntohs(v4.sin_port);
        return endpoint;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
        endpoint.port = ntohs(v6.sin6_port);
        return endpoint;
    }
    return std::nullopt;
}

TcpEndpoint anyIPv4Endpoint(uint16_t port) {
    TcpEndpoint endpoint;
    endpoint.address[10] = endpoint.address[11] = 0xff;
    endpoint.port = port;
    return endpoint;
}

TcpEndpoint anyIPv6Endpoint(uint16_t port) {
    TcpEndpoint endpoint;
    endpoint.port = port;
    return endpoint;
}

bool isLoopbackEndpoint(const TcpEndpoint& endpoint) {
    const auto& a = endpoint.address;
    bool zeroPrefix = true;
    for (int i = 0; i < 10; ++i) zeroPrefix = zeroPrefix && a[i] == 0;
    if (!zeroPrefix) return false;
    if (a[10] == 0xff && a[11] == 0xff) return a[12] == 127;
    return a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1;
}

}  // namespace kl
