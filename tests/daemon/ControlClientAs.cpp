// The control client run as another user: built only into the daemon tests, which know where the
// client program is.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>

#include "DaemonTestSupport.h"
#include "support/TestEnvironment.h"

namespace kl::test {

extern "C" char** environ;

namespace {

// The client's program and the daemon's socket folder must be reachable by another user.
void openSocketFolders(const DaemonProcess& daemon) {
    for (auto dir = daemon.socketDir(); dir != tempRoot().parent_path() && dir != dir.root_path(); dir = dir.parent_path())
        ::chmod(dir.c_str(), 0711);
}

}  // namespace

bool canRunAsOtherUsers() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

std::string runControlClientAs(uid_t uid, const DaemonProcess& daemon, const std::string& arguments) {
    openSocketFolders(daemon);
    std::string id = std::to_string(uid);
    std::string line = "ASAN_OPTIONS=detect_leaks=0 KLIPC_SOCKET_DIR=" + daemon.socketDir().string() +
                       " /usr/bin/setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " +
                       KL_CONTROL_CLIENT_PATH + " --timeout 10 " + arguments + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

FollowerAs::FollowerAs(uid_t uid, const DaemonProcess& daemon) : output_(makeTempDir("follower") / "messages") {
    openSocketFolders(daemon);
    const std::string id = std::to_string(uid);
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                                     "KLIPC_SOCKET_DIR=" + daemon.socketDir().string(), KL_CONTROL_CLIENT_PATH,
                                     "--follow", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

FollowerAs::~FollowerAs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::vector<uint64_t> FollowerAs::commands() const {
    // Lines as the client prints them: {"message": {..."command":10...}}
    std::vector<uint64_t> found;
    std::ifstream lines(output_);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{\"message\": ", 0) != 0) continue;
        const size_t at = line.find("\"command\":");
        if (at != std::string::npos) found.push_back(std::strtoull(line.c_str() + at + 10, nullptr, 10));
    }
    return found;
}

}  // namespace kl::test
