// How many connections a listener keeps at once, so that what one local user holds cannot take
// what another needs:
//  - kMaxConnectionsPerUser per user, from which root and members of the administrators' groups
//    ("sudo", "wheel", "admin") are exempt; a user's subordinate uids (countedAs) are that user's;
//  - kMaxListenerConnections in all, of which the last kConnectionsKeptBack are kept for root and
//    for the user the listener's owner favours (the daemon: the desktop user it serves), so that
//    however many users fill the rest, root's client and the served user's control app get in.
// A local user who opens connections by the thousand gets refusals, not the listener's descriptors
// and memory. A refusal costs no lookup in the user and group databases: who is an administrator
// and who is favoured is asked once per uid and kept for kVerdictLifetime, and a connection over
// the whole total is refused before anything is asked. Both are judged on the peer's own uid: a
// subordinate uid is its owner's for the counting, not for what its owner may do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/ipc/IPCEndpoint.h"

namespace kl::ipc {

// Well above the daemon's 128 broadcast slots: a control app past them is still served.
inline constexpr size_t kMaxListenerConnections = 512;
inline constexpr size_t kMaxConnectionsPerUser = 16;
// Room for a favoured user's whole share and as much again for root.
inline constexpr size_t kConnectionsKeptBack = 2 * kMaxConnectionsPerUser;
// How long a verdict on a uid is kept: a user added to an administrators' group, or who becomes the
// favoured one, is judged anew this long after at most.
inline constexpr std::chrono::seconds kVerdictLifetime{5};

// The user whose share a peer of uid takes: the owner of the subordinate-uid range that holds uid
// (platform/SubordinateUids.h), else uid itself. The process's one reader of the system's subuid
// file, which looks at the file at most every few seconds; never ask it under a lock.
uid_t countedAs(uid_t uid);

class IPCConnectionLimits : public std::enable_shared_from_this<IPCConnectionLimits> {
public:
    // A judgement on a uid; may read files, so it is never asked under the limits' lock.
    using Judge = std::function<bool(uid_t)>;

    // administrator: who is exempt from the per-user cap (root always is). favoured: who besides
    // root may use the room kept back (nobody when empty).
    explicit IPCConnectionLimits(size_t total = kMaxListenerConnections, size_t perUser = kMaxConnectionsPerUser,
                                 size_t keptBack = kConnectionsKeptBack, Judge administrator = {}, Judge favoured = {});

    // A slot the connection holds for as long as it is open (dropping it frees the slot), or null
    // when the peer is over a limit. counted: the user the peer counts as (countedAs(peer.euid)).
    // label names the listener in the log line of a refusal.
    std::shared_ptr<void> admit(const PeerCredentials& peer, uid_t counted, const char* label);

private:
    struct Verdict {
        bool administrator = false;
        bool favoured = false;
        std::chrono::steady_clock::time_point judged;
    };

    Verdict verdictLocked(std::unique_lock<std::mutex>& lock, uid_t uid);
    void release(uid_t counted);

    const size_t total_;
    const size_t perUser_;
    const size_t keptBack_;
    const Judge administrator_;
    const Judge favoured_;
    std::mutex mutex_;
    size_t open_ = 0;
    std::map<uid_t, size_t> openByUser_;  // by the user counted
    // Bounded: a few per local account at most, and dropped once stale when it grows.
    std::map<uid_t, Verdict> verdicts_;
    size_t refusedSinceLog_ = 0;
    std::chrono::steady_clock::time_point lastLog_{};
};

}  // namespace kl::ipc
