#include "tunnel/peer/TunnexDatagramForwardTable.h"

#include <netdb.h>
#include <unistd.h>

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "tunnel/protocol/TunnexChannelHash.h"

namespace kl {
namespace {

// The most one UDP datagram of each family can carry.
constexpr size_t kMaxIPv4DatagramPayload = 65507;
constexpr size_t kMaxIPv6DatagramPayload = 65527;

// The numeric text of an address, without its port.
std::string hostText(const sockaddr_storage& address) {
    char text[NI_MAXHOST] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), socketAddressLength(address), text, sizeof text,
                      nullptr, 0, NI_NUMERICHOST) != 0) {
        return "(none)";
    }
    return text;
}

}  // namespace

TunnexResult<void> TunnexDatagramForwardTable::enter(const std::string& key, const std::shared_ptr<KLNetSocket>& socket,
                                                     std::optional<SendingSide> sendingSide) {
    std::lock_guard lock(mutex_);
    // Closed before the teardown closes the sockets, so nothing entered here outlives it.
    if (closed_) {
        KLLog(kKLTLoggingLevelError, "Datagram forward %s refused: the tunnel is closing", key.c_str());
        return TunnexError(TunnexErrorCode::NotConnected, "the tunnel is closing");
    }
    // Two forwards of this tunnel whose hashes meet would take each other's datagrams.
    if (sockets_.count(key)) {
        KLLog(kKLTLoggingLevelError, "Datagram forward %s refused: a forward with that hash exists", key.c_str());
        return TunnexError(TunnexErrorCode::InUse, "a forward with that hash exists");
    }
    sockets_[key] = socket;
    if (sendingSide) sendingSides_[key] = std::move(*sendingSide);
    return {};
}

std::shared_ptr<KLNetSocket> TunnexDatagramForwardTable::remove(const std::string& key,
                                                               const std::function<void()>& whenFound) {
    std::shared_ptr<KLNetSocket> socket;
    std::shared_ptr<TunnexDatagramGuard> guard;
    bool loopbackListener = false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = sockets_.find(key); found != sockets_.end()) {
            if (whenFound) whenFound();
            socket = std::move(found->second);
            sockets_.erase(found);
        }
        auto side = sendingSides_.find(key);
        const uint32_t hash = uint32_t(std::stoul(key, nullptr, 16));
        loopbackListener = socket && side == sendingSides_.end() && loopbackOnly_.count(hash);
        if (side != sendingSides_.end()) {
            guard = std::move(side->second.guard);
            sendingSides_.erase(side);
        }
        loopbackOnly_.erase(hash);
    }
    if (guard) guard->close();
    if (loopbackListener) keepPortOf(socket);
    return socket;
}

void TunnexDatagramForwardTable::removeAndClose(const std::string& key) {
    if (auto socket = remove(key)) socket->close();
}

bool TunnexDatagramForwardTable::refuse(const std::string& key) {
    auto socket = remove(key, [&] {
        auto side = sendingSides_.find(key);
        KLLog(kKLTLoggingLevelError, "Datagram forward %s to %s port %d closed: no longer allowed", key.c_str(),
              side != sendingSides_.end() ? side->second.host.c_str() : "?",
              side != sendingSides_.end() ? int(side->second.port) : 0);
    });
    if (socket) socket->close();
    return socket != nullptr;
}

TunnexDatagramForwardTable::Sockets TunnexDatagramForwardTable::close() {
    Sockets sockets;
    std::map<std::string, SendingSide> sides;
    std::vector<std::shared_ptr<KLNetSocket>> loopbackListeners;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        sockets.swap(sockets_);
        sides.swap(sendingSides_);
        for (const auto& [key, socket] : sockets)
            if (!sides.count(key) && loopbackOnly_.count(uint32_t(std::stoul(key, nullptr, 16))))
                loopbackListeners.push_back(socket);
        loopbackOnly_.clear();
    }
    for (const auto& [key, side] : sides)
        if (side.guard) side.guard->close();
    for (const auto& socket : loopbackListeners) keepPortOf(socket);
    return sockets;
}

void TunnexDatagramForwardTable::closeSockets(const Sockets& sockets) {
    for (const auto& [key, socket] : sockets) {
        KLLog(kKLTLoggingLevelVerbose, "Will close socket %p - of os socket %d", static_cast<void*>(socket.get()),
              socket->sock());
        socket->close();
    }
    // Dropping the sockets after this joins their loops (a loop that holds its socket at this
    // moment drops it on its own thread and ends without touching it again).
}

// --- the listening side ---

TunnexResult<void> TunnexDatagramForwardTable::startListener(const TunnexRemoteUDPForwardRequest& forward,
                                                            std::weak_ptr<KLNetSocketDelegate> delegate) {
    const std::string key = StringForChannelHash(forward.chanHash);
    auto socket = KLNetSocket::initWithFamily(AF_INET6);
    socket->setTag(forward.chanHash);
    // Another host's datagrams for a forward of this machine only never reach its socket.
    const bool loopbackOnly = this->loopbackOnly(forward.chanHash);
    socket->setListensOnLoopbackInterface(loopbackOnly);
    // Bound here, so the caller learns at once whether the port was free. A port kept since an
    // earlier listener's close is this listener's (a listener for other hosts too binds afresh).
    const int kept = portHold_.take(forward.port);
    if (kept >= 0 && !loopbackOnly) ::close(kept);
    if (!(kept >= 0 && loopbackOnly ? socket->adoptBoundDatagramPort(kept) : socket->bindDatagramPort(forward.port))) {
        KLLog(kKLTLoggingLevelError, "Cannot listen for datagrams of forward %s on port %d", key.c_str(),
              int(forward.port));
        socket->close();
        return TunnexError(TunnexErrorCode::InUse, "Cannot listen for datagrams on port " + std::to_string(forward.port));
    }
    TunnexResult<void> entered = enter(key, socket, std::nullopt);
    if (!entered) {
        if (kept >= 0 && loopbackOnly) keepPortOf(socket);  // still the earlier listener's senders'
        socket->close();
        return entered.error();
    }
    socket->startListeningForDatagramsOnBoundPort(std::move(delegate));
    KLLog(kKLTLoggingLevelDebug, "Listening for datagrams of forward %s on port %d with socket: %d", key.c_str(),
          int(forward.port), socket->sock());
    return {};
}

// --- the sending side ---

std::optional<sockaddr_storage> TunnexDatagramForwardTable::resolve(const TunnexForwardRequest& forward) {
    sockaddr_storage address{};
    // Either family: a host known by an IPv4 address only must be reachable too.
    if (!tunnexForwardHostFits(forward.host) || !KLNetSocket::getAddressForHost(forward.host, AF_UNSPEC, SOCK_DGRAM, address)) {
        KLLog(kKLTLoggingLevelError, "Failed to create local UDP forward");
        return std::nullopt;
    }
    return address;
}

TunnexResult<void> TunnexDatagramForwardTable::openSendingSide(const TunnexForwardRequest& forward,
                                                              const sockaddr_storage& address,
                                                              const GuardMaker& guard) {
    KLLog(kKLTLoggingLevelDebug, "Address for local UDP forward:%s : %hu", hostText(address).c_str(), forward.port);
    auto socket = KLNetSocket::initUDPClientWithFamily(address.ss_family);
    if (!socket) {
        KLLog(kKLTLoggingLevelError, "Failed to create local UDP forward: no socket");
        return TunnexError(TunnexErrorCode::System, "Failed to create local UDP forward: no socket");
    }
    // Connected: a datagram that finds the port closed makes the next send fail (ECONNREFUSED),
    // which an unconnected socket would never hear of.
    sockaddr_storage destination = address;
    if (!socket->connectToAddress(destination, socketAddressLength(destination), forward.port)) {
        KLLog(kKLTLoggingLevelError, "Failed to create local UDP forward: cannot address %s port %hu",
              hostText(address).c_str(), forward.port);
        socket->close();
        return TunnexError(TunnexErrorCode::System, "Failed to create local UDP forward: cannot address it");
    }
    socket->setTag(forward.chanHash);
    SendingSide side{forward.host, forward.port, nullptr};
    if (guard) {
        sockaddr_storage to = address;
        setSocketAddressPort(to, forward.port);
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        if (::getsockname(socket->sock(), reinterpret_cast<sockaddr*>(&from), &fromLength) != 0)
            KLLog(kKLTLoggingLevelError, "Failed to create local UDP forward: its socket has no address");
        else
            side.guard = guard(from, to);  // a refusal is logged by the guard's maker
        if (!side.guard) {
            socket->close();
            return TunnexError(TunnexErrorCode::NotConnected, "the forward's destination may not be sent to");
        }
    }
    auto madeGuard = side.guard;
    TunnexResult<void> entered = enter(StringForChannelHash(forward.chanHash), socket, std::move(side));
    if (!entered) {
        if (madeGuard) madeGuard->close();
        socket->close();
        return entered;
    }
    KLLog(kKLTLoggingLevelDebug, "Set up local forward for port: %hu", forward.port);
    return {};
}

TunnexDatagramForwardTable::Delivery TunnexDatagramForwardTable::deliver(uint32_t hash, const Bytes& payload) {
    const std::string key = StringForChannelHash(hash);
    std::optional<Destination> destination = this->destination(key);
    if (!destination) {
        KLLog(kKLTLoggingLevelVerbose, "Datagram of %zu bytes for channel %s dropped: no such datagram forward",
              payload.size(), key.c_str());
        return Delivery::Dropped;
    }
    const auto& [socket, side] = *destination;
    const size_t limit = socket->family() == AF_INET6 ? kMaxIPv6DatagramPayload : kMaxIPv4DatagramPayload;
    if (payload.size() > limit) {
        KLLog(kKLTLoggingLevelError, "Datagram of %zu bytes for channel %s dropped: larger than one UDP datagram",
              payload.size(), key.c_str());
        return Delivery::Dropped;
    }
    // A failed send is the answer to an earlier datagram (a closed port's): this one goes once more.
    // Named in the capture: clang 14 (the fuzz build's) cannot capture structured bindings.
    const auto send = [&payload, &socket = socket, &side = side] {
        return socket->sendDatagram(payload.data(), uint32_t(payload.size()), socket.get(), side.port) ||
               socket->sendDatagram(payload.data(), uint32_t(payload.size()), socket.get(), side.port);
    };
    if (!side.guard) return send() ? Delivery::Sent : Delivery::Dropped;
    switch (side.guard->send(send)) {
        case TunnexDatagramGuard::Outcome::Sent: return Delivery::Sent;
        case TunnexDatagramGuard::Outcome::NotSent: return Delivery::Dropped;
        case TunnexDatagramGuard::Outcome::Refused: break;
    }
    refuse(key);
    return Delivery::Refused;
}

void TunnexDatagramForwardTable::keepPortOf(const std::shared_ptr<KLNetSocket>& socket) {
    // The socket's own close follows; the copy keeps the port bound.
    portHold_.hold(socket->duplicateDescriptor());
}

// --- look-ups ---

std::optional<TunnexDatagramForwardTable::Destination> TunnexDatagramForwardTable::destination(
    const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = sockets_.find(key);
    auto side = sendingSides_.find(key);
    if (found == sockets_.end() || side == sendingSides_.end()) return std::nullopt;
    return Destination{found->second, side->second};
}

void TunnexDatagramForwardTable::markLoopbackOnly(uint32_t hash) {
    std::lock_guard lock(mutex_);
    loopbackOnly_.insert(hash);
}

bool TunnexDatagramForwardTable::loopbackOnly(uint32_t hash) const {
    std::lock_guard lock(mutex_);
    return loopbackOnly_.count(hash) != 0;
}

size_t TunnexDatagramForwardTable::size() const {
    std::lock_guard lock(mutex_);
    return sockets_.size();
}

}  // namespace kl
