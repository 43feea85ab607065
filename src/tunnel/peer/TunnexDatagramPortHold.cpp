#include "tunnel/peer/TunnexDatagramPortHold.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "tunnel/peer/TunnexDatagramQueueFlush.h"

namespace kl {
namespace {

constexpr uint64_t kWakeId = 0;
// Datagrams read from one socket per wake: a sender that never stops cannot keep the thread from
// the other sockets and the quiet times.
constexpr int kMostReadsPerWake = 64;

}  // namespace

TunnexDatagramPortHold& TunnexDatagramPortHold::shared() {
    static TunnexDatagramPortHold* hold = new TunnexDatagramPortHold();  // never destroyed
    return *hold;
}

TunnexDatagramPortHold::TunnexDatagramPortHold(std::chrono::milliseconds quietTime)
    : quietTime_(quietTime),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ < 0 || wake_ < 0) {
        KLLog(kKLTLoggingLevelError, "Datagram port hold: cannot wait (%s); closed ports are let go at once",
              std::strerror(errno));
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
}

TunnexDatagramPortHold::~TunnexDatagramPortHold() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread.swap(thread_);
    }
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    for (auto& [id, held] : held_) ::close(held.descriptor);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
}

void TunnexDatagramPortHold::hold(int descriptor) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (descriptor < 0) return;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::close(descriptor);
        return;
    }
    const uint16_t port = socketAddressPort(bound);
    {
        std::lock_guard lock(mutex_);
        const bool full = held_.size() >= kMostHeld;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = nextId_;
        if (stopping_ || full || epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) != 0) {
            if (full)
                KLLog(kKLTLoggingLevelError, "Datagram port %u let go at its close: %zu closed ports are kept already",
                      unsigned(port), held_.size());
            ::close(descriptor);
            return;
        }
        held_[nextId_++] = Held{descriptor, port, Clock::now()};
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    KLLog(kKLTLoggingLevelDebug, "Datagram port %u kept bound until its senders are quiet", unsigned(port));
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // the thread's next deadline may be this one's
}

int TunnexDatagramPortHold::take(uint16_t port) {
    int descriptor = -1;
    {
        std::lock_guard lock(mutex_);
        auto held = held_.begin();
        while (held != held_.end() && held->second.port != port) ++held;
        if (held == held_.end()) return -1;
        descriptor = held->second.descriptor;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr);
        held_.erase(held);  // out of the table: the thread reads it no more
    }
    // What was sent to the port while it was kept is no one's: the new listener hears only what
    // is sent from now on.
    flushQueuedDatagrams(descriptor);
    return descriptor;
}

size_t TunnexDatagramPortHold::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void TunnexDatagramPortHold::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        const int timeout = closeQuiet();
        epoll_event events[16];
        const int ready = ::epoll_wait(epoll_, events, 16, timeout);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == kWakeId) {
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
            } else {
                drain(events[i].data.u64);
            }
        }
    }
}

void TunnexDatagramPortHold::drain(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto held = held_.find(id);
    if (held == held_.end()) return;  // taken back: its new owner reads it
    bool heard = false;
    for (int i = 0; i < kMostReadsPerWake; ++i) {
        char byte;
        // MSG_TRUNC: the datagram is dropped whole, whatever its size.
        if (::recv(held->second.descriptor, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) < 0) break;
        heard = true;
    }
    if (heard) held->second.lastHeard = Clock::now();
}

int TunnexDatagramPortHold::closeQuiet() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::optional<Clock::duration> next;
    for (auto held = held_.begin(); held != held_.end();) {
        const auto quietUntil = held->second.lastHeard + quietTime_;
        if (quietUntil <= now) {
            KLLog(kKLTLoggingLevelDebug, "Datagram port %u let go: nothing sent to it for %lld ms",
                  unsigned(held->second.port), static_cast<long long>(quietTime_.count()));
            forget(held++);
            continue;
        }
        if (!next || quietUntil - now < *next) next = quietUntil - now;
        ++held;
    }
    if (!next) return -1;
    // Rounded up: a wake just before the time would only go round again.
    return int(std::chrono::ceil<std::chrono::milliseconds>(*next).count());
}

void TunnexDatagramPortHold::forget(std::map<uint64_t, Held>::iterator held) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, held->second.descriptor, nullptr);
    ::close(held->second.descriptor);
    held_.erase(held);
}

}  // namespace kl
