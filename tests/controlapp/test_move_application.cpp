#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "controlapp/desktop/PFMoveApplication.h"
#include "foundation/KLTLogging.h"
#include "platform/Files.h"
#include "platform/Preferences.h"
#include "support/ChildProcess.h"
#include "support/TestEnvironment.h"

using namespace kl;
namespace fs = std::filesystem;

namespace {

struct Delegate : PFMoveApplicationDelegate {
    std::vector<bool> choices;
    void userChoseToMoveApplication(bool move) override { choices.push_back(move); }
};

// What a mover offered, was answered (answer), ran and did.
struct Recorded {
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    PFMoveApplication::AlertAnswer answer{true, false};
    std::vector<std::string> offers, failures;
    std::vector<std::vector<std::string>> runs;
    std::vector<fs::path> relaunched, launched;
    std::vector<int> exits;

    // A mover of the bundle at source to destination that records here every alert and action.
    std::unique_ptr<PFMoveApplication> mover(const fs::path& source, const std::string& id, const fs::path& destination) {
        auto mover = std::make_unique<PFMoveApplication>(source, id);
        mover->destination = destination;
        mover->delegate = delegate;
        mover->alerts.offer = [this](const std::string& message, const std::string& informative) {
            offers.push_back(message + " " + informative);
            return answer;
        };
        mover->alerts.failure = [this](const std::string& message) { failures.push_back(message); };
        mover->actions.run = [this](const std::vector<std::string>& argv) {
            runs.push_back(argv);
            return 0;
        };
        mover->actions.relaunch = [this](const fs::path& bundle) { relaunched.push_back(bundle); };
        mover->actions.launch = [this](const fs::path& bundle) { launched.push_back(bundle); };
        mover->actions.exitProcess = [this](int status) { exits.push_back(status); };
        return mover;
    }
};

// A bundle in a Downloads folder, a destination under a writable "opt", and every action recorded.
class MoveApplication : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::makeTempDir("move");
        source_ = root_ / "home/Downloads/PortWeaver";
        writeBundle(source_, "downloaded");
        bundleID_ = "com.kelvaro.portweaver.movetest" + std::to_string(++counter_);
        mover_ = recorded_.mover(source_, bundleID_, root_ / "opt/portweaver");
        fs::create_directories(root_ / "opt");
    }
    static void writeBundle(const fs::path& bundle, const std::string& program) {
        ASSERT_TRUE(writeFileAtomically(bundle / "Info.plist", "<plist/>").ok());
        ASSERT_TRUE(writeFileAtomically(bundle / "bin/portweaver", program, 0755).ok());
    }
    static std::string programIn(const fs::path& bundle) {
        auto text = readFile(bundle / "bin/portweaver");
        return text.ok() ? *text : "";
    }
    // Runs role (a part of the test that must be a process of its own) on this test's mover.
    test::ChildRun runRole(const std::string& role) const {
        return test::runChildRole(role, {source_.string(), bundleID_, mover_->destination.string()});
    }

    static inline int counter_ = 0;
    fs::path root_, source_;
    std::string bundleID_;
    Recorded recorded_;
    std::unique_ptr<PFMoveApplication> mover_;
    std::shared_ptr<Delegate>& delegate_ = recorded_.delegate;
    PFMoveApplication::AlertAnswer& answer_ = recorded_.answer;
    std::vector<std::string>&offers_ = recorded_.offers, &failures_ = recorded_.failures;
    std::vector<std::vector<std::string>>& runs_ = recorded_.runs;
    std::vector<fs::path>&relaunched_ = recorded_.relaunched, &launched_ = recorded_.launched;
    std::vector<int>& exits_ = recorded_.exits;
};

// The parts of tests that change the process's user or mount namespace run in a process of their
// own, started afresh from this binary: the test process has threads. Their arguments: the
// source, bundle identifier and destination of the test's mover. Exit status 0, or what failed.

// As nobody, who owns the download but may not write the destination.
KL_CHILD_ROLE(MoveToAnUnwritableDestination) {
    // Root's supplementary groups go too: a root session (sudo) is in group root, whose class of
    // a root-owned folder would then decide instead of the others' class.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    test::roleEndsWithTest();
    const fs::path source = arguments.at(0), destination = arguments.at(2);
    Recorded recorded;
    auto mover = recorded.mover(source, arguments.at(1), destination);
    const std::vector<std::string> expected = {"pkexec", (source / "libexec/portweaver-root-helper").string(),
                                               "move-bundle", source.string()};
    // Cancelled authorization: nothing happens, no failure alert.
    mover->actions.run = [&](const std::vector<std::string>& argv) {
        recorded.runs.push_back(argv);
        return 126 << 8;
    };
    mover->moveToApplicationsFolderIfNecessary();
    if (recorded.offers.size() != 1 || recorded.offers[0].find("require an administrator password") == std::string::npos)
        return 11;
    if (recorded.runs != std::vector<std::vector<std::string>>{expected} || !recorded.exits.empty() ||
        !recorded.failures.empty())
        return 12;
    // A helper that fails for another reason, or pkexec that could not ask anyone (127): the
    // failure alert.
    mover->actions.run = [](const std::vector<std::string>&) { return 1 << 8; };
    mover->moveToApplicationsFolderIfNecessary();
    if (recorded.failures.size() != 1 || !recorded.exits.empty()) return 13;
    mover->actions.run = [](const std::vector<std::string>&) { return 127 << 8; };
    mover->moveToApplicationsFolderIfNecessary();
    if (recorded.failures.size() != 2 || !recorded.exits.empty()) return 15;
    // Granted: the source goes and the app relaunches from the destination.
    mover->actions.run = [](const std::vector<std::string>&) { return 0; };
    mover->moveToApplicationsFolderIfNecessary();
    if (recorded.exits != std::vector<int>{0} || recorded.relaunched != std::vector<fs::path>{destination}) return 14;
    return 0;
}

// In a private mount namespace where the source folder is a read-only mount, like a disk image.
KL_CHILD_ROLE(MoveFromAReadOnlyMount) {
    const fs::path source = arguments.at(0), folder = source.parent_path();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 12;
    if (!PFMoveApplication::isOnReadOnlyMount(source)) return 13;
    Recorded recorded;
    recorded.mover(source, arguments.at(1), arguments.at(2))->moveToApplicationsFolderIfNecessary();
    if (recorded.offers.size() != 1 || recorded.exits != std::vector<int>{0}) return 14;
    return 0;
}

}  // namespace

TEST_F(MoveApplication, NothingOfferedInAnApplicationsFolder) {
    mover_->homeApplications = "/home/u/Applications";
    for (const char* path : {"/home/u/Applications/PortWeaver", "/home/u/Applications", "/srv/Applications/x/PortWeaver",
                             "/usr/lib/portweaver", "/opt/PortWeaver"}) {
        PFMoveApplication other(path, "com.kelvaro.portweaver.movetest-none");
        other.alerts = mover_->alerts;
        other.actions = mover_->actions;
        other.destination = "/opt/portweaver";
        other.homeApplications = "/home/u/Applications";
        other.moveToApplicationsFolderIfNecessary();
        EXPECT_TRUE(other.isInApplicationsFolder(path)) << path;
    }
    EXPECT_FALSE(mover_->isInApplicationsFolder("/home/u/Downloads/PortWeaver"));
    EXPECT_FALSE(mover_->isInApplicationsFolder("/optional/PortWeaver"));
    EXPECT_TRUE(offers_.empty());
}

TEST_F(MoveApplication, DeclineIsRememberedOnlyWhenTicked) {
    answer_ = {false, false};
    mover_->moveToApplicationsFolderIfNecessary();
    mover_->moveToApplicationsFolderIfNecessary();
    EXPECT_EQ(offers_.size(), 2u);
    answer_ = {false, true};
    mover_->moveToApplicationsFolderIfNecessary();
    mover_->moveToApplicationsFolderIfNecessary();
    EXPECT_EQ(offers_.size(), 3u);
    EXPECT_EQ(delegate_->choices, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(programIn(source_), "downloaded");
    EXPECT_FALSE(fs::exists(mover_->destination));
    EXPECT_TRUE(exits_.empty());
}

TEST_F(MoveApplication, MovesReplacesAnOldCopyTrashesTheSourceAndRelaunches) {
    const fs::path trash = test::tempRoot() / "home/.local/share/Trash";
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const fs::path trashFolder = xdg ? fs::path(xdg) / "Trash" : trash;
    fs::remove_all(trashFolder);  // an earlier run's (--gtest_repeat) would take the names looked for
    writeBundle(mover_->destination, "older copy");
    mover_->moveToApplicationsFolderIfNecessary();
    ASSERT_EQ(offers_.size(), 1u);
    EXPECT_NE(offers_[0].find("This will keep your Downloads folder uncluttered."), std::string::npos) << offers_[0];
    EXPECT_EQ(delegate_->choices, std::vector<bool>{true});
    EXPECT_EQ(programIn(mover_->destination), "downloaded");
    EXPECT_FALSE(fs::exists(source_));
    // Both the old copy and the source went to the Trash, each with its record.
    EXPECT_TRUE(fs::exists(trashFolder / "files/portweaver"));
    EXPECT_EQ(programIn(trashFolder / "files/PortWeaver"), "downloaded");
    auto info = readFile(trashFolder / "info/PortWeaver.trashinfo");
    ASSERT_TRUE(info.ok());
    EXPECT_NE(info->find("Path=" + source_.string() + "\n"), std::string::npos) << *info;
    EXPECT_EQ(relaunched_, std::vector<fs::path>{mover_->destination});
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(failures_.empty());
}

TEST_F(MoveApplication, RunningDestinationCopyIsSwitchedTo) {
    fs::create_directories(mover_->destination / "bin");
    const fs::path program = mover_->destination / "bin/portweaver";
    fs::copy_file("/bin/sleep", program);
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        test::endWithParent(parent);  // should the assertion below stop the test
        ::execl(program.c_str(), "portweaver", "30", nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(test::waitFor([&] { return PFMoveApplication::copyRunsFrom(mover_->destination); }));
    mover_->moveToApplicationsFolderIfNecessary();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(memoryLogContains("INFO -- Switching to an already running version"));
    EXPECT_EQ(launched_, std::vector<fs::path>{mover_->destination});
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_TRUE(relaunched_.empty());
    EXPECT_EQ(programIn(source_), "downloaded") << "the source stays";
}

TEST_F(MoveApplication, UnwritableDestinationGoesThroughTheHelper) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The user owns the download; the applications folder stays root's.
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "home")) ::lchown(entry.path().c_str(), 65534, 65534);
    ::lchown((root_ / "home").c_str(), 65534, 65534);
    for (fs::path folder = root_; folder != test::tempRoot().parent_path(); folder = folder.parent_path())
        fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    const auto run = runRole("MoveToAnUnwritableDestination");
    ASSERT_TRUE(run.ended);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

TEST_F(MoveApplication, ReadOnlySourceIsCopiedAndKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const auto run = runRole("MoveFromAReadOnlyMount");
    ASSERT_TRUE(run.ended);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    ASSERT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(programIn(source_), "downloaded") << "a read-only source stays";
    EXPECT_EQ(programIn(mover_->destination), "downloaded");
    EXPECT_FALSE(PFMoveApplication::isOnReadOnlyMount(source_));
}
