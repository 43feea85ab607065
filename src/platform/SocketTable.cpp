#include "platform/SocketTable.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "platform/Files.h"

namespace kl {
namespace {

// A busy machine's table runs to megabytes; more than this is not a table we can trust anyway.
constexpr size_t kMaxTableBytes = size_t(64) << 20;

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:1B59" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit word
// of the address as it lies in memory, so copying the parsed word back gives the address bytes.
std::optional<TcpEndpoint> parseTableEndpoint(std::string_view field) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view address = field.substr(0, colon), port = field.substr(colon + 1);
    if ((address.size() != 8 && address.size() != 32) || port.size() != 4) return std::nullopt;
    auto portValue = parseNumber<uint32_t>(port, 16);
    if (!portValue) return std::nullopt;
    TcpEndpoint endpoint;
    endpoint.port = uint16_t(*portValue);
    size_t words = address.size() / 8;
    uint8_t* out = endpoint.address.data() + (words == 1 ? 12 : 0);
    if (words == 1) endpoint.address[10] = endpoint.address[11] = 0xff;
    for (size_t i = 0; i < words; ++i) {
        auto word = parseNumber<uint32_t>(address.substr(i * 8, 8), 16);
        if (!word) return std::nullopt;
        std::memcpy(out + i * 4, &*word, 4);
    }
    return endpoint;
}

// The first count blank-separated fields of line.
std::vector<std::string_view> fields(std::string_view line, size_t count) {
    std::vector<std::string_view> found;
    size_t at = 0;
    while (found.size() < count) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = line.size();
        found.push_back(line.substr(at, end - at));
        at = end;
    }
    return found;
}

// What the kernel said of a socket asked for by its ends.
enum class Lookup { Found, Absent, Unavailable };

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

// Sends one sock_diag request for TCP sockets and hands each socket of the answer to take; a dump
// ends at the kernel's "done", a lookup after its one answer.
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
    if (fd < 0) return Lookup::Unavailable;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::Unavailable;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof message)) {
        alignas(nlmsghdr) char reply[32768];
        for (bool more = true; more;) {
            const ssize_t length = ::recv(fd, reply, sizeof reply, 0);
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
                                 ? Lookup::Absent
                                 : Lookup::Unavailable;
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

inet_diag_req_v2 tcpRequest(int family, uint32_t states) {
    inet_diag_req_v2 request{};
    request.sdiag_family = uint8_t(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = states;
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

Lookup askKernelByEnds(const sockaddr_storage& local, const sockaddr_storage& remote, SocketTableLine& found) {
    if (local.ss_family != remote.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return Lookup::Unavailable;
    inet_diag_req_v2 request = tcpRequest(local.ss_family, ~0u);
    inet_diag_sockid& id = request.id;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
        id.idiag_sport = l.sin_port;
        id.idiag_dport = r.sin_port;
        std::memcpy(id.idiag_src, &l.sin_addr, 4);
        std::memcpy(id.idiag_dst, &r.sin_addr, 4);
    } else {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
        id.idiag_sport = l.sin6_port;
        id.idiag_dport = r.sin6_port;
        std::memcpy(id.idiag_src, &l.sin6_addr, 16);
        std::memcpy(id.idiag_dst, &r.sin6_addr, 16);
    }
    return askKernel(request, false, [&](const inet_diag_msg& diag) { found = lineOf(diag); });
}

}  // namespace

std::optional<SocketTableLine> tcpSocketByEnds(const sockaddr_storage& local, const sockaddr_storage& remote) {
    SocketTableLine line;
    switch (askKernelByEnds(local, remote, line)) {
        case Lookup::Found: return line;
        case Lookup::Absent: return std::nullopt;
        case Lookup::Unavailable: break;
    }
    const auto l = tcpEndpointFromAddress(local), r = tcpEndpointFromAddress(remote);
    if (!l || !r) return std::nullopt;
    for (const auto& entry : parseSocketTable(readTcpSocketTables()))
        if (entry.local == *l && entry.remote == *r) return entry;
    return std::nullopt;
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

std::vector<SocketTableLine> parseSocketTable(std::string_view table) {
    std::vector<SocketTableLine> lines;
    size_t at = table.find('\n');  // past the column titles
    while (at != std::string_view::npos && at < table.size()) {
        size_t end = table.find('\n', at + 1);
        std::string_view text = table.substr(at + 1, (end == std::string_view::npos ? table.size() : end) - at - 1);
        at = end;
        // sl local rem st queues timer retransmits uid timeout inode ...
        auto f = fields(text, 10);
        if (f.size() < 10) continue;
        auto local = parseTableEndpoint(f[1]), remote = parseTableEndpoint(f[2]);
        auto state = parseNumber<uint8_t>(f[3], 16);
        auto uid = parseNumber<uid_t>(f[7], 10);
        auto inode = parseNumber<uint64_t>(f[9], 10);
        if (!local || !remote || !state || !uid || !inode) continue;
        lines.push_back({*local, *remote, *state, *uid, *inode});
    }
    return lines;
}

std::optional<uid_t> findTcpSocketOwner(std::string_view table, const TcpEndpoint& local,
                                        const std::optional<TcpEndpoint>& remote) {
    for (const auto& line : parseSocketTable(table)) {
        if (line.local != local || (remote && line.remote != *remote)) continue;
        if (line.owned()) return line.uid;
    }
    return std::nullopt;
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

std::vector<SocketTableLine> tcpListeners() {
    std::vector<SocketTableLine> lines;
    bool asked = true;
    for (int family : {AF_INET, AF_INET6}) {
        asked = asked && askKernel(tcpRequest(family, 1u << kTcpStateListen), true, [&](const inet_diag_msg& diag) {
                             lines.push_back(lineOf(diag));
                         }) == Lookup::Found;
    }
    if (asked) return lines;
    lines.clear();
    for (auto& line : parseSocketTable(readTcpSocketTables()))
        if (line.state == kTcpStateListen) lines.push_back(line);
    return lines;
}

std::string readSocketTable(const char* path) {
    auto text = readFile(path, kMaxTableBytes);
    return text ? std::move(*text) : std::string();
}

std::string readTcpSocketTables() { return readSocketTable("/proc/net/tcp") + readSocketTable("/proc/net/tcp6"); }

std::string readUdpSocketTables() { return readSocketTable("/proc/net/udp") + readSocketTable("/proc/net/udp6"); }

}  // namespace kl
