// Connections against peers that pick their moment, over real AF_UNIX sockets: through the whole
// listener (acceptor, poller, per-user turns on a serial queue), a peer that pipelines requests and
// reads its replies only in part, and a peer whose refused frame carries a huge key made to forge
// log lines; and a connecting session whose listener reads its frames only in part.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IPCMalformedFrames.h"
#include "foundation/KLTLogging.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/IPCSession.h"
#include "foundation/ipc/IPCWire.h"
#include "foundation/ipc/klipc.h"
#include "support/TestEnvironment.h"

namespace {

using namespace std::chrono_literals;
namespace ipc = kl::ipc;

constexpr auto kWait = 20s;

std::string uniqueService(const std::string& what) {
    static int counter = 0;
    return "com.kelvaro.test." + what + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// A listener on a serial queue of its own (its connections take turns there by user), whose
// accepted connections hand each message to onMessage, on that queue.
class QueueListener {
public:
    QueueListener(const std::string& service, klipc_handler_t onMessage)
        : queue_(klipc_queue_create("test.hostile")), connection_(klipc_connection_create_listener(service.c_str(), queue_)) {
        klipc_connection_set_event_handler(connection_, [this, onMessage](KLIPCMessageType kind, klipc_object_t peer) {
            if (kind == KLIPC_ERROR_CONNECTION_INVALID) {
                std::lock_guard lock(mutex_);
                invalid_ = true;
            }
            if (kind != KLIPC_LISTENER_NEW_CONNECTION) return;
            klipc_connection_set_event_handler(peer, [onMessage](KLIPCMessageType kind, klipc_object_t m) {
                if (kind == KLIPC_OK) onMessage(kind, m);
            });
            klipc_connection_resume(peer);
        });
        klipc_connection_resume(connection_);
    }
    ~QueueListener() {
        klipc_connection_cancel(connection_);
        EXPECT_TRUE(kl::test::waitFor([&] {
            std::lock_guard lock(mutex_);
            return invalid_;
        }, kWait));
        klipc_release(connection_);
        klipc_release(queue_);
    }

    klipc_connection_t connection() const { return connection_; }

private:
    klipc_queue_t queue_;
    klipc_connection_t connection_;
    std::mutex mutex_;
    bool invalid_ = false;
};

// A connected, blocking socket to a service, as a peer that speaks bytes.
int connectTo(const std::string& service) {
    auto fd = ipc::makeStreamSocket();
    EXPECT_TRUE(fd.ok());
    if (!fd.ok()) return -1;
    EXPECT_EQ(ipc::connectToPath(*fd, ipc::socketPathForService(service)), 0);
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
    return *fd;
}

bool writeAll(int fd, const kl::Bytes& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads until `into` holds `size` bytes, or the connection ends, or the deadline passes.
void readUpTo(int fd, kl::Bytes& into, size_t size, std::chrono::steady_clock::time_point deadline) {
    uint8_t chunk[4096];
    while (into.size() < size) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return;
        ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, size - into.size()), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n > 0) into.insert(into.end(), chunk, chunk + n);
    }
}

// Bytes waiting unread in a socket.
size_t unread(int fd) {
    int bytes = 0;
    return ::ioctl(fd, SIOCINQ, &bytes) == 0 ? size_t(bytes) : 0;
}

// True while the one IPC poller of this process sleeps in poll(): it has taken every wake and
// made every write it could, and nothing but its sockets or a new wake moves it now.
bool pollerSleeps() {
    int pollers = 0;
    bool sleeps = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "kl-ipc-poll") continue;
        ++pollers;
        long number = -1;  // a task not blocked in a call reads as "running"
        std::ifstream(task.path() / "syscall") >> number;
#ifdef SYS_poll
        sleeps = number == SYS_poll || number == SYS_ppoll;
#else
        sleeps = number == SYS_ppoll;
#endif
    }
    return pollers == 1 && sleeps;
}

// The owner's side of the pipelining test: answers every request, and holds on to one of them,
// already answered, until released.
struct Owner {
    std::mutex mutex;
    std::condition_variable changed;
    size_t answered = 0;
    size_t holdAfter = 0;  // the answer after which the handler holds on (0: none)
    bool holding = false;
    bool released = false;

    void handle(klipc_object_t request) {
        klipc_send_reply(request, [request](klipc_object_t reply) {
            klipc_dictionary_set_int64(reply, "i", klipc_dictionary_get_int64(request, "i"));
        });
        std::unique_lock lock(mutex);
        if (++answered != holdAfter) return;
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    template <class Predicate>
    bool waitUntil(Predicate predicate) {
        return kl::test::waitFor([&] {
            std::lock_guard lock(mutex);
            return predicate();
        }, kWait);
    }
};

// A peer pipelines its requests and does not read. Once the kernel holds all it takes of the
// replies and kPauseReadingAtQueuedFrames more wait to be written, the next request waits whole in
// the listener. The peer then reads a few replies: room for those waiting, far from the free
// buffer the socket reports as writable. The owner lets go of the request it was handling: the
// waiting replies are written, and the request held is served at once, not when something else
// happens to wake the listener. Every request is answered, in order.
TEST(KLIPCHostilePeers, ARequestHeldForUnreadRepliesIsServedOnceThoseAreWritten) {
    constexpr size_t kRequests = 2000;
    const std::string service = uniqueService("pipelined");
    Owner owner;
    auto listener = std::make_unique<QueueListener>(service, [&](KLIPCMessageType, klipc_object_t m) { owner.handle(m); });
    int fd = connectTo(service);
    ASSERT_GE(fd, 0);

    kl::Bytes requests;
    for (size_t i = 0; i < kRequests; ++i) {
        auto frame = ipc::encodeFrame(ipc::FrameKind::Request, i + 1, kl::Value(kl::Dictionary{{"i", kl::Value(int64_t(i))}}));
        ASSERT_TRUE(frame.ok());
        requests.insert(requests.end(), frame->begin(), frame->end());
    }
    // Every reply has the size of the first.
    const size_t replySize = ipc::encodeFrame(ipc::FrameKind::Reply, 1, kl::Value(kl::Dictionary{{"i", kl::Value(int64_t(0))}}))->size();
    std::thread writer([&] { writeAll(fd, requests); });
    // However the test ends: the handler let go of, the writer ended, the listener gone.
    struct CleanUp {
        std::function<void()> run;
        ~CleanUp() { run(); }
    } cleanUp{[&] {
        owner.release();
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        listener.reset();
        ::close(fd);
    }};

    // Stalled: the socket full of replies, kPauseReadingAtQueuedFrames more waiting to be written.
    const size_t queuedLimit = ipc::kPauseReadingAtQueuedFrames;
    ASSERT_TRUE(owner.waitUntil([&] { return owner.answered == unread(fd) / replySize + queuedLimit && pollerSleeps(); }))
        << owner.answered << " answered, " << unread(fd) << " bytes unread";
    const size_t fits = unread(fd) / replySize;  // replies the kernel holds for the peer
    // Read a few of them: enough room for those waiting, not the mostly free buffer that poll
    // reports as writable.
    const size_t readAFew = queuedLimit + 4;
    ASSERT_LT(4 * readAFew, 3 * fits) << "the socket holds too few replies to read a few of them without poll noticing";
    ASSERT_LT(2 * fits + queuedLimit, kRequests) << "the socket holds too many replies for this many requests";

    // The same again, with the owner handling the request whose reply is the last to wait.
    {
        std::lock_guard lock(owner.mutex);
        owner.holdAfter = 2 * fits + queuedLimit;
    }
    kl::Bytes replies;
    readUpTo(fd, replies, fits * replySize, std::chrono::steady_clock::now() + kWait);
    ASSERT_EQ(replies.size(), fits * replySize);
    ASSERT_TRUE(owner.waitUntil([&] { return owner.holding && unread(fd) == fits * replySize && pollerSleeps(); }))
        << owner.answered << " answered, " << unread(fd) << " bytes unread";
    readUpTo(fd, replies, (fits + readAFew) * replySize, std::chrono::steady_clock::now() + kWait);
    ASSERT_EQ(replies.size(), (fits + readAFew) * replySize);
    owner.release();
    // The queue runs the listener's barrier once it is past the handler: the request has been let
    // go of, and the poller woken for it. Once it sleeps again, it has done what that wake asked.
    auto handled = std::make_shared<std::atomic<bool>>(false);
    klipc_connection_send_barrier(listener->connection(), [handled] { *handled = true; });
    ASSERT_TRUE(kl::test::waitFor([&] { return *handled && pollerSleeps(); }, kWait));

    // The peer reads on, all it gets.
    readUpTo(fd, replies, kRequests * replySize, std::chrono::steady_clock::now() + kWait);
    EXPECT_EQ(replies.size() / replySize, kRequests) << "replies stopped coming";
    ipc::FrameReader reader;
    reader.append(replies.data(), replies.size());
    ipc::Frame frame;
    std::string error;
    for (size_t i = 0; reader.next(frame, error) == ipc::FrameReader::Status::GotFrame; ++i) {
        ASSERT_EQ(frame.requestId, i + 1);
        ASSERT_EQ(frame.body.intOr("i", -1), int64_t(i));
    }
    EXPECT_EQ(reader.buffered(), 0u) << error;
}

// The same from a connecting session's side, which leaves its socket out of poll altogether while
// it holds a frame and has nothing to write: a listener sends two messages and reads none of the
// client's; the client's owner holds the first message and sends enough that
// kPauseReadingAtQueuedFrames of its frames wait to be written. The listener reads a few of them,
// and the owner lets go of the first message: the second goes out to the owner.
TEST(KLIPCHostilePeers, AClientSessionHandsOutAFrameHeldForItsOwnUnwrittenFrames) {
    const auto path = kl::test::makeTempDir("client") / "service";
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);

    std::mutex mutex;
    std::vector<std::shared_ptr<void>> tokens;  // one per frame handed out, held until dropped here
    ipc::SessionCallbacks callbacks;
    callbacks.frame = [&](ipc::Frame&&, std::shared_ptr<void> handled) {
        std::lock_guard lock(mutex);
        tokens.push_back(std::move(handled));
    };
    auto framesHandedOut = [&] {
        std::lock_guard lock(mutex);
        return tokens.size();
    };
    auto session = ipc::IPCSession::startConnecting(path, callbacks);
    int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    kl::Bytes two;
    for (int64_t i = 0; i < 2; ++i) {
        auto frame = ipc::encodeFrame(ipc::FrameKind::Message, 0, kl::Value(kl::Dictionary{{"i", kl::Value(i)}}));
        two.insert(two.end(), frame->begin(), frame->end());
    }
    ASSERT_TRUE(writeAll(peer, two));  // in one write: the second waits whole in the reader
    ASSERT_TRUE(kl::test::waitFor([&] { return framesHandedOut() == 1; }, kWait));

    // How many of the owner's frames the kernel holds unread, as a socket pair of the same kind tells.
    const kl::Bytes frame = *ipc::encodeFrame(ipc::FrameKind::Message, 0, kl::Value(kl::Dictionary{{"i", kl::Value(int64_t(0))}}));
    size_t fits = 0;
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        while (::send(pair[0], frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) ++fits;
        ::close(pair[0]);
        ::close(pair[1]);
    }
    const size_t queuedLimit = ipc::kPauseReadingAtQueuedFrames;
    const size_t readAFew = queuedLimit + 4;
    ASSERT_LT(4 * readAFew, 3 * fits);
    for (size_t i = 0; i < fits + queuedLimit; ++i) ASSERT_TRUE(session->send(frame));
    ASSERT_TRUE(kl::test::waitFor([&] { return session->framesWritten() == fits && pollerSleeps(); }, kWait))
        << session->framesWritten() << " of " << fits << " written";
    kl::Bytes read;
    readUpTo(peer, read, readAFew * frame.size(), std::chrono::steady_clock::now() + kWait);
    ASSERT_EQ(read.size(), readAFew * frame.size());
    {
        std::lock_guard lock(mutex);
        tokens.front().reset();
    }
    EXPECT_TRUE(kl::test::waitFor([&] { return framesHandedOut() == 2; }, kWait)) << "the second message stayed held";
    EXPECT_EQ(session->framesWritten(), fits + queuedLimit);

    session->stop();
    ::close(peer);
    ::close(listening);
}

// A dictionary with a 32,600-byte key twice, the key written to pass for terminal commands, a
// quote, a backslash and a log line of its own: the connection is refused, and the one line that
// says why quotes the key's first bytes, escaped, and its length.
TEST(KLIPCHostilePeers, ARefusedFrameQuotesAShortEscapedPrefixOfTheKey) {
    const std::string service = uniqueService("hugekey");
    QueueListener listener(service, [](KLIPCMessageType, klipc_object_t) {});
    std::string key = "\x1b[2J\"\\\x7f\xff";
    key += "\nklipc: forged line";
    key.resize(32600, 'k');
    kl::Bytes body{10};
    ipc::test::putLE(body, 2, 4);
    for (int i = 0; i < 2; ++i) {
        ipc::test::putLE(body, key.size(), 4);
        body.insert(body.end(), key.begin(), key.end());
        body.push_back(0);
    }
    kl::clearMemoryLog();
    int fd = connectTo(service);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, ipc::test::frameAround(body)));
    EXPECT_TRUE(kl::test::waitFor([&] { return ipc::test::closedByPeer(fd); }, kWait)) << "the connection stayed open";
    ::close(fd);

    std::string line;
    ASSERT_TRUE(kl::test::waitFor([&] {
        for (const auto& l : kl::memoryLogLines())
            if (l.find("duplicate key") != std::string::npos) line = l;
        return !line.empty();
    }, kWait));
    EXPECT_NE(line.find(R"(duplicate key "\x1b[2J\"\\\x7f\xff\x0aklipc: forged line)"), std::string::npos) << line.substr(0, 400);
    EXPECT_NE(line.find("(32600 bytes)"), std::string::npos) << line.substr(0, 400);
    EXPECT_LT(line.size(), 300u) << line.substr(0, 400);
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << line.substr(0, 400);
}

}  // namespace
