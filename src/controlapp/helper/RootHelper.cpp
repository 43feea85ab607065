#include "RootHelper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "RootHelperUnits.h"
#include "daemon/PWControlProtocol.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "platform/Files.h"
#include "platform/InstalledPaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ValuePlist.h"

extern char** environ;

namespace kl::roothelper {

namespace {

constexpr size_t kMaxInfoPlist = 64 * 1024;
constexpr size_t kMaxDaemonProgram = size_t(1) << 30;
// A daemon ends within moments of SIGTERM; these bound one that is stuck.
constexpr auto kDaemonEndWait = std::chrono::seconds(10);
constexpr auto kDaemonKillWait = std::chrono::seconds(5);

bool isRegularNotLink(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool systemdRuns() {
    std::error_code error;
    return std::filesystem::is_directory(paths::system("/run/systemd/system"), error);
}

bool systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/systemctl");
    int status = runProgram(args);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        say("systemctl " + args[1] + " failed");
        return false;
    }
    return true;
}

// Whether a process's executable (its /proc/<pid>/exe) is program: the installed file, or the one
// it was before it was removed or replaced (a daemon told to prepare for an upgrade removes it).
bool runsProgram(pid_t pid, const std::filesystem::path& program) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && (exe == program || exe.native() == program.native() + " (deleted)");
}

std::vector<pid_t> processesRunning(const std::filesystem::path& program) {
    std::vector<pid_t> found;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (runsProgram(pid, program)) found.push_back(pid);
    }
    return found;
}

// Whether no daemon holds the instance lock of the control socket's folder: one that binds its own
// socket keeps it until its process has ended, and a daemon started while it is held exits at once.
// A lock file that cannot be opened is no lock anyone holds.
bool instanceLockFree() {
    const auto path = ipc::instanceLockPathForService(kPWControlServiceName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ends the daemons that run the installed program outside systemd (self-listening ones, and one
// still ending after it prepared for an upgrade), and waits until they have: the daemon started
// next takes the instance lock, which an old one holds until its last moment. One that does not
// end on SIGTERM is killed. False, with a line saying why, when a daemon is still there after all.
bool stopSelfListeningDaemons(const std::filesystem::path& program, bool withSystemd) {
    const std::vector<pid_t> running = processesRunning(program);
    for (pid_t pid : running) ::kill(pid, SIGTERM);
    auto ended = [&] {
        for (pid_t pid : running)
            if (runsProgram(pid, program)) return false;
        // Under systemd the daemon it starts takes the socket from it, not the lock.
        return withSystemd || instanceLockFree();
    };
    if (waitUntil(ended, kDaemonEndWait)) return true;
    for (pid_t pid : running)
        if (runsProgram(pid, program)) {
            say("the daemon " + std::to_string(pid) + " did not end on SIGTERM; killing it");
            ::kill(pid, SIGKILL);
        }
    if (waitUntil(ended, kDaemonKillWait)) return true;
    for (pid_t pid : running)
        if (runsProgram(pid, program)) say("the daemon " + std::to_string(pid) + " did not end; nothing was replaced");
    if (!withSystemd && !instanceLockFree())
        say("another daemon holds " + ipc::instanceLockPathForService(kPWControlServiceName).string() +
            "; nothing was replaced");
    return false;
}

}  // namespace

void say(const std::string& text) { std::fprintf(stderr, "portweaver-root-helper: %s\n", text.c_str()); }

Descriptor openControlAppBundle(const std::filesystem::path& bundle, std::string& why) {
    Descriptor folder = openTrustedFolder(bundle, why);
    if (!folder) return {};
    Descriptor infoFile = openTrustedEntry(folder.get(), "Info.plist", true, why);
    if (!infoFile) {
        why = "no Info.plist of root's or the administrator's: " + why;
        return {};
    }
    // Unreadable or too large reads as an empty text, which is no property list.
    auto info = valueFromPlist(readAll(infoFile.get(), kMaxInfoPlist).value_or(""));
    const Dictionary* dictionary = info ? info->asDictionary() : nullptr;
    const Value* identifier = dictionary ? dictionary->find("CFBundleIdentifier") : nullptr;
    if (!identifier || !identifier->asString() || *identifier->asString() != kBundleIdentifier) {
        why = "not the control app's bundle";
        return {};
    }
    return folder;
}

int installDaemon(const std::filesystem::path& bundle) {
    std::string why;
    Descriptor folder = openControlAppBundle(bundle, why);
    const auto daemon = std::filesystem::path("libexec") / std::filesystem::path(installed::kDaemonProgram).filename();
    Descriptor source = folder ? openTrustedEntry(folder.get(), daemon, true, why) : Descriptor();
    if (!source) {
        say("refused " + bundle.string() + ": " + why);
        return kExitRefusedSource;
    }
    auto program = readAll(source.get(), kMaxDaemonProgram);
    if (!program) {
        say("cannot read " + (bundle / daemon).string());
        return kExitFailed;
    }

    const bool withSystemd = systemdRuns();
    const auto target = paths::system(installed::kDaemonProgram);
    if (withSystemd)
        systemctl({"stop", installed::kDaemonSocketUnit, installed::kDaemonServiceUnit});
    if (!stopSelfListeningDaemons(target, withSystemd)) return kExitFailed;

    if (auto written = writeFileAtomically(target, *program, 0755); !written) {
        say("cannot write " + target.string() + ": " + written.error().description());
        return kExitFailed;
    }
    const auto unitDir = paths::system(installed::kSystemdUnitDir);
    for (auto [name, text] : {std::pair{installed::kDaemonServiceUnit, kserviceUnit},
                              std::pair{installed::kDaemonSocketUnit, ksocketUnit}}) {
        if (auto written = writeFileAtomically(unitDir / name, text, 0644); !written) {
            say("cannot write " + (unitDir / name).string() + ": " + written.error().description());
            return kExitFailed;
        }
    }
    if (withSystemd &&
        !(systemctl({"daemon-reload"}) && systemctl({"enable", "--now", installed::kDaemonSocketUnit})))
        return kExitFailed;
    return kExitOK;
}

int startDaemon() {
    const auto program = paths::system(installed::kDaemonProgram);
    if (!isRegularNotLink(program)) {
        say("no daemon installed at " + program.string());
        return kExitFailed;
    }
    // Detached from the helper: its own session, standard streams on /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int stream : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string path = program.string();
    char* args[] = {path.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        say("cannot start " + path);
        return kExitFailed;
    }
    return kExitOK;
}

namespace {

constexpr const char* kUsage =
    "usage: portweaver-root-helper VERB [ARGUMENT]\n"
    "\n"
    "The control app's privileged jobs, run as root through pkexec (the polkit action\n"
    "com.kelvaro.portweaver). It acts only on root's files or those of the administrator who asked,\n"
    "reached without links, and on this system's own login items and package.\n"
    "\n"
    "  install-daemon BUNDLE     install the bundle's daemon and its systemd units, and start them\n"
    "  start-daemon              start the installed daemon where no systemd runs\n"
    "  add-login-item PROGRAM    start a program of /opt/portweaver at every user's log-in\n"
    "  remove-login-item PROGRAM remove that log-in entry (only entries this system wrote)\n"
    "  install-package FILE.deb  install this system's package (dpkg -i)\n"
    "  remove-package            remove this system's package\n"
    "  move-bundle BUNDLE        copy the bundle to /opt/portweaver, owned by root\n"
    "  -h, --help                print this text\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage, 3 not root, 4 refused what it was given.\n"
    "\n"
    "Log: standard error (the control app keeps it in its own log).\n";

}  // namespace

int run(const std::vector<std::string>& args) {
    // Help and usage come before the root check: anyone may ask what the helper does.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return kExitOK;
    }
    using Verb = int (*)(const std::filesystem::path&);
    static const std::map<std::string, Verb, std::less<>> withArgument = {
        {"install-daemon", installDaemon}, {"add-login-item", addLoginItem},
        {"remove-login-item", removeLoginItem}, {"install-package", installPackage}, {"move-bundle", moveBundle}};
    static const std::map<std::string, int (*)(), std::less<>> alone = {{"start-daemon", startDaemon},
                                                                         {"remove-package", removePackage}};
    auto taking = args.empty() ? withArgument.end() : withArgument.find(args[0]);
    auto bare = args.empty() ? alone.end() : alone.find(args[0]);
    if (args.empty() || (taking == withArgument.end() && bare == alone.end())) {
        std::fprintf(stderr, "portweaver-root-helper: %s\n\n%s",
                     args.empty() ? "no verb given" : ("unknown verb '" + args[0] + "'").c_str(), kUsage);
        return kExitUsage;
    }
    size_t wanted = taking != withArgument.end() ? 2 : 1;
    if (args.size() != wanted) {
        std::fprintf(stderr, "portweaver-root-helper: %s takes %s\n\n%s", args[0].c_str(),
                     wanted == 2 ? "one argument" : "no argument", kUsage);
        return kExitUsage;
    }
    if (::geteuid() != 0) {
        say("must run as root");
        return kExitNotRoot;
    }
    return taking != withArgument.end() ? taking->second(args[1]) : bare->second();
}

}  // namespace kl::roothelper
