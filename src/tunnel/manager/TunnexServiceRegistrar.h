// The daemon's publisher of remote services on local ports, as the tunnel calls it. The daemon
// installs its registrar here at start-up; until then there is none and nothing is published.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tunnel/manager/TunnexCallExecutor.h"
#include "tunnel/peer/TunnexServiceRecord.h"

namespace kl {

// Called on the executor it was installed with (see postToTunnexServiceRegistrar).
class TunnexServiceRegistrar {
public:
    virtual ~TunnexServiceRegistrar() = default;
    // Publishes a remote host's service on a forwarded local port (unsupported types and this
    // machine's own services are ignored).
    virtual void broadcastService(const std::shared_ptr<TunnexServiceRecord>& service) = 0;
    // Withdraws every published service of the host.
    virtual void unregisterServicesForUUID(const std::string& uuid) = 0;
};

// The process's registrar; empty until one is installed.
std::shared_ptr<TunnexServiceRegistrar> tunnexServiceRegistrar();
// Calls reach registrar through executor; without one they are made on the caller's thread.
void setTunnexServiceRegistrar(std::shared_ptr<TunnexServiceRegistrar> registrar, TunnexCallExecutor executor = {});
// The tunnel's one way to call the registrar: call runs on the registrar's executor, and not at
// all when no registrar is installed or it is gone by then.
void postToTunnexServiceRegistrar(std::function<void(TunnexServiceRegistrar&)> call);

}  // namespace kl
