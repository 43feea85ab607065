// Which user owns a UDP socket of this machine, asked of the kernel for that one socket (sock_diag,
// platform/SocketTable.h): the cost does not grow with the sockets other users hold.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

#include "platform/SocketTable.h"

namespace kl {

// The socket at sender that sent a datagram from sender to bound: the one a datagram from bound to
// sender reaches (bound to that address or to a wildcard of either family, and not connected
// elsewhere), with its owner and the kernel's number for it.
SocketLookup udpSocketSending(const sockaddr_storage& sender, const sockaddr_storage& bound);

// The owner of the socket at bound that a datagram from peer reaches: the socket that sent a
// datagram from bound to peer (bound to that address or to a wildcard of either family, and not
// connected elsewhere). Nothing when no open socket is there or the kernel cannot be asked.
std::optional<uid_t> udpSocketOwner(const sockaddr_storage& bound, const sockaddr_storage& peer);

bool isLoopbackAddress(const sockaddr_storage& address);

}  // namespace kl
