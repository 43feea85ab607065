#include "platform/GroupMembers.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace kl {

namespace {

// A database call that fills a caller's buffer, retried with a larger one while it is too small.
template <typename Entry, typename Call>
bool lookUp(Entry& entry, std::vector<char>& buffer, Call call) {
    for (buffer.resize(16 * 1024); buffer.size() <= (size_t(1) << 24); buffer.resize(buffer.size() * 2)) {
        Entry* found = nullptr;
        const int error = call(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        return error == 0 && found;
    }
    return false;
}

}  // namespace

std::optional<std::string> otherGroupMember(gid_t gid, uid_t user) {
    std::vector<char> groupBuffer;
    group entry{};
    if (!lookUp(entry, groupBuffer, [gid](group* g, char* b, size_t n, group** r) { return ::getgrgid_r(gid, g, b, n, r); }))
        return "gid " + std::to_string(gid) + " is not in the group database";
    std::vector<char> userBuffer;
    passwd self{};
    const bool named =
        lookUp(self, userBuffer, [user](passwd* p, char* b, size_t n, passwd** r) { return ::getpwuid_r(user, p, b, n, r); });
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (!named || std::strcmp(*member, self.pw_name) != 0) return "user " + std::string(*member);

    // The walk over every user has one cursor for the whole process.
    static std::mutex walk;
    std::lock_guard lock(walk);
    ::setpwent();
    std::optional<std::string> other;
    std::vector<char> buffer;
    for (passwd each{}; !other && lookUp(each, buffer, [](passwd* p, char* b, size_t n, passwd** r) {
             return ::getpwent_r(p, b, n, r);
         });) {
        if (each.pw_gid == gid && each.pw_uid != user) other = "user " + std::string(each.pw_name) + " (primary group)";
    }
    ::endpwent();
    return other;
}

}  // namespace kl
