#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "DaemonTestSupport.h"
#include "RecordingViews.h"
#include "controlapp/KLTAppDelegate.h"
#include "controlapp/KLTInstallProblem.h"
#include "controlapp/KLTRevisionCompare.h"
#include "controlapp/KLTRootHelperResult.h"
#include "daemon/PWControlProtocol.h"
#include "platform/Process.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "platform/InstalledPaths.h"
#include "platform/Paths.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using test::RecordingViews;

TEST(RevisionCompare, DigitRunsCompareByValue) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    for (auto c : {Case{"99", "100", -1}, Case{"100", "99", 1}, Case{"100", "100", 0}, Case{"007", "7", 0},
                   Case{"1.10", "1.9", 1}, Case{"1.2a", "1.2b", -1}, Case{"", "1", -1}, Case{"12345678901234567890", "9", 1}}) {
        int got = compareRevisions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    }
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing listens here: every check-in finds no daemon.
        ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("no-daemon").c_str(), 1);
        installed_ = paths::system(installed::kDaemonProgram);
        std::filesystem::remove(installed_);
        KLTAppDelegate::Options options;
        options.bundlePath = test::makeTempDir("bundle");
        options.views = views_;
        options.bless = [this](const std::string& bundle) {
            blessedBundles_.push_back(bundle);
            return blessResult_;
        };
        app_ = KLTAppDelegate::create(options);
    }
    void TearDown() override {
        app_->link().cancelDaemonConnection();
        ::unsetenv(ipc::kSocketDirEnvironment);
    }
    void installDaemonFile() {
        std::filesystem::create_directories(installed_.parent_path());
        std::ofstream(installed_) << "daemon";
    }

    std::filesystem::path installed_;
    std::shared_ptr<RecordingViews> views_ = std::make_shared<RecordingViews>();
    std::shared_ptr<KLTAppDelegate> app_;
    std::vector<std::string> blessedBundles_;
    KLTRootHelperResult blessResult_;
};

TEST_F(Install, NeedDependsOnTheLinkTheRevisionsAndTheInstalledFile) {
    struct Case {
        PWDaemonState state;
        std::optional<std::string> running, ours;
        bool fileInstalled, need;
    };
    const Case cases[] = {
        {ePWDaemonStateNotCheckedIn, "100", "100", true, true},
        {ePWDaemonStateCheckedIn, "99", "100", true, true},   // older by number, not by text
        {ePWDaemonStateCheckedIn, "100", "100", true, false},
        {ePWDaemonStateCheckedIn, "101", "100", true, false},
        {ePWDaemonStateCheckedIn, "100", "100", false, true},  // the installed file went missing
        {ePWDaemonStateCheckedIn, "99", std::nullopt, true, false},  // our version unknown: keep it
        {ePWDaemonStateTryingCheckin, "99", "100", true, false},
        {ePWDaemonStateInterrupted, "99", "100", false, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(installed_);
        if (c.fileInstalled) installDaemonFile();
        app_->link().setDaemonState(c.state);
        KLTDaemonFacts running;
        running.daemonVersion = c.running ? std::optional<std::string>("1.0.0") : std::nullopt;
        running.daemonRevision = c.running;
        app_->link().setFacts(running);
        KLTBundleVersions ours;
        ours.ourDaemonVersion = c.ours ? std::optional<std::string>("1.0.0") : std::nullopt;
        ours.ourDaemonRevision = c.ours;
        ours.ourDaemonBuildDate = c.ours ? std::optional<Date>(Date{1.7e9}) : std::nullopt;
        app_->installer().setVersions(ours);
        EXPECT_EQ(app_->installer().daemonInstallNeed(), c.need)
            << "state " << c.state << " running " << c.running.value_or("-") << " ours " << c.ours.value_or("-")
            << " file " << c.fileInstalled;
    }
}

// An install that reports success but whose daemon never answers: the views say the service is not
// running, with the command that starts it, never the sign-in; checking again finds a daemon that
// started meanwhile and installs nothing.
TEST_F(Install, AFreshMachineGetsTheDaemonAndChecksInAgain) {
    app_->link().checkInWithDaemon();
    app_->installer().install();
    ASSERT_EQ(blessedBundles_.size(), 1u);
    // After the blessing the app checks in again; nothing answers here, so that check-in fails.
    EXPECT_TRUE(mainLoop().runUntil([&] { return app_->link().daemonState() == ePWDaemonStateNotCheckedIn; },
                                    std::chrono::seconds(5)));
    EXPECT_FALSE(views_->problem) << "the install did not fail";
    ASSERT_TRUE(views_->notAnswering) << "a daemon that never came up is not told";
    EXPECT_EQ(views_->notAnswering->command, "sudo systemctl start com.kelvaro.portweaver.daemon.socket");
    EXPECT_NE(views_->notAnswering->title.find("not running"), std::string::npos) << views_->notAnswering->title;
    EXPECT_TRUE(app_->installer().daemonMissing());

    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    ::setenv(ipc::kSocketDirEnvironment, daemon.socketDir().c_str(), 1);
    ASSERT_TRUE(views_->checkAgain);
    views_->checkAgain();
    EXPECT_TRUE(mainLoop().runUntil([&] { return views_->problemsSolved == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(views_->notAnswering);
    EXPECT_FALSE(app_->installer().daemonMissing());
    EXPECT_EQ(blessedBundles_.size(), 1u) << "checking again installs nothing";
    EXPECT_EQ(views_->notAnsweringShown, 1);
}

// A dismissed password dialog is a way the install failed like any other: the view says so and
// offers Try Again, which asks again; the app stays.
TEST_F(Install, ADismissedDialogIsShownWithTryAgainWhichAsksAgain) {
    blessResult_ = {KLTRootHelperOutcome::Dismissed, 0, "Error executing command as another user: Request dismissed"};
    app_->link().checkInWithDaemon();
    app_->installer().install();
    EXPECT_EQ(blessedBundles_.size(), 1u);
    ASSERT_TRUE(views_->problem) << "the dismissed dialog is not shown as a failed install";
    EXPECT_EQ(views_->problem->reason, "The request for an administrator's password was dismissed.");
    EXPECT_EQ(views_->problem->advice.rfind("Choose Try Again to be asked for the password again.", 0), 0u)
        << views_->problem->advice;
    EXPECT_EQ(views_->terminations, 0);
    ASSERT_TRUE(views_->tryAgain);
    views_->tryAgain();
    EXPECT_EQ(blessedBundles_.size(), 2u) << "Try Again did not ask again";
    EXPECT_TRUE(views_->problem);
}

// A failed install is a state the views show, with the helper's own words, until a daemon answers;
// Try Again asks again.
TEST_F(Install, AFailedInstallIsShownUntilADaemonAnswersAndTryAgainInstallsAgain) {
    blessResult_ = {KLTRootHelperOutcome::HelperFailed, 4,
                    "refused /home/u/PortWeaver: owned by uid 1000, neither root nor the administrator who asked"};
    app_->link().checkInWithDaemon();
    app_->installer().install();
    ASSERT_TRUE(views_->problem);
    EXPECT_NE(views_->problem->reason.find("refused this copy of Port Weaver: refused /home/u/PortWeaver: owned by uid "
                                           "1000"),
              std::string::npos)
        << views_->problem->reason;
    EXPECT_NE(views_->problem->advice.find("Try Again"), std::string::npos) << views_->problem->advice;
    EXPECT_EQ(views_->problem->command.rfind("sudo apt install ./portweaver_", 0), 0u) << views_->problem->command;
    ASSERT_TRUE(app_->installer().installProblem());

    blessResult_ = {KLTRootHelperOutcome::NoAgent, 0, "Error executing command as another user: No authentication agent found."};
    ASSERT_TRUE(views_->tryAgain);
    views_->tryAgain();
    EXPECT_EQ(blessedBundles_.size(), 2u) << "Try Again installs again while no daemon answers";
    ASSERT_TRUE(views_->problem);
    EXPECT_NE(views_->problem->reason.find("No authentication agent"), std::string::npos) << views_->problem->reason;

    // A daemon answers after all (an administrator installed it): the problem goes.
    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    ::setenv(ipc::kSocketDirEnvironment, daemon.socketDir().c_str(), 1);
    installDaemonFile();
    views_->tryAgain();
    EXPECT_TRUE(mainLoop().runUntil([&] { return views_->problemsSolved == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(views_->problem);
    EXPECT_FALSE(app_->installer().installProblem());
    EXPECT_EQ(blessedBundles_.size(), 2u) << "a daemon that answers is not installed again";
}

// pkexec's statuses as it documents them (126: the dialog dismissed; 127: not authorised, no
// agent, or an error, told apart by its words); any other status is the helper's own.
TEST(RootHelperResult, PkexecsStatusesAndTheHelpersOwnAreToldApart) {
    using O = KLTRootHelperOutcome;
    constexpr const char* kNoAgent = "Error executing command as another user: No authentication agent found.\n";
    constexpr const char* kNotAuthorized =
        "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n";
    constexpr const char* kNoPolkit =
        "Error getting authority: Error initializing authority: Could not connect: No such file or directory\n";
    constexpr const char* kRefused =
        "Failed to stop com.kelvaro.portweaver.daemon.socket: Unit not loaded.\n"
        "portweaver-root-helper: refused /home/u/PortWeaver: owned by uid 1000, neither root nor the administrator "
        "who asked\n";
    struct Case {
        int waitStatus;
        const char* errors;
        bool throughPkexec;
        O outcome;
        int helperStatus;
        const char* reason;
    };
    const Case cases[] = {
        {0, "", true, O::Done, 0, ""},
        {126 << 8, "Error executing command as another user: Request dismissed\n", true, O::Dismissed, 0,
         "Error executing command as another user: Request dismissed"},
        {127 << 8, kNoAgent, true, O::NoAgent, 0, "Error executing command as another user: No authentication agent found."},
        {127 << 8, kNotAuthorized, true, O::NotAuthorized, 0, "Error executing command as another user: Not authorized"},
        {127 << 8, kNoPolkit, true, O::PkexecFailed, 0,
         "Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
        {127 << 8, "", true, O::PkexecFailed, 0, ""},
        // The helper's own statuses, with its own line (the programs it ran said theirs before).
        {4 << 8, kRefused, true, O::HelperFailed, 4,
         "refused /home/u/PortWeaver: owned by uid 1000, neither root nor the administrator who asked"},
        {1 << 8, "systemctl said something\n", true, O::HelperFailed, 1, "systemctl said something"},
        {SIGKILL, "", true, O::HelperFailed, -SIGKILL, ""},
        // Run as root there is no pkexec: 126 and 127 are the helper's.
        {127 << 8, kNoAgent, false, O::HelperFailed, 127, "Error executing command as another user: No authentication agent found."},
        {-1, "", true, O::NotStarted, 0, ""},
        // What is shown is one bounded line without control characters.
        {1 << 8, "portweaver-root-helper: a\tb\x1b[31m\r\n", true, O::HelperFailed, 1, "a b [31m"},
    };
    for (const auto& c : cases) {
        const auto got = rootHelperResult(c.waitStatus, c.errors, c.throughPkexec);
        EXPECT_EQ(rootHelperOutcomeName(got.outcome), std::string(rootHelperOutcomeName(c.outcome))) << c.errors;
        EXPECT_EQ(got.helperStatus, c.helperStatus) << c.errors;
        EXPECT_EQ(got.reason, c.reason) << c.errors;
    }
    const auto longLine = rootHelperResult(1 << 8, "portweaver-root-helper: " + std::string(5000, 'x'), true);
    EXPECT_LT(longLine.reason.size(), 500u);
}

// What the user reads for each failure: why, and a way on that fits it.
TEST(InstallProblem, EachFailureSaysWhyAndTheWayOn) {
    using O = KLTRootHelperOutcome;
    struct Case {
        KLTRootHelperResult result;
        bool rootsBundle;
        const char* reason;   // found in the reason
        const char* advice;   // found in the advice
        const char* command;  // the command's start
    };
    const Case cases[] = {
        {{O::NoAgent, 0, "x"}, false, "No authentication agent", "desktop session, whose authentication agent",
         "sudo apt install ./portweaver_1.2.3_"},
        {{O::NotAuthorized, 0, "x"}, false, "an administrator must install it", "administrator can install",
         "sudo apt install ./portweaver_1.2.3_"},
        {{O::PkexecFailed, 0, "Error getting authority: nope"}, false, "Error getting authority: nope",
         "administrator can install", "sudo apt install"},
        {{O::HelperFailed, 4, "refused /b: why"}, false, "refused this copy of Port Weaver: refused /b: why",
         "Try Again", "sudo apt install"},
        {{O::HelperFailed, 1, "cannot write /usr/libexec"}, true, "failed with status 1: cannot write /usr/libexec",
         "from a terminal", "sudo /opt/pw/libexec/portweaver-root-helper install-daemon /opt/pw"},
    };
    for (const auto& c : cases) {
        const auto problem = describeInstallProblem(c.result, "/opt/pw", c.rootsBundle, "1.2.3");
        EXPECT_FALSE(problem.title.empty());
        EXPECT_NE(problem.reason.find(c.reason), std::string::npos) << problem.reason;
        EXPECT_NE(problem.advice.find(c.advice), std::string::npos) << problem.advice;
        EXPECT_EQ(problem.command.rfind(c.command, 0), 0u) << problem.command;
    }
}

// The helper's line is read from its standard error, which a daemon it started may hold open
// long after the helper ended.
TEST(ProgramRun, ErrorsAreReadUntilTheProgramEndsEvenWhileAChildHoldsTheStream) {
    const auto pidFile = test::makeTempDir("run") / "holder";
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = runProgramReadingErrors(
        {"/bin/sh", "-c", "sleep 60 >/dev/null & echo $! >" + pidFile.string() +
                              "; echo first >&2; echo 'portweaver-root-helper: why' >&2; exit 4"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "waited for the holder";
    std::ifstream holder(pidFile);
    pid_t pid = 0;
    if (holder >> pid && pid > 0) ::kill(pid, SIGKILL);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 4) << run.status;
    EXPECT_EQ(run.errors, "first\nportweaver-root-helper: why\n");
    EXPECT_EQ(runProgramReadingErrors({"/nonexistent/program"}).status, -1);
    const ProgramRun chatty = runProgramReadingErrors({"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x >&2"}, 64);
    EXPECT_EQ(chatty.errors, std::string(64, 'x')) << "only the last bytes are kept";
}

TEST_F(Install, VersionsComeFromTheBundle) {
    const std::filesystem::path bundle = test::makeTempDir("bundle");
    std::ofstream(bundle / "Info.plist") << R"(<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.kelvaro.portweaver.controlapp</string>
<key>CFBundleShortVersionString</key><string>1.2.3</string></dict></plist>)";
    KLTAppDelegate::Options options;
    options.bundlePath = bundle;
    auto app = KLTAppDelegate::create(options);
    app->installer().updateVersionsNumbers();
    EXPECT_EQ(app->installer().versions().fullVersionString, "1.2.3 (Daemon:)") << "no daemon in the bundle";

    std::filesystem::create_directories(bundle / "libexec");
    std::filesystem::create_symlink(KL_DAEMON_PATH, bundle / "libexec/com.kelvaro.portweaver.daemon");
    app->installer().updateVersionsNumbers();
    EXPECT_EQ(app->installer().versions().ourDaemonVersion.value_or(""), KL_DAEMON_VERSION);
    EXPECT_EQ(app->installer().versions().ourDaemonRevision.value_or(""), KL_DAEMON_REVISION);
    EXPECT_EQ(app->installer().versions().fullVersionString.rfind("1.2.3 (Daemon:" KL_DAEMON_VERSION " ", 0), 0u) << app->installer().versions().fullVersionString;
}

}  // namespace
}  // namespace kl

namespace kl {
namespace {

// The processes that run program (started detached by the helper, so not our children).
std::vector<pid_t> daemonsRunning(const std::filesystem::path& program) {
    std::vector<pid_t> found;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(it->path() / "exe", linkError) == program && !linkError)
            found.push_back(pid_t(std::stol(it->path().filename())));
    }
    return found;
}

// What installing needs of the build's bundle, copied into a folder of root's: the root helper
// takes a bundle only when it and every folder above it belong to root (or the administrator who
// asks), which the build tree need not (a user's clone).
std::filesystem::path rootsCopyOfTheBundle() {
    const auto copy = test::makeTempDir("roots-bundle") / "PortWeaver";
    for (const char* part : {"Info.plist", "libexec/com.kelvaro.portweaver.daemon", "libexec/portweaver-root-helper"}) {
        std::filesystem::create_directories((copy / part).parent_path());
        std::filesystem::copy_file(std::filesystem::path(KL_BUNDLE_DIR) / part, copy / part);
    }
    return copy;
}

TEST(InstallFromTheBundle, FreshMachineSameRevisionAndUpgrade) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing runs the root helper as root";
    ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("sockets").c_str(), 1);
    const auto installed = paths::system(installed::kDaemonProgram);
    std::filesystem::remove(installed);
    auto views = std::make_shared<RecordingViews>();
    int blessings = 0;
    KLTAppDelegate::Options options;
    options.bundlePath = rootsCopyOfTheBundle();
    options.views = views;
    options.bless = [&](const std::string& bundle) {
        ++blessings;
        return blessDaemonWithRootHelper(bundle);
    };
    auto app = KLTAppDelegate::create(options);
    app->installer().setupDaemon();
    EXPECT_EQ(blessings, 1);
    EXPECT_TRUE(std::filesystem::exists(installed));
    EXPECT_TRUE(mainLoop().runUntil([&] { return app->link().daemonState() == ePWDaemonStateCheckedIn; }, std::chrono::seconds(20)));
    EXPECT_EQ(app->installer().versions().fullVersionString.rfind("(Daemon:" KL_DAEMON_VERSION " "), app->installer().versions().fullVersionString.find("(Daemon:"));
    EXPECT_EQ(app->link().facts().daemonRevision, app->installer().versions().ourDaemonRevision);

    // The next launch finds the same revision running: nothing to install.
    auto again = KLTAppDelegate::create(options);
    again->installer().setupDaemon();
    EXPECT_EQ(blessings, 1);
    EXPECT_EQ(again->link().daemonState(), ePWDaemonStateCheckedIn);

    // A newer bundle finds an older daemon: it is prepared for the upgrade, replaced and checked in.
    auto older = daemonsRunning(installed);
    ASSERT_EQ(older.size(), 1u);
    auto newer = KLTAppDelegate::create(options);
    // As the app does at launch: the new daemon may listen only after the install's short wait for
    // its socket, and then its announcement brings the check-in.
    newer->link().observeDaemonStarts();
    newer->link().checkInWithDaemon();
    ASSERT_TRUE(mainLoop().runUntil([&] { return newer->link().daemonState() == ePWDaemonStateCheckedIn; }, std::chrono::seconds(10)));
    newer->installer().updateVersionsNumbers();
    auto ours = newer->installer().versions();
    ours.ourDaemonRevision = "99999999";
    newer->installer().setVersions(ours);
    newer->installer().install();
    EXPECT_EQ(blessings, 2);
    EXPECT_TRUE(mainLoop().runUntil([&] { return newer->link().daemonState() == ePWDaemonStateCheckedIn; }, std::chrono::seconds(20)));
    auto replaced = daemonsRunning(installed);
    EXPECT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced, older);

    for (auto* a : {&app, &again, &newer}) (*a)->link().cancelDaemonConnection();
    for (pid_t pid : daemonsRunning(installed)) ::kill(pid, SIGKILL);
    ::unsetenv(ipc::kSocketDirEnvironment);
}


// Whether pid is a process that has not ended (a zombie has no executable).
bool running(pid_t pid) {
    std::error_code error;
    return !std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).empty() && !error;
}

// A daemon that prepared for an upgrade has removed its program and is ending, which under load
// takes a while: the install waits for its end (the new daemon would find its instance lock held
// and exit), and ends it itself when it does not end.
TEST(InstallFromTheBundle, ADaemonStillEndingIsWaitedForAndTheNewOneServes) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing runs the root helper as root";
    ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("sockets").c_str(), 1);
    const auto installed = paths::system(installed::kDaemonProgram);
    std::filesystem::remove(installed);
    const auto bundle = rootsCopyOfTheBundle();
    auto answers = [] {
        return test::waitFor(
            [] {
                return test::TestControlApp()
                    .request(Dictionary{{"command", Value(uint64_t(ePWControlAppToDaemonCommandSignInState))}},
                             std::chrono::seconds(2))
                    .has_value();
            },
            std::chrono::seconds(30));
    };
    ASSERT_TRUE(blessDaemonWithRootHelper(bundle).done());
    ASSERT_TRUE(answers());
    const auto first = daemonsRunning(installed);
    ASSERT_EQ(first.size(), 1u);
    const pid_t old = first.front();

    // Stopped, the old daemon is one whose end has not come yet: the signal waits for it.
    std::filesystem::remove(installed);
    ASSERT_EQ(::kill(old, SIGSTOP), 0);
    std::jthread resume([old] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::kill(old, SIGCONT);
    });
    EXPECT_TRUE(blessDaemonWithRootHelper(bundle).done());
    resume.join();
    EXPECT_FALSE(running(old)) << "the old daemon was left running";
    EXPECT_TRUE(answers()) << "no daemon serves after the install";
    const auto now = daemonsRunning(installed);
    EXPECT_EQ(now.size(), 1u);
    EXPECT_TRUE(std::find(now.begin(), now.end(), old) == now.end());

    ::kill(old, SIGKILL);
    for (pid_t pid : daemonsRunning(installed)) ::kill(pid, SIGKILL);
    ::unsetenv(ipc::kSocketDirEnvironment);
}

}  // namespace
}  // namespace kl
