// TunnexPeer: one endpoint of the tunnel. One object serves one tunnel to a remote machine, and one
// object at a time is registered with the rendezvous server: it owns the ping socket, pings every
// few seconds, learns its external address from the pongs, and is recycled (a fresh peer on a
// fresh socket takes its place) when the server stops answering or when it becomes the peer of a
// tunnel. Every datagram that reaches one of its UDP sockets goes through its dispatcher.
//
// Threads: the peer's own serial queue owns its state. The datagram loops of its sockets classify
// each datagram on their own threads and post its handling there (a forward's relay included);
// pongs, invitations, server errors, pings, ping time-outs, the repeats of a connect request, the
// hole punch's steps and the main channel's messages all run there. The entries other threads
// call (a connect request, the outcomes, the main channel's end, the setters) post themselves to
// the queue; what other threads read of the peer is the snapshot the queue publishes whenever its
// state changes. The channel openings, the handshake's progress, the key exchange and the
// encryption model are the queue's alone. What the peers of one node share (the registered peer,
// the ping socket, settings, nonces) is their TunnexContext's. Still guarding themselves with plain
// locks held around their own fields: the channel table, the datagram forwards, the main-channel
// link and the ping timers, which the forward code and the socket manager reach from their
// threads. Peers are owned by shared_ptr: sockets hold them weakly, timers and queued work hold
// weak references, so no loop ever calls a destroyed peer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLNetSocket.h"
#include "platform/Error.h"
#include "platform/Executors.h"
#include "platform/Value.h"
#include "tunnel/protocol/TunnexAddress.h"
#include "tunnel/protocol/TunnexChannelOpener.h"
#include "tunnel/protocol/TunnexEncryptionHandshake.h"
#include "tunnel/protocol/TunnexMainChannelMessage.h"
#include "tunnel/TunnexClock.h"
#include "tunnel/TunnexResult.h"
#include "tunnel/channel/TunnexMainChannelListener.h"
#include "tunnel/peer/TunnexChannelOpenings.h"
#include "tunnel/peer/TunnexChannelTable.h"
#include "tunnel/peer/TunnexDatagramForwardTable.h"
#include "tunnel/peer/TunnexForwardPolicy.h"
#include "tunnel/peer/TunnexMainChannelLink.h"
#include "tunnel/peer/TunnexPeerDelegates.h"
#include "tunnel/peer/TunnexPingTimers.h"
#include "tunnel/protocol/TunnexRendezvousCodec.h"
#include "tunnel/channel/TunnexSocketDelegate.h"
#include "tunnel/sockcore/SockAddr.h"
#include "tunnel/TunnexTunnelStatus.h"

namespace kl {

class TunnexEncryption;
struct TunnexChannelKeys;
class TunnexSocketImpl;
class TunnexForwardedConnection;
class PFwdPrivate;
class TunnexChannelRequest;
class TunnexServiceConnector;
class Error;
struct TunnexForwardDatagram;
struct TunnexForwardRequest;
struct TunnexMainChannelMessage;
struct TunnexRemoteUDPForwardRequest;
class TunnexRemotePeer;
class TunnexSocket;
class TunnexTransaction;
class TunnexPeerConnectionLayer;
class TunnexContext;
class TunnexForwardManagerLink;
struct TunnexPeerDatagram;

class TunnexPeer : public KLNetSocketDelegate,
                   public TunnexSocketDelegate,
                   public TunnexMainChannelListener,
                   public std::enable_shared_from_this<TunnexPeer> {
    struct Private {};

public:
    // The tag of the active ping socket; a socket that loses the role gets 0.
    static constexpr uint64_t kPingSocketTag = 65535;
    static constexpr double kConnectionTimeoutSeconds = 90.0;
    // The port of address tokens.
    static constexpr uint16_t kTokenPort = 6001;

    // --- class ---
    // What the peers of one node share (the registration, its settings, the manager) is their
    // context's (TunnexContext.h); the class keeps the library's start-up and its utilities.

    // The start-up of the tunnel library on first use of the class (channel-hash seed, UDT, then
    // the socket core). Every factory calls it; calling it again does nothing.
    static void initialize();
    // (major << 16) | (minor << 8) | patch.
    static constexpr uint32_t version() { return 0x30000; }

    // Up, non-loopback interfaces named "en", "eth" or "wl" (family 0: IPv4 and IPv6), in the
    // system's order; empty when the list cannot be read.
    static std::vector<TunnexAddress> newArrayOfInterfaceAddressesOfFamily(int family);
    static bool isTunnexInterfaceName(const std::string& name);
    static std::optional<std::string> tokenStringFromAddress(const TunnexAddress* address);
    static std::optional<TunnexAddress> addressFromTokenString(const std::string& token);
    // "a.b.c.d:port" as an IPv4 socket address (address 0.0.0.0 when it does not parse).
    static sockaddr_in sockaddrFromAddrPortString(const std::string& text);

    // --- object ---

    // A peer of the node context.
    static std::shared_ptr<TunnexPeer> initUsingEncryption(std::shared_ptr<TunnexContext> context,
                                                           bool wantEncryption, uint64_t assignedId = 0,
                                                           TunnexClock clock = tunnexSystemClock());
    static std::shared_ptr<TunnexPeer> init(std::shared_ptr<TunnexContext> context) {
        return initUsingEncryption(std::move(context), true);
    }
    TunnexPeer(Private, bool wantEncryption, uint64_t assignedId, TunnexClock clock,
               std::shared_ptr<TunnexContext> context);
    // The node this peer belongs to; fixed at creation.
    TunnexContext& context() const { return *context_; }
    const std::shared_ptr<TunnexContext>& sharedContext() const { return context_; }
    ~TunnexPeer() override;
    TunnexPeer(const TunnexPeer&) = delete;
    TunnexPeer& operator=(const TunnexPeer&) = delete;

    // Makes this the registered peer on a fresh ping socket; false when no socket could be made.
    // The time-out argument is not used.
    bool registerWithServerAtAddress(const std::string& host, double timeout, uint64_t assignedId);
    void resetPingSocket();
    // A successor of oldPeer in the registration takes its key, invite delegate, forward manager
    // and last known external address; called on the successor before anything else holds it.
    void inheritRegistrationFrom(const TunnexPeer& oldPeer);
    // Leaves the registered role when this peer holds it; always true.
    bool cancelRegistrationWithServer(bool sendCancel = true);

    // Rendezvous exchange. The pings, the time-out and the reply handlers run on the peer's queue.
    void serverPing();
    void pingTimeOut();
    // The handlers of the opened replies.
    void receivedPong(const Bytes& plaintext);
    // socket: the one the invitation arrived on (a repeated invitation makes it join the attempt).
    void receivedInvitation(const Bytes& plaintext, const std::shared_ptr<KLNetSocket>& socket = nullptr);
    // This peer's socket was named by a repeated invitation of the transaction whose attempt runs
    // on peer: from now on the hole-punch datagrams of that transaction (and the transport's) that
    // arrive here are handled on peer's queue.
    void joinAttemptOf(const std::shared_ptr<TunnexPeer>& peer, int64_t transactionId);
    // The peers whose sockets joined this peer's attempt, held until its completion starts (a
    // peer let go closes its socket, which the completion may need). Queue-owned.
    void keepJoinedPeer(std::shared_ptr<TunnexPeer> peer) { joinedPeers_.push_back(std::move(peer)); }
    std::vector<std::shared_ptr<TunnexPeer>> takeJoinedPeers() { return std::move(joinedPeers_); }
    void handleError(const Bytes& plaintext);
    // Seals a request with this peer's id and key and the next nonce; empty (and logged) when the
    // cipher refuses, for example while the key is not 16, 24 or 32 bytes long.
    std::optional<Bytes> sealServerRequest(const Bytes& plaintext);
    // Sends the datagram to the socket's known peer at port up to 5 times, from the peer's queue,
    // pausing after each successful send; stops at the first failure. Returns at once.
    void sendInvitationRequest(const Bytes& data, const std::shared_ptr<KLNetSocket>& socket, uint16_t port);
    static constexpr int kInvitationRequestRepeats = 5;
    bool tunnexServerResponded() const { return pongCounter() != 0; }

    // --- the peer's own queue ---

    // The serial queue that owns this peer's state: datagram threads, the socket manager's poll
    // thread and timers hand their work to it rather than touching the state themselves.
    SerialQueue& queue() const { return *queue_; }
    using PeerTask = std::function<void(const std::shared_ptr<TunnexPeer>&)>;
    // Runs task on the peer's queue if the peer is still alive then (the queue holds it weakly).
    void postToQueue(PeerTask task);
    CancelHandle postToQueueAfter(Duration delay, PeerTask task);
    // Entry points that own the peer's state check that they run on its queue.
    bool onQueue() const { return queue_->isCurrent(); }
    void assertOnQueue(const char* where) const;
    // An entry called from another thread posts itself, holding the peer until it has run: true
    // when task was posted (the entry returns), false on the queue (the entry goes on).
    bool postedFromElsewhere(PeerTask task);

    // --- connection set-up and status ---

    // Starts an outgoing connection to the remote: a transaction, status 2 (inviting) and a sealed
    // connect request sent off the caller's thread. Refusals are logged with the operation's name.
    void connectToRemotePeer(const std::shared_ptr<TunnexRemotePeer>& remotePeer);
    // Seals the connect request and sends it to the server from the handoff socket (repeated, on a
    // global queue); returns the new connection handle. Without a message: the context's current
    // handle counter, and nothing is sent.
    uint64_t startConnectionWithConnectMessage(const std::optional<Bytes>& message);

    // The three outcomes of a connection. The remote may be empty (then no status is reported).
    void didConnectWithRemotePeer(const std::shared_ptr<TunnexRemotePeer>& remotePeer);
    void failedToConnectWithRemotePeer(const std::shared_ptr<TunnexRemotePeer>& remotePeer);
    // What becomes of this side's forward listeners when a tunnel ends: an end someone asked for
    // (a disconnect, a goodbye) closes them; a tunnel that died under them (its transport broke,
    // its remote went silent) leaves them listening, so their next client brings up a new tunnel.
    enum class ForwardListeners { Close, Keep };
    void disconnectedFromRemotePeer(const std::shared_ptr<TunnexRemotePeer>& remotePeer,
                                    ForwardListeners listeners = ForwardListeners::Close);
    void disconnectedFromRemote() { disconnectedFromRemotePeer(attemptRemote()); }
    // The main channel died without a word from either side.
    void lostRemote() { disconnectedFromRemotePeer(stunPeer(), ForwardListeners::Keep); }
    // The remote of the attempt or tunnel: stunPeer once an invitation named it, before that the
    // remote a connect request went out for (so an attempt the server refuses still ends for it).
    std::shared_ptr<TunnexRemotePeer> attemptRemote() const;
    void flagStatusAsQueueing() { setConnectionStatus(TunnexTunnelQueueing); }
    void flagStatusAsDisconnected() { setConnectionStatus(TunnexTunnelDisconnected); }

    // Status 1 to 4.
    bool connecting() const;
    // The remote while connected, else empty.
    std::shared_ptr<TunnexRemotePeer> connectedRemote() const;
    std::optional<std::string> connectedRemoteUUID() const;
    // Connected to the remote with this UUID; a connection to another one is logged as an error.
    bool isConnectedToRemoteWithUUID(const std::string& uuid) const;

    // Tells the progress delegate the stage (0 Searching, 1 Contacting, 2 Connecting, 3 Encrypting,
    // 4 Drawing) with a fraction from 0.0 to 1.0.
    void reportConnectStage(int32_t stage, float percent);
    static const char* connectStageName(int32_t stage);

    // --- hole-punch state (the queue's) ---

    // Records that socket answered the sender. With refuseDuplicate, a sender already recorded is
    // refused (false) and nothing changes.
    bool noteConnectionAttempt(const std::string& senderText, std::shared_ptr<KLNetSocket> socket,
                               bool refuseDuplicate);
    // Marks the completion of a connection as started; false when it had already been started.
    bool beginConnectionCompletion();

    // Encryption model, made on first need; on the queue.
    std::shared_ptr<TunnexEncryption> getEncryptor();

    // Connection time-outs.
    void tunnexConnectionTimeOut();
    void markStartForConnectionTimeout();
    bool shouldTimeoutPeer() const;
    bool shouldAbandonPeer() const;
    bool isConnected() const;

    // On the queue (it may make the encryption model).
    std::string description();

    // --- main channel (its messages: TunnexMainChannelMessage.h) ---

    // Every main-channel message is sent with this time-out, except the life check.
    static constexpr double kMainChannelSendTimeout = 10.0;
    static constexpr double kLifeCheckSendTimeout = 30.0;

    // Takes the connected UDT main channel: the peer becomes its delegate and listener, the socket
    // manager starts polling it, and this side's encryption wish goes out (with status 4 and the
    // "Encrypting" stage when encryption is wanted).
    void takeMainChannel(const std::shared_ptr<TunnexSocketImpl>& channel);
    // Reads one waiting message on the socket manager's poll thread and hands it to the peer's
    // queue, where messages are handled in the order read. False when the socket manager is to
    // drop the channel.
    bool performMainChannelListen() override;
    void sendDHPublicKey();
    // This side's wrapped content key, once the keys are agreed.
    void sendEncryptedCEK();
    // Says goodbye once and ends the tunnel: the outcome, the encryption model, the main channel.
    void disconnectFromPeers() override;
    void probeMainChannel() override { mainChannelLifeCheck(); }
    // Ends the tunnel of a silent remote without a goodbye, leaving the forwards listening.
    void mainChannelLost() override;
    // Sends one life check from a global queue; a failed send ends the tunnel.
    void mainChannelLifeCheck();
    // Cancels once: sets the cancel flag and, with a main channel, says goodbye.
    void cancelConnection();
    void notifyRemoteOfClosedChannelHash(uint32_t channelHash);
    // Sends one message whole; sends of one peer go out one after the other, in call order.
    TunnexResult<void> sendMainChannelMessage(const Bytes& message, double timeout = kMainChannelSendTimeout);
    // Sends a main-channel message like sendMainChannelMessage; returns the count of packets
    // queued on the main channel up to and including it (a lower bound, as counted below).
    uint64_t sendMainChannelMessageMarked(const Bytes& message);
    // Whether the remote's UDT has acknowledged every main-channel packet up to mark (so the
    // remote can read the messages sent up to it).
    bool mainChannelAcknowledged(uint64_t mark);
    bool mainChannelListening() const { return mainChannelLink_.listening(); }
    // Main-channel messages of the given type byte this peer is done with: handled on its queue,
    // or dropped as malformed or of an unknown type. Messages without the mark or the whole
    // header have no type and are not counted.
    size_t mainChannelMessagesDone(uint8_t type) const { return mainChannelDone_[type].load(); }

    // --- channels and port forwards (forward/TunnexPeerForwards.cpp) ---

    // Socket types of a forward request.
    static constexpr int kForwardTypeStream = 1;
    static constexpr int kForwardTypeDatagram = 2;
    // How long the main channel stays open after its last data channel closed.
    static constexpr double kMainChannelCloseDelaySeconds = 60.0;

    // Listens on localPort (0 picks one) and forwards each connection to host:remotePort on the
    // remote. The local port on success, 0 on failure (a refused host, no listener, another type).
    uint16_t requestPortForwardFromPort(uint16_t localPort, const std::string& host, uint16_t remotePort, int type,
                                        const std::shared_ptr<TunnexRemotePeer>& remotePeer, Error* error,
                                        const std::shared_ptr<TunnexServiceConnector>& connector, bool loopbackOnly);
    // The listener of a stream forward, kept under the connector's service key. The bound port
    // (host order) on success, 0 on failure.
    uint16_t createForwardFromPort(uint16_t localPort, const std::string& host, uint16_t remotePort,
                                   const std::shared_ptr<TunnexRemotePeer>& remotePeer,
                                   const std::shared_ptr<TunnexServiceConnector>& connector, bool loopbackOnly);
    // Stops listening for the stream forward kept under serviceKey (connections already accepted
    // carry on), so a withdrawn service leaves no listening port behind. False when none is kept.
    bool cancelPortForwardForServiceKey(const std::string& serviceKey);
    // Gets a data channel, or empty on failure (then the whole tunnel ends). Runs on the peer's
    // queue; callable from any thread.
    using ChannelCompletion = TunnexChannelOpenings::Completion;
    // Sends the open-forward message and opens its data channel under the pairing rule; returns at
    // once. done runs on the peer's queue.
    void sendRequestForForward(const TunnexForwardRequest& request, const std::shared_ptr<TunnexRemotePeer>& remotePeer,
                               ChannelCompletion done);
    // One UDT rendezvous connect for the shared hash, completed through the socket manager's poll
    // loop; done runs on the peer's queue. On failure the whole tunnel ends.
    void openChannelForRemotePeer(const std::shared_ptr<TunnexRemotePeer>& remotePeer, int type, uint32_t sharedHash,
                                  ChannelCompletion done);
    // The answering side of an open-forward message: opens its channel, then connects to the
    // named host from the global queue (the name lookup may block). done (optional) gets whether
    // the forward was set up.
    void addRemoteForwardForRemotePeer(const TunnexForwardRequest& request,
                                       const std::shared_ptr<TunnexRemotePeer>& remotePeer,
                                       std::function<void(bool)> done = {});
    void sendRemoteForwardResult(bool success, const TunnexForwardRequest& forward);
    // A client of a forwarded port arrived while the tunnel is down: queue it and start the tunnel.
    void startRemoteServiceWithChannelRequest(const std::shared_ptr<TunnexChannelRequest>& request);
    // The clients of forwards that arrived while the tunnel was down, by what became of them:
    // joined to an attempt under way (or a tunnel up meanwhile), or a new attempt started.
    size_t requestsJoinedToAttempt() const { return requestsJoined_.load(); }
    size_t requestsStartingAttempt() const { return requestsStarting_.load(); }
    // Enters a forwarded connection (and its data channel) under the key of hash; the table owns
    // it from now on. True when the remote's close notice for that hash came first: the caller
    // closes the channel by closeChannelForHash once it is bridged.
    bool addChannel(uint32_t hash, const std::shared_ptr<TunnexForwardedConnection>& connection);
    // The remote's close notice for a channel: the channel ends once its bytes are delivered.
    void closeChannelForHash(uint32_t channelHash);
    // Tells the remote and forgets every key of the channel.
    void closeChannel(const std::shared_ptr<TunnexSocket>& channel);
    // The data channel under the key of hash, if any.
    std::shared_ptr<TunnexSocketImpl> channelForHash(uint32_t hash) const;
    size_t channelKeyCount() const;
    // The forwarded connections in the table, each once.
    std::vector<std::shared_ptr<TunnexForwardedConnection>> forwardedConnections() const;
    size_t serviceListenerCount() const;
    // A stream forward kept under serviceKey is listening (not closed by a teardown).
    bool hasPortForwardForServiceKey(const std::string& serviceKey) const;
    // Counts channel openings and closed forwarded connections; the main channel closes
    // kMainChannelCloseDelaySeconds after the count falls to 0, unless it persists. Entries.
    void queueCloseOfMainChannel();
    void cancelCloseOfMainChannel();
    bool closeOfMainChannelQueued() const { return read(&State::closeOfMainChannelQueued); }
    // Closes every channel and the main channel, and the forward listeners unless kept; runs once
    // per peer. Kept listeners stay this peer's: cancelPortForwardForServiceKey still closes them.
    void teardownConnection(ForwardListeners listeners = ForwardListeners::Close);

    // --- datagram forwards (TunnexPeerDatagramForwards.cpp) ---
    // A datagram forward listens on a UDP port on one side and relays every datagram over the main
    // channel to host:port on the other side, in that one direction.

    // The hash both messages of one datagram-forward request carry: a stable hash of this
    // machine's UDID (the node's UUID where it has none) XOR the listening port.
    uint32_t datagramForwardHash(uint16_t listeningPort) const;
    // The remote listens on listeningPort and this side sends what arrives to host:destinationPort.
    // The listening port, or 0 when host does not resolve here or the request cannot be sent; the
    // remote's listener reports through a result of kind 2.
    uint16_t requestReversePortForwardToPort(uint16_t destinationPort, const std::string& host, uint16_t listeningPort,
                                             const std::shared_ptr<TunnexRemotePeer>& remotePeer, Error* error);
    // The sending side: a UDP socket toward the resolved host, entered under the forward's hash
    // with the destination port. False when the host does not resolve or no socket can be made.
    bool addLocalUDPForward(const TunnexForwardRequest& forward, const std::shared_ptr<TunnexRemotePeer>& remotePeer);
    // The listening side: a UDP socket bound on the port whose datagrams are relayed to the remote.
    // False when the port cannot be bound.
    bool addRemoteUDPForward(const TunnexRemoteUDPForwardRequest& forward,
                             const std::shared_ptr<TunnexRemotePeer>& remotePeer);
    void sendLocalUDPForwardResult(bool success, const TunnexForwardRequest& forward);
    void sendRemoteUDPForwardResult(bool success, const TunnexRemoteUDPForwardRequest& forward);
    // Sockets of datagram forwards, listening and sending.
    size_t datagramForwardCount() const;

    // The keys a data channel of this tunnel is given when encryption is used: one shared holder
    // once both sides' keys are agreed; before that what there is, so the channel refuses its
    // bytes instead of sending them plain. On the queue.
    std::shared_ptr<const TunnexChannelKeys> channelKeys();
    // TunnexSocketDelegate.
    void closedSocket(const std::shared_ptr<TunnexSocket>& socket) override;

    // KLNetSocketDelegate.
    void acceptedNewClientSocket(std::shared_ptr<KLNetSocket> socket) override {}
    void willBeginListeningForDatagramsOnSocket(KLNetSocket& socket) override;
    void datagramReceivedForSocketFromAddress(KLNetSocket& socket, const KLNetDatagram& data, const sockaddr* from,
                                              socklen_t fromLength) override;
    bool shouldContinueToReceiveDatagramsOnSocket(KLNetSocket& socket, bool& shouldClose) override;


    // --- properties ---
    // Setters are entries like any other: on the queue they change the state at once, from any
    // other thread they post the change. Getters read the state on the queue and, elsewhere, the
    // snapshot the queue published last.
    bool wantEncryption() const { return wantEncryption_; }
    uint64_t assignedId() const { return read(&State::assignedId); }
    void setAssignedId(uint64_t id) { set(&State::assignedId, id); }
    uint64_t pingCounter() const { return read(&State::pingCounter); }
    uint64_t pongCounter() const { return read(&State::pongCounter); }
    void setPongCounter(uint64_t value) { set(&State::pongCounter, value); }
    uint64_t peerConnectionHandle() const { return read(&State::peerConnectionHandle); }
    void setPeerConnectionHandle(uint64_t handle) { set(&State::peerConnectionHandle, handle); }
    bool cancel() const { return read(&State::cancel); }
    void setCancel(bool value) { set(&State::cancel, value); }
    bool contactedServer() const { return read(&State::contactedServer); }
    bool usingEncryption() const { return read(&State::usingEncryption); }
    void setUsingEncryption(bool value) { set(&State::usingEncryption, value); }
    bool mainChannelPersists() const { return read(&State::mainChannelPersists); }
    void setMainChannelPersists(bool value) { set(&State::mainChannelPersists, value); }
    bool connectionComplete() const { return read(&State::connectionComplete); }
    void setConnectionComplete(bool value) { set(&State::connectionComplete, value); }
    bool handoffComplete() const { return read(&State::handoffComplete); }
    void setHandoffComplete(bool value) { set(&State::handoffComplete, value); }
    // Owned by the peer's queue: read and set them there (or once the queue's work is done).
    bool connectionCompletionInitiated() const { return connectionCompletionInitiated_; }
    // Hole-punch datagrams ignored because the connection's completion had started.
    size_t settledDatagramsIgnored() const { return settledDatagramsIgnored_.load(); }
    bool handshakeConfirmed() const { return handshakeConfirmed_; }
    void setHandshakeConfirmed(bool value) { handshakeConfirmed_ = value; }
    uint16_t tunnelCount() const { return read(&State::tunnelCount); }
    void setTunnelCount(uint16_t value);
    TunnexTunnelStatus connectionStatus() const { return read(&State::connectionStatus); }
    void setConnectionStatus(TunnexTunnelStatus status) { set(&State::connectionStatus, status); }

    std::shared_ptr<KLNetSocket> handoffSocket() const { return read(&State::handoffSocket); }
    void setHandoffSocket(std::shared_ptr<KLNetSocket> socket) { set(&State::handoffSocket, std::move(socket)); }
    std::shared_ptr<TunnexSocket> mainChannel() const override { return read(&State::mainChannel); }
    void setMainChannel(std::shared_ptr<TunnexSocket> channel) { set(&State::mainChannel, std::move(channel)); }
    std::shared_ptr<TunnexRemotePeer> stunPeer() const { return read(&State::stunPeer); }
    void setStunPeer(std::shared_ptr<TunnexRemotePeer> remotePeer) { set(&State::stunPeer, std::move(remotePeer)); }
    Bytes privateKey() const { return read(&State::privateKey); }
    void setPrivateKey(Bytes key) { set(&State::privateKey, std::move(key)); }
    std::string serverHost() const { return read(&State::serverHost); }
    void setServerHost(std::string host) { set(&State::serverHost, std::move(host)); }
    Date connectionInitiationDate() const { return read(&State::connectionInitiationDate); }
    void setConnectionInitiationDate(Date date) { set(&State::connectionInitiationDate, date); }
    // This peer's external address as the server reported it (family 0 until a pong named it).
    sockaddr_storage extAddress() const { return read(&State::extAddress); }
    std::shared_ptr<TunnexPeerDelegate> delegate() const { return read(&State::delegate).lock(); }
    void setDelegate(std::weak_ptr<TunnexPeerDelegate> delegate) { set(&State::delegate, std::move(delegate)); }
    // The manager that serves this peer's forwards: the one that took the peer, else the one of
    // the peer's context; none when neither is there (the peer then forwards nothing). Forwards
    // made afterwards keep it weakly.
    std::shared_ptr<TunnexForwardManagerLink> forwardManager() const;
    void setForwardManager(std::weak_ptr<TunnexForwardManagerLink> manager) {
        set(&State::forwardManager, std::move(manager));
    }
    std::shared_ptr<TunnexPeerProgressDelegate> progressDelegate() const { return read(&State::progressDelegate).lock(); }
    void setProgressDelegate(std::weak_ptr<TunnexPeerProgressDelegate> delegate) {
        set(&State::progressDelegate, std::move(delegate));
    }
    std::shared_ptr<TunnexPeerInviteDelegate> inviteDelegate() const { return read(&State::inviteDelegate).lock(); }
    void setInviteDelegate(std::weak_ptr<TunnexPeerInviteDelegate> delegate) {
        set(&State::inviteDelegate, std::move(delegate));
    }
    // Hole-punch attempts by sender text ("a.b.c.d:port") and the socket that answered each.
    std::map<std::string, std::weak_ptr<KLNetSocket>> connectionAttempts() const {
        return read(&State::connectionAttempts);
    }

    // The pings and time-outs of the registered peer, which its context asks for. A ping or
    // time-out is armed only while this peer holds the registration, checked on its queue; a
    // recycle cancels the old peer's there after it moved the registration, so none outlives it.
    void cancelPendingRequests();
    // The next ping after interval, earlier pings and time-outs cancelled.
    void rearmPing(Duration interval);
    void armTimeOut(Duration timeout);

private:
    // On the queue.
    void schedulePing(Duration delay);
    void scheduleTimeOut(Duration delay);

    // The main channel's handlers (TunnexPeerMainChannel.cpp) and the forwarding messages' hooks
    // (streams: forward/TunnexPeerForwards.cpp; datagrams and results: TunnexPeerDatagramForwards.cpp).
    void handleMainChannelMessage(const TunnexMainChannelMessage& message);
    void handleKeyExchangeMessage(const TunnexMainChannelMessage& message);
    void addRemoteForward(const TunnexForwardRequest& request);
    void addLocalUDPForward(const TunnexForwardRequest& request);
    // Whether the context's policy lets a remote have this datagram forward (a refusal is logged).
    bool answeredDatagramForwardAllowed(const TunnexForwardDestination& destination) const;
    void addRemoteUDPForward(const TunnexRemoteUDPForwardRequest& request);
    // Sends a datagram on; when the forward's guard refuses it, the forward is closed and the
    // remote told (a close notice with the forward's hash).
    void deliverForwardDatagram(const TunnexForwardDatagram& datagram);
    // The same for a forward whose guard refused it on its own (any thread).
    void closeRefusedDatagramForward(uint32_t channelHash);
    // The remote's close notice for a datagram forward: its socket here is closed. false when no
    // datagram forward has that hash.
    bool closeDatagramForwardForHash(uint32_t channelHash);
    // The datagram half of requestPortForwardFromPort: this side listens on localPort (for
    // datagrams of this machine only when loopbackOnly).
    uint16_t requestDatagramForward(uint16_t localPort, const std::string& host, uint16_t remotePort,
                                    bool loopbackOnly, const std::shared_ptr<TunnexRemotePeer>& remotePeer);
    void reportPortForwardResult(const ForwardSuccessResult& result);
    // The data channel for the shared hash under the pairing rule (TunnexPeerChannelOpening.cpp);
    // announce is the open-forward message of this side's own request. Any thread; done runs on
    // the peer's queue.
    void obtainChannel(const std::shared_ptr<TunnexRemotePeer>& remotePeer, uint32_t sharedHash,
                       std::optional<Bytes> announce, ChannelCompletion done);
    // On the queue: carries out what the opener decided and arms its next tick.
    void runChannelOpener(TunnexChannelOpener::Output out);
    void tickChannelOpener();
    // Every waiting opening fails (the tunnel ends).
    void failChannelOpenings();
    TunnexChannelOpener::Facts channelOpenerFacts();
    // On the queue: samples what the channel opened last hears, until its remote has sent data
    // or the moment until has passed.
    void watchLastChannel(std::chrono::steady_clock::time_point until);
    // Any thread, before a channel closes: keeps what it heard when it is the one opened last.
    void noteLastChannelFacts(const std::shared_ptr<TunnexSocket>& channel);
    // On the queue: reads every message the main channel holds now (besides the socket manager's
    // poll thread, which reads one message per pass) and handles all that were read so far.
    void readWaitingMainChannelMessages();
    // On the queue: handles the messages read so far, in the order read.
    void handleReadMainChannelMessages();
    // Reads one waiting message into the inbox: true when one was taken, false when none waits (or
    // no channel is there yet); an error when the channel is to be dropped. In a read turn.
    TunnexResult<bool> readMainChannelMessage(TunnexMainChannelLink::ReadTurn& turn);
    // The outcome of one data-channel connect, on the queue: the channel entered under a fresh
    // hash, or empty after the failure has ended the tunnel.
    std::shared_ptr<TunnexSocketImpl> channelConnected(const std::shared_ptr<TunnexRemotePeer>& remotePeer, int udpFd,
                                                       const TunnexResult<int>& opened);
    // The answering side's connection to the named host, once its channel exists and the name is
    // looked up (on the global queue); keys are the tunnel's when it encrypts. done (optional) gets
    // whether the forward was set up, once the policy has judged who took the connection; a
    // failure has told the remote and closed the channel.
    void connectAnsweredForward(const TunnexForwardRequest& request,
                                const std::shared_ptr<TunnexRemotePeer>& remotePeer,
                                const std::shared_ptr<TunnexSocketImpl>& channel,
                                const std::shared_ptr<const TunnexChannelKeys>& keys, const SockAddrPtr& address,
                                const std::string& canonical, std::function<void(bool)> done);
    // The answer to a forward this side will not or cannot connect: a failed result, the
    // channel closed on both sides and its opening counted down.
    void refuseAnsweredForward(const TunnexForwardRequest& request, const std::shared_ptr<TunnexSocketImpl>& channel);
    void markClosedWhenDelivered(const std::shared_ptr<TunnexSocketImpl>& channel,
                                 std::chrono::steady_clock::time_point deadline, uint64_t bytesSeen);
    // True the first time the current tunnel ends, so its outcome is reported once. On the queue.
    bool claimMainChannelEnd() { return mainChannelLink_.claimEnd(); }
    // Publishes the link's count and delayed close.
    void publishTunnelCount();
    void closeMainChannel();

    // The dispatcher's branches.
    // A classified datagram of the handoff or ping socket, on the queue.
    void handleDatagram(KLNetSocket& socket, const Bytes& bytes, const TunnexPeerDatagram& datagram,
                        const sockaddr_in& sender, bool onPingSocket);
    void handleServerReply(KLNetSocket& socket, std::span<const uint8_t> bytes, bool onActivePingSocket);
    // The peer whose attempt this datagram belongs to, when it is not this one (joinAttemptOf).
    std::shared_ptr<TunnexPeer> joinedAttemptPeerFor(const TunnexPeerDatagram& datagram) const;
    // One send of a connect request, and the next one armed on the queue, for as long as the
    // attempt of that connection handle is under way.
    void repeatInvitationRequest(const std::shared_ptr<const Bytes>& datagram, const std::shared_ptr<KLNetSocket>& socket,
                                 uint16_t port, int sent, uint64_t handle);
    void handleHello(KLNetSocket& socket, const TunnexPeerDatagram& datagram, const sockaddr_in& sender,
                     const std::string& senderText);
    void handleConfirm(KLNetSocket& socket, const TunnexPeerDatagram& datagram, const sockaddr_in& sender,
                       const std::string& senderText);
    void handleAccept(KLNetSocket& socket, const TunnexPeerDatagram& datagram, const sockaddr_in& sender,
                      const std::string& senderText);
    // A datagram of the forward of channelHash, on the queue: sent on over the main channel.
    void relayForwardDatagram(uint32_t channelHash, const Bytes& bytes, bool fromLoopback);
    void handleUDTPacket(KLNetSocket& socket, const sockaddr_in& sender, const std::string& senderText);
    // What a hole-punch word carries into its handler once it passed the checks every word passes.
    struct AdmittedHandshakeWord {
        std::shared_ptr<TunnexPeerConnectionLayer> layer;
        std::shared_ptr<TunnexRemotePeer> stun;
        std::shared_ptr<TunnexTransaction> transaction;
        bool originator = false;
    };
    // A hole-punch layer runs, the completion has not started, and the datagram is the record of
    // the attempt under way from an address its invitation named; nothing (logged) otherwise.
    std::optional<AdmittedHandshakeWord> admitHandshakeWord(const TunnexPeerDatagram& datagram,
                                                            const sockaddr_in& sender, const std::string& senderText);
    // The transaction of the attempt under way when the datagram is its record and comes from an
    // address the invitation named; null (logged) otherwise.
    std::shared_ptr<TunnexTransaction> attemptTransactionOf(const TunnexPeerDatagram& datagram,
                                                            const std::shared_ptr<TunnexRemotePeer>& stun,
                                                            const sockaddr_in& sender, const std::string& senderText);
    // Points the remote at the sender, hands the socket to the transport and starts the completion.
    void completeTowardSender(TunnexPeerConnectionLayer& layer, const std::shared_ptr<TunnexRemotePeer>& stun,
                              KLNetSocket& socket, const sockaddr_in& sender);
    // True (and logged) once the connection's completion has started.
    bool ignoredAfterCompletion(const std::string& senderText) const;
    // Points the remote record at the sender of the last datagram that passed the tests.
    void pointStunPeerAtSender(const std::shared_ptr<TunnexRemotePeer>& remote, KLNetSocket& socket,
                               const sockaddr_in& sender);
    // The transaction of a record, logging a missing one or one of another remote.
    std::shared_ptr<TunnexTransaction> transactionOfRecord(int64_t transactionId,
                                                           const std::shared_ptr<TunnexRemotePeer>& stunPeer,
                                                           bool* matchesStunPeer);

    // What the queue owns of the peer and other threads read: the fields behind the properties.
    // The queue works on state_; it publishes a copy as the snapshot whenever it changes one.
    struct State {
        uint64_t assignedId = 0;
        uint64_t pingCounter = 0;
        uint64_t pongCounter = 0;
        uint64_t peerConnectionHandle = 0;
        bool cancel = false;
        bool contactedServer = false;
        bool usingEncryption = false;
        bool mainChannelPersists = true;
        bool connectionComplete = false;
        bool handoffComplete = false;  // the handoff socket's loop stops at its next look
        // The main-channel link's count of data channels and whether its delayed close is queued.
        uint16_t tunnelCount = 0;
        bool closeOfMainChannelQueued = false;
        TunnexTunnelStatus connectionStatus = TunnexTunnelDisconnected;
        std::shared_ptr<KLNetSocket> handoffSocket;
        std::shared_ptr<TunnexSocket> mainChannel;
        std::shared_ptr<TunnexRemotePeer> stunPeer;
        std::shared_ptr<TunnexRemotePeer> requestedRemote;  // of the latest connect request
        Bytes privateKey;
        std::string serverHost;
        Date connectionInitiationDate;
        sockaddr_storage extAddress{};
        std::weak_ptr<TunnexPeerDelegate> delegate;
        std::weak_ptr<TunnexPeerProgressDelegate> progressDelegate;
        std::weak_ptr<TunnexPeerInviteDelegate> inviteDelegate;
        std::weak_ptr<TunnexForwardManagerLink> forwardManager;
        // The sockets are held weakly: an answered fresh socket belongs to its wait or its
        // completion, and a closed one kept here would hold its wake descriptor for as long as
        // the peer lives.
        std::map<std::string, std::weak_ptr<KLNetSocket>> connectionAttempts;
    };
    template <class Field>
    Field read(Field State::*field) const {
        if (onQueue()) return state_.*field;
        return (*snapshot()).*field;
    }
    // Runs change on the state and publishes it: at once on the queue, else posted to it.
    void change(std::function<void(State&)> change);
    template <class Field, class Value>
    void set(Field State::*field, Value&& value) {
        change([field, value = Field(std::forward<Value>(value))](State& state) mutable {
            state.*field = std::move(value);
        });
    }
    std::shared_ptr<const State> snapshot() const;
    void publish();

    const bool wantEncryption_;
    const TunnexClock clock_;
    const std::shared_ptr<TunnexContext> context_;
    const std::unique_ptr<SerialQueue> queue_;

    // Owned by the queue.
    State state_;
    // Shared: the snapshot is what the loop threads, the poll thread, the manager and the daemon
    // read of the peer; its lock is held only to hand it over.
    mutable std::mutex snapshotMutex_;
    std::shared_ptr<const State> snapshot_;
    // Shared: counts read from any thread, for tests and logs; nothing decides on them (see
    // mainChannelMessagesDone, requestsJoinedToAttempt and settledDatagramsIgnored).
    std::array<std::atomic<size_t>, 256> mainChannelDone_{};
    std::atomic<size_t> requestsJoined_{0};
    std::atomic<size_t> requestsStarting_{0};
    mutable std::atomic<size_t> settledDatagramsIgnored_{0};

    // The attempt this peer's socket joined (read by the socket's loop thread).
    mutable std::mutex joinedMutex_;
    std::weak_ptr<TunnexPeer> joinedPeer_;  // guarded by joinedMutex_
    int64_t joinedTransaction_ = 0;         // guarded by joinedMutex_

    // Owned by the queue: the handshake's progress, the key exchange of the current main channel,
    // the encryption model and the keys handed to data channels (once complete).
    bool connectionCompletionInitiated_ = false;
    bool handshakeConfirmed_ = false;
    std::vector<std::shared_ptr<TunnexPeer>> joinedPeers_;
    bool tornDown_ = false;
    TunnexEncryptionHandshake keyExchange_{false};
    std::shared_ptr<TunnexEncryption> encryptModel_;
    std::shared_ptr<const TunnexChannelKeys> channelKeys_;

    // State grouped by concern; each says what guards it.
    TunnexMainChannelLink mainChannelLink_;
    TunnexChannelTable channelTable_;
    TunnexDatagramForwardTable datagramForwards_;
    TunnexChannelOpenings channelOpenings_;  // TunnexPeerChannelOpening.cpp
    TunnexPingTimers pingTimers_;
};

}  // namespace kl
