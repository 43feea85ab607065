// SocketTable: which user owns a local socket, asked of the kernel (sock_diag): the one way to learn
// who is at the other end of a loopback connection, who listens on a port, or which socket a
// datagram sent on this machine reaches. Every lookup asks for the one socket in question by its
// ends, so its cost does not grow with the sockets that other users hold; nothing here reads the
// kernel's whole tables (/proc/net/*). Where the kernel cannot be asked, the answer says so and the
// caller refuses.
//
// A socket whose inode is 0 belongs to no open socket: a connection whose program closed it (the
// kernel then gives uid 0), or one still waiting in a listener's queue. It is nobody's, never
// root's.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

namespace kl {

// An address and port, IPv4 held as its IPv4-mapped IPv6 form so both families compare alike.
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
    // The kernel's number for the socket, never given to another while the machine runs (an inode
    // number may come round again): which socket this is, whoever holds its port later.
    uint64_t cookie = 0;
    // Whether an open socket, and so a user, stands behind the line.
    bool owned() const { return inode != 0; }
};

// The kernel's entry for the TCP socket whose local and remote ends are these (both of one
// family): one lookup, however many sockets the machine holds, so that a flood of connections
// cannot make each lookup slow. Nothing when there is no such socket or the kernel cannot be asked.
std::optional<SocketTableLine> tcpSocketByEnds(const sockaddr_storage& local, const sockaddr_storage& remote);

// What the kernel answered about one socket asked for by its ends.
struct SocketLookup {
    enum class Answer { Found, NoSuchSocket, CannotAsk };
    Answer answer = Answer::CannotAsk;
    SocketTableLine socket;  // when found
    bool found() const { return answer == Answer::Found; }
};

// The UDP socket that a datagram sent from `from` to `to` on this machine reaches, as the kernel's
// receive path picks it for a datagram that arrives on the loopback interface (the best match of
// address, connected peer and bound device; an IPv4 end may be given in its mapped form). The
// sender is usually a socket of the caller's; to learn who sent a datagram, ask the other way
// round (from the address it was sent to, to the address it came from).
SocketLookup udpSocketReceiving(const sockaddr_storage& from, const sockaddr_storage& to);

// The listening TCP socket that a connection made on this machine to `to` reaches, as the kernel's
// receive path picks it for a connection request that arrives on the loopback interface (the best
// match of address and bound device, a wildcard of either family included; an IPv4 end may be given
// in its mapped form). NoSuchSocket when nothing listens there.
SocketLookup tcpListenerReached(const sockaddr_storage& to);

}  // namespace kl
