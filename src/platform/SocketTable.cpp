#include "platform/SocketTable.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace kl {
namespace {

using Lookup = SocketLookup::Answer;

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
    return line;
}

// Sends one sock_diag request and hands each socket of the answer to take; a dump ends at the
// kernel's "done", a lookup after its one answer. The kernel answers a lookup while it takes the
// request, so reading its answer never waits.
Lookup askKernel(const inet_diag_req_v2& request, bool dump, const std::function<void(const inet_diag_msg&)>& take) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.request = request;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Lookup::CannotAsk;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::CannotAsk;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof message)) {
        alignas(nlmsghdr) char reply[32768];
        for (bool more = true; more;) {
            const ssize_t length = ::recv(fd, reply, sizeof reply, dump ? 0 : MSG_DONTWAIT);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) break;
            int remaining = int(length);
            for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_type == NLMSG_DONE) {
                    more = false;
                    result = Lookup::Found;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const bool fits = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr));
                    result = fits && -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(header))->error == ENOENT
                                 ? Lookup::NoSuchSocket
                                 : Lookup::CannotAsk;
                    more = false;
                    break;
                }
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                take(*reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
                if (!dump) {
                    more = false;
                    result = Lookup::Found;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return result;
}

inet_diag_req_v2 diagRequest(int family, uint8_t protocol, uint32_t states) {
    inet_diag_req_v2 request{};
    request.sdiag_family = uint8_t(family);
    request.sdiag_protocol = protocol;
    request.idiag_states = states;
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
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
    inet_diag_req_v2 request = diagRequest(src.ss_family, protocol, ~0u);
    inet_diag_sockid& id = request.id;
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
    return askKernel(request, false, [&](const inet_diag_msg& diag) { found = lineOf(diag); });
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
    // The kernel gives the loopback device index 1 in every network namespace.
    constexpr uint32_t loopback = 1;
    SocketLookup lookup;
    lookup.answer = askKernelByEnds(IPPROTO_UDP, from, to, loopback, lookup.socket);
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

PortHolders loopbackPortHolders(const std::vector<SocketTableLine>& lines, uint16_t port,
                                std::optional<uint8_t> state) {
    TcpEndpoint loopbackV4 = anyIPv4Endpoint(port);
    loopbackV4.address[12] = 127;
    loopbackV4.address[15] = 1;
    TcpEndpoint loopbackV6 = anyIPv6Endpoint(port);
    loopbackV6.address[15] = 1;
    const TcpEndpoint reached[] = {loopbackV4, loopbackV6, anyIPv4Endpoint(port), anyIPv6Endpoint(port)};
    PortHolders holders;
    for (const auto& line : lines) {
        if (line.local.port != port || (state && line.state != *state)) continue;
        if (std::find(std::begin(reached), std::end(reached), line.local) == std::end(reached)) continue;
        if (line.owned()) holders.owners.insert(line.uid);
        else holders.unowned = true;
    }
    return holders;
}

std::optional<std::vector<SocketTableLine>> tcpListeners() {
    std::vector<SocketTableLine> lines;
    for (int family : {AF_INET, AF_INET6}) {
        if (askKernel(diagRequest(family, IPPROTO_TCP, 1u << kTcpStateListen), true,
                      [&](const inet_diag_msg& diag) { lines.push_back(lineOf(diag)); }) != Lookup::Found)
            return std::nullopt;
    }
    return lines;
}

}  // namespace kl
