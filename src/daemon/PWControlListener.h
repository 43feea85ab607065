// The daemon's listener on the control socket: takes control-app connections into the connection
// table and moves every event onto the main loop, where it is handled under the watchdog alarm.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/ipc/klipc.h"

namespace kl {

class MainLoop;

struct PWControlListenerOptions {
    // A handler that runs this long ends the process (SIGALRM is left at its default action), so
    // that the service manager starts a fresh daemon.
    unsigned watchdogSeconds = 120;
    // Test hook: the handling of this command number blocks until the watchdog fires.
    std::optional<uint64_t> stallCommand;
};

class PWControlListener {
public:
    PWControlListener(MainLoop& loop, PWControlListenerOptions options);
    ~PWControlListener();
    PWControlListener(const PWControlListener&) = delete;
    PWControlListener& operator=(const PWControlListener&) = delete;

    // false (and "Error creating ipc listener" logged) when no listener could be made. A listener
    // that cannot open its socket, or ends without stop(), says why in the log and on standard
    // error and stops the main loop: a daemon no control app can reach is of no use to anyone.
    bool start();
    void stop();
    // Whether the listener ended without being asked (the daemon then exits with a failure).
    bool lost() const { return shared_->lost; }

private:
    // What the IPC handlers use: shared with them, so that an event that arrives while the listener
    // is being torn down still finds it.
    struct Shared {
        MainLoop* loop = nullptr;
        PWControlListenerOptions options;
        // Set by stop(): the listener's end that follows is the one asked for, not a failure.
        std::atomic<bool> stopping{false};
        // Set when the listener ended without stop().
        std::atomic<bool> lost{false};
    };
    static void listenerLost(const std::shared_ptr<Shared>& shared, klipc_connection_t listener);
    static void acceptConnection(const std::shared_ptr<Shared>& shared, klipc_connection_t connection);
    static void handleConnectionEvent(const Shared& shared, klipc_connection_t connection, KLIPCMessageType type,
                                      klipc_object_t object);

    std::shared_ptr<Shared> shared_;
    klipc_connection_t listener_ = nullptr;
};

}  // namespace kl
