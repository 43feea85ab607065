// What the sessions of one poller (a listener's accepted connections) can make this process hold:
// one decoded frame per connection until it has been handled, many peers each part-way through a
// large frame share the room of two such frames, a peer that does not read its replies is not read
// either, the frames waiting are decoded fairly, and peers that do not read what is sent to them
// unasked are given up once it reaches the bound of a connection or of all.
// Real AF_UNIX socket pairs; the test's ends play the peers.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IPCMalformedFrames.h"
#include "foundation/ipc/IPCSession.h"
#include "foundation/ipc/IPCWire.h"
#include "support/TestEnvironment.h"

namespace {

using namespace std::chrono_literals;
namespace ipc = kl::ipc;

// The figures the control socket's users rely on, written here as documented rather than read from
// the header, so that a change of the header's constants shows here: a peer that reads none of its
// replies is read no further once 16 replies, or 256 KiB of them (by what they cost in memory),
// wait for it; the frames handed out and not yet handled, over all of a listener's connections,
// stop being added to at 256 KiB (so they hold that and one frame more).
constexpr size_t kDocumentedPauseAtReplies = 16;
constexpr size_t kDocumentedPauseAtReplyBytes = 256u << 10;
constexpr size_t kDocumentedBacklogBytes = 256u << 10;

// Sessions accepted on one poller, each with its peer's end of a socket pair. Frames are handled
// as they come, or with holdFrames kept unhandled (their bodies and tokens) until handleOne().
struct Peers {
    explicit Peers(size_t count, bool holdFrames = false) : poller(std::make_shared<ipc::IPCPoller>("test.bounds")) {
        for (size_t i = 0; i < count; ++i) {
            int fds[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            ipc::SessionCallbacks callbacks;
            callbacks.frame = [this, holdFrames, i](ipc::Frame&& frame, std::shared_ptr<void> handled) {
                if (holdFrames) {
                    // Counted with the frame it holds: a count seen before its frame would let a
                    // waiter take a frame handled meanwhile for a new one.
                    std::lock_guard lock(mutex);
                    held.push_back({std::move(handled), std::move(frame.body)});
                    decodedFrom.push_back(i);
                    frames++;
                } else {
                    frames++;
                }
            };
            callbacks.ended = [this](const std::string& reason, bool) {
                std::lock_guard lock(mutex);
                reasons.push_back(reason);
            };
            sessions.push_back(ipc::IPCSession::startAccepted(fds[0], callbacks, poller));
            ends.push_back(fds[1]);
        }
    }
    ~Peers() {
        for (auto& session : sessions) session->stop();
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
    }
    size_t endedCount() {
        std::lock_guard lock(mutex);
        return reasons.size();
    }
    // Why the sessions that ended did, for a failure's message.
    std::string endedReasons() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& reason : reasons) all += (all.empty() ? "" : "; ") + reason;
        return all;
    }
    // Handles the oldest frame held: its body, then its token, go.
    void handleOne() {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(held.empty());
        held.pop_front();
    }
    struct Held {
        std::shared_ptr<void> handled;  // declared first: dropped after the body
        kl::Value body;
    };

    std::shared_ptr<ipc::IPCPoller> poller;
    std::vector<std::shared_ptr<ipc::IPCSession>> sessions;
    std::vector<int> ends;
    std::atomic<size_t> frames{0};
    std::mutex mutex;
    std::vector<std::string> reasons;
    std::deque<Held> held;
    std::vector<size_t> decodedFrom;  // with holdFrames: the peer of each frame decoded, in order
};

kl::Bytes frameWithPayload(size_t payloadBytes) {
    auto frame = ipc::encodeFrame(ipc::FrameKind::Message, 0,
                                  kl::Value(kl::Dictionary{{"payload", kl::Value(std::string(payloadBytes, 'x'))}}));
    EXPECT_TRUE(frame.ok());
    return frame.ok() ? *frame : kl::Bytes{};
}

// Writes bytes [from[i], to) of frame to every peer end i, without blocking on any one of them,
// until all is written or nothing has moved for `patience`. Where each peer got to.
std::vector<size_t> writeUpTo(const std::vector<int>& ends, const kl::Bytes& frame, std::vector<size_t> from, size_t to,
                              std::chrono::milliseconds patience) {
    auto lastMove = std::chrono::steady_clock::now();
    for (;;) {
        bool allDone = true, moved = false;
        for (size_t i = 0; i < ends.size(); ++i) {
            if (from[i] >= to) continue;
            allDone = false;
            ssize_t n = ::send(ends[i], frame.data() + from[i], to - from[i], MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                from[i] += size_t(n);
                moved = true;
            }
        }
        if (allDone) return from;
        if (moved) lastMove = std::chrono::steady_clock::now();
        else if (std::chrono::steady_clock::now() - lastMove > patience) return from;
        else ::usleep(1000);
    }
}

TEST(IPCSessionBounds, PeersPartWayThroughLargeFramesShareTheRoomOfTwo) {
    const size_t count = 24;
    // Made before the peers connect: an accepted peer's clock for its first frame runs from then,
    // and making a 4 MB frame takes seconds on a busy machine.
    const kl::Bytes frame = frameWithPayload(ipc::kMaxFrameBody - 4096);
    ASSERT_GT(frame.size(), ipc::kMaxFrameBody - 8192);
    Peers peers(count);

    // Each peer sends half of a 4 MB frame and waits there: two of them are read as far as they
    // went, the others no further than one read each.
    auto sent = writeUpTo(peers.ends, frame, std::vector<size_t>(count, 0), frame.size() / 2, 500ms);
    const size_t oneReadEach = count * (64u << 10) * 2;  // a read's worth, and what the buffer grew to
    EXPECT_TRUE(kl::test::waitFor([&] { return peers.poller->usage().readingRoom == 2 * frame.size(); }))
        << peers.poller->usage().readingRoom;
    auto usage = peers.poller->usage();
    EXPECT_LE(usage.readingRoom, ipc::kMaxPollerReadingBytes);
    EXPECT_LE(usage.readerBytes, ipc::kMaxPollerReadingBytes + oneReadEach)
        << "readers hold " << usage.readerBytes << " bytes for " << count << " half frames";
    EXPECT_EQ(peers.frames.load(), 0u);

    // As the peers finish their frames, every frame arrives, two at a time, and the room is free again.
    size_t peak = 0;
    sent = writeUpTo(peers.ends, frame, sent, frame.size(), 20s);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(sent[i], frame.size()) << "peer " << i << " was not read to the end";
    EXPECT_TRUE(kl::test::waitFor([&] {
        peak = std::max(peak, peers.poller->usage().readerBytes);
        return peers.frames.load() == count;
    }, 20s)) << peers.frames.load() << " of " << count;
    EXPECT_LE(peak, ipc::kMaxPollerReadingBytes + oneReadEach);
    EXPECT_TRUE(kl::test::waitFor([&] { return peers.poller->usage().readingRoom == 0; }));
    EXPECT_LE(peers.poller->usage().readerBytes, oneReadEach) << "readers kept a large frame's buffer";
    EXPECT_EQ(peers.endedCount(), 0u) << peers.endedReasons();
}

// A peer whose frame waits in the socket while the poller is held up (a busy machine, another
// connection's turn) is not late: the frame clock charges a peer for the time the poller waits for
// its bytes, not for the time its bytes wait for the poller.
TEST(IPCSessionBounds, APeerIsNotChargedForTheTimeItsBytesWaitForThePoller) {
    const auto started = std::chrono::steady_clock::now();
    auto poller = std::make_shared<ipc::IPCPoller>("test.clock");
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    // B's frames hold the poller's thread, each until the test lets it go, as a starved thread is held.
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0, letGo = 0;
    ipc::SessionCallbacks ofB;
    ofB.frame = [&](ipc::Frame&&, std::shared_ptr<void>) {
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo >= holding; });
    };
    auto waitHolding = [&](int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return holding == count; });
    };
    auto release = [&](int count) {
        std::lock_guard lock(mutex);
        letGo = count;
        changed.notify_all();
    };
    std::atomic<size_t> framesOfA{0};
    std::vector<std::string> endsOfA;
    ipc::SessionCallbacks ofA;
    ofA.frame = [&](ipc::Frame&&, std::shared_ptr<void>) { framesOfA++; };
    ofA.ended = [&](const std::string& reason, bool) {
        std::lock_guard lock(mutex);
        endsOfA.push_back(reason);
    };
    auto sessionA = ipc::IPCSession::startAccepted(a[0], ofA, poller);
    auto sessionB = ipc::IPCSession::startAccepted(b[0], ofB, poller);
    struct LetGo {  // on every way out, a failed assertion's included
        std::function<void()> run;
        ~LetGo() { run(); }
    } cleanup{[&] {
        release(1000);
        sessionA->stop();
        sessionB->stop();
        ::close(a[1]);
        ::close(b[1]);
    }};

    const kl::Bytes small = frameWithPayload(10);
    // B's first frame holds the poller while A's frame (more than one read's worth) and B's second
    // frame come whole into their sockets.
    ASSERT_EQ(writeUpTo({b[1]}, small, {0}, small.size(), 1s)[0], small.size());
    ASSERT_TRUE(waitHolding(1));
    const kl::Bytes large = frameWithPayload(100u << 10);
    ASSERT_EQ(writeUpTo({a[1]}, large, {0}, large.size(), 1s)[0], large.size());
    ASSERT_EQ(writeUpTo({b[1]}, small, {0}, small.size(), 1s)[0], small.size());
    // Let go: in one pass the poller reads the start of A's frame, then B's second frame holds it
    // past A's frame clock, the rest of A's frame waiting in the socket all along.
    release(1);
    ASSERT_TRUE(waitHolding(2));
    ASSERT_TRUE(kl::test::waitFor([&] { return std::chrono::steady_clock::now() > started + ipc::kFrameTimeout + 2s; },
                                  ipc::kFrameTimeout + 5s));
    release(2);
    EXPECT_TRUE(kl::test::waitFor([&] {
        std::lock_guard lock(mutex);
        return framesOfA.load() == 1 || !endsOfA.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(framesOfA.load(), 1u) << "A ended: " << (endsOfA.empty() ? "" : endsOfA[0]);
}

// A peer that sends frames decoding to the most a frame may, back to back: the connection decodes
// the first, stops reading while it is unhandled (the rest waits in the socket and at the peer), and
// takes the next only as each is handled; the backlog counts each at its decoded size meanwhile.
TEST(IPCSessionBounds, AConnectionHoldsOneDecodedFrameUntilItIsHandled) {
    const kl::Bytes body = ipc::test::paddedNulls(2000000, 150000);
    size_t decoded = 0;
    ASSERT_TRUE(ipc::decodeFrameBody(body, &decoded).ok());
    ASSERT_GT(decoded, ipc::kMaxDecodedFrameBytes * 9 / 10);
    const kl::Bytes frame = ipc::test::frameAround(body);
    const size_t count = 5;
    kl::Bytes stream;
    for (size_t i = 0; i < count; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
    Peers peers(1, true);  // connected once its frames are made, as above

    std::vector<size_t> sent{0};
    for (size_t handled = 0; handled < count; ++handled) {
        // The peer writes until the session stops reading.
        sent = writeUpTo(peers.ends, stream, sent, stream.size(), 500ms);
        ASSERT_TRUE(kl::test::waitFor([&] { return peers.frames.load() == handled + 1; })) << peers.frames.load();
        EXPECT_EQ(peers.frames.load(), handled + 1) << "a frame was decoded before the one before it was handled";
        auto usage = peers.poller->usage();
        EXPECT_EQ(usage.unhandledFrames, 1u);
        EXPECT_EQ(usage.backlog, decoded);
        if (handled + 1 < count) {
            EXPECT_LT(sent[0], stream.size()) << "the session read on past an unhandled frame";
        }
        peers.handleOne();
    }
    EXPECT_EQ(sent[0], stream.size());
    EXPECT_TRUE(kl::test::waitFor([&] { return peers.poller->usage().backlog == 0; }));
    EXPECT_EQ(peers.poller->usage().unhandledFrames, 0u);
    EXPECT_EQ(peers.endedCount(), 0u);
}

// Frames that came in one read are handed out one at a time as well, each as soon as the one before
// is handled, though nothing more comes on the socket.
TEST(IPCSessionBounds, FramesReadTogetherAreHandedOutOneAtATime) {
    Peers peers(1, true);
    kl::Bytes stream;
    const size_t count = 4;
    for (size_t i = 0; i < count; ++i) {
        auto frame = ipc::encodeFrame(ipc::FrameKind::Message, 0, kl::Value(kl::Dictionary{{"n", kl::Value(uint64_t(i))}}));
        ASSERT_TRUE(frame.ok());
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    ASSERT_EQ(writeUpTo(peers.ends, stream, {0}, stream.size(), 500ms)[0], stream.size());
    for (size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(kl::test::waitFor([&] { return peers.frames.load() == i + 1; })) << peers.frames.load();
        {
            std::lock_guard lock(peers.mutex);
            ASSERT_EQ(peers.held.size(), 1u);
            EXPECT_EQ(*peers.held.front().body.get("n"), kl::Value(uint64_t(i)));
        }
        EXPECT_EQ(peers.poller->usage().unhandledFrames, 1u);
        peers.handleOne();
    }
    EXPECT_TRUE(kl::test::waitFor([&] { return peers.poller->usage().unhandledFrames == 0; }));
}

// A peer that closes its socket while its frame waits to be handled, with more frames behind it,
// is noticed then: the session ends and its descriptor can go, though nothing of it is read or
// handled meanwhile (a flood's connections, gone, must not stay until each request is served).
TEST(IPCSessionBounds, APeerThatClosesWhileItsFrameWaitsEndsAtOnce) {
    Peers peers(1, true);
    kl::Bytes stream;
    for (int i = 0; i < 8; ++i) {
        auto frame = ipc::encodeFrame(ipc::FrameKind::Request, uint64_t(i + 1), kl::Value(kl::Dictionary{{"n", kl::Value(uint64_t(i))}}));
        ASSERT_TRUE(frame.ok());
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    ASSERT_EQ(writeUpTo(peers.ends, stream, {0}, stream.size(), 500ms)[0], stream.size());
    ASSERT_TRUE(kl::test::waitFor([&] { return peers.frames.load() == 1; }));
    peers.handleOne();
    // The second frame is handed out and waits to be handled, six more behind it; then the peer
    // closes (not before: a peer seen closing while nothing waits ends anyway).
    ASSERT_TRUE(kl::test::waitFor([&] {
        std::lock_guard lock(peers.mutex);
        return peers.held.size() == 1;
    }));
    ::close(peers.ends[0]);
    peers.ends[0] = -1;
    EXPECT_TRUE(kl::test::waitFor([&] { return peers.endedCount() == 1; }, 2s)) << "a closed peer was not noticed while paused";
    std::lock_guard lock(peers.mutex);
    EXPECT_EQ(peers.held.size(), 1u);  // still unhandled: the end did not wait for it
    if (!peers.reasons.empty()) {
        EXPECT_EQ(peers.reasons[0], ipc::kPeerClosedReason);
    }
    EXPECT_EQ(peers.frames.load(), 2u);
}

// Bytes the peer's end has received and not read.
size_t unread(int fd) {
    int n = 0;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
    return size_t(n);
}

TEST(IPCSessionBounds, PeerThatDoesNotReadIsGivenUpAtItsConnectionsBound) {
    Peers peers(1);
    const kl::Bytes frame = frameWithPayload(1u << 20);
    size_t accepted = 0;
    for (int i = 0; i < 64 && peers.sessions[0]->send(frame); ++i) accepted += frame.size();
    // What was accepted and not yet handed to the socket stayed within the bound.
    EXPECT_LE(accepted - unread(peers.ends[0]), ipc::kMaxQueuedOutputBytes);
    EXPECT_GE(accepted + frame.size(), ipc::kMaxQueuedOutputBytes) << "given up before the bound";
    ASSERT_TRUE(kl::test::waitFor([&] { return peers.endedCount() == 1; }));
    EXPECT_NE(peers.reasons[0].find("the peer is not reading"), std::string::npos) << peers.reasons[0];
    EXPECT_EQ(peers.poller->usage().queuedOutput, 0u);
    EXPECT_FALSE(peers.sessions[0]->send(frame));
}

TEST(IPCSessionBounds, PeersThatDoNotReadAreGivenUpAtTheBoundOfAll) {
    // Three peers under the bound of a connection each, over the bound of all together: the one
    // with the most waiting goes, as often as the total goes over.
    const size_t count = 3;
    Peers peers(count);
    const kl::Bytes frame = frameWithPayload(1u << 20);
    const size_t perPeer = ipc::kMaxQueuedOutputBytes - 2 * frame.size();
    size_t peak = 0, refused = 0;
    for (size_t round = 0; round * frame.size() < perPeer; ++round) {
        for (auto& session : peers.sessions) {
            if (!session->send(frame)) refused++;
            peak = std::max(peak, peers.poller->usage().queuedOutput);
        }
    }
    EXPECT_LE(peak, ipc::kMaxPollerQueuedOutputBytes);
    EXPECT_GT(refused, 0u);
    ASSERT_TRUE(kl::test::waitFor([&] { return peers.endedCount() >= 1; }));
    std::lock_guard lock(peers.mutex);
    ASSERT_EQ(peers.reasons.size(), 1u) << "one peer given up leaves room for the others";
    EXPECT_NE(peers.reasons[0].find("the peer is not reading"), std::string::npos) << peers.reasons[0];
}

// A peer sends requests back to back and never reads the replies: once a few replies wait unread
// the session stops reading, so the requests wait in the peer's socket and what the session holds
// is those few replies, counted at what they cost in memory. Once the peer reads, it is served again.
TEST(IPCSessionBounds, APeerThatDoesNotReadItsRepliesIsNotReadEither) {
    ipc::IPCSession* session = nullptr;
    auto reply = ipc::encodeFrame(ipc::FrameKind::Reply, 1, kl::Value(kl::Dictionary{{"state", kl::Value(uint64_t(2))}}));
    ASSERT_TRUE(reply.ok());
    std::atomic<size_t> handled{0};
    auto poller = std::make_shared<ipc::IPCPoller>("test.replies");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ipc::SessionCallbacks callbacks;
    // Answered at once, as the daemon answers a sign-in state request, before the token goes.
    callbacks.frame = [&](ipc::Frame&&, std::shared_ptr<void>) {
        session->send(*reply);
        handled++;
    };
    auto owned = ipc::IPCSession::startAccepted(fds[0], callbacks, poller);
    session = owned.get();

    auto request = ipc::encodeFrame(ipc::FrameKind::Request, 1, kl::Value(kl::Dictionary{{"command", kl::Value(uint64_t(14))}}));
    ASSERT_TRUE(request.ok());
    const size_t count = 20000;
    kl::Bytes stream;
    for (size_t i = 0; i < count; ++i) stream.insert(stream.end(), request->begin(), request->end());
    auto sent = writeUpTo({fds[1]}, stream, {0}, stream.size(), 1s);
    EXPECT_LT(sent[0], stream.size()) << "every request was read, though no reply was";
    EXPECT_LT(handled.load(), count);

    const size_t waiting = session->framesQueued() - session->framesWritten();
    const auto usage = poller->usage();
    EXPECT_GE(waiting, 1u);
    EXPECT_LE(waiting, kDocumentedPauseAtReplies) << "replies kept queued for a peer that reads none";
    EXPECT_EQ(usage.queuedOutput, waiting * ipc::queuedFrameCost(reply->size()))
        << "queued replies counted by their bytes, not by what they hold";
    EXPECT_GT(ipc::queuedFrameCost(reply->size()), reply->size() + sizeof(kl::Bytes));

    // The peer reads its replies: the rest of its requests are read and answered, and the session
    // was never given up.
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(64 * 1024);
        while (!stopReading.load()) {
            pollfd p{fds[1], POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) (void)::recv(fds[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
        }
    });
    sent = writeUpTo({fds[1]}, stream, sent, stream.size(), 10s);
    EXPECT_EQ(sent[0], stream.size());
    EXPECT_TRUE(kl::test::waitFor([&] { return handled.load() == count; })) << handled.load() << " of " << count;
    stopReading = true;
    reader.join();
    owned->stop();
    ::close(fds[1]);
}

// Large replies: the session stops reading a peer that reads none of them once they cost the
// documented bytes, though fewer replies than the frame count wait; the rest of what the peer asks
// waits in its own socket.
TEST(IPCSessionBounds, APeerThatDoesNotReadItsLargeRepliesIsReadNoFurtherThanTheirBytes) {
    ipc::IPCSession* session = nullptr;
    auto reply = ipc::encodeFrame(ipc::FrameKind::Reply, 1,
                                  kl::Value(kl::Dictionary{{"hosts", kl::Value(std::string(60u << 10, 'h'))}}));
    ASSERT_TRUE(reply.ok());
    const size_t replyCost = ipc::queuedFrameCost(reply->size());
    ASSERT_LT(kDocumentedPauseAtReplyBytes / replyCost + 1, kDocumentedPauseAtReplies) << "the bytes decide here";
    std::atomic<size_t> handled{0};
    auto poller = std::make_shared<ipc::IPCPoller>("test.large.replies");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ipc::SessionCallbacks callbacks;
    callbacks.frame = [&](ipc::Frame&&, std::shared_ptr<void>) {
        session->send(*reply);
        handled++;
    };
    auto owned = ipc::IPCSession::startAccepted(fds[0], callbacks, poller);
    session = owned.get();
    auto request = ipc::encodeFrame(ipc::FrameKind::Request, 1, kl::Value(kl::Dictionary{{"command", kl::Value(uint64_t(7))}}));
    ASSERT_TRUE(request.ok());
    // More than the socket's buffer holds: written until the session stops reading them.
    const size_t count = 20000;
    kl::Bytes stream;
    for (size_t i = 0; i < count; ++i) stream.insert(stream.end(), request->begin(), request->end());
    const auto sent = writeUpTo({fds[1]}, stream, {0}, stream.size(), 1s);
    ASSERT_LT(sent[0], stream.size()) << "every request was read, though no reply was";
    const size_t waiting = session->framesQueued() - session->framesWritten();
    EXPECT_GE(waiting, 1u);
    EXPECT_LE(poller->usage().queuedOutput, kDocumentedPauseAtReplyBytes + replyCost)
        << waiting << " replies of " << reply->size() << " bytes wait for a peer that reads none";
    owned->stop();
    ::close(fds[1]);
}

// Connections that each send one frame that is not handled: frames are handed out until they hold
// the documented backlog, and the rest wait, read whole, without being decoded.
TEST(IPCSessionBounds, FramesHandedOutStopAtTheBacklogAndOneFrameMore) {
    const size_t count = 16;
    Peers peers(count, true);
    const kl::Bytes frame = frameWithPayload(48u << 10);
    ASSERT_LT(frame.size(), ipc::kUnreservedFrameBytes);
    ASSERT_GT(count * frame.size(), 2 * kDocumentedBacklogBytes);
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(writeUpTo({peers.ends[i]}, frame, {0}, frame.size(), 1s)[0], frame.size());
    // Every frame is either handed out or read whole and waiting.
    ASSERT_TRUE(kl::test::waitFor([&] { return peers.frames.load() + peers.poller->usage().waitingFrames == count; }))
        << peers.frames.load() << " handed out, " << peers.poller->usage().waitingFrames << " waiting";
    const auto usage = peers.poller->usage();
    EXPECT_GE(usage.backlog, kDocumentedBacklogBytes) << "frames were held back before the backlog was full";
    EXPECT_LE(usage.backlog, kDocumentedBacklogBytes + frame.size() + (1u << 10))
        << peers.frames.load() << " frames handed out and not handled";
    EXPECT_GE(usage.waitingFrames, count / 2);
    // Handling one lets one more go.
    const size_t before = peers.frames.load();
    peers.handleOne();
    EXPECT_TRUE(kl::test::waitFor([&] { return peers.frames.load() == before + 1; }));
}

// Many connections keep frames that decode to the most a frame may coming, more than the backlog
// holds; a connection that sends one small frame meanwhile gets the next turn that comes free
// before any busy one goes again, though it is last in the poller's list.
TEST(IPCSessionBounds, AQuietConnectionIsDecodedBeforeBusyOnesGoAgain) {
    const size_t flooders = 8;
    const kl::Bytes big = ipc::test::frameAround(ipc::test::paddedNulls(2000000, 150000));  // before connecting, as above
    Peers peers(flooders + 1, true);  // the last one is the quiet one, last in the poller's list
    const int quietEnd = peers.ends[flooders];
    auto quietFrame = [](const char* key) {
        auto frame = ipc::encodeFrame(ipc::FrameKind::Message, 0, kl::Value(kl::Dictionary{{key, kl::Value(true)}}));
        EXPECT_TRUE(frame.ok());
        return frame.ok() ? *frame : kl::Bytes{};
    };
    // The quiet one asked something once, before the flood (a connection must send a frame within
    // kFrameTimeout of connecting, and the turns below can take longer than that).
    const kl::Bytes first = quietFrame("first");
    ASSERT_EQ(writeUpTo({quietEnd}, first, {0}, first.size(), 1s)[0], first.size());
    ASSERT_TRUE(kl::test::waitFor([&] { return peers.frames.load() == 1; }));
    peers.handleOne();
    std::atomic<bool> stop{false};
    std::vector<int> floodEnds(peers.ends.begin(), peers.ends.begin() + flooders);
    std::thread writer([&] {
        std::vector<size_t> done(flooders, 0);
        while (!stop.load()) {
            bool moved = false;
            for (size_t i = 0; i < flooders; ++i) {
                ssize_t n = ::send(floodEnds[i], big.data() + done[i], big.size() - done[i], MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    moved = true;
                    done[i] = (done[i] + size_t(n)) % big.size();
                }
            }
            if (!moved) ::usleep(1000);
        }
    });
    struct Joined {  // stops the writer on every way out, a failed assertion's included
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joined() {
            stop = true;
            thread.join();
        }
    } joined{stop, writer};
    // The backlog is full: frames wait whole in the readers of the busy connections, or for the
    // room to read them. Turns go on until every busy one has had one (their frames' reading room
    // is first come, so that can take more turns than there are busy ones): from here on, each
    // turn a busy one takes is a turn it takes again.
    // A frame is counted in the backlog as it is handed out, a moment before its callback holds it.
    ASSERT_TRUE(kl::test::waitFor([&] {
        std::lock_guard lock(peers.mutex);
        return peers.poller->usage().backlog > ipc::kMaxPollerBacklogBytes && !peers.held.empty();
    }));
    auto everyBusyOneHadATurn = [&] {
        std::lock_guard lock(peers.mutex);
        std::vector<bool> had(flooders, false);
        for (size_t from : peers.decodedFrom) had[from] = true;
        return std::count(had.begin(), had.end(), true) == std::ptrdiff_t(flooders);
    };
    for (size_t turn = 0; turn < 20 * flooders && !everyBusyOneHadATurn(); ++turn) {
        const size_t before = peers.frames.load();
        peers.handleOne();
        ASSERT_TRUE(kl::test::waitFor([&] { return peers.frames.load() > before; }));
    }
    ASSERT_TRUE(everyBusyOneHadATurn());
    // Busy connections wait with whole frames: the quiet one is not merely the only one ready.
    ASSERT_TRUE(kl::test::waitFor([&] { return peers.poller->usage().waitingFrames >= 2; }))
        << peers.poller->usage().waitingFrames;

    const kl::Bytes quiet = quietFrame("quiet");
    ASSERT_EQ(writeUpTo({quietEnd}, quiet, {0}, quiet.size(), 1s)[0], quiet.size());
    // Read by the poller (nothing of it left in the socket): it waits whole, with the busy ones.
    ASSERT_TRUE(kl::test::waitFor([&] {
        int unread = -1;
        return ::ioctl(quietEnd, SIOCOUTQ, &unread) == 0 && unread == 0;
    }));

    size_t busyBefore = 0;
    bool quietCame = false;
    while (!quietCame && busyBefore < 30) {
        const size_t before = peers.frames.load();
        peers.handleOne();  // the oldest; room for one more frame
        ASSERT_TRUE(kl::test::waitFor([&] { return peers.frames.load() > before; })) << "nothing decoded after room came free";
        std::lock_guard lock(peers.mutex);
        for (const auto& held : peers.held) quietCame = quietCame || held.body.get("quiet") != nullptr;
        if (!quietCame) busyBefore++;
    }
    EXPECT_TRUE(quietCame);
    EXPECT_EQ(busyBefore, 0u) << "busy connections took " << busyBefore << " turns before the quiet one";
}

}  // namespace
