#include "daemon/PWOfferedForwards.h"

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

TunnexForwardPolicy offeredForwardPolicy(std::function<std::vector<std::string>()> offeredTypes,
                                         std::shared_ptr<PWServedScreen> screen,
                                         std::function<void(const sockaddr_storage&)> vouch) {
    TunnexForwardPolicy policy;
    policy.allows = [offeredTypes, screen](const TunnexForwardDestination& destination) {
        if (!offeredPortsAllow(offeredPortsForServiceTypes(offeredTypes()), destination)) return false;
        if (destination.kind == TunnexForwardKind::Stream && destination.port == kPWScreenMainPort)
            return screen->listenerIsServed(kPWScreenMainPort);
        if (destination.kind == TunnexForwardKind::LocalDatagram && destination.port == kPWScreenInputSidebandPort)
            return screen->datagramPortIsServed(kPWScreenInputSidebandPort);
        return true;
    };
    // The same rule for the whole life of a datagram forward: the input port's holder may leave
    // and another user take the port while the forward lives.
    policy.stillAllows = policy.allows;
    policy.connected = [screen, vouch](const TunnexForwardDestination& destination, const sockaddr_storage& localEnd) {
        if (destination.kind != TunnexForwardKind::Stream || destination.port != kPWScreenMainPort) return true;
        if (!screen->acceptedByServed(localEnd, kPWScreenMainPort)) return false;
        if (vouch) vouch(localEnd);
        return true;
    };
    // The cursor sideband's listener takes the screen service's datagrams, sent on this machine.
    policy.datagramListenersOnLoopback = true;
    return policy;
}

}  // namespace kl
