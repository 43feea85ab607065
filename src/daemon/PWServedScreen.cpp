#include "daemon/PWServedScreen.h"

#include <algorithm>

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "platform/Executors.h"

namespace kl {
namespace {

// A service usually accepts within a few milliseconds; the looks then thin out, so that many
// connections left waiting by a listener that never accepts cost little.
constexpr auto kFirstAcceptLook = std::chrono::milliseconds(2);
constexpr auto kLongestAcceptLook = std::chrono::milliseconds(32);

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
    std::chrono::milliseconds nextLook = kFirstAcceptLook;
    std::function<void(std::optional<sockaddr_storage>)> done;
};

PWServedScreen::PWServedScreen(Options options) : options_([&] {
    if (!options.tcpListeners) options.tcpListeners = tcpListeners;
    if (!options.udpSockets) options.udpSockets = [] { return parseSocketTable(readUdpSocketTables()); };
    if (!options.tcpSocket) options.tcpSocket = tcpSocketByEnds;
    return std::move(options);
}()) {}

bool PWServedScreen::listenerIsServed(uint16_t port, Owners owners) {
    return holdersAreServed(options_.tcpListeners(), port, Check::Listeners, owners, "listens on");
}

bool PWServedScreen::datagramPortIsServed(uint16_t port) {
    return holdersAreServed(options_.udpSockets(), port, Check::Datagrams, Owners::ServedUser, "holds datagram");
}

bool PWServedScreen::holdersAreServed(const std::vector<SocketTableLine>& lines, uint16_t port, Check check,
                                      Owners owners, const char* what) {
    const std::optional<uid_t> user = options_.servedUser ? options_.servedUser() : std::nullopt;
    if (!user && owners == Owners::ServedUser) return refuse(check, port, owners, "this machine serves no desktop user");
    const PortHolders holders = loopbackPortHolders(
        lines, port, check == Check::Listeners ? std::optional<uint8_t>(kTcpStateListen) : std::nullopt);
    const std::string where = std::string(what) + " port " + std::to_string(port);
    if (holders.empty()) return refuse(check, port, owners, "nothing " + where);
    if (holders.unowned) return refuse(check, port, owners, "a socket without an owner " + where);
    for (uid_t owner : holders.owners)
        if (!mayHold(owner, user, owners))
            return refuse(check, port, owners,
                          "user " + std::to_string(owner) + " " + where + ", " + allowedOwners(user, owners));
    served(check, port);
    return true;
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
    const auto delay = std::min<std::chrono::steady_clock::duration>(wait->nextLook, wait->deadline - now);
    wait->nextLook = std::min(wait->nextLook * 2, kLongestAcceptLook);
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
