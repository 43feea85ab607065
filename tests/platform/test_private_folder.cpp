// Private folders as another user may have left them: only this user's own, closed folder passes,
// and a failing one is reported by its path and left as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/PrivateFolder.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

constexpr uid_t kNobody = 65534;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(PrivateFolder, OnlyOursClosedAndNotALinkPasses) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> prepare;
        bool passes;
    };
    const Case cases[] = {
        {"ours, 0700", [](auto&) {}, true},
        {"another user's, 0700", [](auto& f) { ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0); }, false},
        {"ours, 0777", [](auto& f) { ASSERT_EQ(::chmod(f.c_str(), 0777), 0); }, false},
        {"ours, readable by the group", [](auto& f) { ASSERT_EQ(::chmod(f.c_str(), 0750), 0); }, false},
        {"a link to a folder of ours",
         [](auto& f) {
             const auto target = test::makeTempDir("target");
             ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
             std::filesystem::remove(f);
             std::filesystem::create_directory_symlink(target, f);
         },
         false},
        {"a file", [](auto& f) {
             std::filesystem::remove(f);
             ASSERT_EQ(::close(::creat(f.c_str(), 0600)), 0);
         }, false},
        {"in a folder everyone may write",
         [](auto& f) { ASSERT_EQ(::chmod(f.parent_path().c_str(), 0777), 0); }, false},
        {"in a folder of another user's",
         [](auto& f) { ASSERT_EQ(::chown(f.parent_path().c_str(), kNobody, kNobody), 0); }, false},
        {"in a sticky folder everyone may write (as /tmp)",
         [](auto& f) { ASSERT_EQ(::chmod(f.parent_path().c_str(), 01777), 0); }, true},
    };
    for (const auto& c : cases) {
        const auto folder = test::makeTempDir("above") / "runtime";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        c.prepare(folder);
        const mode_t before = modeOf(folder);
        auto problem = privateFolderProblem(folder);
        EXPECT_EQ(!problem, c.passes) << c.what << ": " << problem.value_or("passes");
        auto ensured = ensurePrivateFolder(folder);
        EXPECT_EQ(ensured.ok(), c.passes) << c.what;
        if (!c.passes) {
            EXPECT_NE(ensured.error().description().find(folder.string()), std::string::npos)
                << c.what << ": the error names the folder: " << ensured.error().description();
            EXPECT_EQ(modeOf(folder), before) << c.what << ": left as it was";
        }
    }
}

TEST(PrivateFolder, MissingFoldersAreMadeOursAndClosed) {
    const auto top = test::makeTempDir("made");
    const auto folder = top / "cache" / "runtime";
    auto made = ensurePrivateFolder(folder.string() + "/");
    ASSERT_TRUE(made.ok()) << made.error().description();
    EXPECT_EQ(*made, folder);
    for (const auto& each : {top / "cache", folder}) {
        struct stat info{};
        ASSERT_EQ(::lstat(each.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u) << each;
        EXPECT_EQ(info.st_uid, ::geteuid()) << each;
    }
    EXPECT_FALSE(ensurePrivateFolder("relative/runtime").ok());
}

}  // namespace
}  // namespace kl
