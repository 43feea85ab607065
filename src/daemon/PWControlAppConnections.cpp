#include "daemon/PWControlAppConnections.h"

#include <algorithm>
#include <map>

#include "daemon/PWControlAccess.h"
#include "foundation/ipc/IPCConnectionLimits.h"

namespace kl {

PWControlAppConnectionTable::~PWControlAppConnectionTable() {
    for (const Entry& entry : entries_) klipc_release(entry.connection);
}

bool PWControlAppConnectionTable::connectionAccepted(klipc_connection_t connection, uid_t uid) {
    const uid_t counted = ipc::countedAs(uid);  // before the lock: it may look at the subuid file
    std::lock_guard lock(mutex_);
    ++liveCount_;
    if (!connection) return false;
    // The newest of all is its user's newest: it holds a slot, whoever else gives way.
    entries_.push_back({klipc_retain(connection), counted, counted == uid});
    return true;
}

std::optional<uint32_t> PWControlAppConnectionTable::connectionInvalidated(klipc_connection_t connection) {
    klipc_connection_t removed = nullptr;
    std::optional<uint32_t> live;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [connection](const Entry& entry) { return entry.connection == connection; });
        if (found != entries_.end()) {
            removed = found->connection;
            entries_.erase(found);
        }
        if (liveCount_ > 0) live = --liveCount_;
    }
    klipc_release(removed);  // outside the lock: the last reference may run the connection's teardown
    return live;
}

std::vector<klipc_connection_t> PWControlAppConnectionTable::slottedLocked(klipc_connection_t except) const {
    // The connection left out has no slot, so as not to take its user's first one and leave it
    // unused.
    auto slotted = [except](const Entry& entry) { return !except || entry.connection != except; };
    std::vector<klipc_connection_t> connections;
    if (size_t(std::count_if(entries_.begin(), entries_.end(), slotted)) <= kCapacity) {
        for (const Entry& entry : entries_)
            if (slotted(entry)) connections.push_back(entry.connection);
        return connections;
    }
    // Each entry's rank among its user's connections, newest first (0: the user's newest), the
    // user's own before those of its subordinate uids (which may be a container's: they take the
    // user's share, not its own apps' places); the slots go by rank, and within a rank to the newest.
    struct Ranked {
        uint32_t rank;
        size_t index;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(entries_.size());
    std::map<uid_t, uint32_t> seen;
    for (const bool own : {true, false})
        for (size_t i = entries_.size(); i-- > 0;)
            if (slotted(entries_[i]) && entries_[i].own == own) ranked.push_back({seen[entries_[i].uid]++, i});
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.index > b.index;
    });
    ranked.resize(kCapacity);
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.index < b.index; });
    for (const Ranked& r : ranked) connections.push_back(entries_[r.index].connection);
    return connections;
}

void PWControlAppConnectionTable::broadcast(klipc_object_t message, klipc_connection_t except,
                                            const std::function<bool(uid_t)>& mayHear) {
    if (!message) return;
    std::vector<klipc_connection_t> targets;
    {
        std::lock_guard lock(mutex_);
        targets = slottedLocked(except);
        for (klipc_connection_t target : targets) klipc_retain(target);
    }
    std::map<uid_t, bool> heard;  // each user judged once per message
    for (klipc_connection_t target : targets) {
        bool send = true;
        if (mayHear) {
            const uid_t uid = klipc_connection_get_euid(target);
            auto found = heard.find(uid);
            send = found != heard.end() ? found->second : heard.emplace(uid, mayHear(uid)).first->second;
        }
        if (send) klipc_connection_send_message(target, message);
        klipc_release(target);
    }
}

uint32_t PWControlAppConnectionTable::fillCount() const {
    std::lock_guard lock(mutex_);
    return uint32_t(std::min<size_t>(entries_.size(), kCapacity));
}

uint32_t PWControlAppConnectionTable::liveCount() const {
    std::lock_guard lock(mutex_);
    return liveCount_;
}

bool PWControlAppConnectionTable::isRegistered(klipc_connection_t connection) const {
    std::lock_guard lock(mutex_);
    const auto slotted = slottedLocked();
    return std::find(slotted.begin(), slotted.end(), connection) != slotted.end();
}

PWControlAppConnectionTable& controlAppConnections() {
    static auto* table = new PWControlAppConnectionTable;
    return *table;
}

void SendMessageToControlApps(klipc_object_t message, klipc_connection_t except) {
    controlAppConnections().broadcast(message, except);
}

void SendAccountMessageToControlApps(klipc_object_t message) {
    controlAppConnections().broadcast(message, nullptr, mayReadAccount);
}

}  // namespace kl
