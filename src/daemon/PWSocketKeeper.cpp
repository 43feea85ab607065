#include "daemon/PWSocketKeeper.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/KLTLogging.h"
#include "platform/LoopbackBacklog.h"

namespace kl {
namespace {

// The epoll key of the wake-up descriptor; a kept socket's process is keyed by its id (never 0).
constexpr uint64_t kWakeKey = 0;
// How long each CPU's marker may take (a busy machine may keep the keeper's thread from a CPU for
// a while), and how soon a socket still waiting is tried again.
constexpr auto kBacklogPatience = std::chrono::milliseconds(1000);
constexpr int kRetryMilliseconds = 50;

}  // namespace

PWSocketKeeper::PWSocketKeeper()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ >= 0 && wake_ >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeKey;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    }
    thread_ = std::thread([this] { run(); });
}

PWSocketKeeper::~PWSocketKeeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    kept_.clear();  // the thread has ended: nothing else touches the sockets or the epoll set
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

void PWSocketKeeper::wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

PWSocketKeeper::Id PWSocketKeeper::keep(HeldProcessSocket socket, std::function<void()> ended) {
    if (epoll_ < 0 || wake_ < 0) return 0;
    std::lock_guard lock(mutex_);
    if (stopping_) return 0;
    const Id id = nextId_++;
    const int pidfd = socket.pidfd();
    kept_.emplace(id, Kept{std::move(socket), std::move(ended)});
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    // Under the lock: the thread can neither see the end before the entry is there nor let the
    // socket (and its pidfd) go before it is watched.
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
        KLLog(kKLTLoggingLevelError, "Cannot watch process %d: %s", int(kept_.at(id).socket.pid()),
              std::strerror(errno));
        kept_.erase(id);
        return 0;
    }
    return id;
}

void PWSocketKeeper::release(Id id) {
    {
        std::lock_guard lock(mutex_);
        auto found = kept_.find(id);
        if (found == kept_.end() || found->second.releasing) return;
        found->second.releasing = true;
    }
    wake();
}

bool PWSocketKeeper::stillHeldByProcess(Id id) {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(id);
    return found != kept_.end() && !found->second.releasing && found->second.socket.stillHeldByProcess();
}

size_t PWSocketKeeper::kept() {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

void PWSocketKeeper::run() {
    bool waiting = false;  // sockets marked for release wait for the backlogs
    for (;;) {
        epoll_event events[16];
        const int count = ::epoll_wait(epoll_, events, 16, waiting ? kRetryMilliseconds : -1);
        if (count < 0 && errno != EINTR) {
            KLLog(kKLTLoggingLevelError, "The socket keeper cannot wait: %s", std::strerror(errno));
            return;
        }
        std::vector<std::function<void()>> ended;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            for (int i = 0; i < count; ++i) {
                if (events[i].data.u64 == kWakeKey) {
                    uint64_t drained = 0;
                    (void)!::read(wake_, &drained, sizeof drained);
                    continue;
                }
                auto found = kept_.find(events[i].data.u64);
                if (found == kept_.end()) continue;
                // Watched no longer: a pidfd stays readable once its process has ended.
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.socket.pidfd(), nullptr);
                if (found->second.releasing) continue;
                ended.push_back(std::move(found->second.ended));
                found->second.releasing = true;
            }
        }
        // Each callback stops the sends to its socket before it returns; only then may the socket go.
        for (auto& callback : ended)
            if (callback) callback();
        waiting = !releaseMarked();
    }
}

bool PWSocketKeeper::releaseMarked() {
    // Only the sockets marked before the wait are let go after it: their last sends came before.
    std::vector<Id> marked;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, kept] : kept_)
            if (kept.releasing) marked.push_back(id);
    }
    if (marked.empty()) return true;
    if (!loopbackBacklogsWorkedOff(kBacklogPatience)) {
        if (!delayLogged_)
            KLLog(kKLTLoggingLevelError, "Holding %zu socket(s) until the datagrams sent to them are delivered",
                  marked.size());
        delayLogged_ = true;
        return false;
    }
    delayLogged_ = false;
    std::vector<HeldProcessSocket> letGo;
    {
        std::lock_guard lock(mutex_);
        for (Id id : marked) {
            auto found = kept_.find(id);
            if (found == kept_.end()) continue;
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.socket.pidfd(), nullptr);
            letGo.push_back(std::move(found->second.socket));
            kept_.erase(found);
        }
    }
    return true;  // letGo closes them here, on the keeper's thread
}

}  // namespace kl
