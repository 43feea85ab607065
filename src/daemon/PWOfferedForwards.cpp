#include "daemon/PWOfferedForwards.h"

#include "daemon/PWServedUserForwards.h"
#include "daemon/registrar/KLTServiceRegistrar.h"

namespace kl {

PWOfferedPorts offeredPortsForServiceTypes(const std::vector<std::string>& types) {
    PWOfferedPorts ports;
    for (const auto& type : types) {
        if (type == kPWScreenServiceType) {
            ports.stream.insert(kPWScreenMainPort);
            ports.datagramsTo.insert(kPWScreenInputSidebandPort);
            ports.datagramsFrom.insert(kPWScreenCursorSidebandPort);
        } else if (uint16_t port = KLTServiceRegistrar::canonicalPortForServiceType(type)) {
            ports.stream.insert(port);
        }
    }
    return ports;
}

bool isLoopbackHostName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool offeredPortsAllow(const PWOfferedPorts& ports, const TunnexForwardDestination& destination) {
    switch (destination.kind) {
        case TunnexForwardKind::Stream:
            return isLoopbackHostName(destination.host) && ports.stream.count(destination.port) != 0;
        case TunnexForwardKind::LocalDatagram:
            return isLoopbackHostName(destination.host) && ports.datagramsTo.count(destination.port) != 0;
        case TunnexForwardKind::RemoteDatagram:
            return ports.datagramsFrom.count(destination.port) != 0;
    }
    return false;
}

namespace {

// The screen service's main port is the served user's alone; every other offered port may be
// served by root too (a system service).
PWServedScreen::Owners ownersOfStreamPort(uint16_t port) {
    return port == kPWScreenMainPort ? PWServedScreen::Owners::ServedUser : PWServedScreen::Owners::RootOrServedUser;
}

}  // namespace

TunnexForwardPolicy offeredForwardPolicy(std::function<std::vector<std::string>()> offeredTypes,
                                         std::shared_ptr<PWServedScreen> screen,
                                         std::function<void(const sockaddr_storage&)> vouch,
                                         std::function<std::vector<std::string>()> offeredTypesNow) {
    TunnexForwardPolicy policy;
    policy.allows = [offeredTypes, offeredTypesNow, screen](const TunnexForwardDestination& destination) {
        if (!offeredPortsAllow(offeredPortsForServiceTypes(offeredTypes()), destination) &&
            !(offeredTypesNow && offeredPortsAllow(offeredPortsForServiceTypes(offeredTypesNow()), destination)))
            return false;
        if (destination.kind == TunnexForwardKind::Stream)
            return screen->listenerIsServed(destination.port, ownersOfStreamPort(destination.port));
        if (destination.kind == TunnexForwardKind::LocalDatagram && destination.port == kPWScreenInputSidebandPort)
            return screen->datagramPortIsServed(kPWScreenInputSidebandPort);
        return true;
    };
    // Every forward to the served user's screen service ends once that user is no longer served.
    // The policy's functions own the watch: when the last goes, its look stops before the served
    // user's source can go.
    struct Owner {
        std::shared_ptr<PWServedUserForwards> forwards;
        ~Owner() { forwards->stop(); }
    };
    auto owner = std::make_shared<Owner>();
    owner->forwards = std::make_shared<PWServedUserForwards>(
        [weak = std::weak_ptr<PWServedScreen>(screen)]() -> std::optional<uid_t> {
            auto served = weak.lock();
            return served ? served->servedUser() : std::nullopt;
        });
    // Each datagram goes only to the served user's screen service's own socket, judged for that
    // datagram: the input port's holder may leave and another user take the port while the forward
    // lives. The screen's input port is the only one a remote may send datagrams to.
    policy.guardDatagrams = [screen, owner](const TunnexForwardDestination& destination, const sockaddr_storage& from,
                                            const sockaddr_storage& to, std::function<void()> closeForward)
        -> std::shared_ptr<TunnexDatagramGuard> {
        if (destination.port != kPWScreenInputSidebandPort) return nullptr;  // allows lets no other through
        const std::optional<uid_t> user = screen->servedUser();
        auto guard = screen->guardDatagrams(from, to, closeForward);
        // The guard holds the socket of the user served when it was made (or refuses).
        if (guard && user) {
            auto ended = [weak = std::weak_ptr<TunnexDatagramGuard>(guard)] { return weak.expired(); };
            owner->forwards->add(*user, {"input forward", std::move(ended), std::move(closeForward)});
        }
        return guard;
    };
    policy.connected = [screen, vouch, owner](const TunnexForwardDestination& destination,
                                              TunnexForwardPolicy::LocalEnd localEnd, TunnexForwardPolicy::Verdict done,
                                              TunnexForwardPolicy::ConnectionEnd end) {
        if (destination.kind != TunnexForwardKind::Stream) return done(true);
        const bool screenPort = destination.port == kPWScreenMainPort;
        // The user whose service the acceptance is judged against (asked first thing there too).
        const std::optional<uid_t> user = screen->servedUser();
        screen->acceptedByServed(
            std::move(localEnd), destination.port, ownersOfStreamPort(destination.port),
            [screenPort, user, vouch, owner, end = std::move(end),
             done = std::move(done)](std::optional<sockaddr_storage> from) {
                // Only the screen service asks the daemon who its peer is.
                if (from && screenPort && vouch) vouch(*from);
                done(from.has_value());
                if (from && screenPort && user) owner->forwards->add(*user, {"picture stream", end.ended, end.end});
            });
    };
    // The cursor sideband's listener takes the screen service's datagrams, sent on this machine.
    policy.datagramListenersOnLoopback = true;
    return policy;
}

}  // namespace kl
