#include "platform/SubordinateUids.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace kl {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\v\f";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Decimal digits only (no sign, no space) of a value that fits in 32 bits.
std::optional<uint32_t> number(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<uid_t> userNamedInDatabase(const std::string& name) {
    std::vector<char> buffer(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || !found) return std::nullopt;
        return found->pw_uid;
    }
}

constexpr uint64_t kLastUid = uint64_t(uid_t(-1)) - 1;  // uid_t(-1) stands for "no uid"

}  // namespace

SubordinateUidRanges SubordinateUidRanges::parse(std::string_view text, const UserNamed& userNamed,
                                                 std::string& complaint) {
    SubordinateUidRanges ranges;
    std::map<std::string, std::optional<uid_t>, std::less<>> named;  // each owner's name asked once
    size_t lineNumber = 0, skipped = 0;
    std::string firstSkipped;
    auto skip = [&](const char* why) {
        if (skipped++ == 0) firstSkipped = "line " + std::to_string(lineNumber) + ": " + why;
    };
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;

        const size_t colon = line.find(':'), second = line.find(':', colon + 1);
        if (colon == std::string_view::npos || second == std::string_view::npos ||
            line.find(':', second + 1) != std::string_view::npos || colon == 0) {
            skip("not owner:start:count");
            continue;
        }
        const std::string_view ownerText = line.substr(0, colon);
        const auto first = number(line.substr(colon + 1, second - colon - 1));
        const auto count = number(line.substr(second + 1));
        if (!first || !count) {
            skip("a start or count that is not a number below 2^32");
            continue;
        }
        if (*count == 0) {
            skip("an empty range");
            continue;
        }
        const uint64_t last = uint64_t(*first) + *count - 1;
        if (last > kLastUid) {
            skip("a range past the last uid");
            continue;
        }

        std::optional<uid_t> owner;
        if (auto numeric = number(ownerText)) {
            if (*numeric <= kLastUid) owner = *numeric;
        } else {
            auto found = named.find(ownerText);
            if (found == named.end())
                found = named.emplace(std::string(ownerText), userNamed(std::string(ownerText))).first;
            owner = found->second;
        }
        if (!owner) {
            skip("an owner who is no user");
            continue;
        }
        // Root is root's alone, whatever range holds it.
        if (uint64_t from = std::max<uint64_t>(*first, 1); from <= last) ranges.addUncovered(from, last, *owner);
    }
    if (skipped > 0)
        complaint = "skipped " + std::to_string(skipped) + " line(s) (the first, " + firstSkipped + ")";
    return ranges;
}

void SubordinateUidRanges::addUncovered(uint64_t first, uint64_t last, uid_t owner) {
    uint64_t cursor = first;
    auto next = spans_.upper_bound(uid_t(first));
    if (next != spans_.begin()) cursor = std::max<uint64_t>(cursor, uint64_t(std::prev(next)->second.last) + 1);
    // Fills the gaps between the spans already there, up to last.
    while (cursor <= last) {
        if (next == spans_.end() || next->first > last) {
            spans_.emplace(uid_t(cursor), Span{uid_t(last), owner});
            return;
        }
        if (next->first > cursor) spans_.emplace(uid_t(cursor), Span{uid_t(next->first - 1), owner});
        cursor = uint64_t(next->second.last) + 1;
        ++next;
    }
}

uid_t SubordinateUidRanges::ownerOf(uid_t uid) const {
    auto next = spans_.upper_bound(uid);
    if (next == spans_.begin()) return uid;
    const Span& span = std::prev(next)->second;
    return uid <= span.last ? span.owner : uid;
}

SubordinateUids::SubordinateUids(std::string absolutePath, Complain complain, Now now)
    : absolutePath_(std::move(absolutePath)), complain_(std::move(complain)), now_(std::move(now)) {}

uid_t SubordinateUids::ownerOf(uid_t uid) {
    if (uid == 0) return 0;
    readWhenDue();
    std::lock_guard lock(mutex_);
    return ranges_.ownerOf(uid);
}

void SubordinateUids::readWhenDue() {
    // Nothing here allocates while the table is fresh: this is asked per connection, refused or not.
    const auto now = now_();
    const uint64_t generation = paths::rootGeneration();
    Stamp known;
    bool moved = false;
    {
        std::lock_guard lock(mutex_);
        moved = !checked_ || generation != rootGeneration_;
        if (reading_ || (!moved && now - *checked_ < kRecheck)) return;
        reading_ = true;
        known = stamp_;
    }
    const std::filesystem::path file = paths::system(absolutePath_);

    Stamp stamp;
    std::string complaint;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
        const int64_t modifiedNs = int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        stamp = {true, info.st_dev, info.st_ino, info.st_size, modifiedNs};
    } else if (errno != ENOENT) {
        complaint = posixError(errno, "stat").description();
    }
    std::optional<SubordinateUidRanges> fresh;
    if (moved || stamp != known) {
        fresh.emplace();
        if (stamp.exists && !S_ISREG(info.st_mode)) {
            complaint = "not a file";
        } else if (stamp.exists) {
            auto text = readFile(file, kMaxFileBytes);
            if (text.ok()) *fresh = SubordinateUidRanges::parse(text.value(), userNamedInDatabase, complaint);
            else complaint = "cannot be read: " + text.error().description();
        }
    } else {
        complaint.clear();  // said when it was first seen
    }

    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        checked_ = now;
        rootGeneration_ = generation;
        stamp_ = stamp;
        if (fresh) ranges_ = std::move(*fresh);
    }
    if (!complaint.empty() && complain_) complain_(file.string() + ": " + complaint);
}

}  // namespace kl
