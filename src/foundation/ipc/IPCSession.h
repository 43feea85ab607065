// One connected AF_UNIX stream socket of the IPC transport, served by an IPCPoller: a thread that
// polls many sessions' sockets and its own eventfd, decodes incoming frames and writes queued ones.
// A listener's accepted sessions share one poller (an idle connection costs a descriptor, not a
// thread); a connecting session has a poller of its own, whose thread connects it first.
//
// Callbacks run on the poller's thread and must only hand work over (push to a list, post to a
// queue). A session decodes one frame at a time: the next is decoded, and its socket read, only once
// the owner has let go of the one before (see SessionCallbacks::frame) and the peer has read what
// was sent to it down to kPauseReadingAtQueuedFrames; until then the socket's own buffer holds what
// the peer sends, and the peer waits. The owner stops a session with stop(): no callback of it runs once stop() returns, and its
// socket is closed only after the poller no longer polls it. A session that ends on its own (the
// peer closed, a read or write failed, a bad frame, a peer that does not read, or an accepted peer
// that takes longer than kFrameTimeout to complete a frame) reports that once through `ended`;
// callers still call stop().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/IPCWire.h"

namespace kl::ipc {

// What frames queued for a peer cost in memory (queuedFrameCost: the heap block each takes and its
// slot in the queue, not only its bytes), past which a peer that is not reading them is given up,
// so that messages sent to a stuck peer unasked cannot make this process's memory grow without bound.
inline constexpr size_t kMaxQueuedOutputBytes = 16u << 20;
// Replies are what a peer asks for: a session whose peer leaves this many frames, or this much
// (as counted by queuedFrameCost), unread stops reading its requests until the peer reads, so that
// requests sent without reading the replies wait in the peer's socket, not here.
inline constexpr size_t kPauseReadingAtQueuedFrames = 16;
inline constexpr size_t kPauseReadingAtQueuedBytes = 256u << 10;
// What a frame of `size` bytes takes while queued: its heap block and its slot in the queue.
size_t queuedFrameCost(size_t size);
// How long a client retries while the listener's backlog is full.
inline constexpr std::chrono::seconds kConnectRetryLimit{10};
// How long an accepted peer may take to send its first frame, or to finish one it started, before
// the connection is closed: a local user cannot keep connections open without speaking. Counted
// only while the poller waits for the peer, not while the peer's bytes wait for the poller.
inline constexpr std::chrono::seconds kFrameTimeout{5};
// Received frames not yet handled (counted as decoded, where that is more than their size on the
// wire), over all sessions of a poller (all accepted connections of a listener), beyond which none
// of them is decoded: however many connections a peer opens, what they make this process hold stays
// about this much and one frame more. Small, because the frames handed out wait on their owner's
// queue, where a request that comes later from anyone waits behind them: what they sum to is how
// long another peer may wait. As room comes free, the frames waiting are decoded first
// from the user with the least unhandled, then from the connection that has waited longest, so a
// user flooding from many connections does not keep another user's request waiting.
inline constexpr size_t kMaxPollerBacklogBytes = 256u << 10;
// Frames being read, over all sessions of a poller. A frame larger than kUnreservedFrameBytes is
// read only once the room for all of it is set aside here (room for two of the largest), so that
// many peers each sending part of a large frame hold no more than this between them.
inline constexpr size_t kUnreservedFrameBytes = 64u << 10;
inline constexpr size_t kMaxPollerReadingBytes = 2 * (kFrameHeaderSize + kMaxFrameBody);
// Bytes queued for all sessions of a poller together; past this the session with the most waiting
// (a peer that does not read) is given up, whichever session's send went over.
inline constexpr size_t kMaxPollerQueuedOutputBytes = 32u << 20;

class IPCPoller {
public:
    // label names the thread's work in logs; maxDecodedFrameBytes what one frame of its sessions
    // may decode to (see FrameReader::limitDecodedSize).
    explicit IPCPoller(std::string label, size_t maxDecodedFrameBytes = kMaxDecodedFrameBytes);
    // Stops and joins the thread (only lets it finish when run on it).
    ~IPCPoller();
    IPCPoller(const IPCPoller&) = delete;
    IPCPoller& operator=(const IPCPoller&) = delete;

    // What the poller's sessions hold at the moment: the room set aside for large frames being
    // read, the bytes their frame readers hold allocated, what the frames queued for their peers
    // cost, the frames handed out and not yet handled (with what they cost), and the frames read
    // whole that wait for room in the backlog.
    struct Usage {
        size_t readingRoom = 0;
        size_t readerBytes = 0;
        size_t queuedOutput = 0;
        size_t unhandledFrames = 0;
        size_t backlog = 0;
        size_t waitingFrames = 0;
    };
    Usage usage() const;

    struct Core;  // shared by the poller object, its thread and its sessions

private:
    friend class IPCSession;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

// The reason `ended` gives for the orderly end: the peer closed its side.
inline constexpr const char* kPeerClosedReason = "the peer closed the connection";

struct SessionCallbacks {
    // A connecting session reached its listener.
    std::function<void(const PeerCredentials&)> connected;
    // One decoded frame, and the token that stands for it until it has been handled: dropping the
    // token lets the session decode its next frame. Meanwhile the frame counts against the poller's
    // backlog (kMaxPollerBacklogBytes) at its size on the wire or, if larger, decoded.
    std::function<void(Frame&&, std::shared_ptr<void> handled)> frame;
    // The number of frames written so far (after each pass that wrote something).
    std::function<void(uint64_t framesWritten)> written;
    // The session is over. established: the socket had been connected.
    std::function<void(const std::string& reason, bool established)> ended;
};

class IPCSession {
public:
    // Serves an accepted socket on poller (ownership of fd passes to the session).
    static std::shared_ptr<IPCSession> startAccepted(int fd, SessionCallbacks callbacks, std::shared_ptr<IPCPoller> poller);
    // Connects to path first; a failure is reported through `ended` with established false.
    static std::shared_ptr<IPCSession> startConnecting(std::filesystem::path path, SessionCallbacks callbacks);

    ~IPCSession();
    IPCSession(const IPCSession&) = delete;
    IPCSession& operator=(const IPCSession&) = delete;

    // Queues one encoded frame. False when the session is over; a frame that would take the queue
    // past kMaxQueuedOutputBytes (as counted by queuedFrameCost) ends the session instead.
    bool send(Bytes frame);
    // Frames accepted by send() so far, and frames completely written so far.
    uint64_t framesQueued() const;
    uint64_t framesWritten() const;
    // Takes the session off its poller, waiting for a callback of it that is running (unless
    // called from one). No callback runs after stop() returns.
    void stop();

    struct State;  // shared by the session object and its poller

private:
    IPCSession(std::shared_ptr<State> state, std::shared_ptr<IPCPoller> poller);
    std::shared_ptr<State> state_;
    std::shared_ptr<IPCPoller> poller_;
};

}  // namespace kl::ipc
