// Every file the system touches is named here, under one root that tests redirect to a temporary
// folder (environment variable KL_ROOT, or setRoot()). User folders follow the XDG variables and
// HOME; the privileged daemon (euid 0) keeps its state under /var/lib and /run instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/Error.h"
#include "platform/FolderTrust.h"

namespace kl::paths {

using std::filesystem::path;

// The prefix of every system path: KL_ROOT when set, else "/".
path root();
// Overrides the root for this process (tests); an empty path restores the environment's choice.
void setRoot(const path& newRoot);
// A number that changes whenever setRoot() is called: what was read under the root and kept can
// be told to be stale without building a path.
uint64_t rootGeneration();
// An absolute system path ("/var/lib/x") placed under the root.
path system(std::string_view absolutePath);

bool isPrivileged();
// Application data (support folders, archives): /var/lib as root, else $XDG_DATA_HOME or
// $HOME/.local/share.
path dataHome();
// Preferences: /var/lib as root, else $XDG_CONFIG_HOME or $HOME/.config.
path configHome();
// Per-user caches: $XDG_CACHE_HOME or $HOME/.cache.
path cacheHome();
// Per-session runtime files: /run as root, else $XDG_RUNTIME_DIR or, without it, a folder in the
// user's cache folder (never a shared folder such as /tmp, where another user could make it first).
path runtimeDir();
// runtimeDir(), made when missing and checked by the folder rule (FolderTrust.h): a user's is
// theirs alone (0700), root's is root's and closed to others; an error naming the folder when not.
Result<TrustedFolder> ensureRuntimeDir();
// System-wide runtime files shared by all users: /run.
path systemRunDir();

}  // namespace kl::paths
