// Which folders this process may trust with files another user must neither read, replace nor
// hold first (locks, notifications, a copied program, a downloaded package), and the one way to
// reach them.
//
// The rule: every folder from "/" down is root's or this user's (the effective uid's) and nobody
// else may write it. Two kinds of folder others may write pass on the way down, since nobody else
// can rename or remove what they hold: a sticky folder of root's (/tmp), where only an entry's
// owner may rename it, and a folder whose group has no member but this user (no other user is
// listed in the group database or has it as primary group, and no access list names anyone more).
// Folders are opened one step at a time from "/", each relative to the one checked before it,
// without following a link, and judged on what was opened; the caller gets the last descriptor,
// so that what it makes or runs there is reached through it and not by the path again: whoever
// renames a folder on the way afterwards cannot redirect it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"

namespace kl {

inline constexpr const char* kFolderTrustErrorDomain = "KLPrivateFolderErrorDomain";

// What the folder asked for must be, beyond what the rule asks of every folder above it.
enum class FolderUse {
    Shared,   // root's or ours, nobody else may write it (a sticky /tmp is not enough here)
    Private,  // ours, with no permission for group or others
};

// A folder that passed the rule: its descriptor (O_PATH, for *at calls and procPath()) and the
// path it was asked by, for messages and for handing to another program; this process never
// opens that path again.
struct TrustedFolder {
    FileDescriptor descriptor;
    std::filesystem::path path;

    int fd() const { return descriptor.get(); }
};

// Why the folder whose status this is lets others than root and this user change what it holds,
// or nullopt when it does not. onTheWay: a folder above the one asked for, where a sticky folder
// of root's passes. fd is the folder's descriptor (its access list is read through it).
std::optional<std::string> folderChangeableByOthers(int fd, const struct stat& info, bool onTheWay);

// folder (an absolute path), opened as above; an error whose description names folder, the folder
// on the way that failed and why.
Result<TrustedFolder> openTrustedFolder(const std::filesystem::path& folder, FolderUse use);
// The same, making each missing folder (with mode, less the umask) inside the checked one above it.
Result<TrustedFolder> makeTrustedFolder(const std::filesystem::path& folder, FolderUse use, mode_t mode);
// A fresh folder of ours alone (0700) in `in`, named prefix and six random characters, made and
// opened through in's descriptor (mkdtemp for a descriptor).
Result<TrustedFolder> makeUniqueFolder(const TrustedFolder& in, std::string_view prefix);

}  // namespace kl
