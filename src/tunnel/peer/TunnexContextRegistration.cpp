// TunnexContext's registration with the rendezvous server: the registered peer and its ping socket,
// the recycling of the registration onto a fresh peer and socket, and the arming of the registered
// peer's pings and time-outs.
#include "foundation/KLNetSocket.h"
#include "foundation/KLTLogging.h"
#include "tunnel/peer/TunnexContext.h"
#include "tunnel/peer/TunnexPeer.h"

namespace kl {
namespace {

// Drops references outside the ping-socket lock: a peer or socket destroyed here may join a datagram
// thread that is waiting for that very lock.
struct Released {
    std::shared_ptr<TunnexPeer> peer;
    std::shared_ptr<KLNetSocket> socket;
};

// How often, and how many times, a closed ping socket is looked at until its loop has stopped.
constexpr auto kPingSocketQuietStep = std::chrono::milliseconds(100);
constexpr int kPingSocketQuietChecks = 100;

// The closed socket's loop ends on its own thread; the last reference (whose release joins that
// thread) is kept until the loop has stopped listening, looked at on a timer so that no thread
// waits for it.
void releaseWhenQuiet(std::shared_ptr<KLNetSocket> socket, int check) {
    if (check >= kPingSocketQuietChecks || !socket->isListening()) return;
    globalQueue().after(kPingSocketQuietStep, [socket = std::move(socket), check]() mutable {
        releaseWhenQuiet(std::move(socket), check + 1);
    });
}

// A socket whose known peer is the context's server; not listening yet. Empty when the host does
// not resolve.
std::shared_ptr<KLNetSocket> unstartedServerSocket(const std::string& host) {
    KLLog(kKLTLoggingLevelInfo, "Registering new connection to Tunnex");
    auto socket = KLNetSocket::initWithFamily(AF_INET);
    sockaddr_storage server{};
    if (!KLNetSocket::getAddressForHost(host, AF_INET, SOCK_DGRAM, server)) {
        KLLog(kKLTLoggingLevelError, "Unable to resolve server address: %s", host.c_str());
        return nullptr;
    }
    socket->setKnownClientAddr(server);
    socket->setHasClientAddr(true);
    return socket;
}

}  // namespace

std::shared_ptr<TunnexPeer> TunnexContext::registeredPeer() const {
    std::lock_guard lock(pingSocketLock_);
    return registeredPeer_;
}

std::shared_ptr<KLNetSocket> TunnexContext::pingSocket() const {
    std::lock_guard lock(pingSocketLock_);
    return pingSocket_;
}

bool TunnexContext::isActivePingSocket(const TunnexPeer* peer, const KLNetSocket* socket) const {
    std::lock_guard lock(pingSocketLock_);
    return socket && registeredPeer_.get() == peer && pingSocket_.get() == socket;
}

std::shared_ptr<KLNetSocket> TunnexContext::pingSocketOf(const TunnexPeer* peer) const {
    std::lock_guard lock(pingSocketLock_);
    return registeredPeer_.get() == peer ? pingSocket_ : nullptr;
}

void TunnexContext::setRegisteredPeer(std::shared_ptr<TunnexPeer> peer) {
    if (!peer) closePingSocket();
    Released released;
    std::lock_guard lock(pingSocketLock_);
    released.peer = std::exchange(registeredPeer_, std::move(peer));
}

void TunnexContext::closePingSocket() {
    std::shared_ptr<TunnexPeer> registered;
    std::shared_ptr<KLNetSocket> socket;
    {
        std::lock_guard lock(pingSocketLock_);
        registered = registeredPeer_;
        socket = std::move(pingSocket_);
    }
    if (registered) registered->cancelPendingRequests();
    // Closed outside the lock: the socket's datagram callback may be waiting for it.
    if (!socket) return;
    socket->close();
    releaseWhenQuiet(std::move(socket), 0);
}

std::shared_ptr<KLNetSocket> TunnexContext::replacePingSocket(const std::shared_ptr<TunnexPeer>& oldPeer,
                                                             const std::shared_ptr<TunnexPeer>& owner) {
    std::shared_ptr<KLNetSocket> previous;
    {
        std::lock_guard lock(pingSocketLock_);
        // The old socket stays with the peer that holds it as its handoff socket.
        previous = std::move(pingSocket_);
        // A recycle follows a silent server, which may have restarted and begun its nonces anew;
        // the replies on the new socket are judged by a fresh gate.
        replyNonces().reset();
    }
    // After the registration has moved on: nothing arms this peer's timers any more.
    if (oldPeer) oldPeer->cancelPendingRequests();
    if (previous) previous->setTag(0);
    auto socket = unstartedServerSocket(serverHost());
    if (!socket) return nullptr;
    bool installed = false;
    {
        std::lock_guard lock(pingSocketLock_);
        // A registration that moved on meanwhile keeps its own socket; this one serves its owner
        // only as the handoff socket.
        installed = registeredPeer_ == owner;
        if (installed) pingSocket_ = socket;
    }
    socket->setTag(installed ? TunnexPeer::kPingSocketTag : 0);
    // Started once installed, so the loop's first call finds it the active ping socket and pings.
    socket->startListeningForDatagramsOnPort(owner, 0);
    return socket;
}

std::shared_ptr<TunnexPeer> TunnexContext::recyclePeer(const std::shared_ptr<TunnexPeer>& oldPeer) {
    return recycle(oldPeer, false);
}

std::shared_ptr<TunnexPeer> TunnexContext::recycleRegisteredPeer(const std::shared_ptr<TunnexPeer>& peer) {
    if (registeredPeer() != peer) return nullptr;
    return recycle(peer, true);
}

std::shared_ptr<TunnexPeer> TunnexContext::recycle(const std::shared_ptr<TunnexPeer>& oldPeer, bool onlyIfRegistered) {
    auto peer = TunnexPeer::initUsingEncryption(shared_from_this(), true, assignedId());
    if (oldPeer) peer->inheritRegistrationFrom(*oldPeer);
    peer->setServerHost(serverHost());
    Released released;
    {
        std::lock_guard lock(pingSocketLock_);
        // Checked and replaced in one step, so two recycles of one peer make one successor.
        if (onlyIfRegistered && registeredPeer_ != oldPeer) return nullptr;
        released.peer = std::exchange(registeredPeer_, peer);
    }
    peer->setHandoffSocket(replacePingSocket(oldPeer, peer));
    return peer;
}

bool TunnexContext::registerPeer(const std::shared_ptr<TunnexPeer>& peer) {
    {
        Released released;
        std::lock_guard lock(pingSocketLock_);
        released.peer = std::exchange(registeredPeer_, peer);
    }
    auto socket = replacePingSocket(peer, peer);
    peer->setHandoffSocket(socket);
    return socket != nullptr;
}

// Armed on the registered peer's queue, which checks that the registration is still its own: a
// recycle moves the registration first and then has the old peer's queue cancel its timers.
void TunnexContext::rearmPingOfRegisteredPeer(std::chrono::milliseconds interval) {
    if (auto peer = registeredPeer()) peer->rearmPing(interval);
}

void TunnexContext::armTimeOutOfRegisteredPeer() {
    if (auto peer = registeredPeer()) peer->armTimeOut(timing().pingTimeout);
}

}  // namespace kl
