// The folder rule as another user could meet it: folders they own, made, may write or linked, at
// each level from "/" down; groups they belong to; and folders swapped once checked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/FolderTrust.h"
#include "platform/Paths.h"
#include "platform/SingleInstanceLock.h"
#include "support/ChildProcess.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

mode_t modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

bool sameFile(int fd, const fs::path& path) {
    struct stat opened{}, named{};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// A folder in place of `folder` that the rule would take, reached through a link planted there.
void replaceByLink(const fs::path& folder) {
    const fs::path real = folder.string() + "-real";
    fs::rename(folder, real);
    fs::create_directory_symlink(real, folder);
}

// Parts of tests that change the process's root, user or mount namespace run in a process of
// their own, started afresh from this binary: the test process has threads.

// Chrooted into the folder given: what opening and then making /runtime there says, a line each.
KL_CHILD_ROLE(OpenAndMakeRuntimeInAChroot) {
    if (::chroot(arguments.at(0).c_str()) != 0 || ::chdir("/") != 0) return 2;
    for (bool make : {false, true}) {
        auto folder = make ? makeTrustedFolder("/runtime", FolderUse::Private, 0700)
                           : openTrustedFolder("/runtime", FolderUse::Private);
        std::printf("%s\n", folder ? "taken" : folder.error().description().c_str());
    }
    return 0;
}

// As the user given, opens the runtime folder given: 0 taken, 1 refused naming the folder above
// given as writable by others, 3 refused otherwise; 2 when it could not become the user.
KL_CHILD_ROLE(OpenRuntimeAsAUser) {
    const uid_t user = uid_t(std::stoul(arguments.at(0)));
    const fs::path runtime = arguments.at(1), above = arguments.at(2);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
        return 2;
    test::roleEndsWithTest();
    auto folder = openTrustedFolder(runtime, FolderUse::Private);
    if (folder) return 0;
    return folder.error().description().find(": " + above.string() + ": writable by others") != std::string::npos ? 1
                                                                                                                 : 3;
}

TEST(FolderTrust, EachFolderFromTheTopDownIsJudgedAsOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
    // top/above/runtime is asked for: runtime itself, the folder above it, one higher up.
    struct Case {
        const char* what;
        std::function<void(const fs::path& top, const fs::path& above, const fs::path& runtime)> prepare;
        const char* refusedAt;  // which folder the refusal names, or nullptr when it passes
    };
    const Case cases[] = {
        {"ours, 0700", [](auto&, auto&, auto&) {}, nullptr},
        {"another user's", [](auto&, auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0); }, "runtime"},
        {"ours, 0777", [](auto&, auto&, auto& f) { ASSERT_EQ(::chmod(f.c_str(), 0777), 0); }, "runtime"},
        {"ours, readable by the group", [](auto&, auto&, auto& f) { ASSERT_EQ(::chmod(f.c_str(), 0750), 0); }, "runtime"},
        {"a file", [](auto&, auto&, auto& f) {
             fs::remove(f);
             ASSERT_EQ(::close(::creat(f.c_str(), 0600)), 0);
         }, "runtime"},
        {"a link to a folder of ours", [](auto&, auto&, auto& f) { replaceByLink(f); }, "runtime"},
        {"the folder above, a link", [](auto&, auto& a, auto&) { replaceByLink(a); }, "above"},
        {"higher up, a link", [](auto& t, auto&, auto&) { replaceByLink(t); }, "top"},
        {"the folder above, everyone may write", [](auto&, auto& a, auto&) { ASSERT_EQ(::chmod(a.c_str(), 0777), 0); }, "above"},
        {"the folder above, another user's", [](auto&, auto& a, auto&) { ASSERT_EQ(::chown(a.c_str(), kNobody, kNobody), 0); }, "above"},
        {"the folder above, root's and sticky (as /tmp)", [](auto&, auto& a, auto&) { ASSERT_EQ(::chmod(a.c_str(), 01777), 0); }, nullptr},
        {"the folder above, sticky but another user's",
         [](auto&, auto& a, auto&) {
             ASSERT_EQ(::chown(a.c_str(), kNobody, kNobody), 0);
             ASSERT_EQ(::chmod(a.c_str(), 01777), 0);
         }, "above"},
        {"higher up, everyone may write", [](auto& t, auto&, auto&) { ASSERT_EQ(::chmod(t.c_str(), 0777), 0); }, "top"},
        {"higher up, another user's and closed", [](auto& t, auto&, auto&) {
             ASSERT_EQ(::chown(t.c_str(), kNobody, kNobody), 0);
             ASSERT_EQ(::chmod(t.c_str(), 0755), 0);
         }, "top"},
        {"higher up, root's and sticky (as /tmp)", [](auto& t, auto&, auto&) { ASSERT_EQ(::chmod(t.c_str(), 01777), 0); }, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path top = test::makeTempDir("top"), above = top / "above", runtime = above / "runtime";
        ASSERT_EQ(::mkdir(above.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        c.prepare(top, above, runtime);
        const mode_t before = modeOf(runtime);
        const std::string at = c.refusedAt ? c.refusedAt : "";
        const fs::path named = at == "top" ? top : at == "above" ? above : runtime;
        for (bool make : {false, true}) {
            auto folder = make ? makeTrustedFolder(runtime, FolderUse::Private, 0700) : openTrustedFolder(runtime, FolderUse::Private);
            const std::string how = std::string(c.what) + (make ? " (made)" : " (opened)");
            if (!c.refusedAt) {
                ASSERT_TRUE(folder.ok()) << how << ": " << folder.error().description();
                EXPECT_TRUE(sameFile(folder->fd(), runtime)) << how;
                continue;
            }
            ASSERT_FALSE(folder.ok()) << how;
            const std::string said = folder.error().description();
            EXPECT_EQ(said.rfind("refusing the folder " + runtime.string() + ": " + (named == runtime ? "" : named.string() + ": "), 0), 0u)
                << how << ": names the folder asked for and the one refused: " << said;
            EXPECT_EQ(modeOf(runtime), before) << how << ": left as it was";
        }
    }
}

// The rule starts at "/" itself: a root folder others may write or another user owns (here the
// root of a child process's chroot) is refused like any folder below it.
TEST(FolderTrust, TheRootFolderItselfIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "a chroot needs root";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        const char* refusal;  // what the refusal says of "/", or nullptr when it passes
    };
    const Case cases[] = {
        {"root's, 0755", 0, 0755, nullptr},
        {"everyone may write it", 0, 0777, "/: writable by others (mode 0777)"},
        {"another user's", kNobody, 0755, "/: owned by uid 65534, neither root nor this user"},
    };
    for (const auto& c : cases) {
        const fs::path top = test::makeTempDir("chroot");
        ASSERT_EQ(::mkdir((top / "runtime").c_str(), 0700), 0);
        ASSERT_EQ(::chown(top.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(top.c_str(), c.mode), 0);
        const auto run = test::runChildRole("OpenAndMakeRuntimeInAChroot", {top.string()});
        ASSERT_TRUE(run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << c.what << ": the chroot's child failed: " << run.status;
        const std::string& text = run.output;
        const std::string expected =
            c.refusal ? "refusing the folder /runtime: " + std::string(c.refusal) + "\n" : std::string("taken\n");
        EXPECT_EQ(text, expected + expected) << c.what << " (opened, then made)";
    }
}

// A folder made by the last step is opened without following a link: another user who plants a
// link by that name between the look and the making (here a thread that does so again and again)
// gets a refusal, never the folder the link leads to.
TEST(FolderTrust, ALinkPlantedAsTheFolderIsMadeIsNotFollowed) {
    const fs::path top = test::makeTempDir("planted"), folder = top / "runtime", elsewhere = top / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        while (!stop) {
            ::symlink(elsewhere.c_str(), folder.c_str());
            ::unlink(folder.c_str());  // fails once a folder is there: only the link goes
        }
    });
    int taken = 0, refused = 0, throughTheLink = 0;
    for (int attempt = 0; attempt < 3000; ++attempt) {
        auto made = makeTrustedFolder(folder, FolderUse::Private, 0700);
        if (!made) {
            ++refused;
            continue;
        }
        ++taken;
        if (sameFile(made->fd(), elsewhere)) ++throughTheLink;
        ::rmdir(folder.c_str());
    }
    stop = true;
    planter.join();
    EXPECT_EQ(throughTheLink, 0) << "taken " << taken << " times, refused " << refused;
    EXPECT_GT(taken, 0);
}

// A sticky folder on the way passes only when it is root's (as /tmp): one of the user's own that
// others may write is refused, though the user may change it. Run as a user other than root.
TEST(FolderTrust, AStickyFolderOnTheWayPassesOnlyWhenItIsRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    const uid_t user = 4711;
    struct Case {
        const char* what;
        uid_t owner;
        bool taken;
    };
    for (const Case c : {Case{"root's", 0, true}, Case{"the user's own", user, false}}) {
        const fs::path top = test::makeTempDir("sticky"), above = top / "tmp", runtime = above / "runtime";
        ASSERT_EQ(::chmod(test::tempRoot().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(above.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(above.c_str(), 01777), 0);
        ASSERT_EQ(::chown(above.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::chown(runtime.c_str(), user, user), 0);
        const auto run = test::runChildRole("OpenRuntimeAsAUser", {std::to_string(user), runtime.string(), above.string()});
        ASSERT_TRUE(run.ended) << c.what;
        const int status = run.status;
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.taken ? 0 : 1) << c.what << ": 0 taken, 1 refused naming the sticky folder";
    }
}

TEST(FolderTrust, MissingFoldersAreMadeOursAndClosedOneStepAtATime) {
    const auto top = test::makeTempDir("made");
    const auto folder = top / "cache" / "runtime";
    auto made = makeTrustedFolder(folder.string() + "/", FolderUse::Private, 0700);
    ASSERT_TRUE(made.ok()) << made.error().description();
    EXPECT_EQ(made->path, folder);
    EXPECT_TRUE(sameFile(made->fd(), folder));
    for (const auto& each : {top / "cache", folder}) {
        struct stat info{};
        ASSERT_EQ(::lstat(each.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u) << each;
        EXPECT_EQ(info.st_uid, ::geteuid()) << each;
    }
    EXPECT_FALSE(makeTrustedFolder("relative/runtime", FolderUse::Private, 0700).ok());
    EXPECT_FALSE(openTrustedFolder(top / "missing", FolderUse::Private).ok());
    EXPECT_FALSE(fs::exists(top / "missing")) << "opening makes nothing";
}

// Once checked, the folder is reached through its descriptor: a folder renamed away and another
// put in its place (here by root, which may) takes nothing that is made afterwards, and a folder
// removed makes the making fail.
TEST(FolderTrust, WhatIsMadeAfterTheCheckLandsInTheCheckedFolderOrNowhere) {
    struct Case {
        const char* what;
        bool removed;
    };
    for (const Case c : {Case{"renamed away", false}, Case{"removed", true}}) {
        const fs::path home = test::makeTempDir("home"), runtime = home / ".cache" / "kl-runtime";
        auto checked = makeTrustedFolder(runtime, FolderUse::Private, 0700);
        ASSERT_TRUE(checked.ok()) << checked.error().description();
        const fs::path moved = home / ".cache-moved" / "kl-runtime";
        if (c.removed)
            fs::remove_all(home / ".cache");
        else
            fs::rename(home / ".cache", home / ".cache-moved");
        fs::create_directories(runtime);
        ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);

        auto unique = makeUniqueFolder(*checked, "made-");
        auto written = writeFileAtomicallyAt(checked->fd(), "file", "data");
        auto lock = SingleInstanceLock::acquire(*checked, "some.lock");
        EXPECT_TRUE(fs::is_empty(runtime)) << c.what << ": the folder put in its place got something";
        if (c.removed) {
            EXPECT_FALSE(unique.ok() || written.ok() || lock) << c.what;
            continue;
        }
        ASSERT_TRUE(unique.ok() && written.ok() && lock) << c.what;
        EXPECT_TRUE(sameFile(unique->fd(), moved / unique->path.filename())) << c.what;
        EXPECT_EQ(*readFile(moved / "file"), "data") << c.what;
        EXPECT_TRUE(fs::exists(moved / "some.lock")) << c.what;
    }
}

// The user and group database of the table below, bound over /etc/passwd and /etc/group in a
// mount namespace of its own: these users exist only there.
struct TestUser {
    const char* name;
    uid_t uid;
    gid_t gid;
};
constexpr TestUser kUser{"kltrust", 4711, 4711};
constexpr TestUser kPeer{"klpeer", 4712, 4712};
constexpr TestUser kPrimary{"klprimary", 4713, 4721};  // its primary group is klsecond's
constexpr gid_t kSolo = 4722, kShared = 4720, kSecond = 4721;
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "kltrust:x:4711:4711::/nonexistent:/bin/sh\n"
    "klpeer:x:4712:4712::/nonexistent:/bin/sh\n"
    "klprimary:x:4713:4721::/nonexistent:/bin/sh\n";
constexpr const char* kGroup =
    "root:x:0:\n"
    "nogroup:x:65534:\n"
    "kltrust:x:4711:\n"
    "klpeer:x:4712:\n"
    "klshared:x:4720:kltrust,klpeer\n"
    "klsecond:x:4721:kltrust\n"
    "klsolo:x:4722:kltrust\n";

// A step of the namespace's child that must work: gtest's checks do not reach the test from there.
void must(bool done, const std::string& what) {
    if (done) return;
    std::fprintf(stderr, "cannot %s: %s\n", what.c_str(), std::strerror(errno));
    ::_exit(20);
}

// Runs f in a child process as user (with the groups the database gives it); its exit status.
int asUser(const TestUser& user, const std::function<int()>& f) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::initgroups(user.name, user.gid) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0)
            ::_exit(100);
        ::_exit(f());
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An access list that lets uid write the folder, as setfacl -m u:UID:rwx would leave it.
void letWriteByAccessList(const fs::path& folder, uid_t uid) {
    struct Entry {
        uint16_t tag, permissions;
        uint32_t id;
    };
    const uint32_t version = 2, none = 0xffffffff;
    const Entry entries[] = {{0x01, 7, none}, {0x02, 7, uint32_t(uid)}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    must(::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0,
         "set an access list on " + folder.string());
}

// A home (or a cache folder named by XDG_CACHE_HOME) as an administrator or adduser may leave it.
struct ChangeableCase {
    const char* what;
    std::function<void(const fs::path& base)> prepare;  // makes base/home, the user's
    const char* cacheHome;                              // XDG_CACHE_HOME under base, or ~/.cache
    TestUser attacker;
    const char* refusedAt;  // the folder under base the refusal names, or nullptr
};

std::vector<ChangeableCase> changeableCases() {
    auto home = [](mode_t mode, gid_t group) {
        return [=](const fs::path& base) {
            for (const fs::path& folder : {base / "home", base / "home/.cache"})
                must(::mkdir(folder.c_str(), 0755) == 0 && ::chown(folder.c_str(), kUser.uid, kUser.gid) == 0,
                     "make " + folder.string());
            must(::chown((base / "home").c_str(), kUser.uid, group) == 0 && ::chmod((base / "home").c_str(), mode) == 0,
                 "set the home's group and mode");
        };
    };
    auto under = [home](const char* folder, uid_t owner, mode_t mode) {
        return [=](const fs::path& base) {
            home(0755, kUser.gid)(base);
            const fs::path above = base / folder, cache = above / "cache";
            must(::mkdir(above.c_str(), 0755) == 0 && ::chown(above.c_str(), owner, owner) == 0 &&
                     ::chmod(above.c_str(), mode) == 0 && ::mkdir(cache.c_str(), 0700) == 0 &&
                     ::chown(cache.c_str(), kUser.uid, kUser.gid) == 0,
                 "make " + cache.string());
        };
    };
    return {
        {"a home of the user's, 0755", home(0755, kUser.gid), nullptr, kPeer, nullptr},
        {"a home its group may write, the user's own group", home(0775, kUser.gid), nullptr, kPeer, nullptr},
        {"a home its group may write, a group listing only the user", home(0775, kSolo), nullptr, kPeer, nullptr},
        {"a home its group may write, a group listing another user", home(0775, kShared), nullptr, kPeer, "home"},
        {"a home its group may write, another user's primary group", home(0775, kSecond), nullptr, kPrimary, "home"},
        {"a home of the user's own group, with an access list letting another user write",
         [home](const fs::path& base) {
             home(0775, kUser.gid)(base);
             letWriteByAccessList(base / "home", kPeer.uid);
         },
         nullptr, kPeer, "home"},
        {"XDG_CACHE_HOME in another user's folder everyone may write", under("shared", kPeer.uid, 0777), "shared/cache", kPeer,
         "shared"},
        {"XDG_CACHE_HOME in a sticky folder of root's (as /tmp)", under("tmp", 0, 01777), "tmp/cache", kPeer, nullptr},
    };
}

// In a mount namespace of its own with the user database of the table above and a tmpfs at base
// (the first argument; the second, the folder of the database's files): for each case, a line
// with what the user's runtime folder came to, and one with the user's verdict (0 taken, 1
// refused) and whether the attacker could rename the cache folder away (0 renamed, 1 not).
KL_CHILD_ROLE(UsersMeetChangeableFolders) {
    const fs::path base = arguments.at(0), database = arguments.at(1);
    // A tmpfs for the folders: one file system, with access lists, whatever /tmp is.
    must(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount((database / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
             ::mount((database / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
             ::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") == 0,
         "set up the namespace");
    for (const auto& c : changeableCases()) {
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(base)) left.push_back(entry.path());
        for (const auto& each : left) fs::remove_all(each);
        c.prepare(base);
        const fs::path cache = c.cacheHome ? base / c.cacheHome : base / "home/.cache";
        // The user's verdict, and what it said. This process has one thread: its children may
        // run anything.
        const int verdict = asUser(kUser, [&] {
            ::setenv("HOME", (base / "home").c_str(), 1);
            ::unsetenv("XDG_RUNTIME_DIR");
            if (c.cacheHome)
                ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            else
                ::unsetenv("XDG_CACHE_HOME");
            auto runtime = paths::ensureRuntimeDir();
            const std::string said = runtime ? runtime->path.string() : runtime.error().description();
            ::dprintf(STDOUT_FILENO, "%s\t%s\n", c.what, said.c_str());
            return runtime ? 0 : 1;
        });
        const int renamed = asUser(c.attacker, [&] {
            return ::rename(cache.c_str(), (cache.string() + "-gone").c_str()) == 0 ? 0 : 1;
        });
        ::dprintf(STDOUT_FILENO, "%s\t%d %d\n", c.what, verdict, renamed);
    }
    return 0;
}

// Each row of the table above as the user meets it. The user's runtime folder (ensureRuntimeDir)
// must be refused exactly where another user can rename the cache folder away, as that user
// really tries to after the check: were the check passed there, they could put a folder of their
// own in its place.
TEST(FolderTrust, AFolderOthersMayChangeIsRefusedWhereverItIsAndOnlyThen) {
    if (::geteuid() != 0) GTEST_SKIP() << "users of the test's own and a mount namespace need root";
    const fs::path base = test::makeTempDir("users"), database = test::makeTempDir("database");
    std::ofstream(database / "passwd") << kPasswd;
    std::ofstream(database / "group") << kGroup;
    // The users reach base as they would a home's folder.
    ASSERT_EQ(::chmod(test::tempRoot().c_str(), 0755), 0);
    const auto run = test::runChildRole("UsersMeetChangeableFolders", {base.string(), database.string()});
    ASSERT_TRUE(run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "the namespace's child failed (see its error): " << run.status;

    std::istringstream lines(run.output);
    for (const auto& c : changeableCases()) {
        std::string said, outcome;
        ASSERT_TRUE(std::getline(lines, said) && std::getline(lines, outcome)) << c.what << ": no result in " << run.output;
        const std::string prefix = std::string(c.what) + "\t";
        ASSERT_EQ(said.rfind(prefix, 0), 0u) << said;
        said = said.substr(prefix.size());
        EXPECT_EQ(outcome, prefix + (c.refusedAt ? "1 0" : "0 1"))
            << c.what << ": refused (1) exactly where the attacker could rename (0) the cache folder: " << said;
        if (c.refusedAt) {
            EXPECT_NE(said.find(": " + (base / c.refusedAt).string() + ": "), std::string::npos)
                << c.what << ": the refusal names the folder: " << said;
        }
    }
}

}  // namespace
}  // namespace kl
