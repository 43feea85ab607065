#include "tunnel/channel/TunnexDatagramWatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/KLTLogging.h"

namespace kl {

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
    if (epoll_ >= 0) ::close(epoll_);
    if (bell_ >= 0) ::close(bell_);
}

bool TunnexDatagramWatch::add(int fd) {
    if (fd < 0 || !usable()) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto entry = watched_.find(fd); entry != watched_.end()) {
        ++entry->second;
        return true;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        KLLog(kKLTLoggingLevelDebug, "Cannot watch datagram socket %d: %s", fd, std::strerror(errno));
        return false;
    }
    watched_[fd] = 1;
    return true;
}

void TunnexDatagramWatch::remove(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto entry = watched_.find(fd);
    if (entry == watched_.end() || --entry->second > 0) return;
    watched_.erase(entry);
    // A descriptor closed meanwhile has left the set by itself (ENOENT, EBADF): nothing to undo.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void TunnexDatagramWatch::ring() {
    if (bell_ < 0) return;
    const uint64_t one = 1;
    // EAGAIN: the counter is full, so a wait ends anyway.
    if (::write(bell_, &one, sizeof one) < 0 && errno != EAGAIN) {
        KLLog(kKLTLoggingLevelError, "Cannot ring the datagram watch: %s", std::strerror(errno));
    }
}

TunnexDatagramWatch::Woken TunnexDatagramWatch::wait(std::chrono::milliseconds timeout) {
    if (!usable()) return Woken::TimedOut;
    epoll_event events[16];
    const int count = ::epoll_wait(epoll_, events, 16, int(timeout.count()));
    Woken woken = Woken::TimedOut;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.fd == bell_) {
            uint64_t drained = 0;
            if (::read(bell_, &drained, sizeof drained) < 0 && errno != EAGAIN) {
                KLLog(kKLTLoggingLevelError, "Cannot reset the datagram watch: %s", std::strerror(errno));
            }
            if (woken == Woken::TimedOut) woken = Woken::Rung;
        } else {
            woken = Woken::Datagram;
        }
    }
    return woken;
}

}  // namespace kl
