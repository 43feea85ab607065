#include "support/TreeAccess.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace kl::test {

namespace fs = std::filesystem;

std::optional<fs::path> closedFolderAbove(const fs::path& tree) {
    fs::path folder = "/";
    for (const auto& part : tree.relative_path()) {
        struct stat info{};
        if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
        if (!(info.st_mode & S_IXOTH)) return folder;
        folder /= part;
    }
    return std::nullopt;
}

namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool inside(const fs::path& path, const fs::path& folder) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Makes the folders from covered (an open tmpfs by now) down to tree, each 0755 whatever the umask.
std::string makePathDown(const fs::path& covered, const fs::path& tree) {
    fs::path folder = covered;
    for (const auto& part : tree.lexically_relative(covered)) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir " + folder.string());
        if (::chmod(folder.c_str(), 0755) != 0) return failed("chmod " + folder.string());
    }
    return {};
}

}  // namespace

std::string openTreesToOtherUsers(const std::vector<fs::path>& trees) {
    if (::geteuid() != 0) return {};
    // Each closed folder with the trees under it; a tree inside another comes with that one.
    std::vector<fs::path> canonical;
    for (const auto& tree : trees) {
        std::error_code error;
        fs::path path = fs::canonical(tree, error);
        if (!error) canonical.push_back(path);
    }
    std::map<fs::path, std::vector<fs::path>> covers;
    for (const auto& tree : canonical) {
        const bool nested = std::any_of(canonical.begin(), canonical.end(), [&](const fs::path& other) {
            return other != tree && inside(tree, other);
        });
        if (nested) continue;
        if (auto closed = closedFolderAbove(tree)) covers[*closed].push_back(tree);
    }
    if (covers.empty()) return {};

    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    // Nothing mounted here reaches the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
    for (const auto& [closed, under] : covers) {
        // The trees are held open before the tmpfs hides them.
        std::vector<int> held;
        for (const auto& tree : under) held.push_back(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::string why;
        if (std::find(held.begin(), held.end(), -1) != held.end()) why = failed("opening the trees");
        const bool covered = why.empty() &&
                             ::mount("tmpfs", closed.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
        if (why.empty() && !covered) why = failed("mounting a tmpfs on " + closed.string());
        for (size_t i = 0; why.empty() && i < under.size(); ++i) {
            why = makePathDown(closed, under[i]);
            const std::string source = "/proc/self/fd/" + std::to_string(held[i]);
            if (why.empty() && ::mount(source.c_str(), under[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                why = failed("binding " + under[i].string());
        }
        // Half done would hide the trees from root as well: the closed folder comes back whole.
        if (!why.empty() && covered) ::umount2(closed.c_str(), MNT_DETACH);
        for (int fd : held)
            if (fd >= 0) ::close(fd);
        if (!why.empty()) return why;
    }
    return {};
}

}  // namespace kl::test
