// The engine under the klipc_ functions: one listener, client or accepted (server) connection of a
// local service, carrying kl::Value dictionaries.
//
// Events (new connection, message, interrupted, invalid) and barriers go into the connection's
// inbox and are handed to the event handler one at a time, in order, on the connection's queue,
// and only once the connection has been resumed. Reply handlers run once on the queue given with
// the request. A connection holds one received message at a time: the next is read and decoded
// only once the handler (of the event, or of the reply) has returned from the one before, so a
// peer cannot make it hold more than one message, and the peer's socket slows the peer down.
//
// Lifecycle rules (the same as the platform transport this stands in for):
//  - A client connects on its first send. If it cannot, it becomes invalid (kind 2). When an
//    established connection drops it reports kind 1, its pending replies get kind 1, and the next
//    send connects again.
//  - An accepted connection whose peer goes away, or that sees a bad frame, becomes invalid.
//  - cancel() makes the connection invalid: kind 2 is its last event, pending replies get kind 2.
//  - After kind 2 the handler is released.
//
// Limits (IPCConnectionLimits.h): a listener keeps at most kMaxListenerConnections accepted
// connections, the last kConnectionsKeptBack of them for root and the peers its owner favours, and
// kMaxConnectionsPerUser per user (root and administrators exempt; a subordinate uid counts as its
// owner); others are closed at once.
//
// Threads: a listener has its IPCAcceptor thread and one IPCPoller thread that serves all its
// accepted connections; a client has a poller of its own. They only push to the inbox and post to
// queues. mutex_ guards every mutable field; it is never held
// while joining a thread or calling a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PerUserLogThrottle.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/IPCQueue.h"
#include "foundation/ipc/IPCWire.h"
#include "platform/Value.h"

namespace kl::ipc {

class IPCSession;
class IPCAcceptor;
class IPCConnectionLimits;
class IPCPoller;
class IPCUserTurns;
struct SessionCallbacks;

enum class EventKind : int32_t {
    Interrupted = 1,
    Invalid = 2,
    NewConnection = 3,
    Message = 4,
};

// A received dictionary and what a reply to it needs.
struct ReceivedMessage {
    Value body;
    uint64_t sessionId = 0;  // the socket session it came on
    uint64_t requestId = 0;  // non-zero: the sender waits for a reply
};

class IPCConnection;

struct IPCEvent {
    EventKind kind = EventKind::Message;
    std::shared_ptr<IPCConnection> connection;  // NewConnection: the accepted connection, suspended
    ReceivedMessage message;                    // Message
};

using EventHandler = std::function<void(IPCEvent&)>;
// Runs once: (Message, the reply) or (Interrupted or Invalid, nullptr).
using ReplyHandler = std::function<void(EventKind, ReceivedMessage*)>;

class IPCConnection : public std::enable_shared_from_this<IPCConnection> {
public:
    enum class Role { Listener, Client, Server };

    // queue null: a private serial queue. serviceName must satisfy isValidServiceName(). A
    // listener given a queue hands its accepted connections' events to that queue as well, so
    // that handling a message there is all its handling; without one, each accepted connection
    // has a private serial queue.
    // maxMessageBytes: what one message of a peer may decode to (at most kMaxDecodedFrameBytes),
    // for a service whose requests are small.
    static std::shared_ptr<IPCConnection> listener(std::string serviceName, std::shared_ptr<IPCQueue> queue,
                                                   size_t maxMessageBytes = kMaxDecodedFrameBytes);
    static std::shared_ptr<IPCConnection> client(std::string serviceName, std::shared_ptr<IPCQueue> queue,
                                                 bool privileged);
    // A connection accepted by a listener (takes the descriptor), served by the listener's poller,
    // holding its slot under the listener's limits until it ends, logging what its peer does
    // wrong in the listener's per-user log (PerUserLogThrottle.h), and delivering its events on
    // queue (null: a private serial queue), taking turns there with other users' connections
    // through turns (when queue is the listener's) as the user counted (countedAs(peer.euid)).
    static std::shared_ptr<IPCConnection> accepted(std::string serviceName, int fd, const PeerCredentials& peer,
                                                   uid_t counted, std::shared_ptr<IPCPoller> poller,
                                                   std::shared_ptr<void> slot,
                                                   std::shared_ptr<PerUserLogThrottle> peerFaults,
                                                   std::shared_ptr<IPCQueue> queue, std::shared_ptr<IPCUserTurns> turns);

    ~IPCConnection();
    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    void setEventHandler(EventHandler handler);
    // A listener's, before it resumes: who besides root may use the room kept back from the
    // others (judged once per uid for a few seconds, off the lock; see IPCConnectionLimits.h).
    void setFavouredPeers(std::function<bool(uid_t)> favoured);
    void resume();
    void cancel();

    void send(const Value& body);
    void sendWithReply(const Value& body, std::shared_ptr<IPCQueue> replyQueue, ReplyHandler handler);
    // Answers a request received on session sessionId; dropped when that session is gone.
    void sendReply(uint64_t sessionId, uint64_t requestId, const Value& body);
    // Runs barrier on the connection's queue once everything sent before it has been written.
    void sendBarrier(Task barrier);

    // The peer of the current (or last) socket; nothing before a client first connects.
    std::optional<PeerCredentials> peer() const;
    // Why a listener could not listen (its socket could not be opened); nothing otherwise.
    std::optional<std::string> listenFailure() const;
    Role role() const { return role_; }
    const std::string& serviceName() const { return name_; }
    std::string description() const;

    // Stops everything without further events: threads joined, sockets closed, pending replies
    // answered with kind 2. For the owner that drops the connection; also run by the destructor.
    void shutdown();

private:
    struct InboxItem;
    struct PendingReply {
        uint64_t sessionId = 0;
        std::shared_ptr<IPCQueue> queue;
        ReplyHandler handler;
    };

    IPCConnection(Role role, std::string name, std::shared_ptr<IPCQueue> queue, bool privileged);

    void post(FrameKind kind, uint64_t requestId, const Value& body, std::optional<PendingReply> pending);
    void startSessionLocked(bool connecting, int fd);
    SessionCallbacks callbacksFor(uint64_t sessionId);
    void pushLocked(InboxItem item);
    void pushBarrierLocked(Task barrier);
    // Barriers waiting for writes run now: the session they waited on is gone.
    void releaseBarriersLocked();
    void scheduleDrainLocked();
    // Puts a drain on the queue: through the listener's turns for a listener given a queue and
    // its accepted connections, straight on the queue otherwise.
    void postDrainLocked();
    void drain();
    void process(InboxItem& item, const std::shared_ptr<const EventHandler>& handler);
    static void failReplies(std::vector<PendingReply>& replies, EventKind kind);

    void onConnected(uint64_t sessionId, const PeerCredentials& peer);
    void onFrame(uint64_t sessionId, Frame&& frame, std::shared_ptr<void> handled);
    void onWritten(uint64_t sessionId, uint64_t framesWritten);
    void onEnded(uint64_t sessionId, const std::string& reason, bool established);
    void onAccepted(int fd, const PeerCredentials& peer);

    const Role role_;
    const std::string name_;
    const bool queueGiven_;  // queue_ is the creator's, not a private one
    const std::shared_ptr<IPCQueue> queue_;
    const bool privileged_;
    size_t maxMessageBytes_ = kMaxDecodedFrameBytes;  // a listener's, for its accepted connections
    std::atomic<uint64_t> nextRequestId_{1};

    mutable std::mutex mutex_;
    std::shared_ptr<const EventHandler> handler_;
    bool resumed_ = false;
    bool invalid_ = false;   // no new events; kind 2 queued or delivered
    bool finished_ = false;  // kind 2 delivered, handler released
    bool shutDown_ = false;
    std::deque<InboxItem> inbox_;
    bool draining_ = false;
    std::shared_ptr<IPCSession> session_;
    uint64_t sessionId_ = 0;
    std::optional<PeerCredentials> peer_;
    uid_t counted_ = uid_t(-1);  // an accepted connection's: whose turns its drains take
    std::optional<std::string> listenFailure_;
    std::map<uint64_t, PendingReply> pending_;
    std::deque<std::pair<uint64_t, Task>> barriers_;  // frame count to wait for, block
    std::deque<Bytes> early_;                         // an accepted connection's sends before resume
    size_t earlyBytes_ = 0;
    int acceptedFd_ = -1;                             // an accepted connection before resume
    std::unique_ptr<IPCAcceptor> acceptor_;
    // A listener's and its accepted connections' poller (made when the listener resumes).
    std::shared_ptr<IPCPoller> poller_;
    std::shared_ptr<IPCConnectionLimits> limits_;  // a listener's
    std::function<bool(uid_t)> favoured_;          // a listener's, handed to its limits
    // A listener given a queue, and its accepted connections: their drains take turns by user
    // there, so a user flooding from many connections waits behind its own requests.
    std::shared_ptr<IPCUserTurns> turns_;
    std::shared_ptr<void> slot_;                    // an accepted connection's, until it ends
    // Lines a peer can bring about at will (a stray reply, an end other than a close), per user: a
    // listener's, shared with its accepted connections; none for a client.
    std::shared_ptr<PerUserLogThrottle> peerFaults_;
};

const char* roleName(IPCConnection::Role role);

}  // namespace kl::ipc
