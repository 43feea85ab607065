// SocketTable: the kernel's tables of TCP and UDP sockets (/proc/net/tcp, tcp6, udp, udp6), which
// say which user owns a local socket: the one way to learn who is at the other end of a loopback
// connection, or who listens on a port.
//
// A line whose inode is 0 belongs to no open socket: a connection whose program closed it (the
// kernel then prints uid 0), or one still waiting in a listener's queue. It is nobody's, never
// root's.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// An address and port, IPv4 held as its IPv4-mapped IPv6 form so both tables compare alike.
struct TcpEndpoint {
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;
    bool operator==(const TcpEndpoint&) const = default;
};

std::optional<TcpEndpoint> tcpEndpointFromAddress(const sockaddr_storage& address);
// 0.0.0.0 (IPv4-mapped) and :: at port: where a socket bound to no address shows.
TcpEndpoint anyIPv4Endpoint(uint16_t port);
TcpEndpoint anyIPv6Endpoint(uint16_t port);
// 127.0.0.0/8 (IPv4-mapped) or ::1.
bool isLoopbackEndpoint(const TcpEndpoint& endpoint);

inline constexpr uint8_t kTcpStateListen = 0x0A;

struct SocketTableLine {
    TcpEndpoint local, remote;
    uint8_t state = 0;
    uid_t uid = 0;
    uint64_t inode = 0;
    // Whether an open socket, and so a user, stands behind the line.
    bool owned() const { return inode != 0; }
};

// The well-formed lines of a table's text (the column titles and malformed lines are skipped).
std::vector<SocketTableLine> parseSocketTable(std::string_view table);

// The owner of the open socket whose local end is local and remote end is remote (any remote end
// when none is given); nothing when no open socket matches.
std::optional<uid_t> findTcpSocketOwner(std::string_view table, const TcpEndpoint& local,
                                        const std::optional<TcpEndpoint>& remote);

// Who holds port on the addresses where a connection or datagram to 127.0.0.1 or ::1 lands: the
// sockets among lines bound there (127.0.0.1, ::1, the IPv4-mapped 127.0.0.1, or a wildcard
// address), of state when one is given (kTcpStateListen for TCP listeners).
struct PortHolders {
    std::set<uid_t> owners;
    bool unowned = false;  // a line there without an open socket
    bool empty() const { return owners.empty() && !unowned; }
};
PortHolders loopbackPortHolders(const std::vector<SocketTableLine>& lines, uint16_t port,
                                std::optional<uint8_t> state);

// The listening TCP sockets of both families, asked of the kernel (sock_diag walks the listeners
// only, however many connections the machine holds); read from the tables when the kernel cannot
// be asked.
std::vector<SocketTableLine> tcpListeners();

// The kernel's entry for the TCP socket whose local and remote ends are these (both of one
// family), asked of the kernel by its ends (sock_diag: one lookup, however many sockets the
// machine holds, so that a flood of connections cannot make each lookup slow); read from the
// tables when the kernel cannot be asked. Nothing when there is no such socket.
std::optional<SocketTableLine> tcpSocketByEnds(const sockaddr_storage& local, const sockaddr_storage& remote);

// The text of a kernel table, "/proc/net/tcp" and the like (empty when it cannot be read).
std::string readSocketTable(const char* path);
// Both TCP tables, IPv4 first; both UDP tables likewise.
std::string readTcpSocketTables();
std::string readUdpSocketTables();

}  // namespace kl
