#include "daemon/PWServedDatagramGuard.h"

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"

namespace kl {

std::shared_ptr<PWServedDatagramGuard> PWServedDatagramGuard::start(Options options, HeldProcessSocket held) {
    auto keeper = options.keeper.lock();
    if (!keeper) return nullptr;
    auto guard = std::make_shared<PWServedDatagramGuard>(std::move(options));
    const pid_t pid = held.pid();
    std::lock_guard lock(guard->mutex_);
    // The process may end at once: ended() then waits for this lock, and finds the id kept.
    guard->kept_ = keeper->keep(std::move(held), [weak = guard->weak_from_this()] {
        if (auto self = weak.lock()) self->ended();
    });
    if (guard->kept_ == 0) return nullptr;
    KLLog(kKLTLoggingLevelDebug, "Holding the socket at %s of process %d while a forward sends to it",
          socketAddressString(guard->options_.to).c_str(), int(pid));
    return guard;
}

std::string PWServedDatagramGuard::whyNot(PWSocketKeeper& keeper) {
    const std::optional<uid_t> user = options_.servedUser();
    if (user != options_.owner)
        return user ? "the served user is now " + std::to_string(*user) + ", not the socket's owner " +
                          std::to_string(options_.owner)
                    : "this machine serves no desktop user now";
    const SocketLookup lookup = options_.receiver(options_.from, options_.to);
    if (!lookup.found() || lookup.socket.inode != options_.inode) return "another socket takes its datagrams";
    if (!keeper.stillHeldByProcess(kept_)) return "the screen service let its socket go";
    return {};
}

void PWServedDatagramGuard::stopSending(const std::string& why) {
    closed_ = true;
    if (!why.empty())
        KLLog(kKLTLoggingLevelError, "Datagram forward to %s stopped: %s", socketAddressString(options_.to).c_str(),
              why.c_str());
    if (auto keeper = options_.keeper.lock()) keeper->release(kept_);
}

TunnexDatagramGuard::Outcome PWServedDatagramGuard::send(const std::function<bool()>& send) {
    std::lock_guard lock(mutex_);
    if (closed_) return Outcome::Refused;
    auto keeper = options_.keeper.lock();
    if (std::string why = keeper ? whyNot(*keeper) : "the daemon no longer holds its socket"; !why.empty()) {
        stopSending(why);
        return Outcome::Refused;
    }
    return send() ? Outcome::Sent : Outcome::NotSent;
}

void PWServedDatagramGuard::close() {
    std::lock_guard lock(mutex_);
    if (!closed_) stopSending({});
}

void PWServedDatagramGuard::ended() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // The keeper lets the socket go once this returns.
        closed_ = true;
    }
    KLLog(kKLTLoggingLevelError, "Datagram forward to %s stopped: the screen service that held it ended",
          socketAddressString(options_.to).c_str());
    if (options_.closeForward) options_.closeForward();
}

}  // namespace kl
