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
    sockaddr_storage serviceEnd, localEnd;
    uint16_t port;
    Owners owners;
    std::optional<uid_t> user;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds nextLook = kFirstAcceptLook;
    std::function<void(bool)> done;
};

PWServedScreen::PWServedScreen(Options options) : options_([&] {
    if (!options.tcpListeners) options.tcpListeners = tcpListeners;
    if (!options.udpSockets) options.udpSockets = [] { return parseSocketTable(readUdpSocketTables()); };
    if (!options.tcpSocket) options.tcpSocket = tcpSocketByEnds;
    return std::move(options);
}()) {}

bool PWServedScreen::listenerIsServed(uint16_t port, Owners owners) {
    return holdersAreServed(options_.tcpListeners(), port, true, owners, "listens on");
}

bool PWServedScreen::datagramPortIsServed(uint16_t port) {
    return holdersAreServed(options_.udpSockets(), port, false, Owners::ServedUser, "holds datagram");
}

bool PWServedScreen::holdersAreServed(const std::vector<SocketTableLine>& lines, uint16_t port, bool listeners,
                                      Owners owners, const char* what) {
    const std::optional<uid_t> user = options_.servedUser ? options_.servedUser() : std::nullopt;
    if (!user && owners == Owners::ServedUser) return refuse(port, owners, "this machine serves no desktop user");
    const PortHolders holders =
        loopbackPortHolders(lines, port, listeners ? std::optional<uint8_t>(kTcpStateListen) : std::nullopt);
    const std::string where = std::string(what) + " port " + std::to_string(port);
    if (holders.empty()) return refuse(port, owners, "nothing " + where);
    if (holders.unowned) return refuse(port, owners, "a socket without an owner " + where);
    for (uid_t owner : holders.owners)
        if (!mayHold(owner, user, owners))
            return refuse(port, owners,
                          "user " + std::to_string(owner) + " " + where + ", " + allowedOwners(user, owners));
    served(port);
    return true;
}

void PWServedScreen::acceptedByServed(const sockaddr_storage& localEnd, uint16_t port, Owners owners,
                                      std::function<void(bool)> done) {
    const std::optional<uid_t> user = options_.servedUser ? options_.servedUser() : std::nullopt;
    if (!user && owners == Owners::ServedUser) return done(refuse(port, owners, "this machine serves no desktop user"));
    if (localEnd.ss_family != AF_INET && localEnd.ss_family != AF_INET6)
        return done(refuse(port, owners, "the connection's end is not an internet address"));
    auto wait = std::make_shared<AcceptWait>();
    // The service's end of the connection: on loopback the address connected to is the one
    // connected from, at the service's port; its remote end is ours.
    wait->serviceEnd = wait->localEnd = localEnd;
    setSocketAddressPort(wait->serviceEnd, port);
    wait->port = port;
    wait->owners = owners;
    wait->user = user;
    wait->deadline = std::chrono::steady_clock::now() + options_.acceptPatience;
    wait->done = std::move(done);
    lookForAccept(wait);
}

void PWServedScreen::lookForAccept(const std::shared_ptr<AcceptWait>& wait) {
    // Until the service has accepted the connection, its end has no owner (no inode).
    if (auto line = options_.tcpSocket(wait->serviceEnd, wait->localEnd); line && line->owned()) {
        if (!mayHold(line->uid, wait->user, wait->owners))
            return wait->done(refuse(wait->port, wait->owners,
                                     "user " + std::to_string(line->uid) + " accepted the connection to port " +
                                         std::to_string(wait->port) + ", " + allowedOwners(wait->user, wait->owners)));
        served(wait->port);
        return wait->done(true);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= wait->deadline)
        return wait->done(refuse(wait->port, wait->owners,
                                 "nothing accepted the connection to port " + std::to_string(wait->port) + " in time"));
    const auto delay = std::min<std::chrono::steady_clock::duration>(
        wait->nextLook, wait->deadline - now);
    wait->nextLook = std::min(wait->nextLook * 2, kLongestAcceptLook);
    globalQueue().after(delay, [self = shared_from_this(), wait] { self->lookForAccept(wait); });
}

bool PWServedScreen::refuse(uint16_t port, Owners owners, const std::string& why) {
    std::lock_guard lock(mutex_);
    std::string& last = lastRefusal_[port];
    if (why != last) {
        if (owners == Owners::ServedUser)
            KLLog(kKLTLoggingLevelError, "Not handing a viewer to the screen service: %s", why.c_str());
        else
            KLLog(kKLTLoggingLevelError, "Not forwarding to the service on port %d: %s", int(port), why.c_str());
        last = why;
    }
    return false;
}

void PWServedScreen::served(uint16_t port) {
    std::lock_guard lock(mutex_);
    lastRefusal_.erase(port);
}

}  // namespace kl
