// The one place where the tunnel waits for UDT data: the table of live tunnel sockets, keyed by
// UDT socket number, and one poll loop over them.
//
// The loop runs on a thread of its own. It starts with the first addition and ends once the table
// is empty after a removal; the next addition starts it again. Each cycle it looks at every
// socket's state and events (readable, room to send, broken) without waiting in UDT, acts on
// them, and then sleeps until something may have changed. For a readable main channel its
// listener reads one control message on the loop's thread; a readable data channel gets a bridge
// pass on its own bridge queue. A main channel whose read fails, or an unbridged socket whose
// connection is gone, is dropped (a main channel's listener then takes its tunnel down); a
// bridged data channel whose connection is gone gets a last pass, which delivers what UDT still
// holds and closes it. A socket whose UDT socket was closed behind the manager's back is pruned.
//
// UDT's own waits (select, epoll) look at their sockets every 10 ms and cannot be woken, so the
// loop sleeps on the tunnels' UDP sockets instead (TunnexDatagramWatch): UDT sends a datagram
// whenever it makes received data readable or finds room for our sends, and each such send ends
// the sleep. With nothing pending the loop then wakes only for those and for its life checks,
// about once a second; once quiet for a while it also lets UDT's own receive threads sleep
// longer, until anything is sent, received, connected or added again. Where send events cannot be
// relied on (a socket whose UDP socket is unknown, a system that refuses them, or a burst of
// traffic whose every datagram would end a sleep) it looks every kPollCycle instead.
//
// The loop also watches UDT connects under way (watchConnect) and waiting sends (watchSends): a
// data channel whose send queue is suspended is resumed once UDT has room; one whose sends are
// held, once the hold ends; a main channel with a message waiting is retried each cycle until UDT
// takes it or its limit passes. While any of these is pending the loop looks every kConnectPoll.
//
// Table changes take effect at once under the manager's lock, so a socket is polled as soon as
// addSocket() returns and a removed socket is never handed out again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "tunnel/TunnexResult.h"
#include "tunnel/channel/TunnexDatagramWatch.h"
#include "tunnel/channel/TunnexSendEventGuard.h"

namespace kl {

class TunnexSocketImpl;
class TunnexMainChannelListener;

// Seconds of one nap while no socket is registered (a nap ends at once on an addition or a watch).
inline constexpr double kSocketPollInterval = 0.1;
// How often a pending connect, or a send waiting for the loop, is looked at.
inline constexpr std::chrono::milliseconds kConnectPoll{1};
// How often the sockets are looked at while send events cannot be relied on.
inline constexpr std::chrono::milliseconds kPollCycle{10};
// Quiet this long, a loop counts as idle: its life checks then come further apart.
inline constexpr std::chrono::milliseconds kQuietAfter{30};
// The longest wait; life checks come no more often while idle.
inline constexpr std::chrono::milliseconds kIdleCheckInterval{1000};
// Quiet this long, with nothing unacknowledged, the loop lengthens UDT's receive waits to
// kIdleReceiveWait (see TunnexDatagramWatch): by then UDT's timers have done what follows traffic
// (its last acknowledgements come within 100 ms of it).
inline constexpr std::chrono::milliseconds kQuietBeforeSlowReceive{200};
inline constexpr std::chrono::milliseconds kIdleReceiveWait{1000};
// More send events than this within kSendEventWindow, in wakes that found nothing to read, is a
// burst of traffic: the loop stops sleeping on send events for kSendEventRest and looks every
// kPollCycle instead (see TunnexSendEventGuard).
inline constexpr int kSendEventBudget = 64;
inline constexpr std::chrono::milliseconds kSendEventWindow{10};
inline constexpr std::chrono::milliseconds kSendEventRest{50};

class TunnexSocketManager {
public:
    // The process's one manager, created on first use and never destroyed.
    static TunnexSocketManager& sharedInstance();
    ~TunnexSocketManager();
    TunnexSocketManager(const TunnexSocketManager&) = delete;
    TunnexSocketManager& operator=(const TunnexSocketManager&) = delete;

    // Registers the socket under its current UDT socket number and starts the loop if needed.
    void addSocket(const std::shared_ptr<TunnexSocketImpl>& socket);
    // Unregisters the socket and sets its UDT socket number to 0.
    void removeSocket(const std::shared_ptr<TunnexSocketImpl>& socket);
    uint64_t currentSocketCount() const;
    // Null for 0, UDT's invalid socket and numbers not in the table.
    std::shared_ptr<TunnexSocketImpl> socketForSocketNumber(int number) const;
    // The UDT socket numbers of every registered socket.
    std::set<int> selectSocketsWithDescriptorSet() const;
    // Asks every listener that owns a registered socket, once each, to take its tunnel down.
    void askPeersToDisconnect();

    // A main channel from whose remote nothing (data or acknowledgement) was heard for
    // probeAfter seconds is probed; heard nothing for silenceLimit more seconds, it is dropped and
    // its tunnel taken down. UDT's own expiry would take close to a minute.
    void setLivenessLimits(double probeAfterSeconds, double silenceLimitSeconds);

    // A socket's bridge pass has ended: a loop that paused because that pass was busy looks again
    // at once (data that arrived meanwhile would otherwise wait out the pause).
    void bridgePassEnded();

    // Called once with the UDT socket number when the connect completes, or with the error when it
    // broke or its deadline passed (the socket is left to the caller either way). Runs on the
    // loop's thread: anything longer than a few calls belongs on a queue of the caller's.
    using ConnectCompletion = std::function<void(TunnexResult<int>)>;
    // Watches a UDT socket whose non-blocking connect was started, starting the loop if needed.
    // When the process is ending (no loop runs any more), completes at once with an error.
    // udpFd, when known, is the UDP socket under it: once connected, UDT's receive thread there is
    // woken (see below).
    void watchConnect(int udtSocket, std::chrono::steady_clock::time_point deadline, ConnectCompletion completion,
                      int udpFd = -1);
    size_t pendingConnectCount() const;

    // Calls socket->resumeSends() once, from the loop's thread, when it has reason to go on (see
    // above), starting the loop if needed. False when the process is ending (no loop runs).
    bool watchSends(const std::shared_ptr<TunnexSocketImpl>& socket);
    size_t watchedSendCount() const;
    // True on the loop's thread, where waiting for a connect would wait for itself.
    bool isLoopThread() const;

    // Diagnostics: whether the loop's thread runs, and how many loops have started.
    bool isPolling() const;
    uint64_t pollLoopsStarted() const { return loopsStarted_.load(); }
    // Diagnostics: waits that relied on send events to end, and waits a send event ended.
    uint64_t eventWaits() const { return eventWaits_.load(); }
    uint64_t waitsEndedBySend() const { return waitsEndedBySend_.load(); }

private:
    TunnexSocketManager() = default;
    // Ends the poll loop for good (at exit, before UDT is cleaned up).
    void stopPolling();
    void waitForSocketsWithTimeout(std::stop_token stop, double timeout);
    // Returns true when the loop must end, marking it ended under the lock.
    bool loopShouldEnd(const std::stop_token& stop);
    void nap(const std::stop_token& stop, double seconds);
    void pruneClosedSockets();
    // Must hold mutex_: starts the loop unless it runs or the process is ending.
    void startLoopLocked();
    // Must hold mutex_: ends a nap or a wait of the loop.
    void wakeLoopLocked();
    // Must hold mutex_: enters or forgets the socket's UDP socket in the datagram watch.
    void watchDatagramsLocked(int number, const std::shared_ptr<TunnexSocketImpl>& socket);
    void unwatchDatagramsLocked(int number);
    // On the loop's thread: turns send events on unless a burst of them has them resting; whether
    // a wait may rely on them.
    bool sendEventsUsable(std::chrono::steady_clock::time_point now);
    // On the loop's thread: what UDT says of each socket now, without waiting.
    struct Readiness {
        std::set<int> readable;  // data or a complete message waits, or the connection is gone
        std::set<int> writable;  // of roomWanted, those UDT has room for
        bool gone = false;       // a socket that UDT no longer knows: prune
    };
    Readiness lookAtSockets(const std::set<int>& numbers, const std::set<int>& roomWanted);
    // On the loop's thread: counts the last wake's send events against the burst guard.
    void judgeSendEvents(bool foundReadable);
    // On the loop's thread: waits for a send event, a wake or the time-out; seen is the wake count
    // when the cycle began.
    void waitForEvents(const std::stop_token& stop, uint64_t seen, std::chrono::milliseconds timeout,
                       bool relyOnSends);
    // On the loop's thread: whether any of the sockets has data UDT has not seen acknowledged.
    static bool anyUnacknowledged(const std::set<int>& numbers);
    // On the loop's thread: lengthens UDT's receive waits when the loop has been quiet long
    // enough, and restores them when it no longer is.
    void adjustReceiveWaits(const std::set<int>& numbers, bool quiet);
    // On the loop's thread: completes the connects that ended or ran out of time.
    void checkConnects();
    struct PendingConnect {
        std::chrono::steady_clock::time_point deadline;
        ConnectCompletion completion;
        int udpFd = -1;
    };
    static std::shared_ptr<TunnexMainChannelListener> mainChannelListenerOf(
        const std::shared_ptr<TunnexSocketImpl>& socket);
    // On the loop's thread, about once a second: probes quiet main channels and returns the ones
    // whose remote stayed silent past the limit.
    struct Quiet {
        std::shared_ptr<TunnexSocketImpl> socket;
        std::shared_ptr<TunnexMainChannelListener> listener;
        bool silent = false;  // the remote stopped answering
    };
    std::vector<Quiet> checkLiveness();
    // On the loop's thread: fills writeSet with the watched sockets that wait for room and
    // returns those to resume now (hold or limit over, socket no longer connected).
    std::vector<std::shared_ptr<TunnexSocketImpl>> collectWatchedSends(std::set<int>& writeSet);
    // Forgets the sockets and resumes them.
    void resumeSends(const std::vector<std::shared_ptr<TunnexSocketImpl>>& sockets);
    struct Liveness {
        int64_t heard = -1;  // the remote's packets and acknowledgements received so far
        std::chrono::steady_clock::time_point lastHeard{};
        std::chrono::steady_clock::time_point probed{};  // zero while no probe is outstanding
    };
    std::map<int, Liveness> liveness_;  // the loop's thread only
    std::chrono::steady_clock::time_point nextLivenessCheck_{};  // the loop's thread only
    std::atomic<int64_t> probeAfterMs_{3000};
    std::atomic<int64_t> silenceLimitMs_{6000};

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::map<int, std::shared_ptr<TunnexSocketImpl>> table_;  // guarded by mutex_
    std::map<int, PendingConnect> connects_;                  // guarded by mutex_
    std::map<int, std::shared_ptr<TunnexSocketImpl>> watchedSends_;  // guarded by mutex_
    bool mayConsiderPollingExit_ = false;                     // guarded by mutex_
    bool polling_ = false;                                    // guarded by mutex_
    bool stopped_ = false;  // the process is ending: no loop starts again; guarded by mutex_
    uint64_t wakeups_ = 0;  // ends a nap when it changes; guarded by mutex_
    TunnexDatagramWatch datagrams_;
    std::map<int, int> datagramDescriptors_;  // UDT socket to the UDP socket watched; guarded by mutex_
    size_t unwatchedSockets_ = 0;             // table entries whose UDP socket is not watched; guarded by mutex_
    std::atomic<bool> loopWaiting_{false};    // the loop is in (or entering) a wait on the watch
    std::chrono::steady_clock::time_point lastActivity_{};  // the loop's thread only
    std::set<int> slowedFor_;  // the table when UDT's receive waits were lengthened; the loop's thread only
    // The burst guard of send events; the loop's thread only.
    TunnexSendEventGuard sendEventGuard_{{kSendEventBudget, kSendEventWindow, kSendEventRest}};
    int unjudgedSendEvents_ = 0;  // those of the last wake, until the next look
    std::jthread loop_;                                       // started and joined under mutex_
    std::atomic<uint64_t> loopsStarted_{0};
    std::atomic<uint64_t> eventWaits_{0};
    std::atomic<uint64_t> waitsEndedBySend_{0};
};

}  // namespace kl
