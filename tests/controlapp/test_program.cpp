// The control app program itself, run as an unprivileged user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "controlapp/KLTAppCommandLine.h"
#include "controlapp/KLTDaemonBlessing.h"
#include "platform/Process.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

TEST(Program, QtsOwnOptionsPassAndAnythingElseIsNamed) {
    struct Case {
        std::vector<const char*> arguments;
        int status;  // -1: the app goes on to start
    };
    const Case cases[] = {
        {{}, -1},
        {{"-platform", "offscreen"}, -1},
        {{"--platform", "offscreen", "-reverse"}, -1},
        {{"-style=fusion", "--display", ":3", "-session", "id"}, -1},
        {{"-platform", "offscreen", "--verbose"}, 2},
        {{"-platform=", "stray"}, 2},
        {{"offscreen"}, 2},
        {{"-"}, 2},
        {{"-bogus=1"}, 2},
        {{"-style", "--help"}, 0},  // help wins wherever it stands
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"portweaver"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto status = answerCommandLine(int(argv.size()), argv.data(), controlAppUsage("portweaver"), qtArgumentFilter());
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status.value_or(-1), c.status) << ::testing::PrintToString(c.arguments);
    }
}

struct AppRun {
    bool ended = false;
    int status = 0;  // the raw wait status
    std::string output;
};

// Runs the app as nobody with only the environment given (and a home of its own), its standard
// output and error together; kills it after a minute.
AppRun runAppAsNobody(std::vector<std::string> environment) {
    // A folder the other user may use: the test's own root is private to root.
    char pattern[] = "/tmp/kl-app-user-XXXXXX";
    if (!::mkdtemp(pattern)) return {};
    const std::filesystem::path home = pattern;
    ::chmod(home.c_str(), 0777);
    const std::string log = (home / "log").string();
    for (std::string variable : {"KL_ROOT=" + (home / "root").string(), "KLIPC_SOCKET_DIR=" + home.string(),
                                 "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                 std::string("ASAN_OPTIONS=detect_leaks=0"), std::string("PATH=/usr/bin:/bin")})
        environment.push_back(variable);
    std::vector<const char*> env;
    for (const auto& variable : environment) env.push_back(variable.c_str());
    env.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execle("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KL_APP_PATH, nullptr,
                 env.data());
        ::_exit(127);
    }
    AppRun run;
    run.ended = test::waitFor([&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!run.ended) ::kill(pid, SIGKILL), ::waitpid(pid, &run.status, 0);
    std::stringstream output;
    output << std::ifstream(log).rdbuf();
    run.output = output.str();
    // The app's own helpers may still be writing there as it is removed: a leftover is no failure.
    std::error_code leftover;
    std::filesystem::remove_all(home, leftover);
    return run;
}

// pkexec finds no polkit to ask here (127, "Error getting authority"): nothing was dismissed, so the
// app says what failed in pkexec's words and how an administrator installs it; with nobody to see
// a window it exits with 1.
TEST(Program, AnUnprivilegedUserWhoCannotBeAuthorisedIsToldWhyAndTheAppExitsWithOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the app as another user";
    AppRun run = runAppAsNobody({"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(run.ended) << run.output;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
    EXPECT_EQ(run.output.find("Unable to run without credential"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("The Port Weaver service could not be installed. pkexec could not ask for an "
                              "administrator's permission: Error getting authority"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("then choose Try Again: sudo "), std::string::npos) << run.output;
}

// Without a display it can use Qt would abort with advice to reinstall: the app says what it
// needs in one line and exits with 2, whatever else the session has. A Wayland platform chosen
// where no compositor answers is said so; of a list, every platform's reason is given.
TEST(Program, WithoutADisplayItCanUseTheAppSaysWhyInOneLineAndExitsWithTwo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the app as another user";
    // A display number that no server of this machine answers on.
    int unused = 4242;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
    const std::string absent = ":" + std::to_string(unused);
    const std::string x11 = "portweaver: needs an X11 session: ", wayland = "portweaver: the Wayland platform was chosen";
    struct Case {
        std::vector<std::string> environment;
        std::string starts;
        std::vector<const char*> says;
    };
    const Case cases[] = {
        {{}, x11, {"DISPLAY is not set"}},
        {{"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}, x11, {"DISPLAY is not set"}},
        {{"QT_QPA_PLATFORM=xcb"}, x11, {"DISPLAY is not set"}},
        {{"DISPLAY=" + absent}, x11, {"cannot open display"}},
        {{"QT_QPA_PLATFORM=wayland"}, wayland, {"(QT_QPA_PLATFORM=wayland)", "no Wayland display answers at ", "/wayland-0"}},
        {{"QT_QPA_PLATFORM=wayland-egl", "WAYLAND_DISPLAY=/nonexistent/wayland-9"}, wayland,
         {"no Wayland display answers at /nonexistent/wayland-9"}},
        {{"QT_QPA_PLATFORM=wayland;xcb"}, wayland, {"no Wayland display answers at ", "DISPLAY is not set"}},
    };
    for (const auto& c : cases) {
        AppRun run = runAppAsNobody(c.environment);
        const std::string what = ::testing::PrintToString(c.environment) + "\n" + run.output;
        ASSERT_TRUE(run.ended) << what;
        ASSERT_TRUE(WIFEXITED(run.status)) << what;
        EXPECT_EQ(WEXITSTATUS(run.status), 2) << what;
        EXPECT_TRUE(run.output.starts_with(c.starts)) << what;
        for (const char* words : c.says) EXPECT_NE(run.output.find(words), std::string::npos) << words << "\n" << what;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << what;
    }
}

}  // namespace
}  // namespace kl
