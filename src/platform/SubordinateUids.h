// Subordinate uids: /etc/subuid hands ordinary users ranges of uids ("owner:start:count", the owner
// a user name or a uid) that they may take on in user namespaces of their own. Whoever holds a
// range can connect, as any uid in it, to a socket of ours, so what is shared out per user counts
// a subordinate uid against the owner of its range, not as a user of its own. Only the accounting
// follows the range: what a uid may do is still judged on the uid itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The ranges of one subuid file, made disjoint: a uid in two ranges is the first's, and uid 0 is
// never anyone else's.
class SubordinateUidRanges {
public:
    // The uid of the user of that name, or nothing.
    using UserNamed = std::function<std::optional<uid_t>(const std::string& name)>;

    // Comments, blank lines and lines that give no usable range are skipped: what was skipped goes
    // into complaint as one sentence (left empty when nothing was).
    static SubordinateUidRanges parse(std::string_view text, const UserNamed& userNamed, std::string& complaint);

    // The uid that uid counts as: the owner of the range holding it, else uid itself.
    uid_t ownerOf(uid_t uid) const;

private:
    // Gives the uids first..last not yet in a range to owner.
    void addUncovered(uint64_t first, uint64_t last, uid_t owner);

    struct Span {
        uid_t last;
        uid_t owner;
    };
    std::map<uid_t, Span> spans_;  // by first uid
};

// The system's subuid file (under the overridable root) kept parsed: it is looked at (stat) at most
// once per kRecheck, and read again only when its device, inode, size or modification time
// changed, or the root moved. Owners' names are resolved through the user database on each read,
// never per question. Thread-safe; the file is read off the lock, and while one caller reads it
// the others answer from the table before.
class SubordinateUids {
public:
    static constexpr std::chrono::seconds kRecheck{5};
    // What a read may be: about a thousand times what a machine of a hundred thousand users needs.
    static constexpr size_t kMaxFileBytes = 16u << 20;
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    // Told, once per read, what in the file was skipped or why it could not be read.
    using Complain = std::function<void(const std::string&)>;

    explicit SubordinateUids(std::string absolutePath = "/etc/subuid", Complain complain = {},
                             Now now = std::chrono::steady_clock::now);

    // The uid that uid counts as (SubordinateUidRanges::ownerOf), from the table as of at most
    // kRecheck ago.
    uid_t ownerOf(uid_t uid);

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    void readWhenDue();

    const std::string absolutePath_;
    const Complain complain_;
    const Now now_;
    std::mutex mutex_;  // guards the fields below
    SubordinateUidRanges ranges_;
    uint64_t rootGeneration_ = 0;  // of the root ranges_ came from (paths::rootGeneration)
    Stamp stamp_;
    std::optional<std::chrono::steady_clock::time_point> checked_;
    bool reading_ = false;
};

}  // namespace kl
