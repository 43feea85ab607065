#include "daemon/PWServedScreen.h"

#include <thread>

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"

namespace kl {
namespace {

constexpr auto kAcceptPollStep = std::chrono::milliseconds(2);

}  // namespace

PWServedScreen::PWServedScreen(Options options) : options_([&] {
    if (!options.tcpListeners) options.tcpListeners = tcpListeners;
    if (!options.udpSockets) options.udpSockets = [] { return parseSocketTable(readUdpSocketTables()); };
    if (!options.tcpSocket) options.tcpSocket = tcpSocketByEnds;
    return std::move(options);
}()) {}

bool PWServedScreen::listenerIsServed(uint16_t port) {
    return holdersAreServed(options_.tcpListeners(), port, true, "listens on");
}

bool PWServedScreen::datagramPortIsServed(uint16_t port) {
    return holdersAreServed(options_.udpSockets(), port, false, "holds datagram port");
}

bool PWServedScreen::holdersAreServed(const std::vector<SocketTableLine>& lines, uint16_t port, bool listeners,
                                      const char* what) {
    const std::optional<uid_t> user = options_.servedUser ? options_.servedUser() : std::nullopt;
    if (!user) return refuse("this machine serves no desktop user");
    const PortHolders holders =
        loopbackPortHolders(lines, port, listeners ? std::optional<uint8_t>(kTcpStateListen) : std::nullopt);
    const std::string where = std::string(what) + " port " + std::to_string(port);
    if (holders.empty()) return refuse("nothing " + where);
    if (holders.unowned) return refuse("a socket without an owner " + where);
    for (uid_t owner : holders.owners)
        if (owner != *user) return refuse("user " + std::to_string(owner) + " " + where + ", not the served user " +
                                          std::to_string(*user));
    served();
    return true;
}

bool PWServedScreen::acceptedByServed(const sockaddr_storage& localEnd, uint16_t port) {
    const std::optional<uid_t> user = options_.servedUser ? options_.servedUser() : std::nullopt;
    if (!user) return refuse("this machine serves no desktop user");
    if (localEnd.ss_family != AF_INET && localEnd.ss_family != AF_INET6)
        return refuse("the connection's end is not an internet address");
    // The service's end of the connection: on loopback the address connected to is the one
    // connected from, at the service's port; its remote end is ours.
    sockaddr_storage serviceEnd = localEnd;
    setSocketAddressPort(serviceEnd, port);
    const auto deadline = std::chrono::steady_clock::now() + options_.acceptPatience;
    for (;;) {
        // Until the service has accepted the connection, its end has no owner (no inode).
        if (auto line = options_.tcpSocket(serviceEnd, localEnd); line && line->owned()) {
            if (line->uid != *user)
                return refuse("user " + std::to_string(line->uid) + " accepted the connection to port " +
                              std::to_string(port) + ", not the served user " + std::to_string(*user));
            served();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return refuse("nothing accepted the connection to port " + std::to_string(port) + " in time");
        std::this_thread::sleep_for(kAcceptPollStep);
    }
}

bool PWServedScreen::refuse(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (why != lastRefusal_) {
        KLLog(kKLTLoggingLevelError, "Not handing a viewer to the screen service: %s", why.c_str());
        lastRefusal_ = why;
    }
    return false;
}

void PWServedScreen::served() {
    std::lock_guard lock(mutex_);
    lastRefusal_.clear();
}

}  // namespace kl
