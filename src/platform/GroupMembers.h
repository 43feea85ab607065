// Who else belongs to a group, as the group database says: the members it lists by name and the
// users whose primary group it is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kl {

// A member of group gid other than user (its description: "user NAME", or why the group cannot be
// judged), or nullopt when user is its only member or it has none.
std::optional<std::string> otherGroupMember(gid_t gid, uid_t user);

}  // namespace kl
