#include "tunnel/channel/TunnexSocketManager.h"

#include <udt/udt.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "foundation/KLTLogging.h"
#include "platform/Executors.h"
#include "tunnel/TunnexErrors.h"
#include "tunnel/channel/TunnexMainChannelListener.h"
#include "tunnel/channel/TunnexSocketImpl.h"
#include "tunnel/channel/UdtStartup.h"

namespace kl {

TunnexSocketManager& TunnexSocketManager::sharedInstance() {
    static TunnexSocketManager* manager = [] {
        udtStartup();
        auto* created = new TunnexSocketManager();
        // Exit handlers run in reverse order of registration: this one, registered after UDT's
        // clean-up, ends the poll loop before UDT's globals go.
        std::atexit([] { sharedInstance().stopPolling(); });
        return created;
    }();
    return *manager;
}

TunnexSocketManager::~TunnexSocketManager() { stopPolling(); }

void TunnexSocketManager::stopPolling() {
    std::jthread loop;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
        loop = std::move(loop_);
    }
    // The loop checks its stop token each cycle; its naps wake on it.
    loop.request_stop();
    if (loop.joinable()) loop.join();
}

void TunnexSocketManager::addSocket(const std::shared_ptr<TunnexSocketImpl>& socket) {
    if (!socket) return;
    int number = socket->udtSocket();
    std::lock_guard<std::mutex> guard(mutex_);
    mayConsiderPollingExit_ = false;
    if (number == 0 || number == UDT::INVALID_SOCK) {
        KLLog(kKLTLoggingLevelError, "Tunnel socket %u has no UDT socket to poll", socket->socketId());
    } else {
        if (table_.count(number)) unwatchDatagramsLocked(number);
        table_[number] = socket;
        watchDatagramsLocked(number, socket);
    }
    wakeLoopLocked();
    startLoopLocked();
}

void TunnexSocketManager::wakeLoopLocked() {
    ++wakeups_;
    wake_.notify_all();
    if (loopWaiting_.load()) datagrams_.ring();
}

void TunnexSocketManager::watchDatagramsLocked(int number, const std::shared_ptr<TunnexSocketImpl>& socket) {
    const int fd = socket->datagramDescriptor();
    if (fd >= 0 && datagrams_.add(fd)) {
        datagramDescriptors_[number] = fd;
    } else {
        datagramDescriptors_[number] = -1;
        ++unwatchedSockets_;
    }
}

void TunnexSocketManager::unwatchDatagramsLocked(int number) {
    auto entry = datagramDescriptors_.find(number);
    if (entry == datagramDescriptors_.end()) return;
    if (entry->second >= 0) datagrams_.remove(entry->second);
    else --unwatchedSockets_;
    datagramDescriptors_.erase(entry);
}

void TunnexSocketManager::startLoopLocked() {
    if (polling_ || stopped_) return;
    // The previous loop marked itself ended under this lock and touches nothing afterwards, so
    // joining it here is short.
    polling_ = true;
    if (loop_.joinable()) loop_.join();
    loopsStarted_.fetch_add(1);
    loop_ = std::jthread([this](std::stop_token stop) { waitForSocketsWithTimeout(stop, kSocketPollInterval); });
}

void TunnexSocketManager::watchConnect(int udtSocket, std::chrono::steady_clock::time_point deadline,
                                       ConnectCompletion completion, int udpFd) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!stopped_) {
            connects_[udtSocket] = {deadline, std::move(completion), udpFd};
            wakeLoopLocked();  // a napping or idle loop switches to the short cycle at once
            startLoopLocked();
            return;
        }
    }
    completion(TunnexError::udt(kUDTErrorConnectionLost, "Connection was broken."));
}

bool TunnexSocketManager::watchSends(const std::shared_ptr<TunnexSocketImpl>& socket) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return false;
    watchedSends_[socket->udtSocket()] = socket;
    wakeLoopLocked();  // a napping or idle loop looks at once
    startLoopLocked();
    return true;
}

size_t TunnexSocketManager::watchedSendCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return watchedSends_.size();
}

std::vector<std::shared_ptr<TunnexSocketImpl>> TunnexSocketManager::collectWatchedSends(std::set<int>& writeSet) {
    std::map<int, std::shared_ptr<TunnexSocketImpl>> watched;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        watched = watchedSends_;
    }
    std::vector<std::shared_ptr<TunnexSocketImpl>> due;
    for (const auto& [number, socket] : watched) {
        // A socket that left UDT's table is resumed to find out; so is one marked closed: its
        // waiting bytes are dropped and its close can run.
        if (socket->isClosed() || socket->udtSocket() != number || UDT::getsockstate(number) != CONNECTED) {
            due.push_back(socket);
        } else if (socket->sendsHeld()) {
            continue;
        } else if (socket->dataWaiting()) {
            writeSet.insert(number);
        } else {
            due.push_back(socket);  // a waiting message is simply tried again
        }
    }
    return due;
}

void TunnexSocketManager::resumeSends(const std::vector<std::shared_ptr<TunnexSocketImpl>>& sockets) {
    if (sockets.empty()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& socket : sockets) {
            for (auto entry = watchedSends_.begin(); entry != watchedSends_.end(); ++entry) {
                if (entry->second != socket) continue;
                watchedSends_.erase(entry);
                break;
            }
        }
        mayConsiderPollingExit_ = true;
    }
    for (const auto& socket : sockets) socket->resumeSends();
}

size_t TunnexSocketManager::pendingConnectCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return connects_.size();
}

bool TunnexSocketManager::isLoopThread() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return polling_ && loop_.get_id() == std::this_thread::get_id();
}

void TunnexSocketManager::checkConnects() {
    std::vector<std::pair<ConnectCompletion, TunnexResult<int>>> ended;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto entry = connects_.begin(); entry != connects_.end();) {
            const UDTSTATUS state = UDT::getsockstate(entry->first);
            std::optional<TunnexResult<int>> outcome;
            if (state == CONNECTED) {
                outcome.emplace(entry->first);
                // UDT's receive thread sends its first packet on the new connection (a keep-alive,
                // which completes the remote's side of the rendezvous when that is still waiting)
                // only at its next look at its timers, one receive wait later: it looks at once.
                if (entry->second.udpFd >= 0) datagrams_.wakeReceiver(entry->second.udpFd);
            } else if (state != CONNECTING && state != OPENED) {
                outcome.emplace(TunnexError::udt(kUDTErrorConnectionLost, "Connection was broken."));
            } else if (now > entry->second.deadline) {
                outcome.emplace(
                    TunnexError::udt(kUDTErrorConnectionSetupTimeout, "Connection setup failure: connection time out."));
            }
            if (!outcome) {
                ++entry;
                continue;
            }
            ended.emplace_back(std::move(entry->second.completion), std::move(*outcome));
            entry = connects_.erase(entry);
        }
        if (!ended.empty()) mayConsiderPollingExit_ = true;
    }
    for (auto& [completion, outcome] : ended) completion(std::move(outcome));
}

void TunnexSocketManager::removeSocket(const std::shared_ptr<TunnexSocketImpl>& socket) {
    if (!socket) return;
    std::lock_guard<std::mutex> guard(mutex_);
    mayConsiderPollingExit_ = true;
    int number = socket->udtSocket();
    if (number == 0) return;
    auto entry = table_.find(number);
    if (entry != table_.end() && entry->second == socket) {
        table_.erase(entry);
        unwatchDatagramsLocked(number);
    }
    socket->setUDTSocket(0);
}

uint64_t TunnexSocketManager::currentSocketCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return table_.size();
}

std::shared_ptr<TunnexSocketImpl> TunnexSocketManager::socketForSocketNumber(int number) const {
    if (number == 0 || number == UDT::INVALID_SOCK) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    auto entry = table_.find(number);
    return entry == table_.end() ? nullptr : entry->second;
}

std::set<int> TunnexSocketManager::selectSocketsWithDescriptorSet() const {
    std::set<int> numbers;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [number, socket] : table_) {
        if (int current = socket->udtSocket(); current != 0) numbers.insert(current);
    }
    return numbers;
}

bool TunnexSocketManager::isPolling() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return polling_;
}

std::shared_ptr<TunnexMainChannelListener> TunnexSocketManager::mainChannelListenerOf(
    const std::shared_ptr<TunnexSocketImpl>& socket) {
    auto listener = std::dynamic_pointer_cast<TunnexMainChannelListener>(socket->delegate());
    if (listener && listener->mainChannel() == socket) return listener;
    return nullptr;
}

void TunnexSocketManager::askPeersToDisconnect() {
    std::vector<std::shared_ptr<TunnexMainChannelListener>> listeners;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& [number, socket] : table_) {
            auto listener = std::dynamic_pointer_cast<TunnexMainChannelListener>(socket->delegate());
            if (!listener) continue;
            bool known = false;
            for (const auto& other : listeners) known = known || other == listener;
            if (!known) listeners.push_back(listener);
        }
    }
    // Off the loop's thread: a listener's teardown closes sockets, which changes the table.
    globalQueue().async([listeners] {
        for (const auto& listener : listeners) listener->disconnectFromPeers();
    });
}

bool TunnexSocketManager::loopShouldEnd(const std::stop_token& stop) {
    std::lock_guard<std::mutex> guard(mutex_);
    // An addition made after this check finds polling_ still true only while this cycle runs, and
    // this cycle looks at the table again: no socket is left unpolled.
    if (stop.stop_requested() ||
        (mayConsiderPollingExit_ && table_.empty() && connects_.empty() && watchedSends_.empty())) {
        polling_ = false;
        return true;
    }
    return false;
}

void TunnexSocketManager::nap(const std::stop_token& stop, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t seen = wakeups_;
    wake_.wait_for(lock, stop, std::chrono::duration<double>(seconds), [&] { return wakeups_ != seen; });
}

void TunnexSocketManager::bridgePassEnded() {
    std::lock_guard<std::mutex> guard(mutex_);
    wakeLoopLocked();
}

bool TunnexSocketManager::sendEventsUsable(std::chrono::steady_clock::time_point now) {
    if (!datagrams_.usable()) return false;
    if (sendEventGuard_.resting(now)) {
        datagrams_.reportSends(false);
        return false;
    }
    // On before the sockets are looked at: what UDT makes readable after the look ends the wait.
    if (!datagrams_.reportSends(true)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    return unwatchedSockets_ == 0;
}

void TunnexSocketManager::waitForEvents(const std::stop_token& stop, uint64_t seen, std::chrono::milliseconds timeout,
                                        bool relyOnSends) {
    if (!datagrams_.usable()) {
        nap(stop, std::chrono::duration<double>(std::min(timeout, kPollCycle)).count());
        return;
    }
    // Announced before the last look at the wake count: a waker either is seen here or rings.
    loopWaiting_.store(true);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (wakeups_ != seen || stop.stop_requested()) {
            loopWaiting_.store(false);
            return;
        }
    }
    if (relyOnSends) eventWaits_.fetch_add(1);
    const TunnexDatagramWatch::Wake wake = datagrams_.wait(timeout);
    loopWaiting_.store(false);
    // Off while the loop is awake: events pile up on the sockets' error queues, in the receive
    // buffer space that UDT's datagrams need, however long the loop takes over a cycle. The next
    // cycle turns them on again before it looks.
    datagrams_.reportSends(false);
    if (wake.reason == TunnexDatagramWatch::Woken::Sent) waitsEndedBySend_.fetch_add(1);
    unjudgedSendEvents_ = wake.sends;
}

void TunnexSocketManager::judgeSendEvents(bool foundReadable) {
    sendEventGuard_.judge(std::exchange(unjudgedSendEvents_, 0), foundReadable, std::chrono::steady_clock::now());
}

bool TunnexSocketManager::anyUnacknowledged(const std::set<int>& numbers) {
    for (int number : numbers) {
        int32_t unacknowledged = 0;
        int length = sizeof unacknowledged;
        if (UDT::getsockopt(number, 0, UDT_SNDDATA, &unacknowledged, &length) == UDT::ERROR || unacknowledged > 0) {
            return true;
        }
    }
    return false;
}

void TunnexSocketManager::adjustReceiveWaits(const std::set<int>& numbers, bool quiet) {
    const bool slowed = datagrams_.receiversSlowed();
    if (slowed) {
        // Whatever was sent is looked after by UDT's timers, which run on those threads.
        if (!quiet || numbers != slowedFor_ || anyUnacknowledged(numbers)) datagrams_.slowReceivers(std::nullopt);
        return;
    }
    if (quiet && std::chrono::steady_clock::now() - lastActivity_ >= kQuietBeforeSlowReceive &&
        !anyUnacknowledged(numbers)) {
        slowedFor_ = numbers;
        datagrams_.slowReceivers(kIdleReceiveWait);
    }
}

TunnexSocketManager::Readiness TunnexSocketManager::lookAtSockets(const std::set<int>& numbers,
                                                                  const std::set<int>& roomWanted) {
    Readiness ready;
    auto look = [&](int number, bool forRoom) {
        const UDTSTATUS state = UDT::getsockstate(number);
        if (state == NONEXIST || state == CLOSED || state == CLOSING) {
            ready.gone = true;
            return;
        }
        // A broken socket counts as readable (and as having room), as UDT's select counts it: its
        // owner finds out on reading.
        int32_t events = UDT_EPOLL_ERR;
        int length = sizeof events;
        if (state == CONNECTED && UDT::getsockopt(number, 0, UDT_EVENT, &events, &length) == UDT::ERROR) {
            ready.gone = true;
            return;
        }
        const bool broken = state != CONNECTED || (events & UDT_EPOLL_ERR) != 0;
        if (forRoom) {
            if (broken || (events & UDT_EPOLL_OUT) != 0) ready.writable.insert(number);
        } else if (broken || (events & UDT_EPOLL_IN) != 0) {
            ready.readable.insert(number);
        }
    };
    for (int number : numbers) look(number, false);
    for (int number : roomWanted) look(number, true);
    return ready;
}

// Called when UDT no longer knows a socket of the table. Sockets closed by this process leave the
// table before their UDT socket closes, so what is found here was closed behind the manager's
// back: it leaves the table, and its owner learns of it as of a lost connection.
void TunnexSocketManager::pruneClosedSockets() {
    std::vector<std::shared_ptr<TunnexSocketImpl>> gone;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto entry = table_.begin(); entry != table_.end();) {
            UDTSTATUS state = UDT::getsockstate(entry->first);
            if (state == NONEXIST || state == CLOSED || state == CLOSING) {
                gone.push_back(entry->second);
                entry->second->setUDTSocket(0);
                unwatchDatagramsLocked(entry->first);
                entry = table_.erase(entry);
            } else {
                ++entry;
            }
        }
        if (!gone.empty()) mayConsiderPollingExit_ = true;
    }
    // Ordinary: a channel whose other end closed (a client that is done) loses its UDT socket so.
    // A main channel's loss ends a tunnel, which the tunnel's own status reports.
    for (const auto& socket : gone) {
        auto listener = mainChannelListenerOf(socket);
        KLLog(listener ? kKLTLoggingLevelInfo : kKLTLoggingLevelDebug, "Tunnel socket %u lost its UDT socket; dropping it",
              socket->socketId());
        if (listener) {
            listener->disconnectFromPeers();
        } else {
            socket->setShouldBeClosed(true);
            socket->enqueueBridge();  // the pass sees the mark and closes the socket
        }
    }
}

void TunnexSocketManager::waitForSocketsWithTimeout(std::stop_token stop, double timeout) {
    pthread_setname_np(pthread_self(), "kl-udt-poll");  // told apart from UDT's own threads in top
    std::stop_callback endWait(stop, [this] { datagrams_.ring(); });
    lastActivity_ = std::chrono::steady_clock::now();
    while (!loopShouldEnd(stop)) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            seen = wakeups_;
        }
        const bool relyOnSends = sendEventsUsable(std::chrono::steady_clock::now());
        checkConnects();
        std::set<int> roomWanted;
        resumeSends(collectWatchedSends(roomWanted));
        const bool pending = pendingConnectCount() != 0 || watchedSendCount() != 0;
        const std::set<int> numbers = selectSocketsWithDescriptorSet();
        if (numbers.empty() && roomWanted.empty()) {
            judgeSendEvents(false);
            if (datagrams_.receiversSlowed()) datagrams_.slowReceivers(std::nullopt);
            // Nothing for UDT to tell: the nap ends at once on any addition or watch.
            if (pending) waitForEvents(stop, seen, kConnectPoll, relyOnSends);
            else nap(stop, timeout);
            continue;
        }
        Readiness ready = lookAtSockets(numbers, roomWanted);
        judgeSendEvents(!ready.readable.empty());
        if (ready.gone) {
            pruneClosedSockets();
            continue;
        }
        adjustReceiveWaits(numbers, relyOnSends && ready.readable.empty() && roomWanted.empty() && !pending);
        if (!ready.readable.empty()) lastActivity_ = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<TunnexSocketImpl>> writable;
        for (int number : ready.writable) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (auto entry = watchedSends_.find(number); entry != watchedSends_.end()) writable.push_back(entry->second);
        }
        resumeSends(writable);
        std::vector<Quiet> toClose = checkLiveness();

        bool acted = !writable.empty();
        for (int number : ready.readable) {
            auto socket = socketForSocketNumber(number);
            if (!socket) continue;
            if (auto listener = mainChannelListenerOf(socket)) {
                acted = true;
                if (!listener->performMainChannelListen()) toClose.push_back({socket, listener});
            } else if (!socket->localSocket() && socket->isBridgeClosed()) {
                acted = true;
                toClose.push_back({socket, nullptr});
            } else if (socket->enqueueBridge()) {
                acted = true;
            }
        }
        for (const auto& dropped : toClose) {
            removeSocket(dropped.socket);
            if (dropped.listener && dropped.silent) dropped.listener->mainChannelLost();
            else if (dropped.listener) dropped.listener->disconnectFromPeers();
        }
        // Whatever was acted on may have more for the next look (a main channel reads one message
        // a cycle).
        if (acted || !toClose.empty()) continue;
        std::chrono::milliseconds wait = kIdleCheckInterval;
        if (!ready.readable.empty()) {
            // Every readable socket has its pass waiting or running: the end of a pass rings.
            wait = std::chrono::milliseconds(2);
        } else if (pending) {
            wait = kConnectPoll;
        } else if (!relyOnSends) {
            wait = kPollCycle;
        } else {
            const auto untilCheck = std::chrono::ceil<std::chrono::milliseconds>(nextLivenessCheck_ -
                                                                                std::chrono::steady_clock::now());
            wait = std::clamp(untilCheck, std::chrono::milliseconds(0), kIdleCheckInterval);
        }
        waitForEvents(stop, seen, wait, relyOnSends && ready.readable.empty() && !pending);
    }
    // A later loop, or UDT's clean-up at exit, finds UDT's own waits.
    if (datagrams_.receiversSlowed()) datagrams_.slowReceivers(std::nullopt);
}

void TunnexSocketManager::setLivenessLimits(double probeAfterSeconds, double silenceLimitSeconds) {
    probeAfterMs_ = int64_t(probeAfterSeconds * 1000);
    silenceLimitMs_ = int64_t(silenceLimitSeconds * 1000);
}

std::vector<TunnexSocketManager::Quiet> TunnexSocketManager::checkLiveness() {
    std::vector<Quiet> silent;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLivenessCheck_) return silent;
    const auto probeAfter = std::chrono::milliseconds(probeAfterMs_.load());
    // An idle loop wakes for these checks: a third of the probe time is precision enough there.
    const auto idleSpacing = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(probeAfter / 3),
                                        std::chrono::milliseconds(250), kIdleCheckInterval);
    nextLivenessCheck_ = now + (now - lastActivity_ >= kQuietAfter ? idleSpacing : std::chrono::milliseconds(250));
    const auto silenceLimit = std::chrono::milliseconds(silenceLimitMs_.load());
    std::set<int> present;
    for (int number : selectSocketsWithDescriptorSet()) {
        auto socket = socketForSocketNumber(number);
        auto listener = socket ? mainChannelListenerOf(socket) : nullptr;
        if (!listener) continue;
        UDT::TRACEINFO trace{};
        if (UDT::perfmon(number, &trace, false) == UDT::ERROR) continue;
        present.insert(number);
        const int64_t heard = trace.pktRecvTotal + trace.pktRecvACKTotal + trace.pktRecvNAKTotal;
        Liveness& state = liveness_[number];
        if (heard != state.heard) {
            state = {heard, now, {}};
        } else if (state.probed == std::chrono::steady_clock::time_point{}) {
            if (now - state.lastHeard >= probeAfter) {
                state.probed = now;
                listener->probeMainChannel();
            }
        } else if (now - state.probed >= silenceLimit) {
            KLLog(kKLTLoggingLevelError, "Main channel %d: nothing heard from the remote for %.1f s; taken down", number,
                  std::chrono::duration<double>(now - state.lastHeard).count());
            silent.push_back({socket, listener, true});
        }
    }
    std::erase_if(liveness_, [&](const auto& entry) { return !present.count(entry.first); });
    return silent;
}

}  // namespace kl
