#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controlapp/KLTRelaunch.h"
#include "foundation/KLTLogging.h"
#include "platform/Paths.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

TEST(Relaunch, APrivateCopyOfTheToolStartsTheAppOnceTheOldProcessEnded) {
    const auto bundle = test::makeTempDir("bundle");
    const auto marker = test::makeTempDir("marker") / "started";
    std::filesystem::create_directories(bundle / "bin");
    std::filesystem::create_directories(bundle / "libexec");
    std::filesystem::copy_file(KL_RELAUNCH_PATH, bundle / "libexec" / kRelaunchToolName);
    // The "app" records that it ran and whether the old process was gone by then.
    std::ofstream(bundle / "bin/portweaver") << "#!/bin/sh\necho started > " << marker.string() << "\n";
    std::filesystem::permissions(bundle / "bin/portweaver", std::filesystem::perms::owner_all);

    pid_t old = ::fork();
    if (old == 0) {
        ::usleep(300 * 1000);
        ::_exit(0);
    }
    std::atomic<bool> oldEnded{false};
    std::jthread reaper([&] {
        ::waitpid(old, nullptr, 0);
        oldEnded = true;
    });
    ASSERT_TRUE(startRelaunchTool(bundle, old));
    // Once started, the copy and its folder are gone from the runtime folder.
    for (const auto& entry : std::filesystem::directory_iterator(paths::runtimeDir()))
        EXPECT_EQ(entry.path().filename().string().rfind("portweaver-relaunch-", 0), std::string::npos) << entry.path();

    EXPECT_FALSE(std::filesystem::exists(marker)) << "the app must wait for the old process";
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)));
    EXPECT_TRUE(oldEnded.load());
}

// A folder tree whose path is longer than a path may be: reached one step at a time through
// descriptors it works, named again as a path it cannot be opened.
struct DeepFolder {
    DeepFolder() : top(test::makeTempDir("deep")) {
        int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        path = top;
        const std::string name(200, 'd');
        while (path.string().size() <= PATH_MAX) {
            EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
            const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            path /= name;
            ++depth;
        }
        ::close(fd);
    }
    ~DeepFolder() { removeBelow(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
    // Removes everything in the folder fd (closed on return).
    static void removeBelow(int fd) {
        DIR* folder = ::fdopendir(fd);
        if (!folder) return;
        std::vector<std::pair<std::string, bool>> entries;
        while (dirent* entry = ::readdir(folder))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                entries.emplace_back(entry->d_name, entry->d_type == DT_DIR);
        for (const auto& [name, isFolder] : entries) {
            if (isFolder) removeBelow(::openat(::dirfd(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ::unlinkat(::dirfd(folder), name.c_str(), isFolder ? AT_REMOVEDIR : 0);
        }
        ::closedir(folder);
    }
    std::filesystem::path top, path;
    int depth = 0;
};

// The copy is written, opened again and started through descriptors, never by its path: with the
// runtime folder at a path too long to be opened by name, the tool still starts the app.
TEST(Relaunch, TheCopyIsReachedThroughItsFolderNotByItsPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder is moved under the deep folder as root's";
    const auto bundle = test::makeTempDir("bundle");
    const auto marker = test::makeTempDir("marker") / "started";
    std::filesystem::create_directories(bundle / "bin");
    std::filesystem::create_directories(bundle / "libexec");
    std::filesystem::copy_file(KL_RELAUNCH_PATH, bundle / "libexec" / kRelaunchToolName);
    std::ofstream(bundle / "bin/portweaver") << "#!/bin/sh\necho started > " << marker.string() << "\n";
    std::filesystem::permissions(bundle / "bin/portweaver", std::filesystem::perms::owner_all);

    DeepFolder deep;
    ASSERT_GT(deep.path.string().size(), size_t(PATH_MAX));
    // The runtime folder, root's, under the deep folder.
    paths::setRoot(deep.path);
    struct Restore {
        ~Restore() { paths::setRoot({}); }
    } restore;
    ASSERT_TRUE(paths::ensureRuntimeDir()) << "the folder rule reaches the deep folder step by step";
    const pid_t old = ::fork();
    if (old == 0) ::_exit(0);
    ::waitpid(old, nullptr, 0);
    EXPECT_TRUE(startRelaunchTool(bundle, old)) << (kl::memoryLogLines().empty() ? "" : kl::memoryLogLines().back());
    EXPECT_TRUE(test::waitFor([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)))
        << "the app was not started";
}

TEST(Relaunch, AMissingToolIsReported) {
    EXPECT_FALSE(startRelaunchTool(test::makeTempDir("empty-bundle"), ::getpid()));
}

}  // namespace
}  // namespace kl
