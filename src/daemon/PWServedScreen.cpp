#include "daemon/PWServedScreen.h"

#include <netinet/in.h>

#include <algorithm>

#include "daemon/PWServedDatagramGuard.h"
#include "daemon/PWSocketKeeper.h"
#include "daemon/model/PWTracingRightsAdvice.h"
#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "platform/Executors.h"

namespace kl {
namespace {

// The first look comes at once, as the connect returns; a service that was waiting in accept has
// usually taken the connection within some tens of microseconds, one that was busy within a few
// milliseconds. The looks thin out from there, so that many connections left waiting by a listener
// that never accepts cost little.
constexpr auto kFirstAcceptWait = std::chrono::microseconds(50);
constexpr auto kLongestAcceptWait = std::chrono::microseconds(32000);

sockaddr_storage loopbackAddress(int family, uint16_t port) {
    sockaddr_storage address = wildcardSocketAddress(family, port);
    if (family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_loopback;
    else
        reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool mayHold(uid_t owner, std::optional<uid_t> user, PWServedScreen::Owners owners) {
    return (user && owner == *user) || (owners == PWServedScreen::Owners::RootOrServedUser && owner == 0);
}

std::string allowedOwners(std::optional<uid_t> user, PWServedScreen::Owners owners) {
    const std::string served = user ? "the served user " + std::to_string(*user) : "no desktop user is served";
    if (owners == PWServedScreen::Owners::ServedUser) return "not " + served;
    return user ? "not root or " + served : "not root, and " + served;
}

}  // namespace

struct PWServedScreen::AcceptWait {
    LocalEnd localEnd;
    uint16_t port;
    Owners owners;
    std::optional<uid_t> user;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::microseconds nextWait = kFirstAcceptWait;
    std::function<void(std::optional<sockaddr_storage>)> done;
};

PWServedScreen::PWServedScreen(Options options) : options_([&] {
    if (!options.tcpListener) options.tcpListener = tcpListenerReached;
    if (!options.udpReceiver) options.udpReceiver = udpSocketReceiving;
    if (!options.tcpSocket) options.tcpSocket = tcpSocketByEnds;
    return std::move(options);
}()) {}

bool PWServedScreen::listenerIsServed(uint16_t port, Owners owners) {
    // Where a connection to the port on each loopback address goes.
    return loopbackHoldersServed(Check::Listeners, port, owners, "listens on port " + std::to_string(port),
                                 [&](int family) { return options_.tcpListener(loopbackAddress(family, port)); });
}

bool PWServedScreen::datagramPortIsServed(uint16_t port) {
    // Where a datagram to the port on each loopback address goes (from a socket connected nowhere:
    // the forward's own socket is judged by its guard).
    return loopbackHoldersServed(Check::Datagrams, port, Owners::ServedUser,
                                 "holds datagram port " + std::to_string(port), [&](int family) {
                                     return options_.udpReceiver(loopbackAddress(family, 0), loopbackAddress(family, port));
                                 });
}

bool PWServedScreen::loopbackHoldersServed(Check check, uint16_t port, Owners owners, const std::string& where,
                                           const std::function<SocketLookup(int family)>& reached) {
    const std::optional<uid_t> user = options_.servedUser ? options_.servedUser() : std::nullopt;
    if (!user && owners == Owners::ServedUser) return refuse(check, port, owners, "this machine serves no desktop user");
    bool held = false;
    for (int family : {AF_INET, AF_INET6}) {
        const SocketLookup lookup = reached(family);
        if (lookup.answer == SocketLookup::Answer::CannotAsk)
            return refuse(check, port, owners, "the kernel cannot be asked who " + where);
        if (!lookup.found()) continue;
        if (!lookup.socket.owned()) return refuse(check, port, owners, "a socket without an owner " + where);
        if (!mayHold(lookup.socket.uid, user, owners))
            return refuse(check, port, owners,
                          "user " + std::to_string(lookup.socket.uid) + " " + where + ", " + allowedOwners(user, owners));
        held = true;
    }
    if (!held) return refuse(check, port, owners, "nothing " + where);
    served(check, port);
    return true;
}

std::shared_ptr<PWSocketKeeper> PWServedScreen::keeper() {
    std::lock_guard lock(mutex_);
    if (!keeper_) keeper_ = std::make_shared<PWSocketKeeper>();
    return keeper_;
}

size_t PWServedScreen::heldSockets() {
    std::shared_ptr<PWSocketKeeper> keeper;
    {
        std::lock_guard lock(mutex_);
        keeper = keeper_;
    }
    return keeper ? keeper->kept() : 0;
}

std::shared_ptr<TunnexDatagramGuard> PWServedScreen::guardDatagrams(const sockaddr_storage& from,
                                                                     const sockaddr_storage& to,
                                                                     std::function<void()> closeForward) {
    const uint16_t port = socketAddressPort(to);
    const auto refused = [&](const std::string& why) {
        refuse(Check::Datagrams, port, Owners::ServedUser, why);
        return nullptr;
    };
    const std::optional<uid_t> user = options_.servedUser ? options_.servedUser() : std::nullopt;
    if (!user) return refused("this machine serves no desktop user");
    const std::string where = "datagram port " + std::to_string(port);
    // The socket the kernel's receive path picks for the forward's datagrams.
    const SocketLookup receiver = options_.udpReceiver(from, to);
    if (receiver.answer == SocketLookup::Answer::CannotAsk)
        return refused("the kernel cannot be asked who holds " + where);
    if (!receiver.found() || !receiver.socket.owned()) return refused("nothing holds " + where);
    if (!mayHold(receiver.socket.uid, user, Owners::ServedUser))
        return refused("user " + std::to_string(receiver.socket.uid) + " holds " + where + ", " +
                       allowedOwners(user, Owners::ServedUser));
    // Held as long as the forward lives: taken from the served user's screen service itself.
    HeldProcessSocket::Refusal refusal;
    std::optional<HeldProcessSocket> held = takeServiceSocket(receiver.socket.inode, refusal);
    if (!held) return refused("the socket at " + where + " cannot be held: " + refusal.why);
    // Still the one the datagrams reach, now that it cannot be unbound; and bound where it was.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    const SocketLookup again = options_.udpReceiver(from, to);
    if (!again.found() || again.socket.inode != receiver.socket.inode ||
        ::getsockname(held->socket(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        tcpEndpointFromAddress(bound) != receiver.socket.local)
        return refused("the socket at " + where + " changed while it was taken");
    PWServedDatagramGuard::Options guard;
    guard.keeper = keeper();
    guard.servedUser = options_.servedUser;
    guard.receiver = options_.udpReceiver;
    guard.closeForward = std::move(closeForward);
    guard.from = from;
    guard.to = to;
    guard.owner = receiver.socket.uid;
    guard.inode = receiver.socket.inode;
    auto started = PWServedDatagramGuard::start(std::move(guard), std::move(*held));
    if (!started) return refused("the process holding the socket at " + where + " cannot be watched");
    served(Check::Datagrams, port);
    return started;
}

std::optional<HeldProcessSocket> PWServedScreen::takeServiceSocket(uint64_t inode,
                                                                    HeldProcessSocket::Refusal& refusal) {
    refusal.why = "no screen service of the served user runs";
    std::vector<pid_t> tried;
    std::optional<HeldProcessSocket> held;
    const auto takeFrom = [&](const Processes& processes) {
        for (pid_t pid : processes ? processes() : std::vector<pid_t>{}) {
            if (std::find(tried.begin(), tried.end(), pid) != tried.end()) continue;
            tried.push_back(pid);
            if ((held = HeldProcessSocket::take(pid, inode, refusal))) return;
            if (refusal.notPermitted) return;  // no other process would let us either
        }
    };
    takeFrom(options_.screenServiceProcesses);
    // The last scan's process may be gone: a service restarted since then holds the socket now,
    // and a viewer that comes back at once should not wait for the next scan to find it.
    if (!held && !refusal.notPermitted) takeFrom(options_.screenServiceProcessesNow);
    if (refusal.notPermitted) {
        std::lock_guard lock(mutex_);
        if (!tracingRefusalLogged_)
            KLLog(kKLTLoggingLevelError,
                  "Viewers' input cannot reach the screen service: the daemon may not take its input socket from "
                  "the service's process; %s",
                  tracingRightsAdvice().c_str());
        tracingRefusalLogged_ = true;
    }
    return held;
}

void PWServedScreen::acceptedByServed(LocalEnd localEnd, uint16_t port, Owners owners,
                                      std::function<void(std::optional<sockaddr_storage>)> done) {
    const std::optional<uid_t> user = options_.servedUser ? options_.servedUser() : std::nullopt;
    if (!user && owners == Owners::ServedUser) {
        refuse(Check::Accept, port, owners, "this machine serves no desktop user");
        return done(std::nullopt);
    }
    auto wait = std::make_shared<AcceptWait>();
    wait->localEnd = std::move(localEnd);
    wait->port = port;
    wait->owners = owners;
    wait->user = user;
    wait->deadline = std::chrono::steady_clock::now() + options_.acceptPatience;
    wait->done = std::move(done);
    lookForAccept(wait);
}

void PWServedScreen::lookForAccept(const std::shared_ptr<AcceptWait>& wait) {
    const std::optional<sockaddr_storage> localEnd = wait->localEnd();
    if (localEnd && localEnd->ss_family != AF_INET && localEnd->ss_family != AF_INET6) {
        refuse(Check::Accept, wait->port, wait->owners, "the connection's end is not an internet address");
        return wait->done(std::nullopt);
    }
    if (localEnd) {
        // The service's end of the connection: on loopback the address connected to is the one
        // connected from, at the service's port; its remote end is ours. Until the service has
        // accepted the connection, its end has no owner (no inode).
        sockaddr_storage serviceEnd = *localEnd;
        setSocketAddressPort(serviceEnd, wait->port);
        if (auto line = options_.tcpSocket(serviceEnd, *localEnd); line && line->owned()) {
            if (!mayHold(line->uid, wait->user, wait->owners)) {
                refuse(Check::Accept, wait->port, wait->owners,
                       "user " + std::to_string(line->uid) + " accepted the connection to port " +
                           std::to_string(wait->port) + ", " + allowedOwners(wait->user, wait->owners));
                return wait->done(std::nullopt);
            }
            served(Check::Accept, wait->port);
            return wait->done(localEnd);
        }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= wait->deadline) {
        refuse(Check::Accept, wait->port, wait->owners,
               "nothing accepted the connection to port " + std::to_string(wait->port) + " in time");
        return wait->done(std::nullopt);
    }
    const auto delay = std::min<std::chrono::steady_clock::duration>(wait->nextWait, wait->deadline - now);
    wait->nextWait = std::min(wait->nextWait * 2, kLongestAcceptWait);
    globalQueue().after(delay, [self = shared_from_this(), wait] { self->lookForAccept(wait); });
}

bool PWServedScreen::refuse(Check check, uint16_t port, Owners owners, const std::string& why) {
    std::lock_guard lock(mutex_);
    std::string& last = lastRefusal_[{check, port}];
    if (why != last) {
        if (owners == Owners::ServedUser)
            KLLog(kKLTLoggingLevelError, "Not handing a viewer to the screen service: %s", why.c_str());
        else
            KLLog(kKLTLoggingLevelError, "Not forwarding to the service on port %d: %s", int(port), why.c_str());
        last = why;
    }
    return false;
}

void PWServedScreen::served(Check check, uint16_t port) {
    std::lock_guard lock(mutex_);
    lastRefusal_.erase({check, port});
}

}  // namespace kl
