// PWOfferedForwards: what the daemon's answering side lets a remote of the account reach. A remote
// names the host and port of every forward; this machine serves only the services it offers (the
// services scan's types, PWServicesManager) on loopback, at the ports those types are served on,
// and refuses the rest. The screen service's type brings its three ports: its main channel (a
// stream), its input sideband (datagrams sent to it) and the viewer's cursor sideband (datagrams
// it sends, which a remote viewer has relayed by a listening forward).
//
// An offered stream port is reached only while every listener there is root's or the served
// desktop user's, and a connection goes on only once one of theirs has accepted it; the screen's
// ports are the served user's alone (PWServedScreen.h). A stream connection to the screen service
// is vouched for (TunnelEndVouchers.h) once the daemon has seen that user's service accept it, so
// the service knows the root-owned peer it sees is this daemon's tunnel end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/PWServedScreen.h"
#include "tunnel/peer/TunnexForwardPolicy.h"

namespace kl {

inline constexpr const char* kPWScreenServiceType = "_dgmscreen._tcp";
inline constexpr uint16_t kPWScreenMainPort = 7001;
inline constexpr uint16_t kPWScreenInputSidebandPort = 7002;
inline constexpr uint16_t kPWScreenCursorSidebandPort = 7000;

struct PWOfferedPorts {
    std::set<uint16_t> stream;          // connected to on loopback
    std::set<uint16_t> datagramsTo;     // sent to on loopback
    std::set<uint16_t> datagramsFrom;   // listened on for the remote
};

PWOfferedPorts offeredPortsForServiceTypes(const std::vector<std::string>& types);
// "localhost", "127.0.0.1" or "::1": names that cannot lead off this machine.
bool isLoopbackHostName(const std::string& host);
bool offeredPortsAllow(const PWOfferedPorts& ports, const TunnexForwardDestination& destination);

// The daemon's policy: offeredTypes is asked at every request (the scan changes what is offered),
// and offeredTypesNow (when given) for a request offeredTypes refuses (a service that restarted
// across the last scan); screen judges who holds an offered stream port (and the screen's input
// port) before a forward to it, who accepted a stream connection, and each datagram sent to the
// screen's input port; vouch is then told a connection's local end to the screen's main port.
TunnexForwardPolicy offeredForwardPolicy(std::function<std::vector<std::string>()> offeredTypes,
                                         std::shared_ptr<PWServedScreen> screen,
                                         std::function<void(const sockaddr_storage&)> vouch,
                                         std::function<std::vector<std::string>()> offeredTypesNow = {});

}  // namespace kl
