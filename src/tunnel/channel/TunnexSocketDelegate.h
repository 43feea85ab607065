// How a tunnel socket's owner learns of its close.
#pragma once

#include <memory>

namespace kl {

class TunnexSocket;

// Held weakly by the socket.
class TunnexSocketDelegate {
public:
    virtual ~TunnexSocketDelegate() = default;

    virtual void closedSocket(const std::shared_ptr<TunnexSocket>& socket) = 0;
};

}  // namespace kl
