// TunnexPeer's datagram forwards and the results of every kind of forward. A datagram forward is a
// UDP socket that listens on one side, whose datagrams the dispatcher relays over the main channel
// (TunnexPeerDispatch.cpp), and a UDP socket on the other side that sends each delivered datagram
// on to the forward's host and port. Both sockets sit in the peer's TunnexDatagramForwardTable under
// the key of the forward's hash, the sending side's with its destination port.
// Datagrams travel from the listening side to the sending side only. Each datagram of a sending
// side a remote asked for is judged as it is sent by the guard the node's policy made for it
// (guardDatagrams); once refused the forward is closed and the remote told with the close notice of
// its hash, on which the remote closes its listener.
//
// When the tunnel encrypts, one outbound and one inbound stream run over all forwarded datagrams
// of the tunnel in order: the receiver decrypts every datagram, including one it then drops, so
// the streams stay in step.
#include <cryptopp/secblock.h>

#include "foundation/KLDevice.h"
#include "foundation/KLTLogging.h"
#include "platform/Executors.h"
#include "tunnel/protocol/TunnexChannelHash.h"
#include "tunnel/channel/TunnexEncryption.h"
#include "tunnel/protocol/TunnexMainChannelMessage.h"
#include "tunnel/peer/TunnexContext.h"
#include "tunnel/peer/TunnexPeer.h"
#include "tunnel/peer/TunnexRemotePeer.h"
#include "tunnel/sockcore/NameResolver.h"

namespace kl {
namespace {

// 64-bit FNV-1a: stable across runs and builds, unlike std::hash.
uint64_t stableStringHash(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

uint32_t TunnexPeer::datagramForwardHash(uint16_t listeningPort) const {
    const std::optional<std::string> udid = KLDevice::UDID();
    const uint32_t machineHash = uint32_t(stableStringHash(udid ? *udid : context_->machineUUID()) & 0xFFFFFFFFu);
    return machineHash ^ uint32_t(listeningPort);
}

// --- requests ---

uint16_t TunnexPeer::requestDatagramForward(uint16_t localPort, const std::string& host, uint16_t remotePort,
                                            bool loopbackOnly, const std::shared_ptr<TunnexRemotePeer>& remotePeer) {
    if (localPort == 0) {
        KLLog(kKLTLoggingLevelError, "A datagram forward needs a local port");
        return 0;
    }
    const uint32_t hash = datagramForwardHash(localPort);
    auto message =
        encodeTunnexForwardRequest(TunnexMainChannelMessageType::TunnexLocalUDPForward, {host, remotePort, hash});
    if (!message) return 0;
    // The socket listens on the loopback interface only, and the relay drops what came from an
    // address other than a loopback one. Marked before the socket listens.
    if (loopbackOnly) datagramForwards_.markLoopbackOnly(hash);
    if (!addRemoteUDPForward({localPort, hash}, remotePeer)) return 0;
    if (!sendMainChannelMessage(*message)) {
        // Without the remote's half nothing would ever leave the listener.
        KLLog(kKLTLoggingLevelError, "Datagram forward on port %d not requested: the main channel is not open",
              int(localPort));
        datagramForwards_.removeAndClose(StringForChannelHash(hash));
        return 0;
    }
    return localPort;
}

uint16_t TunnexPeer::requestReversePortForwardToPort(uint16_t destinationPort, const std::string& host,
                                                     uint16_t listeningPort,
                                                     const std::shared_ptr<TunnexRemotePeer>& remotePeer,
                                                     Error* error) {
    (void)error;  // never written: the log says why
    KLLog(kKLTLoggingLevelDebug, "requestReversePortForwardToPort:%d fromPort:%d", int(destinationPort),
          int(listeningPort));
    if (listeningPort == 0) {
        KLLog(kKLTLoggingLevelError, "A reverse datagram forward needs a listening port");
        return 0;
    }
    const uint32_t hash = datagramForwardHash(listeningPort);
    // This side's half first: a remote listener whose datagrams could go nowhere would be a
    // forward reported as made that never delivers.
    if (!addLocalUDPForward({host, destinationPort, hash}, remotePeer)) return 0;
    if (!sendMainChannelMessage(encodeTunnexRemoteUDPForward({listeningPort, hash}))) {
        KLLog(kKLTLoggingLevelError, "Reverse datagram forward from port %d not requested: the main channel is not open",
              int(listeningPort));
        datagramForwards_.removeAndClose(StringForChannelHash(hash));
        return 0;
    }
    return listeningPort;
}

// --- the two halves ---

bool TunnexPeer::addRemoteUDPForward(const TunnexRemoteUDPForwardRequest& forward,
                                     const std::shared_ptr<TunnexRemotePeer>& remotePeer) {
    (void)remotePeer;
    return datagramForwards_.startListener(forward, weak_from_this()).ok();
}

bool TunnexPeer::addLocalUDPForward(const TunnexForwardRequest& forward,
                                    const std::shared_ptr<TunnexRemotePeer>& remotePeer) {
    (void)remotePeer;
    std::optional<sockaddr_storage> address = TunnexDatagramForwardTable::resolve(forward);
    return address && datagramForwards_.openSendingSide(forward, *address).ok();
}

size_t TunnexPeer::datagramForwardCount() const { return datagramForwards_.size(); }

// --- the main channel's messages ---

bool TunnexPeer::answeredDatagramForwardAllowed(const TunnexForwardDestination& destination) const {
    if (context().forwardPolicy().permits(destination)) return true;
    KLLog(kKLTLoggingLevelError, "Refusing a remote datagram forward %s %s port %d: not offered here",
          destination.kind == TunnexForwardKind::RemoteDatagram ? "listening on" : "to", destination.host.c_str(),
          int(destination.port));
    return false;
}

// The host may need a slow lookup: it runs on the resolver's thread, neither on the poll thread
// (which reads every tunnel's main channel) nor on the pool. Datagrams of the forward that arrive
// before it is entered are dropped, as on any network path that is still being set up; the
// requester learns from the result when it is.
void TunnexPeer::addLocalUDPForward(const TunnexForwardRequest& request) {
    if (!answeredDatagramForwardAllowed({TunnexForwardKind::LocalDatagram, request.host, request.port})) {
        sendLocalUDPForwardResult(false, request);
        return;
    }
    std::weak_ptr<TunnexPeer> weak = weak_from_this();
    // Each datagram is judged as it is sent when the policy guards datagram forwards.
    TunnexDatagramForwardTable::GuardMaker guard;
    if (auto makeGuard = context().forwardPolicy().guardDatagrams) {
        const TunnexForwardDestination destination{TunnexForwardKind::LocalDatagram, request.host, request.port};
        guard = [makeGuard, destination, weak, hash = request.chanHash](const sockaddr_storage& from,
                                                                         const sockaddr_storage& to) {
            return makeGuard(destination, from, to, [weak, hash] {
                // From the guard's thread: the close and the notice run on the pool.
                globalQueue().async([weak, hash] {
                    if (auto self = weak.lock()) self->closeRefusedDatagramForward(hash);
                });
            });
        };
    }
    NameResolver::shared().post([weak, request, guard] {
        std::optional<sockaddr_storage> address = TunnexDatagramForwardTable::resolve(request);
        globalQueue().async([weak, request, address, guard] {
            auto self = weak.lock();
            if (!self) return;
            self->sendLocalUDPForwardResult(
                address && self->datagramForwards_.openSendingSide(request, *address, guard).ok(), request);
        });
    });
}

void TunnexPeer::closeRefusedDatagramForward(uint32_t channelHash) {
    // The remote's listener goes too: its datagrams would go nowhere.
    if (datagramForwards_.refuse(StringForChannelHash(channelHash))) notifyRemoteOfClosedChannelHash(channelHash);
}

// The port is bound at once on this thread (a bind does not wait), so the result goes out now.
void TunnexPeer::addRemoteUDPForward(const TunnexRemoteUDPForwardRequest& request) {
    if (!answeredDatagramForwardAllowed({TunnexForwardKind::RemoteDatagram, std::string(), request.port})) {
        sendRemoteUDPForwardResult(false, request);
        return;
    }
    if (context().forwardPolicy().datagramListenersOnLoopback) datagramForwards_.markLoopbackOnly(request.chanHash);
    sendRemoteUDPForwardResult(datagramForwards_.startListener(request, weak_from_this()).ok(), request);
}

void TunnexPeer::deliverForwardDatagram(const TunnexForwardDatagram& datagram) {
    Bytes payload = datagram.payload;
    if (usingEncryption() && !payload.empty()) {
        // Main-channel messages are read one at a time: the inbound stream runs over them in order.
        CryptoPP::SecByteBlock block(payload.data(), payload.size());
        CryptoPP::SecByteBlock plain = getEncryptor()->decryptByteBlock(block);
        if (plain.size() != payload.size()) {
            KLLog(kKLTLoggingLevelError, "Forwarded datagram for channel %s dropped: the inbound stream is not keyed",
                  StringForChannelHash(datagram.chanHash).c_str());
            return;
        }
        payload.assign(plain.begin(), plain.end());
    }
    if (datagramForwards_.deliver(datagram.chanHash, payload) == TunnexDatagramForwardTable::Delivery::Refused) {
        // The remote's listener goes too: its datagrams would go nowhere.
        notifyRemoteOfClosedChannelHash(datagram.chanHash);
    }
}

bool TunnexPeer::closeDatagramForwardForHash(uint32_t channelHash) {
    const std::string key = StringForChannelHash(channelHash);
    auto socket = datagramForwards_.remove(
        key, [&key] { KLLog(kKLTLoggingLevelInfo, "Datagram forward %s closed by the remote", key.c_str()); });
    if (!socket) return false;
    socket->close();
    return true;
}

// --- results ---

namespace {

void sendResult(TunnexPeer& peer, const ForwardSuccessResult& result) {
    if (auto message = encodeTunnexForwardResult(result)) peer.sendMainChannelMessage(*message);
}

}  // namespace

void TunnexPeer::sendLocalUDPForwardResult(bool success, const TunnexForwardRequest& forward) {
    sendResult(*this, {uint8_t(TunnexForwardKind::LocalDatagram), forward.host, forward.port, forward.chanHash, success});
}

void TunnexPeer::sendRemoteUDPForwardResult(bool success, const TunnexRemoteUDPForwardRequest& forward) {
    sendResult(*this, {uint8_t(TunnexForwardKind::RemoteDatagram), std::string(), 0, forward.chanHash, success});
}

void TunnexPeer::reportPortForwardResult(const ForwardSuccessResult& result) {
    std::weak_ptr<TunnexPeer> weak = weak_from_this();
    globalQueue().async([weak, result] {
        auto self = weak.lock();
        if (!self) return;
        if (auto target = self->delegate()) target->tunnexPeerPortForwardResult(self, result, self->stunPeer());
    });
}

}  // namespace kl
