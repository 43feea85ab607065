// Tests run programs of the build as other users (nobody, a desktop user), and those programs
// read the source and build trees at their own paths. A clone under a home that others may not
// enter (adduser makes homes 0700) would stop them at the home. So a root test process whose
// trees lie under such a folder moves into a mount namespace of its own, in which an open folder
// (a tmpfs of mode 0755) covers the closed one, holding only the path down to each tree and the
// tree itself, bound in place. Where every folder above the trees is open, nothing changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl::test {

// The highest folder above tree (tree itself not counted) that others may not enter, if any.
std::optional<std::filesystem::path> closedFolderAbove(const std::filesystem::path& tree);

// Opens the trees to other users as above; empty when done or nothing was to do, otherwise why
// not. Call it while the process has one thread: the kernel gives no mount namespace of its own
// to a thread that shares its file-system context with others.
std::string openTreesToOtherUsers(const std::vector<std::filesystem::path>& trees);

}  // namespace kl::test
