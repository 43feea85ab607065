#include "foundation/ipc/IPCConnectionLimits.h"

#include <algorithm>
#include <string>

#include "foundation/KLTLogging.h"
#include "platform/AdminRule.h"
#include "platform/SubordinateUids.h"

namespace kl::ipc {

namespace {
// Verdicts kept at most: far more than the local accounts that connect within their lifetime.
constexpr size_t kMaxVerdicts = 4096;
}  // namespace

uid_t countedAs(uid_t uid) {
    static auto* subordinateUids = new SubordinateUids("/etc/subuid", [](const std::string& complaint) {
        KLLog(kKLTLoggingLevelError, "klipc: subordinate uids: %s", complaint.c_str());
    });
    return subordinateUids->ownerOf(uid);
}

IPCConnectionLimits::IPCConnectionLimits(size_t total, size_t perUser, size_t keptBack, Judge administrator,
                                         Judge favoured)
    : total_(total),
      perUser_(perUser),
      keptBack_(std::min(keptBack, total)),
      administrator_(administrator ? std::move(administrator) : Judge(kl::isAdministrator)),
      favoured_(std::move(favoured)) {}

IPCConnectionLimits::Verdict IPCConnectionLimits::verdictLocked(std::unique_lock<std::mutex>& lock, uid_t uid) {
    const auto now = std::chrono::steady_clock::now();
    if (auto found = verdicts_.find(uid); found != verdicts_.end() && now - found->second.judged < kVerdictLifetime)
        return found->second;
    // The databases and the owner's judge may read files: not under the lock, which the slots'
    // release takes on the poller's thread.
    lock.unlock();
    Verdict verdict;
    verdict.administrator = administrator_(uid);
    verdict.favoured = favoured_ && favoured_(uid);
    verdict.judged = now;
    lock.lock();
    if (verdicts_.size() >= kMaxVerdicts) {
        std::erase_if(verdicts_, [&](const auto& entry) { return now - entry.second.judged >= kVerdictLifetime; });
        if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
    }
    verdicts_[uid] = verdict;
    return verdict;
}

std::shared_ptr<void> IPCConnectionLimits::admit(const PeerCredentials& peer, uid_t counted, const char* label) {
    const uid_t uid = peer.euid;
    std::unique_lock lock(mutex_);
    auto heldByUser = [&] {
        auto found = openByUser_.find(counted);
        return found == openByUser_.end() ? size_t(0) : found->second;
    };
    // Root may use all of the total and has no cap of its own; everyone else is judged only when
    // over the cap or past the shared room, and not at all once the whole total is used.
    const char* refusal = nullptr;
    if (open_ >= total_) {
        refusal = "too many connections";
    } else if (uid != 0 && (heldByUser() >= perUser_ || open_ >= total_ - keptBack_)) {
        const Verdict verdict = verdictLocked(lock, uid);
        // What is held may have changed while the lock was let go.
        if (open_ >= total_) refusal = "too many connections";
        else if (heldByUser() >= perUser_ && !verdict.administrator) refusal = "too many connections of that user";
        else if (open_ >= total_ - keptBack_ && !verdict.favoured)
            refusal = "too many connections (the rest is kept for root and the served user)";
    }
    if (refusal) {
        // One line per few seconds, however many are refused.
        ++refusedSinceLog_;
        auto now = std::chrono::steady_clock::now();
        if (now - lastLog_ >= std::chrono::seconds(5)) {
            const std::string countedText = counted == uid ? "" : ", counted as uid " + std::to_string(counted);
            KLLog(kKLTLoggingLevelError, "klipc: %s: refused %zu connection(s), the last from uid %u%s (pid %d): %s",
                  label, refusedSinceLog_, unsigned(uid), countedText.c_str(), int(peer.pid), refusal);
            refusedSinceLog_ = 0;
            lastLog_ = now;
        }
        return nullptr;
    }
    ++open_;
    ++openByUser_[counted];
    std::weak_ptr<IPCConnectionLimits> weak = weak_from_this();
    // Any non-null pointer will do: the slot is its deleter.
    return std::shared_ptr<void>(this, [weak, counted](void*) {
        if (auto limits = weak.lock()) limits->release(counted);
    });
}

void IPCConnectionLimits::release(uid_t counted) {
    std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
    auto it = openByUser_.find(counted);
    if (it != openByUser_.end() && --it->second == 0) openByUser_.erase(it);
}

}  // namespace kl::ipc
