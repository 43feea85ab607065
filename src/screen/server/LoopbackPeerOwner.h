// LoopbackPeerOwner: which user owns the far end of a TCP connection made over loopback. Every
// viewer reaches the service through the tunnel, whose end connects to the service's port on
// loopback; any other local program could connect there too, so a connection whose socket belongs
// to a user other than root or the session's user is refused. The owner comes from the kernel,
// asked for the one socket (platform/SocketTable.h) whose local end is our remote end and whose
// remote end is our local end. A peer whose socket has no owner any more
// (it closed at once) has no owner here either.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

#include "platform/SocketTable.h"

namespace kl {

// 127.0.0.1 or ::1 with port; length receives the address's size.
sockaddr_storage loopbackSocketAddress(int family, uint16_t port, socklen_t& length);

// The owner of the peer socket of a connected descriptor, looked up in both tables.
std::optional<uid_t> loopbackPeerOwner(int connectedDescriptor);

// Root (the tunnel's daemon) and the session's own user may view the screen.
inline bool isPermittedViewerOwner(uid_t owner, uid_t sessionUser) { return owner == 0 || owner == sessionUser; }

}  // namespace kl
