// A folder of this user's alone, for files another user must neither read, replace nor hold
// first (locks, a copied program, a downloaded package). A folder that is already there is used
// only when it passes the check: nothing is made ours by changing another user's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace kl {

inline constexpr const char* kPrivateFolderErrorDomain = "KLPrivateFolderErrorDomain";

// Why folder is not private, or nullopt when it is: a folder, not a symbolic link (looked at
// through a descriptor opened without following one), owned by the effective user, with no
// permission for group or others, in a folder that only its owner (this user or root) can change,
// or a sticky one (/tmp) where only the entry's owner may rename it.
std::optional<std::string> privateFolderProblem(const std::filesystem::path& folder);

// Makes folder (mode 0700, its missing parents too) and checks it as above; the folder, or an
// error whose description names the folder and what is wrong with it.
Result<std::filesystem::path> ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace kl
