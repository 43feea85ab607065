// TunnexDatagramGuard: judges each datagram of a datagram forward that a remote asked for at the
// moment it is sent. A node's policy (TunnexForwardPolicy::guardDatagrams) makes one for each such
// forward once its sending socket is set up; every datagram of the forward then goes out through
// send(), which judges it and sends it while that judgement holds, until the forward is closed.
#pragma once

#include <functional>

namespace kl {

class TunnexDatagramGuard {
public:
    enum class Outcome {
        Sent,     // judged and taken by the socket
        NotSent,  // judged, but the socket did not take it (dropped)
        Refused,  // not sent: the forward may no longer send; it is to be closed and the remote told
    };

    virtual ~TunnexDatagramGuard() = default;
    // Judges this datagram and, when it may go, calls send (which answers whether the socket took
    // it) while that judgement holds. Called on the thread that reads the main channels: quick.
    virtual Outcome send(const std::function<bool()>& send) = 0;
    // The forward is gone: no send() follows. Waits at most for a send under way; may be called
    // more than once.
    virtual void close() = 0;
};

}  // namespace kl
