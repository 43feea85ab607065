#include "tunnel/channel/TunnexDatagramWatch.h"

#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/KLTLogging.h"

namespace kl {

namespace {

// A timestamp when the datagram enters the device's queue (every device has one), without a copy
// of the datagram.
constexpr unsigned kSendEventFlags =
    SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
// A wait takes at most this many events off one socket; the rest end the next wait.
constexpr int kDrainLimit = 256;

}  // namespace

TunnexDatagramWatch::TunnexDatagramWatch() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    bell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = bell_;
    if (epoll_ < 0 || bell_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, bell_, &event) != 0) {
        KLLog(kKLTLoggingLevelError, "Datagram watch unavailable: %s", std::strerror(errno));
        if (epoll_ >= 0) ::close(epoll_);
        if (bell_ >= 0) ::close(bell_);
        epoll_ = bell_ = -1;
    }
}

TunnexDatagramWatch::~TunnexDatagramWatch() {
    for (const auto& [fd, watched] : watched_) ::close(watched.duplicate);
    for (int nudger : nudgers_) {
        if (nudger >= 0) ::close(nudger);
    }
    if (epoll_ >= 0) ::close(epoll_);
    if (bell_ >= 0) ::close(bell_);
}

bool TunnexDatagramWatch::add(int fd) {
    if (fd < 0 || !usable()) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto entry = watched_.find(fd); entry != watched_.end()) {
        ++entry->second.count;
        return true;
    }
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        KLLog(kKLTLoggingLevelDebug, "Cannot watch datagram socket %d: %s", fd, std::strerror(errno));
        return false;
    }
    // Edge-triggered: each new send event ends one wait; the socket's datagrams are UDT's.
    epoll_event event{};
    event.events = EPOLLET;
    event.data.fd = duplicate;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, duplicate, &event) != 0) {
        KLLog(kKLTLoggingLevelDebug, "Cannot watch datagram socket %d: %s", fd, std::strerror(errno));
        ::close(duplicate);
        return false;
    }
    Watched watched{duplicate, 1, {}};
    socklen_t length = sizeof watched.ownReceiveWait;
    ::getsockopt(duplicate, SOL_SOCKET, SO_RCVTIMEO, &watched.ownReceiveWait, &length);
    watched_[fd] = watched;
    if (sendsOn_ && !applySendReports(duplicate, true)) sendsRefused_ = true;
    return true;
}

void TunnexDatagramWatch::remove(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto entry = watched_.find(fd);
    if (entry == watched_.end() || --entry->second.count > 0) return;
    const Watched watched = entry->second;
    watched_.erase(entry);
    // UDT's descriptor keeps the socket open, and with it the registration: it must go first.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watched.duplicate, nullptr);
    applySendReports(watched.duplicate, false);
    if (receiversSlowed_) {
        ::setsockopt(watched.duplicate, SOL_SOCKET, SO_RCVTIMEO, &watched.ownReceiveWait, sizeof watched.ownReceiveWait);
        nudge(watched.duplicate);
    }
    ::close(watched.duplicate);
}

void TunnexDatagramWatch::slowReceivers(std::optional<std::chrono::milliseconds> wait) {
    std::lock_guard<std::mutex> guard(mutex_);
    receiversSlowed_ = wait.has_value();
    for (const auto& [fd, watched] : watched_) {
        timeval value = watched.ownReceiveWait;
        if (wait) value = {long(wait->count() / 1000), long(wait->count() % 1000 * 1000)};
        if (::setsockopt(watched.duplicate, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
            KLLog(kKLTLoggingLevelDebug, "Cannot set a tunnel socket's receive wait: %s", std::strerror(errno));
        }
        // A thread in a long wait starts its next one with UDT's time-out only once it wakes.
        if (!wait) nudge(watched.duplicate);
    }
}

bool TunnexDatagramWatch::receiversSlowed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return receiversSlowed_;
}

void TunnexDatagramWatch::wakeReceiver(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    nudge(fd);
}

void TunnexDatagramWatch::nudge(int fd) {
    sockaddr_storage self{};
    socklen_t length = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) return;
    // A socket bound to every address is reached on the loopback one.
    if (self.ss_family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&self);
        if (address->sin_addr.s_addr == htonl(INADDR_ANY)) address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (self.ss_family == AF_INET6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&self);
        if (IN6_IS_ADDR_UNSPECIFIED(&address->sin6_addr)) address->sin6_addr = in6addr_loopback;
    } else {
        return;
    }
    int& nudger = nudgers_[self.ss_family == AF_INET ? 0 : 1];
    if (nudger < 0) nudger = ::socket(self.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nudger < 0 || ::sendto(nudger, "", 0, 0, reinterpret_cast<sockaddr*>(&self), length) < 0) {
        KLLog(kKLTLoggingLevelDebug, "Cannot wake a tunnel socket's receive thread: %s", std::strerror(errno));
    }
}

bool TunnexDatagramWatch::applySendReports(int duplicate, bool on) {
    const int flags = on ? int(kSendEventFlags) : 0;
    if (::setsockopt(duplicate, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
        KLLog(kKLTLoggingLevelDebug, "Send events refused on a tunnel socket: %s", std::strerror(errno));
        return false;
    }
    // Events left over hold receive-buffer space that the socket's datagrams need.
    if (!on) drainSendEvents(duplicate);
    return true;
}

bool TunnexDatagramWatch::reportSends(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (on != sendsOn_) {
        sendsOn_ = on;
        sendsRefused_ = false;
        for (const auto& [fd, watched] : watched_) {
            if (!applySendReports(watched.duplicate, on) && on) sendsRefused_ = true;
        }
    }
    return sendsOn_ && !sendsRefused_;
}

int TunnexDatagramWatch::drainSendEvents(int duplicate) {
    int drained = 0;
    for (; drained < kDrainLimit; ++drained) {
        char control[256];
        msghdr message{};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(duplicate, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    }
    return drained;
}

void TunnexDatagramWatch::ring() {
    if (bell_ < 0) return;
    const uint64_t one = 1;
    // EAGAIN: the counter is full, so a wait ends anyway.
    if (::write(bell_, &one, sizeof one) < 0 && errno != EAGAIN) {
        KLLog(kKLTLoggingLevelError, "Cannot ring the datagram watch: %s", std::strerror(errno));
    }
}

TunnexDatagramWatch::Wake TunnexDatagramWatch::wait(std::chrono::milliseconds timeout) {
    Wake wake;
    if (!usable()) return wake;
    epoll_event events[16];
    const int count = ::epoll_wait(epoll_, events, 16, int(timeout.count()));
    for (int i = 0; i < count; ++i) {
        if (events[i].data.fd == bell_) {
            uint64_t drained = 0;
            if (::read(bell_, &drained, sizeof drained) < 0 && errno != EAGAIN) {
                KLLog(kKLTLoggingLevelError, "Cannot reset the datagram watch: %s", std::strerror(errno));
            }
            if (wake.reason == Woken::TimedOut) wake.reason = Woken::Rung;
            continue;
        }
        // A socket removed meanwhile is no longer in the set and reports nothing more.
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& [fd, watched] : watched_) {
            if (watched.duplicate != events[i].data.fd) continue;
            wake.sends += drainSendEvents(watched.duplicate);
            wake.reason = Woken::Sent;
            break;
        }
    }
    return wake;
}

}  // namespace kl
