#include "tunnel/peer/TunnexDatagramQueueFlush.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"

namespace kl {
namespace {

using Mark = std::array<unsigned char, 16>;

// The mark comes from this machine: a few microseconds at most, unless it is lost on the way
// without the socket counting it (a loopback backlog that overflowed).
constexpr int kMarkWaitMs = 50;
// No datagram is charged less than this against a socket's receive buffer (its bookkeeping alone
// is more), so the buffer's size over this is more datagrams than the queue can hold.
constexpr int kLeastChargePerDatagram = 256;

// Where this machine reaches the socket: its own address, or loopback when it is bound to every
// address (an IPv6 socket that takes IPv4 as well is reached as ::ffff:127.0.0.1).
std::optional<sockaddr_storage> markDestination(int descriptor) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::nullopt;
    if (bound.ss_family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
        if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bound;
    }
    if (bound.ss_family != AF_INET6) return std::nullopt;
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) {
        int v6Only = 0;
        socklen_t size = sizeof v6Only;
        ::getsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, &size);
        if (v6Only) {
            v6.sin6_addr = in6addr_loopback;
        } else {
            static constexpr unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
            std::memcpy(&v6.sin6_addr, kMappedLoopback, sizeof kMappedLoopback);
        }
    }
    return bound;
}

// Sends mark to the socket; false when it could not be sent.
bool sendMark(int descriptor, const Mark& mark) {
    const std::optional<sockaddr_storage> to = markDestination(descriptor);
    if (!to) return false;
    const int sender = ::socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sender < 0) return false;
    if (to->ss_family == AF_INET6) {
        int off = 0;  // the destination may be an IPv4-mapped address
        ::setsockopt(sender, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const bool sent = ::sendto(sender, mark.data(), mark.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*to),
                               socketAddressLength(*to)) == ssize_t(mark.size());
    if (!sent)
        KLLog(kKLTLoggingLevelError, "Datagram port %u: no mark for its queue (%s); it is read until empty",
              unsigned(socketAddressPort(*to)), std::strerror(errno));
    ::close(sender);
    return sent;
}

// Datagrams the socket has dropped for want of room, so far.
uint32_t droppedSoFar(int descriptor) {
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof memory;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0) return 0;
    return memory[SK_MEMINFO_DROPS];
}

// More datagrams than the socket's queue can hold at once.
long mostQueued(int descriptor) {
    int buffer = 0;
    socklen_t size = sizeof buffer;
    ::getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &buffer, &size);
    return long(buffer) / kLeastChargePerDatagram + 2;
}

}  // namespace

void flushQueuedDatagrams(int descriptor) {
    Mark mark{};
    const uint32_t droppedBefore = droppedSoFar(descriptor);
    const bool marked =
        ::getrandom(mark.data(), mark.size(), GRND_NONBLOCK) == ssize_t(mark.size()) && sendMark(descriptor, mark);
    // Without a mark the queue is read until it is seen empty; with one, a mark that was dropped
    // leaves the queue to be read until then too. A sender faster than these reads would keep
    // that from ever happening: past a full queue's worth, what is read is no longer the old
    // owner's, and the reading stops (an overflowing queue loses datagrams anyway).
    const long most = mostQueued(descriptor);
    for (long read = 0;;) {
        Mark got;
        const ssize_t size = ::recv(descriptor, got.data(), got.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (size >= 0) {
            if (marked && size == ssize_t(mark.size()) && got == mark) return;
            if (++read > most) {
                KLLog(kKLTLoggingLevelInfo, "Datagram queue still full after %ld dropped: its senders outpace it", read);
                return;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        // Seen empty. The mark may still be on its way (another sender's delivery can carry it
        // into the queue a moment later, with whatever is ahead of it): unless it can have been
        // dropped, it is waited for.
        if (!marked || droppedSoFar(descriptor) != droppedBefore) return;
        pollfd readable{descriptor, POLLIN, 0};
        const int ready = ::poll(&readable, 1, kMarkWaitMs);
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            KLLog(kKLTLoggingLevelError, "Datagram queue's mark lost on the way; the queue is taken as empty");
            return;
        }
    }
}

}  // namespace kl
