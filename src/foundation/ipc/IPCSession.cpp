#include "foundation/ipc/IPCSession.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "foundation/KLTLogging.h"

namespace kl::ipc {

using Clock = std::chrono::steady_clock;

// Handling a message that cost at least this much gives freed memory back to the system.
constexpr size_t kTrimAfterMessageBytes = 1u << 20;

size_t queuedFrameCost(size_t size) {
    // The allocator's block for the bytes (its header, rounded up to 16, at least 32), and the
    // vector that owns them in the queue: a 40-byte reply costs 80, not 40.
    const size_t block = std::max<size_t>(32, (size + 8 + 15) & ~size_t(15));
    return block + sizeof(Bytes);
}

struct IPCPoller::Core {
    Core(std::string name, size_t maxDecoded) : label(std::move(name)), maxDecodedFrameBytes(maxDecoded) {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Core() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    void drainWake() {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);
    }

    void run();
    void add(std::shared_ptr<IPCSession::State> state);
    void remove(const IPCSession::State* state);
    // Runs step for state unless it has been removed or has ended, marked busy meanwhile so that
    // remove() can wait for it.
    template <class Step>
    void serve(const std::shared_ptr<IPCSession::State>& state, Step step);

    bool overBudget() const { return backlog.load() > kMaxPollerBacklogBytes; }
    // What the frames of one user's sessions handed out and not yet handled cost.
    std::shared_ptr<std::atomic<size_t>> backlogOf(uid_t user);
    // Decodes the frames waiting whole in readers while the backlog has room, fairest first.
    void decodeWaiting(const std::vector<std::shared_ptr<IPCSession::State>>& live, Clock::time_point now);
    // Sets bytes aside for a frame being read; false when the room is taken.
    bool reserveReading(size_t bytes);
    void releaseReading(size_t bytes);
    // Past kMaxPollerQueuedOutputBytes: gives up the session with the most bytes waiting.
    void giveUpLargestQueue();

    const std::string label;
    const size_t maxDecodedFrameBytes;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> backlog{0};       // what frames handed out and not yet handled cost
    std::atomic<size_t> unhandled{0};     // frames handed out and not yet handled
    std::atomic<size_t> reading{0};       // bytes set aside for frames being read
    std::atomic<size_t> queuedOutput{0};  // bytes queued for all sessions, not yet written
    std::atomic<size_t> readerBytes{0};   // bytes the sessions' frame readers hold allocated
    std::atomic<size_t> waitingFrames{0};  // frames read whole, waiting for room in the backlog

    std::mutex mutex;  // guards the fields below
    std::condition_variable served;
    std::vector<std::shared_ptr<IPCSession::State>> states;
    const IPCSession::State* busy = nullptr;
    std::thread::id thread;
    // Kept for every user seen: a few counters, against a per-user limit on connections.
    std::map<uid_t, std::shared_ptr<std::atomic<size_t>>> userBacklogs;
};

struct IPCSession::State : std::enable_shared_from_this<IPCSession::State> {
    State(int socketFd, std::filesystem::path path, SessionCallbacks cb, std::shared_ptr<IPCPoller::Core> p)
        : fd(socketFd), connectPath(std::move(path)), callbacks(std::move(cb)), poller(std::move(p)) {
        reader.limitDecodedSize(poller->maxDecodedFrameBytes);
    }
    ~State() {
        if (fd >= 0) ::close(fd);
        if (reserved > 0) poller->releaseReading(reserved);
        poller->queuedOutput -= queuedBytes;
        poller->readerBytes -= readerCounted;
    }

    void wake() { poller->wake(); }
    // True when the frame under way may be read: a small one, or a large one with its room set
    // aside. Gives back room no longer needed.
    bool roomToRead();
    // Marks the session for the poller to end and drops what is queued for it (mutex held).
    void giveUp();
    // The peer has left so much of what was sent to it unread that its requests wait (see
    // kPauseReadingAtQueuedFrames).
    bool outputBackedUp();
    // A whole frame waits in the reader, and nothing keeps it from being handed out but the room.
    bool waitsToDecode() const { return established && !finished && !awaitingHandled.load() && reader.ready(); }
    // And its peer has read enough of its replies: the frame goes out at the next decoding turn
    // that finds room in the backlog, with no event of the socket's to wait for.
    bool readyToDecode() { return waitsToDecode() && !outputBackedUp(); }
    // Brings the poller's count of what readers hold up to date with this one's.
    void countReader();
    // The token a decoded frame goes out with: counts cost against the poller's backlog, and keeps
    // the next frame from being decoded, until dropped.
    std::shared_ptr<void> handledToken(size_t cost);

    bool connect();
    // Before polling: takes what was queued, writes it, ends the session on overflow or an expired
    // frame deadline. The events to poll for (kLeaveOut: leave the socket out; 0: only its hang-up).
    short prepare(Clock::time_point now);
    static constexpr short kLeaveOut = -1;
    void service(short revents, Clock::time_point now);
    // Gives the peer back the time its bytes have waited in the socket for the poller (a busy
    // machine, other connections' turns): its frame clock runs only while the poller waits for it.
    void creditTimeBehind(Clock::time_point now);
    bool writePass();
    bool readPass();
    bool decodePass(Clock::time_point now);
    void finish(const std::string& reason);

    int fd;
    std::filesystem::path connectPath;  // empty for an accepted socket
    SessionCallbacks callbacks;
    const std::shared_ptr<IPCPoller::Core> poller;
    std::atomic<bool> stopping{false};

    // What the frames of this session handed out and not yet handled cost, with the other
    // sessions of its peer's user.
    std::shared_ptr<std::atomic<size_t>> userBacklog;

    std::mutex mutex;  // guards the fields below
    std::deque<Bytes> queue;
    size_t queuedBytes = 0;   // what the frames accepted and not yet written cost (queuedFrameCost)
    size_t queuedFrames = 0;  // frames accepted and not yet written
    uint64_t framesQueued = 0;
    bool ended = false;
    bool overflow = false;
    size_t givenUpWith = 0;  // bytes waiting when the session was given up

    std::atomic<uint64_t> framesWritten{0};  // written by the poller only
    std::atomic<bool> awaitingHandled{false};  // a frame handed out has not been handled yet

    // Poller only.
    bool established = false;
    bool finished = false;
    bool paused = false;
    bool frameTimeout = false;  // accepted peers must keep to kFrameTimeout
    bool gotFrame = false;
    std::optional<Clock::time_point> frameDeadline;
    // Since when bytes of the peer have waited unread in the socket: the poller is behind the peer.
    std::optional<Clock::time_point> behindSince;
    Clock::time_point lastDecoded;  // when a frame of this session was last handed out
    std::deque<Bytes> writing;
    size_t writeOffset = 0;
    FrameReader reader;
    size_t reserved = 0;       // of the poller's room for frames being read
    size_t readerCounted = 0;  // this reader's part of the poller's readerBytes
};

bool IPCPoller::Core::reserveReading(size_t bytes) {
    size_t held = reading.load();
    do {
        if (held + bytes > kMaxPollerReadingBytes) return false;
    } while (!reading.compare_exchange_weak(held, held + bytes));
    return true;
}

void IPCPoller::Core::releaseReading(size_t bytes) {
    reading -= bytes;
    wake();  // a session may be waiting for the room
}

void IPCPoller::Core::giveUpLargestQueue() {
    std::shared_ptr<IPCSession::State> largest;
    size_t most = 0;
    {
        std::lock_guard lock(mutex);
        for (const auto& state : states) {
            std::lock_guard stateLock(state->mutex);
            if (!state->ended && !state->overflow && state->queuedBytes > most) {
                most = state->queuedBytes;
                largest = state;
            }
        }
    }
    if (!largest) return;
    {
        std::lock_guard lock(largest->mutex);
        largest->giveUp();
    }
    wake();
}

void IPCSession::State::giveUp() {
    overflow = true;  // the poller ends the session
    givenUpWith = queuedBytes;
    // What waits for it is dropped now, so the next send sees the room it leaves.
    queue.clear();
    poller->queuedOutput -= queuedBytes;
    queuedBytes = 0;
    queuedFrames = 0;
}

bool IPCSession::State::outputBackedUp() {
    std::lock_guard lock(mutex);
    return queuedFrames >= kPauseReadingAtQueuedFrames || queuedBytes >= kPauseReadingAtQueuedBytes;
}

bool IPCSession::State::roomToRead() {
    const size_t needed = reader.frameUnderWay();
    if (reserved > 0 && reserved == needed) return true;
    // Room kept after its frame was read would be denied to every other peer while this one idles.
    if (reserved > 0) {
        poller->releaseReading(reserved);
        reserved = 0;
    }
    if (needed > kUnreservedFrameBytes) {
        if (!poller->reserveReading(needed)) return false;
        reserved = needed;
    }
    reader.reserveFrameUnderWay();
    countReader();
    return true;
}

void IPCSession::State::countReader() {
    size_t now = reader.capacity();
    poller->readerBytes += now;
    poller->readerBytes -= readerCounted;
    readerCounted = now;
}

namespace {

// Waits on the poller's wake descriptor (and optionally the socket); false when the session is stopping.
bool waitBriefly(IPCSession::State& s, int socketFd, short socketEvents, int timeoutMs) {
    pollfd fds[2] = {{s.poller->wakeFd, POLLIN, 0}, {socketFd, socketEvents, 0}};
    ::poll(fds, socketFd >= 0 ? 2 : 1, timeoutMs);
    if (fds[0].revents & POLLIN) s.poller->drainWake();
    return !s.stopping.load() && !s.poller->stopping.load();
}

}  // namespace

void IPCSession::State::finish(const std::string& reason) {
    finished = true;
    {
        std::lock_guard lock(mutex);
        ended = true;
        queue.clear();
        poller->queuedOutput -= queuedBytes;
        queuedBytes = 0;
        queuedFrames = 0;
    }
    if (reserved > 0) {
        poller->releaseReading(reserved);
        reserved = 0;
    }
    reader = FrameReader();
    reader.limitDecodedSize(poller->maxDecodedFrameBytes);
    countReader();
    if (!stopping.load() && callbacks.ended) callbacks.ended(reason, established);
    // The peer learns at once (after the owner has logged why); the descriptor itself closes when
    // the session is dropped.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool IPCSession::State::connect() {
    auto socketFd = makeStreamSocket();
    if (!socketFd) {
        finish(socketFd.error().description());
        return false;
    }
    fd = *socketFd;
    auto deadline = Clock::now() + kConnectRetryLimit;
    for (;;) {
        int err = connectToPath(fd, connectPath);
        if (err == EINPROGRESS) {
            // Not what AF_UNIX does today, but harmless to handle: wait, then read the outcome.
            if (!waitBriefly(*this, fd, POLLOUT, 100)) return false;
            socklen_t length = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
            if (err == 0) break;
        }
        if (err == 0 || err == EISCONN) break;
        if (err == EAGAIN && Clock::now() < deadline) {
            // The listener's backlog is full: it is alive but slow to accept.
            if (!waitBriefly(*this, -1, 0, 20)) return false;
            continue;
        }
        finish("cannot connect to " + connectPath.native() + ": " + std::strerror(err));
        return false;
    }
    established = true;
    auto credentials = peerCredentials(fd);
    if (callbacks.connected && !stopping.load()) callbacks.connected(credentials ? *credentials : PeerCredentials{});
    return true;
}

// Writes queued frames until done or the socket is full. False when the session ended.
bool IPCSession::State::writePass() {
    uint64_t before = framesWritten;
    while (!writing.empty()) {
        const Bytes& frame = writing.front();
        ssize_t n = ::send(fd, frame.data() + writeOffset, frame.size() - writeOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            finish(std::string("write failed: ") + std::strerror(errno));
            return false;
        }
        writeOffset += size_t(n);
        if (writeOffset < frame.size()) continue;
        size_t cost = queuedFrameCost(frame.size());
        writing.pop_front();
        writeOffset = 0;
        ++framesWritten;
        std::lock_guard lock(mutex);
        cost = std::min(queuedBytes, cost);
        queuedBytes -= cost;
        poller->queuedOutput -= cost;
        if (queuedFrames > 0) --queuedFrames;
    }
    if (framesWritten != before && callbacks.written && !stopping.load()) callbacks.written(framesWritten);
    return true;
}

// Reads what is there (one buffer's worth, so one busy peer cannot hold the poller); a whole frame
// is handed out by the poller's decoding turn (Core::decodeWaiting). False when the session ended.
bool IPCSession::State::readPass() {
    creditTimeBehind(Clock::now());
    uint8_t buffer[64 * 1024];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
        finish(kPeerClosedReason);
        return false;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
        finish(std::string("read failed: ") + std::strerror(errno));
        return false;
    }
    reader.append(buffer, size_t(n));
    countReader();
    if (!reader.ready()) roomToRead();  // room for the rest of a large frame, set aside at once
    // More of the frame under way has already come than this read took: the peer is ahead of us.
    int unread = 0;
    if (frameTimeout && !reader.ready() && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0)
        behindSince = Clock::now();
    return true;
}

void IPCSession::State::creditTimeBehind(Clock::time_point now) {
    if (!behindSince) return;
    if (frameDeadline && now > *behindSince) *frameDeadline += now - *behindSince;
    behindSince.reset();
}

// Hands out the next frame held, unless the one before is still being handled or the peer is not
// reading its replies (the rest waits in the reader). False when the session ended.
bool IPCSession::State::decodePass(Clock::time_point now) {
    if (awaitingHandled.load() || outputBackedUp()) return true;
    Frame frame;
    std::string error;
    auto status = reader.next(frame, error);
    countReader();
    switch (status) {
    case FrameReader::Status::NeedMore:
        roomToRead();  // set aside for the next frame, or given back
        if (frameTimeout) {
            // A frame started must be finished in time; one completed restarts the clock.
            if (reader.buffered() == 0 && gotFrame) frameDeadline.reset();
            else if (!frameDeadline) frameDeadline = now + kFrameTimeout;
        }
        return true;
    case FrameReader::Status::Bad: finish("bad frame from the peer: " + error); return false;
    case FrameReader::Status::GotFrame: break;
    }
    gotFrame = true;
    lastDecoded = now;
    frameDeadline.reset();  // the peer's clock runs again once this frame has been handled
    if (stopping.load()) return false;
    // What the frame costs the receiver: its bytes, or what it decoded to if more.
    auto handled = handledToken(std::max(frame.wireSize, frame.decodedSize));
    if (callbacks.frame) callbacks.frame(std::move(frame), std::move(handled));
    return true;
}

std::shared_ptr<void> IPCSession::State::handledToken(size_t cost) {
    awaitingHandled.store(true);
    poller->backlog += cost;
    *userBacklog += cost;
    ++poller->unhandled;
    std::weak_ptr<State> weak = weak_from_this();
    // Any non-null pointer will do: the token is its deleter.
    return std::shared_ptr<void>(poller.get(), [core = poller, user = userBacklog, weak, cost](void*) {
        if (auto state = weak.lock()) state->awaitingHandled.store(false);
        core->backlog -= cost;
        *user -= cost;
        --core->unhandled;
        core->wake();  // the session may decode its next frame, the poller read again
        // A large message is handled in many small blocks, freed across the heaps of several
        // threads, where they would stay resident: handed back to the system here, what a flood
        // leaves the process holding is what the bounds allow, not the most it ever held.
        if (cost >= kTrimAfterMessageBytes) ::malloc_trim(0);
    });
}

short IPCSession::State::prepare(Clock::time_point now) {
    bool overflowed;
    {
        std::lock_guard lock(mutex);
        overflowed = overflow;
        while (!queue.empty()) {
            writing.push_back(std::move(queue.front()));
            queue.pop_front();
        }
    }
    if (overflowed) {
        finish("the peer is not reading (" + std::to_string(givenUpWith) + " bytes waiting)");
        return 0;
    }
    // Written first: what the peer has taken since decides whether its requests are read.
    if (!writing.empty() && !writePass()) return 0;
    // A whole frame held waits for its decoding turn, not for more bytes; the backlog being full
    // does not stop reading (a reader holds no more than a frame and a read), only decoding.
    paused = awaitingHandled.load() || reader.ready() || outputBackedUp();
    paused = paused || !roomToRead();
    if (frameTimeout) {
        // A peer we do not read from is not late: its clock runs only while we listen, and not
        // while what it sent waits for us (still unread: the poller is behind it again).
        if (behindSince) {
            creditTimeBehind(now);
            behindSince = now;
        }
        if (paused) frameDeadline.reset();
        else if (!frameDeadline && (!gotFrame || reader.buffered() > 0)) frameDeadline = now + kFrameTimeout;
        if (frameDeadline && now >= *frameDeadline) {
            finish("no complete frame within " + std::to_string(kFrameTimeout.count()) + " s");
            return 0;
        }
    }
    // A paused accepted session is still polled, for nothing: poll reports a peer that has closed
    // its socket regardless (POLLHUP), and service() ends the session then, so that a peer gone
    // while its frames wait their turn gives its descriptor back at once, not after every request
    // it left has been read and handled for nobody. A half-closed peer can still read its replies
    // and is not reported (no POLLRDHUP asked), so it cannot make poll return at once forever.
    if (paused && writing.empty() && !connectPath.empty()) return kLeaveOut;
    return short((paused ? 0 : POLLIN) | (writing.empty() ? 0 : POLLOUT));
}

void IPCSession::State::service(short revents, Clock::time_point now) {
    if (paused && connectPath.empty() && (revents & (POLLHUP | POLLERR))) {
        // Gone for good: it can neither send more nor read a reply to what it sent.
        finish((revents & POLLHUP) ? kPeerClosedReason : "the socket failed");
        return;
    }
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) && !writing.empty() && !writePass()) return;
    if (!paused && (revents & (POLLIN | POLLERR | POLLHUP))) readPass();
}

template <class Step>
void IPCPoller::Core::serve(const std::shared_ptr<IPCSession::State>& state, Step step) {
    {
        std::lock_guard lock(mutex);
        if (state->stopping.load() || state->finished) return;
        busy = state.get();
    }
    step();
    {
        std::lock_guard lock(mutex);
        busy = nullptr;
    }
    served.notify_all();
}

void IPCPoller::Core::add(std::shared_ptr<IPCSession::State> state) {
    {
        std::lock_guard lock(mutex);
        states.push_back(std::move(state));
    }
    wake();
}

void IPCPoller::Core::remove(const IPCSession::State* state) {
    std::unique_lock lock(mutex);
    std::erase_if(states, [state](const auto& s) { return s.get() == state; });
    if (std::this_thread::get_id() == thread) return;  // from one of its own callbacks
    wake();                                             // a connect in progress gives up at once
    served.wait(lock, [&] { return busy != state; });
}

std::shared_ptr<std::atomic<size_t>> IPCPoller::Core::backlogOf(uid_t user) {
    std::lock_guard lock(mutex);
    auto& counter = userBacklogs[user];
    if (!counter) counter = std::make_shared<std::atomic<size_t>>(0);
    return counter;
}

void IPCPoller::Core::decodeWaiting(const std::vector<std::shared_ptr<IPCSession::State>>& live, Clock::time_point now) {
    struct Waiting {
        size_t userBacklog;
        Clock::time_point lastDecoded;
        std::shared_ptr<IPCSession::State> state;
    };
    std::vector<Waiting> waiting;
    for (const auto& state : live)
        if (state->waitsToDecode()) waiting.push_back({state->userBacklog->load(), state->lastDecoded, state});
    // The user with the least unhandled first, then the connection that has waited longest: one
    // user's many connections cannot take every turn, nor one connection all of its user's.
    std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
        return a.userBacklog != b.userBacklog ? a.userBacklog < b.userBacklog : a.lastDecoded < b.lastDecoded;
    });
    size_t turns = 0;
    for (; turns < waiting.size() && !overBudget(); ++turns)
        serve(waiting[turns].state, [&] { waiting[turns].state->decodePass(now); });
    waitingFrames = waiting.size() - turns;
}

void IPCPoller::Core::run() {
    pthread_setname_np(pthread_self(), "kl-ipc-poll");  // told apart from the queues' threads in top
    std::vector<std::shared_ptr<IPCSession::State>> live, polled;
    std::vector<pollfd> fds;
    while (!stopping.load()) {
        {
            std::lock_guard lock(mutex);
            std::erase_if(states, [](const auto& s) { return s->finished; });
            live = states;
        }
        polled.clear();
        fds.assign(1, pollfd{wakeFd, POLLIN, 0});
        auto now = Clock::now();
        std::optional<Clock::time_point> wakeAt;
        bool decodable = false;
        for (const auto& state : live) {
            serve(state, [&] {
                if (!state->established && (state->connectPath.empty() || !state->connect())) return;
                short events = state->prepare(now);
                if (state->finished) return;
                // prepare() may just have written the replies that held the frame back: the peer
                // made that room by reading, which the socket reports only once most of its buffer
                // is free (if ever: the peer may wait for the very reply held here), and the
                // session itself asks poll for nothing while it holds a whole frame.
                decodable = decodable || state->readyToDecode();
                if (state->frameDeadline && (!wakeAt || *state->frameDeadline < *wakeAt)) wakeAt = state->frameDeadline;
                if (events == IPCSession::State::kLeaveOut) return;
                fds.push_back(pollfd{state->fd, events, 0});
                polled.push_back(state);
            });
        }
        int timeoutMs = -1;
        if (wakeAt) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
            timeoutMs = int(std::clamp<int64_t>(left, 0, 60'000));
        }
        // A frame that can be handed out now is not left to whatever wakes the poller next: poll
        // only looks, and the decoding turn below hands it out. Over the backlog, the frames
        // handled give the room back, and each wakes the poller as it does.
        if (decodable && !overBudget()) timeoutMs = 0;
        int count = ::poll(fds.data(), fds.size(), timeoutMs);
        if (count < 0 && errno != EINTR) {
            KLLog(kKLTLoggingLevelError, "klipc: poll failed (%s): %s", label.c_str(), std::strerror(errno));
            ::usleep(100'000);  // nothing to do but try again; the sessions stay
            continue;
        }
        if (fds[0].revents & POLLIN) drainWake();
        now = Clock::now();
        for (size_t i = 0; i < polled.size(); ++i) {
            short revents = fds[i + 1].revents;
            if (revents) serve(polled[i], [&] { polled[i]->service(revents, now); });
        }
        decodeWaiting(live, now);
        // Drop the references here, on this thread, so a session dropped meanwhile closes now.
        live.clear();
        polled.clear();
    }
    std::lock_guard lock(mutex);
    states.clear();
}

IPCPoller::IPCPoller(std::string label, size_t maxDecodedFrameBytes)
    : core_(std::make_shared<Core>(std::move(label), maxDecodedFrameBytes)) {
    std::lock_guard lock(core_->mutex);  // the thread's id is known before it serves anything
    thread_ = std::thread([core = core_] { core->run(); });
    core_->thread = thread_.get_id();
}

IPCPoller::Usage IPCPoller::usage() const {
    return Usage{core_->reading.load(), core_->readerBytes.load(), core_->queuedOutput.load(), core_->unhandled.load(),
                 core_->backlog.load(), core_->waitingFrames.load()};
}

IPCPoller::~IPCPoller() {
    core_->stopping.store(true);
    core_->wake();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // the core goes when the thread ends
    else thread_.join();
}

IPCSession::IPCSession(std::shared_ptr<State> state, std::shared_ptr<IPCPoller> poller)
    : state_(std::move(state)), poller_(std::move(poller)) {
    poller_->core_->add(state_);
}

std::shared_ptr<IPCSession> IPCSession::startAccepted(int fd, SessionCallbacks callbacks, std::shared_ptr<IPCPoller> poller) {
    if (!poller) poller = std::make_shared<IPCPoller>("klipc.accepted");
    auto state = std::make_shared<State>(fd, std::filesystem::path(), std::move(callbacks), poller->core_);
    auto peer = peerCredentials(fd);
    state->userBacklog = poller->core_->backlogOf(peer ? peer->euid : uid_t(-1));
    state->established = true;
    state->frameTimeout = true;
    return std::shared_ptr<IPCSession>(new IPCSession(std::move(state), std::move(poller)));
}

std::shared_ptr<IPCSession> IPCSession::startConnecting(std::filesystem::path path, SessionCallbacks callbacks) {
    auto poller = std::make_shared<IPCPoller>("klipc.client");
    auto state = std::make_shared<State>(-1, std::move(path), std::move(callbacks), poller->core_);
    state->userBacklog = poller->core_->backlogOf(uid_t(-1));
    return std::shared_ptr<IPCSession>(new IPCSession(std::move(state), std::move(poller)));
}

IPCSession::~IPCSession() { stop(); }

bool IPCSession::send(Bytes frame) {
    bool accepted;
    size_t total = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended || state_->overflow) return false;
        const size_t cost = queuedFrameCost(frame.size());
        accepted = state_->queuedBytes + cost <= kMaxQueuedOutputBytes;
        if (accepted) {
            state_->queuedBytes += cost;
            ++state_->queuedFrames;
            total = state_->poller->queuedOutput += cost;
            state_->queue.push_back(std::move(frame));
            ++state_->framesQueued;
        } else {
            state_->giveUp();
            state_->givenUpWith += cost;  // counting the frame that went over
        }
    }
    if (total > kMaxPollerQueuedOutputBytes) state_->poller->giveUpLargestQueue();
    state_->wake();
    return accepted;
}

uint64_t IPCSession::framesWritten() const { return state_->framesWritten.load(); }

uint64_t IPCSession::framesQueued() const {
    std::lock_guard lock(state_->mutex);
    return state_->framesQueued;
}

void IPCSession::stop() {
    state_->stopping.store(true);
    poller_->core_->remove(state_.get());
}

}  // namespace kl::ipc
