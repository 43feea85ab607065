// Waiting forms of the tunnel's asynchronous calls, for tests and benchmarks only: the library
// itself never blocks a thread on these (a pool thread waiting here could hold up the very work it
// waits for).
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "foundation/KLTLogging.h"
#include "tunnel/channel/TunnexSocketManager.h"
#include "tunnel/channel/TunnexUDTChannel.h"
#include "tunnel/channel/TunnexOperationQueue.h"
#include "tunnel/sockcore/OSXSel.h"
#include "tunnel/sockcore/Socket.h"

namespace kl {

// Queues run on queue and waits until it ran (true) or was cancelled (false). Runs inline when
// called from an operation of that queue, which would otherwise wait for itself.
inline bool addOperationAndWait(TunnexOperationQueue& queue, const Task& run) {
    if (queue.isCurrent()) {
        run();
        return true;
    }
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> done = outcome->get_future();
    queue.addOperation(
        [run, outcome] {
            run();
            outcome->set_value(true);
        },
        [outcome] { outcome->set_value(false); });
    return done.get();
}

// Blocks until no operation of queue waits or runs (a suspended queue with work waiting counts as
// busy); returns at once when called from an operation of that queue.
inline void waitUntilAllOperationsAreFinished(TunnexOperationQueue& queue) {
    if (queue.isCurrent()) return;
    auto idle = std::make_shared<std::promise<void>>();
    auto done = idle->get_future();
    queue.whenIdle([idle] { idle->set_value(); });
    done.wait();
}

// openUDTChannelAsync, waiting for the outcome (never on the poll loop's thread).
inline TunnexResult<int> openUDTChannel(int udpFd, const sockaddr_storage& remote, TunnexChannelMode mode,
                                        std::chrono::milliseconds limit = kTunnexRendezvousConnectLimit,
                                        TunnexCongestionControl control = tunnexCongestionControl()) {
    if (TunnexSocketManager::sharedInstance().isLoopThread()) {
        return TunnexError::udt(kUDTErrorInvalidParameter, "A channel connect cannot be waited for here");
    }
    // Shared with the completion, which may still be leaving set_value() when this returns.
    auto outcome = std::make_shared<std::promise<TunnexResult<int>>>();
    auto future = outcome->get_future();
    openUDTChannelAsync(
        udpFd, remote, mode, [outcome](TunnexResult<int> result) { outcome->set_value(std::move(result)); }, limit,
        control);
    return future.get();
}

// True once socket has room for more output within timeout; never with the core lock held.
inline bool waitForRoom(Socket& socket, std::chrono::milliseconds timeout) {
    KLAssert(!osxsel_write_lock_held(), "waitForRoom called with the core lock held: it could never drain");
    auto answer = std::make_shared<std::promise<bool>>();
    auto room = answer->get_future();
    {
        SocketCoreLock lock;
        socket.whenRoom([answer](bool hasRoom) { answer->set_value(hasRoom); });
    }
    return room.wait_for(timeout) == std::future_status::ready && room.get();
}

}  // namespace kl
