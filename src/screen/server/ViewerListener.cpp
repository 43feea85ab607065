#include "screen/server/ViewerListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "foundation/TunnelEndVouchers.h"
#include "screen/server/LoopbackPeerOwner.h"

namespace kl {
namespace {

constexpr int kFreePortAttempts = 8;
// How often waiting connections look for the daemon's voucher.
constexpr auto kVoucherPollStep = std::chrono::milliseconds(20);
// Connections taken from a listener in one round: enough that a flood of clients is drained with
// few polls, few enough (each costs microseconds) that waiting ones are looked at in time.
constexpr int kAcceptsPerRound = 256;

// A family this machine lacks (no IPv6): nobody can hold its loopback address either.
constexpr int kFamilyAbsent = -2;

bool familyAbsent(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL; }

int bindLoopback(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return familyAbsent(errno) ? kFamilyAbsent : -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    socklen_t length;
    sockaddr_storage address = loopbackSocketAddress(family, port, length);
    // A long queue: clients that connect and close at once as fast as they can would overflow a
    // short one, and the kernel then drops a viewer's handshake until it is sent again a second
    // later. Each queued one costs the accept loop one lookup.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        if (family == AF_INET6 && familyAbsent(error)) return kFamilyAbsent;
        KLLog(kKLTLoggingLevelError, "ScreenServer: cannot listen on loopback port %u (family %d): %s",
              unsigned(port), family, std::strerror(error));
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return socketAddressPort(address);
}

}  // namespace

ViewerListener::ViewerListener(uid_t sessionUser, AcceptHandler handler, RootPeerCheck rootPeer,
                               std::chrono::milliseconds patience)
    : sessionUser_(sessionUser), handler_(std::move(handler)), rootPeer_(std::move(rootPeer)), patience_(patience) {
    if (!rootPeer_) {
        rootPeer_ = [vouchers = std::make_shared<TunnelEndVoucherReader>()](const sockaddr_storage& peer) {
            return vouchers->admits(peer);
        };
    }
}

ViewerListener::~ViewerListener() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (const auto& pending : pending_) ::close(pending.fd);
    for (int fd : {listeners_[0], listeners_[1], wake_})
        if (fd >= 0) ::close(fd);
}

bool ViewerListener::start(uint16_t port) {
    if (thread_.joinable()) return false;
    // Both or none: with one address held by another program, a viewer sent to it would land there.
    for (int attempt = 0; attempt < (port == 0 ? kFreePortAttempts : 1); ++attempt) {
        listeners_[0] = bindLoopback(AF_INET, port);
        if (listeners_[0] < 0) return false;
        port_ = boundPort(listeners_[0]);
        listeners_[1] = bindLoopback(AF_INET6, port_);
        if (listeners_[1] >= 0 || listeners_[1] == kFamilyAbsent) break;
        ::close(listeners_[0]);
        listeners_[0] = -1;
    }
    if (listeners_[0] < 0) return false;
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return false;
    pending_.reserve(kMaxPendingAdmissions);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ViewerListener::run() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{wake_, POLLIN, 0}, {listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}});
        for (const auto& pending : pending_) fds.push_back({pending.fd, POLLRDHUP, 0});
        // Waiting connections look for their voucher every step, and end at their deadline.
        int timeout = -1;
        if (!pending_.empty()) {
            auto next = std::chrono::steady_clock::now() + kVoucherPollStep;
            for (const auto& pending : pending_) next = std::min(next, pending.deadline);
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            timeout = int(std::max<int64_t>(wait.count(), 0));
        }
        if (::poll(fds.data(), nfds_t(fds.size()), timeout) < 0) {
            if (errno == EINTR) continue;
            KLLog(kKLTLoggingLevelError, "ScreenServer: accept loop ends: errno %d", errno);
            return;
        }
        if (fds[0].revents) return;
        // Those that waited first are settled first; their slots then take new ones.
        std::vector<Pending> waiting;
        waiting.swap(pending_);
        for (size_t i = 0; i < waiting.size(); ++i) {
            const short events = i + 3 < fds.size() ? fds[i + 3].revents : 0;
            if (!settlePending(waiting[i], (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0))
                pending_.push_back(waiting[i]);
        }
        for (int i = 1; i < 3; ++i)
            if (fds[i].revents & POLLIN) acceptFrom(fds[i].fd);
    }
}

void ViewerListener::acceptFrom(int listener) {
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // none left (the listener does not block), or a failure the next poll retries
        judge(fd);
    }
}

void ViewerListener::judge(int fd) {
    // A viewer waits for the service's greeting before it sends anything, so a peer that has
    // already hung up is no viewer. Telling that costs one poll, far less than asking the kernel
    // for the peer's owner: clients that connect and close as fast as they can are drained before
    // they fill the listen queue, where a viewer's handshake would wait for its resend.
    pollfd self{fd, POLLRDHUP, 0};
    if (::poll(&self, 1, 0) > 0 && (self.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return refuse(fd, std::nullopt, " that hung up at once");
    auto owner = loopbackPeerOwner(fd);
    if (owner && *owner == sessionUser_) return admit(fd);
    if (!owner || *owner != 0) return refuse(fd, owner, "");
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return refuse(fd, owner, " that is gone");
    if (rootPeer_(peer)) return admit(fd);
    if (pending_.size() >= kMaxPendingAdmissions)
        return refuse(fd, owner, " while too many wait for the daemon's voucher");
    pending_.push_back({fd, peer, std::chrono::steady_clock::now() + patience_});
}

bool ViewerListener::settlePending(const Pending& pending, bool hungUp) {
    if (!hungUp && rootPeer_(pending.peer)) {
        admit(pending.fd);
        return true;
    }
    if (hungUp || std::chrono::steady_clock::now() >= pending.deadline) {
        refuse(pending.fd, uid_t(0), hungUp ? " that left before the daemon vouched for it"
                                            : " that the daemon does not vouch for");
        return true;
    }
    return false;
}

void ViewerListener::admit(int fd) {
    // Each update is a burst of whole records answered by the viewer's next request: without
    // TCP_NODELAY the last record of a burst waits for the viewer's delayed acknowledgement,
    // which halves the update rate and adds tens of milliseconds to every change.
    KLNetSocket::setTCPNoDelayOnSocket(fd, true);
    auto socket = KLNetSocket::initWithSocket(fd);
    if (!socket) {
        ::close(fd);
        return;
    }
    handler_(std::move(socket));
}

void ViewerListener::refuse(int fd, std::optional<uid_t> owner, const char* why) {
    ::close(fd);
    // Any local program may connect at will: its refusals must not fill the log.
    if (auto heldBack = refusals_.note(owner.value_or(uid_t(-1)))) {
        const std::string from = owner ? "user " + std::to_string(*owner) : "a peer without an owner";
        KLLog(kKLTLoggingLevelError, "ScreenServer: refused a viewer connection from %s%s%s", from.c_str(), why,
              PerUserLogThrottle::heldBackText(*heldBack).c_str());
    }
}

}  // namespace kl
