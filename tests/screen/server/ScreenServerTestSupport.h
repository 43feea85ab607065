// A screen server on the test's own main loop against a private Xvfb (one per test binary: the
// global queue's threads keep their X connections), and viewers built on the viewer stand-in's
// reader: real loopback sockets on both sides, the output sideband included.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "ViewerMessages.h"
#include "ViewerUpdateStream.h"
#include "XvfbTestSupport.h"
#include "screen/KLTDisplayConfiguration.h"
#include "screen/server/LocalScreenCaptureAppDelegate.h"
#include "screen/server/ScreenServer.h"
#include "support/TestEnvironment.h"

namespace kl::test {

inline constexpr int kScreenWidth = 640, kScreenHeight = 480;

// The binary's one X server, started by the first test that asks for it and stopped when the
// tests end (before the exit handlers, which close this thread's X connection).
class SharedXvfb : public testing::Environment {
public:
    Xvfb* get() {
        if (!server_ && std::filesystem::exists(kXvfb)) server_ = std::make_unique<Xvfb>(kScreenWidth, kScreenHeight);
        return server_ && server_->started() ? server_.get() : nullptr;
    }
    void TearDown() override { server_.reset(); }

private:
    std::unique_ptr<Xvfb> server_;
};
inline SharedXvfb* const kSharedXvfb = static_cast<SharedXvfb*>(testing::AddGlobalTestEnvironment(new SharedXvfb));
inline Xvfb* sharedXvfb() { return kSharedXvfb->get(); }
#define KL_REQUIRE_SHARED_XVFB() \
    if (!::kl::test::sharedXvfb()) GTEST_SKIP() << "Xvfb is not available"

// The service's own answers, on test ports, with the cursor image switchable off.
class TestDelegate : public LocalScreenCaptureAppDelegate {
public:
    explicit TestDelegate(uint16_t clientSideband, uint16_t serverSideband = 0)
        : LocalScreenCaptureAppDelegate({0, clientSideband, serverSideband}) {}
    std::optional<KLTCursor> mouseCursor() override {
        if (noCursorImage) return std::nullopt;
        return LocalScreenCaptureAppDelegate::mouseCursor();
    }
    std::shared_ptr<KLTDisplaySet> enableDisplayWithDisplayModes(const std::vector<int>& modes) override {
        {
            std::lock_guard lock(modesMutex);
            modeLists.push_back(modes);
        }
        return LocalScreenCaptureAppDelegate::enableDisplayWithDisplayModes(modes);
    }
    // The mode list of every activation so far.
    std::vector<std::vector<int>> activations() {
        std::lock_guard lock(modesMutex);
        return modeLists;
    }
    std::atomic<bool> noCursorImage{false};

private:
    std::mutex modesMutex;
    std::vector<std::vector<int>> modeLists;
};

// A UDP socket on loopback standing for the viewer's output sideband port. Unbound, it names a
// port no one holds yet, bound by bind() as a viewer does a moment after it has connected.
class SidebandCounter {
public:
    explicit SidebandCounter(bool bound = true) {
        if (!bound) {
            port_ = freeLoopbackPort(SOCK_DGRAM);
            return;
        }
        bind();
    }
    ~SidebandCounter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // Binds the port (a free one when none is named yet) and starts reading; false when it
    // cannot be bound.
    bool bind() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { read(); });
        return true;
    }
    uint16_t port() const { return port_; }
    int cursorDatagrams() {
        std::lock_guard lock(mutex_);
        return cursorDatagrams_;
    }
    // How many cursor datagrams in a row, up to the last, carried the last one's position.
    int sameInARow() {
        std::lock_guard lock(mutex_);
        return sameInARow_;
    }
    int unreadable() {
        std::lock_guard lock(mutex_);
        return others_;
    }
    viewer::SidebandDatagram last() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // The process of each active-application datagram, in the order they came.
    std::vector<int64_t> activeApplications() {
        std::lock_guard lock(mutex_);
        return activeApplications_;
    }

private:
    void read() {
        uint8_t buffer[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            auto datagram = viewer::readSidebandDatagram(std::span<const uint8_t>(buffer, size_t(n)));
            std::lock_guard lock(mutex_);
            if (datagram && datagram->kind == viewer::SidebandDatagram::CursorPosition) {
                const bool same = cursorDatagrams_ > 0 && datagram->x == last_.x && datagram->y == last_.y &&
                                  datagram->visible == last_.visible;
                sameInARow_ = same ? sameInARow_ + 1 : 1;
                ++cursorDatagrams_;
                last_ = *datagram;
            } else {
                if (datagram && datagram->kind == viewer::SidebandDatagram::ActiveApplication)
                    activeApplications_.push_back(datagram->processID);
                ++others_;
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    int cursorDatagrams_ = 0, others_ = 0, sameInARow_ = 0;
    viewer::SidebandDatagram last_;
    std::vector<int64_t> activeApplications_;
    std::thread thread_;
};

// Every input datagram the server hands on, and every viewer change (true: a viewer came).
struct RecordingInputSink : InputDatagramSink {
    void handleInputDatagram(std::span<const uint8_t> datagram, const sockaddr_storage&, const sockaddr_storage&) override {
        std::lock_guard lock(mutex);
        received.emplace_back(datagram.begin(), datagram.end());
    }
    void viewerChanged(const sockaddr_storage* viewer, socklen_t) override {
        std::lock_guard lock(mutex);
        changes.push_back(viewer != nullptr);
    }
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> received;
    std::vector<bool> changes;
};

class ServerHarness {
public:
    // Ports of 0: free ones. videocast: the server of initForVideocast. Without cursorImages the
    // delegate makes no cursor image from the start (the server takes one as it starts). Without
    // sidebandBound the viewer's sideband port is bound only by sideband.bind().
    explicit ServerHarness(std::chrono::milliseconds readStep = std::chrono::milliseconds(5000), uint16_t mainPort = 0,
                           uint16_t inputPort = 0, bool videocast = false, bool cursorImages = true,
                           bool sidebandBound = true)
        : sideband(sidebandBound) {
        delegate = std::make_shared<TestDelegate>(sideband.port(), inputPort);
        delegate->noCursorImage = !cursorImages;
        loopThread_ = std::thread([this] { loop.run(); });
        server = videocast ? ScreenServer::initForVideocast(delegate, loop, displays, mainPort)
                           : ScreenServer::initOnPort(mainPort, delegate, loop, displays);
        KLNetSocket::Timing timing;
        timing.readWaitStep = readStep;
        server->setViewerTiming(timing);
        server->setState(ScreenServerState::WaitingForViewer);
        started = server->start();
        onLoop([this] { displays.startListeningForDevice(std::nullopt); });
    }
    ~ServerHarness() {
        onLoop([this] {
            server->stop();
            displays.stopListening();
        });
        loop.stop();
        loopThread_.join();
    }
    // Runs task on the server's main loop and waits for it.
    void onLoop(std::function<void()> task) {
        std::promise<void> done;
        loop.post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }
    ScreenServerState state() { return server->state(); }

    SidebandCounter sideband;
    MainLoop loop;
    KLTDisplayConfiguration displays{loop};
    std::shared_ptr<TestDelegate> delegate;
    std::shared_ptr<ScreenServer> server;
    bool started = false;

private:
    std::thread loopThread_;
};

// A viewer on a real socket; its reader thread feeds everything that arrives to the stand-in's
// update-stream reader.
class TestViewer {
public:
    explicit TestViewer(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        stream_.framebuffer().resize(kScreenWidth, kScreenHeight);
        reader_ = std::thread([this] {
            std::vector<uint8_t> buffer(1 << 16);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                stream_.feed(std::span<const uint8_t>(buffer.data(), size_t(n)));
            }
            closed_ = true;
        });
    }
    ~TestViewer() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    bool connected() const { return connected_; }
    // Hangs up as a viewer that quits does, and returns once the server's end has the hang-up (its
    // system acknowledged the end), though the server need not have read it yet: what the server
    // does next then does not race the loopback's delivery on a busy machine.
    bool hangUp() {
        ::shutdown(fd_, SHUT_WR);
        return waitFor([this] {
            tcp_info info{};
            socklen_t length = sizeof info;
            return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state != TCP_ESTABLISHED &&
                   info.tcpi_state != TCP_FIN_WAIT1;
        });
    }
    bool closed() const { return closed_; }
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitFor([this] { return closed_.load(); }, timeout);
    }
    bool send(const std::vector<uint8_t>& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Reads the stream under its lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(stream_);
    }
    bool waitUntil(const std::function<bool(viewer::ViewerUpdateStream&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitFor([&] { return with([&](viewer::ViewerUpdateStream& s) { return predicate(s); }); }, timeout);
    }
    // Sends the handshake and waits for the resolution change that follows the display's activation.
    bool handshake(viewer::ViewerHandshake handshake) {
        return send(viewer::handshakeBytes(handshake)) &&
               waitUntil([](auto& s) { return s.resolutionWidth == kScreenWidth || s.failed(); });
    }
    // One update request and its whole answer (true when it arrived): an update closes its
    // application section; the empty update is a bare 0x20 header.
    bool requestUpdate() {
        auto [sections, updates] = with([](auto& s) { return std::pair(s.sectionsClosed, s.updatesCompleted); });
        if (!send(viewer::updateRequestBytes())) return false;
        return waitUntil([&](auto& s) {
            return s.failed() || (s.pendingBytes() == 0 && (s.sectionsClosed > sections ||
                                                            (s.updatesCompleted > updates && s.lastDesignation == 0x20)));
        });
    }
    // Asks for updates until a whole one arrives (true), past the bare empty updates that answer
    // while the display is still being set up.
    bool requestWholeUpdate(int limit = 100) {
        for (int i = 0; i < limit; ++i) {
            const int sections = with([](auto& s) { return s.sectionsClosed; });
            if (!requestUpdate()) return false;
            if (with([&](auto& s) { return s.sectionsClosed > sections; })) return true;
        }
        return false;
    }
    // Asks for updates until one carries no tile (the screen has been sent, hot areas resent cold).
    // Only whole updates count: the bare empty update that answers a request while the display is
    // still being set up says nothing about the screen, so two of them are not "quiet".
    bool requestUntilQuiet(int limit = 60) {
        int wholeUpdates = 0;
        for (int i = 0; i < limit; ++i) {
            auto [before, sections] = with([](auto& s) { return std::pair(s.records.size(), s.sectionsClosed); });
            if (!requestUpdate()) return false;
            auto [whole, tiles] = with([&](auto& s) {
                bool anyTile = false;
                for (size_t r = before; r < s.records.size(); ++r)
                    if (s.records[r].encoding == 4 || s.records[r].encoding == 14) anyTile = true;
                return std::pair(s.sectionsClosed > sections, anyTile);
            });
            if (!whole) continue;
            if (!tiles && wholeUpdates > 0) return true;
            ++wholeUpdates;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> stop_{false}, closed_{false};
    std::mutex mutex_;
    viewer::ViewerUpdateStream stream_;
    std::thread reader_;
};

inline viewer::ViewerHandshake fullHandshake(uint64_t clientId = 0) {
    viewer::ViewerHandshake h;
    h.clientId = clientId;
    h.width = kScreenWidth;
    h.height = kScreenHeight;
    return h;
}

}  // namespace kl::test
