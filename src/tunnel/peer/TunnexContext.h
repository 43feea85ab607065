// TunnexContext: what the tunnel peers of one node share. A peer is given its context when it is
// made (a recycled peer inherits its predecessor's) and reaches the node's rendezvous
// registration, settings, nonces, followed invitations, tunnel manager and connection layer only
// through it, so two contexts in one process are two independent nodes. The registered peer, its
// ping socket and the recycling of the registration are the context's too
// (TunnexContextRegistration.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Executors.h"
#include "platform/Value.h"
#include "tunnel/peer/TunnexForwardPolicy.h"
#include "tunnel/protocol/TunnexRendezvousCodec.h"

namespace kl {

class KLNetSocket;
class TunnexPeer;
class TunnexPeerConnectionLayer;
class TunnexPeerManagerLink;

class TunnexContext : public std::enable_shared_from_this<TunnexContext> {
    struct Private {};

public:
    // The ping cycle's intervals and the pause between repeats of a connect request. The defaults
    // are the protocol's; tests shorten them.
    struct Timing {
        std::chrono::milliseconds pingInterval{5000};
        std::chrono::milliseconds pingTimeout{30000};
        std::chrono::milliseconds invitationRepeatPause{1000};
    };

    // The process's default context (the daemon's node), made on first use and never destroyed.
    // (The library's process-wide start-up runs with the first peer: TunnexPeer::initialize.)
    static const std::shared_ptr<TunnexContext>& processDefault();
    // A context of its own: a hole-punch layer of its own, no tunnel manager, no registration.
    static std::shared_ptr<TunnexContext> create();
    explicit TunnexContext(Private) {}
    TunnexContext(const TunnexContext&) = delete;
    TunnexContext& operator=(const TunnexContext&) = delete;

    // The tunnel manager that owns this context's peers (it installs itself); until one does, a
    // peer works alone.
    std::shared_ptr<TunnexPeerManagerLink> manager() const;
    void setManager(std::shared_ptr<TunnexPeerManagerLink> manager);
    // The hole punch and main-channel sender of this context's peers.
    std::shared_ptr<TunnexPeerConnectionLayer> connectionLayer() const;
    void setConnectionLayer(std::shared_ptr<TunnexPeerConnectionLayer> layer);
    // What this node's answering side may reach (TunnexForwardPolicy.h); anything until set.
    TunnexForwardPolicy forwardPolicy() const;
    void setForwardPolicy(TunnexForwardPolicy policy);

    // --- the registration (TunnexContextRegistration.cpp) ---

    // The peer registered with the rendezvous server and its ping socket.
    std::shared_ptr<TunnexPeer> registeredPeer() const;
    std::shared_ptr<KLNetSocket> pingSocket() const;
    // True when socket is the active ping socket and peer the registered peer.
    bool isActivePingSocket(const TunnexPeer* peer, const KLNetSocket* socket) const;
    // The ping socket while peer holds the registration, else empty.
    std::shared_ptr<KLNetSocket> pingSocketOf(const TunnexPeer* peer) const;
    // Makes peer (one of this context's) the registered peer; an empty peer first closes the ping
    // socket and waits, on a timer, until its loop has stopped.
    void setRegisteredPeer(std::shared_ptr<TunnexPeer> peer);
    // A new registered peer on a new ping socket, with the old peer's key and invite delegate. The
    // old peer keeps its socket (now tag 0) for its tunnel.
    std::shared_ptr<TunnexPeer> recyclePeer(const std::shared_ptr<TunnexPeer>& oldPeer);
    // recyclePeer when peer holds the registration, checked and done as one step; empty (and
    // nothing done) when it does not.
    std::shared_ptr<TunnexPeer> recycleRegisteredPeer(const std::shared_ptr<TunnexPeer>& peer);
    // peer takes the registration and a fresh ping socket, which becomes its handoff socket; false
    // when no socket could be made.
    bool registerPeer(const std::shared_ptr<TunnexPeer>& peer);
    // The registered peer's next ping after interval, its earlier pings and time-outs cancelled.
    void rearmPingOfRegisteredPeer(std::chrono::milliseconds interval);
    // Arms the ping time-out on the registered peer.
    void armTimeOutOfRegisteredPeer();

    // The rendezvous server and this node's standing with it.
    std::string serverHost() const;
    // A different host resets the reply nonce.
    void setServerHost(const std::string& host);
    uint16_t serverPort() const;
    void setServerPort(uint16_t port);
    uint64_t assignedId() const;
    void setAssignedId(uint64_t id);
    // The UUID this node is known by: the machine's own unless set.
    std::string machineUUID() const;
    void setMachineUUID(std::string uuid);
    Timing timing() const;
    void setTiming(const Timing& timing);
    // The connect request's 88-byte plaintext naming this node by its UUID.
    Bytes connectMessageWithPeerID(uint64_t peerId, uint64_t transactionId) const;

    TunnexRequestNonces& requestNonces() { return requestNonces_; }
    TunnexReplyNonceGate& replyNonces() { return replyNonces_; }

    // Notes that this node follows the transaction's invitation (at now, seconds since 1970);
    // false when it already did: the server answers every repeat of a connect request.
    bool followInvitation(int64_t transactionId, double now);
    // Forgets those followed before cutoff and those of the given transactions.
    void forgetInvitations(double cutoff, const std::vector<int64_t>& transactionIds);
    size_t followedInvitationCount() const;

    // The handle of this node's next connect request, and of its latest (0 before the first).
    uint64_t nextConnectionHandle() { return ++connectionHandleCounter_; }
    uint64_t connectionHandleCounter() const { return connectionHandleCounter_.load(); }

    // Every second ping time-out reaches the invite delegate: true on every second call.
    bool timeoutReportDue() { return (pingTimeouts_.fetch_add(1) & 1) == 1; }

private:
    // The registration's steps.
    std::shared_ptr<TunnexPeer> recycle(const std::shared_ptr<TunnexPeer>& oldPeer, bool onlyIfRegistered);
    std::shared_ptr<KLNetSocket> replacePingSocket(const std::shared_ptr<TunnexPeer>& oldPeer,
                                                   const std::shared_ptr<TunnexPeer>& owner);
    void closePingSocket();

    mutable std::mutex linksMutex_;
    std::shared_ptr<TunnexPeerManagerLink> manager_;          // guarded by linksMutex_
    std::shared_ptr<TunnexPeerConnectionLayer> layer_;        // guarded by linksMutex_
    TunnexForwardPolicy forwardPolicy_;                        // guarded by linksMutex_

    // Guards registeredPeer_ and pingSocket_, which are read and replaced together; shared because
    // any peer's queue, a loop thread or the manager may ask or recycle the registration. Held only
    // around those reads and writes: never across a socket send, a socket or peer creation, or a
    // call to a peer, manager, layer or delegate.
    mutable std::mutex pingSocketLock_;
    std::shared_ptr<TunnexPeer> registeredPeer_;
    std::shared_ptr<KLNetSocket> pingSocket_;

    // Written at registration on the caller's thread, read by every ping.
    mutable std::mutex settingsMutex_;
    std::string serverHost_;
    uint16_t serverPort_ = kTunnexServerPort;
    uint64_t assignedId_ = 0;
    std::optional<std::string> machineUUID_;
    Timing timing_;

    TunnexRequestNonces requestNonces_;
    TunnexReplyNonceGate replyNonces_;

    // Transactions whose invitation this node has followed, with the time it did (seconds since
    // 1970); forgotten when the tunnel manager prunes transactions.
    mutable std::mutex invitedMutex_;
    std::map<int64_t, double> invitedTransactions_;

    std::atomic<uint64_t> connectionHandleCounter_{0};
    std::atomic<uint64_t> pingTimeouts_{0};
};

}  // namespace kl
