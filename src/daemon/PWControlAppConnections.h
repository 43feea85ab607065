// The table of control-app connections that every daemon message is broadcast to.
//
// Every live connection (accepted and not yet reported invalid) is kept in connection order, and
// 128 of them hold the broadcast slots. The slots are shared out by user (a subordinate uid counts
// as its owner: ipc::countedAs) so that what one user holds cannot keep another's control app from
// hearing the daemon: each user's newest connection comes first, then each user's second newest,
// and so on, newest first within each round (a user's own connections before its subordinate
// uids'). A user who fills the table thus gives way to any newcomer with fewer connections, and an
// app that connects always hears the daemon; the oldest of the busiest user's connections go
// unheard. A connection that lost its slot gets it back when the
// others leave. A broadcast that leaves out the connection that asked for it shares the slots out
// among the others. The listener's limits bound how many connections there are to keep.
//
// The main loop adds and removes entries; the tunnel-state relay broadcasts from a pool thread, so
// the table is locked, holds a reference on each entry, and a broadcast sends to a retained copy of
// the entries so that none can vanish while it is being sent to.
//
// Messages that reveal the account (the host list changed, the host was deleted, a host's tunnel
// state) go only to connections whose peer may read the account, judged when each is sent: the
// user who signed the machine in may change between two messages. The sign-in state (which the
// check-in reply tells anyone) and quit and restart (which upgrades send to every control app) go
// to all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/ipc/klipc.h"

namespace kl {

class PWControlAppConnectionTable {
public:
    static constexpr uint32_t kCapacity = 128;

    PWControlAppConnectionTable() = default;
    ~PWControlAppConnectionTable();
    PWControlAppConnectionTable(const PWControlAppConnectionTable&) = delete;
    PWControlAppConnectionTable& operator=(const PWControlAppConnectionTable&) = delete;

    // A new connection of peer uid: counted live, and kept holding a slot (the newest always
    // does). false for no connection. It may look at the subuid file: not on a poller's thread.
    bool connectionAccepted(klipc_connection_t connection, uid_t uid);
    // The connection's invalid event: removes its first entry (keeping the others' order) and lowers
    // the live count unless it is 0. The new live count, or nothing when it was already 0.
    std::optional<uint32_t> connectionInvalidated(klipc_connection_t connection);

    // Sends message (without a reply) to every connection holding a slot but except (which may be
    // NULL) whose peer uid mayHear allows (every one when mayHear is empty). Safe from any thread.
    void broadcast(klipc_object_t message, klipc_connection_t except, const std::function<bool(uid_t)>& mayHear = {});

    // How many slots are held (sControlAppConnectionCount).
    uint32_t fillCount() const;
    uint32_t liveCount() const;
    // Whether the connection holds a slot now.
    bool isRegistered(klipc_connection_t connection) const;

private:
    struct Entry {
        klipc_connection_t connection = nullptr;  // retained
        uid_t uid = uid_t(-1);  // the user counted (ipc::countedAs)
        bool own = true;        // the peer is that user, not one of its subordinate uids
    };
    // The entries holding slots once except (which may be NULL) is left out, in connection order.
    std::vector<klipc_connection_t> slottedLocked(klipc_connection_t except = nullptr) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // oldest first
    uint32_t liveCount_ = 0;      // sConnectionCount
};

// The daemon's one table, created on first use and never destroyed.
PWControlAppConnectionTable& controlAppConnections();

// Broadcasts message to the daemon's registered control apps, skipping except (may be NULL).
void SendMessageToControlApps(klipc_object_t message, klipc_connection_t except);
// Broadcasts a message that reveals the account: only to control apps of users who may read it.
void SendAccountMessageToControlApps(klipc_object_t message);

}  // namespace kl
