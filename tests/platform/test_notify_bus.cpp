// NotifyBus between a poster and observers in this process (the watch is the same across processes:
// a file in a shared folder); its folders, which nobody else may write.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/NotifyBus.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

auto direct = [](Task task) { task(); };

// The inodes this process's inotify descriptors watch (from /proc/self/fdinfo).
std::vector<ino_t> watchedInodes() {
    std::vector<ino_t> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            const auto at = line.find(" ino:");
            if (line.rfind("inotify ", 0) == 0 && at != std::string::npos)
                inodes.push_back(ino_t(std::stoull(line.substr(at + 5), nullptr, 16)));
        }
    }
    return inodes;
}

// Returns once each of `observers` has handled every event of the posts made so far. The folder's
// removal is queued behind them, and an observer handles it by watching the folder above for the
// next one: once every observer watches that, nothing of what came before can still be delivered.
// (The removal is told only once nothing holds a file of the folder open.)
void settle(NotifyBus::Scope scope, long observers) {
    const auto folder = NotifyBus::folder(scope);
    struct stat above{};
    ASSERT_EQ(::stat(folder.parent_path().c_str(), &above), 0);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(test::waitFor([&] {
        const auto watched = watchedInodes();
        return std::count(watched.begin(), watched.end(), above.st_ino) == observers;
    })) << "the observers did not handle the folder's removal: " << [] {
        std::string all;
        for (ino_t inode : watchedInodes()) all += std::to_string(inode) + " ";
        return all;
    }() << "vs " << above.st_ino;
}

TEST(NotifyBus, ObserversSeeEachPostOfTheirNameOnly) {
    std::atomic<int> seen{0}, other{0};
    {
        NotifyBus::Observer observer("com.example.ping", NotifyBus::Scope::Session, direct, [&] { ++seen; });
        NotifyBus::Observer unrelated("com.example.other", NotifyBus::Scope::Session, direct, [&] { ++other; });
        ASSERT_TRUE(observer.watching());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(NotifyBus::post("com.example.ping", NotifyBus::Scope::Session, "payload"));
            ASSERT_TRUE(test::waitFor([&] { return seen >= i + 1; }, std::chrono::seconds(5))) << i;
        }
        std::string payload;
        std::getline(std::ifstream(NotifyBus::folder(NotifyBus::Scope::Session) / "com.example.ping"), payload);
        EXPECT_EQ(payload, "payload");
        // Each post once: the count stays at 3 once both observers have handled everything.
        settle(NotifyBus::Scope::Session, 2);
        EXPECT_EQ(seen, 3);
        EXPECT_EQ(other, 0);
    }
    // Destroyed observers are gone: their thread has ended and a post reaches nobody.
    ASSERT_TRUE(NotifyBus::post("com.example.ping", NotifyBus::Scope::Session));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen, 3);
}

TEST(NotifyBus, NamesThatAreNotFileNamesArePostedNowhere) {
    for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(NotifyBus::post(name, NotifyBus::Scope::Session)) << name;
    NotifyBus::Observer observer("../escape", NotifyBus::Scope::Session, direct, [] {});
    EXPECT_FALSE(observer.watching());
}

// Posts that land while the observer is still busy with an earlier one, before it has read their
// events, are each delivered once.
TEST(NotifyBus, PostsThatLandBeforeTheObserverReadsAreEachDeliveredOnce) {
    std::atomic<int> seen{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    NotifyBus::Observer observer("com.example.busy", NotifyBus::Scope::Session, direct, [&] {
        if (++seen == 1) released.wait();  // holds the watch thread in the first delivery
    });
    ASSERT_TRUE(observer.watching());
    ASSERT_TRUE(NotifyBus::post("com.example.busy", NotifyBus::Scope::Session));
    ASSERT_TRUE(test::waitFor([&] { return seen == 1; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(NotifyBus::post("com.example.busy", NotifyBus::Scope::Session));
    release.set_value();
    ASSERT_TRUE(test::waitFor([&] { return seen >= 4; })) << "seen " << seen;
    settle(NotifyBus::Scope::Session, 1);
    EXPECT_EQ(seen, 4);
}

// A catch-up (the folder found again after it went) looks for a post before it watches the folder
// and once more after: a post that lands at any step of it is delivered once, and the posts that
// landed before the watch as one. The observer's steps let each post land inside its window.
TEST(NotifyBus, APostLandingAtAnyStepOfACatchUpIsDeliveredOnce) {
    using Step = NotifyBus::CatchUpStep;
    struct Case {
        const char* what;
        bool beforeLook, beforeWatch, afterWatch;
        int deliveries;
    };
    const Case cases[] = {
        {"before the first look", true, false, false, 1},
        {"between the first look and the watch", false, true, false, 1},
        {"after the watch, before the second look", false, false, true, 1},
        {"before the first look and after the watch", true, false, true, 2},
    };
    const auto scope = NotifyBus::Scope::Session;
    const auto folder = NotifyBus::folder(scope);
    const std::string name = "com.example.catchup";
    for (const auto& c : cases) {
        std::atomic<int> seen{0};
        std::atomic<bool> armed{false};
        NotifyBus::Observer observer(name, scope, direct, [&] { ++seen; }, [&](Step step) {
            if (armed && ((step == Step::Looked && c.beforeWatch) || (step == Step::Watched && c.afterWatch))) {
                EXPECT_TRUE(NotifyBus::post(name, scope)) << c.what;
            }
        });
        ASSERT_TRUE(observer.watching());
        // The folder goes, and the observer waits for the next one.
        settle(scope, 1);
        armed = true;
        // The next folder: made with the post already in it, or empty.
        const auto staging = folder.parent_path() / "staging";
        ASSERT_EQ(::mkdir(staging.c_str(), ::geteuid() == 0 ? 0755 : 0700), 0);
        if (c.beforeLook) std::ofstream(staging / name) << "";
        std::filesystem::rename(staging, folder);
        ASSERT_TRUE(test::waitFor([&] { return seen >= c.deliveries; }, std::chrono::seconds(5))) << c.what << ": seen " << seen;
        settle(scope, 1);
        EXPECT_EQ(seen, c.deliveries) << c.what;
    }
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Runs f as another user would touch files (root only: the file-system uid of this thread).
template <typename F>
void asNobody(F f) {
    std::thread([&] {
        const uid_t previous = ::setfsuid(65534);
        f();
        ::setfsuid(previous);
    }).join();
}

// Every user may reach folder, as they may reach the run folders in /run.
void letUsersReach(const std::filesystem::path& folder) {
    for (auto dir = folder; dir != test::tempRoot().parent_path(); dir = dir.parent_path())
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
}

TEST(NotifyBus, FoldersAreTheirOwnersAlone) {
    std::filesystem::remove_all(NotifyBus::folder(NotifyBus::Scope::System));
    ASSERT_TRUE(NotifyBus::post("com.example.system", NotifyBus::Scope::System));
    ASSERT_TRUE(NotifyBus::post("com.example.session", NotifyBus::Scope::Session));
    EXPECT_EQ(modeOf(NotifyBus::folder(NotifyBus::Scope::System)), 0755u);
    // Root's session is the system's (paths::runtimeDir).
    if (::geteuid() != 0) {
        EXPECT_EQ(modeOf(NotifyBus::folder(NotifyBus::Scope::Session)), 0700u);
        return;
    }
    // Another user cannot post into root's folder.
    bool posted = true;
    asNobody([&] { posted = NotifyBus::post("com.example.forged", NotifyBus::Scope::System); });
    EXPECT_FALSE(posted);
    EXPECT_FALSE(std::filesystem::exists(NotifyBus::folder(NotifyBus::Scope::System) / "com.example.forged"));
    // A folder in a place another user made first is not used (as a session's under /tmp could be).
    const auto above = NotifyBus::folder(NotifyBus::Scope::System).parent_path();
    ASSERT_EQ(::chown(above.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(NotifyBus::post("com.example.system", NotifyBus::Scope::System));
    EXPECT_FALSE(NotifyBus::Observer("com.example.system", NotifyBus::Scope::System, direct, [] {}).watching());
    ASSERT_EQ(::chown(above.c_str(), 0, 0), 0);
}

// A folder left open to everyone by an earlier version is closed by root's next post, and what
// others left in it goes: their files, their links (not followed), and their folders with all
// they hold.
TEST(NotifyBus, AnOpenSystemFolderIsClosedAndEmptiedOfOthersFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave another user's file";
    const auto folder = NotifyBus::folder(NotifyBus::Scope::System);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    letUsersReach(folder.parent_path());
    // What a link must not lead the clean-up into.
    const auto outside = test::makeTempDir("outside");
    std::ofstream(outside / "keep") << "kept";
    bool planted = false;
    asNobody([&] {
        std::ofstream(folder / "filler") << std::string(4096, 'x');
        const auto nest = folder / "nest";
        planted = ::mkdir(nest.c_str(), 0777) == 0 && ::mkdir((nest / "deeper").c_str(), 0777) == 0 &&
                  ::symlink(outside.c_str(), (nest / "deeper" / "out").c_str()) == 0 &&
                  ::symlink(outside.c_str(), (folder / "out").c_str()) == 0;
        std::ofstream(nest / "data") << std::string(65536, 'x');
        std::ofstream(nest / "deeper" / "data") << "x";
    });
    ASSERT_TRUE(planted);
    ASSERT_TRUE(std::filesystem::exists(folder / "nest" / "deeper" / "data"));
    ASSERT_TRUE(NotifyBus::post("com.example.daemon", NotifyBus::Scope::System));
    EXPECT_EQ(modeOf(folder), 0755u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"com.example.daemon"});
    EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
    // Nothing more can be left there.
    bool wrote = true;
    asNobody([&] { wrote = bool(std::ofstream(folder / "again") << "x"); });
    EXPECT_FALSE(wrote);
}

// A user's program that starts before root has made the system folder (the control app before the
// daemon's first start) hears root's posts once the folder is there.
TEST(NotifyBus, AnObserverThatStartsBeforeTheFolderHearsLaterPosts) {
    const auto folder = NotifyBus::folder(NotifyBus::Scope::System);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder.parent_path());
    std::atomic<int> seen{0};
    std::unique_ptr<NotifyBus::Observer> observer;
    auto observe = [&] {
        observer = std::make_unique<NotifyBus::Observer>("com.example.started", NotifyBus::Scope::System, direct,
                                                         [&] { ++seen; });
    };
    // The observer may not make the folder: it awaits it.
    if (::geteuid() == 0) {
        // As a user would, it may reach the folder above.
        letUsersReach(folder.parent_path());
        asNobody(observe);
    } else {
        ASSERT_EQ(::chmod(folder.parent_path().c_str(), 0555), 0);
        observe();
        ASSERT_EQ(::chmod(folder.parent_path().c_str(), 0755), 0);
    }
    ASSERT_TRUE(observer->watching());
    ASSERT_FALSE(std::filesystem::exists(folder));
    ASSERT_TRUE(NotifyBus::post("com.example.started", NotifyBus::Scope::System));
    ASSERT_TRUE(test::waitFor([&] { return seen == 1; }, std::chrono::seconds(5))) << "seen " << seen;
    ASSERT_TRUE(NotifyBus::post("com.example.started", NotifyBus::Scope::System));
    EXPECT_TRUE(test::waitFor([&] { return seen == 2; }, std::chrono::seconds(5))) << "seen " << seen;
    // The folder goes and comes back: still heard.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(NotifyBus::post("com.example.started", NotifyBus::Scope::System));
    EXPECT_TRUE(test::waitFor([&] { return seen >= 3; }, std::chrono::seconds(5))) << "seen " << seen;
    // Each post once, by its event or by the look for it when the folder was found.
    settle(NotifyBus::Scope::System, 1);
    EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace kl
