// Runs the real daemon program on a private socket folder and state root, and talks to it as
// control apps do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ipc/klipc.h"
#include "platform/Value.h"

namespace kl::test {

class DaemonProcess {
public:
    struct Options {
        std::map<std::string, std::string> environment;  // added to the daemon's environment
        int loggingLevel = 2;                            // written as the "loggingLevel" preference
        int listenFd = -1;                               // passed as a systemd-activated socket
        Dictionary daemonPreferences;                    // the daemon's own preference domain
        // Files written under the daemon's root before it starts ("/etc/machine-id" -> text).
        std::map<std::string, std::string> rootFiles;
        // The daemon's descriptor limit (RLIMIT_NOFILE, soft and hard); 0 keeps the test's.
        uint64_t descriptorLimit = 0;
        // Run as this user (setpriv, with its gid the same number and no supplementary groups).
        std::optional<uid_t> user;
        // false: the log goes to the system log, as in a hand run, and the log file holds only
        // what the daemon writes to standard error itself.
        bool logToStandardError = true;
    };
    DaemonProcess() : DaemonProcess(Options{}) {}
    explicit DaemonProcess(Options options);
    // Ends the daemon (SIGKILL when it is still running).
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& socketDir() const { return socketDir_; }
    std::filesystem::path socketPath() const;
    // Waits until the control socket answers.
    bool waitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string log() const;
    size_t logCount(const std::string& text) const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // SIGTERM and wait; the raw wait status, or nothing on time-out.
    std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the process to end by itself; the raw wait status, or nothing on time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    // Descriptors and threads of the daemon, from /proc.
    size_t openDescriptors() const;
    size_t threads() const;
    // The daemon's listening TCP sockets (each address family counts once).
    size_t listeningSockets() const;
    // The daemon's open descriptors of accepted control connections (the listener not counted).
    // A connection's descriptor closes only after its end has been handed to the main loop.
    size_t controlConnections() const;

    // The start-up of a daemon on the same folders (a restart).
    void start();

private:
    Options options_;
    std::filesystem::path root_;
    std::filesystem::path socketDir_;
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A control app: one client connection, its daemon messages, and requests with or without reply.
class TestControlApp {
public:
    TestControlApp();
    ~TestControlApp();
    TestControlApp(const TestControlApp&) = delete;
    TestControlApp& operator=(const TestControlApp&) = delete;

    // Sends and waits for the reply; nothing when none came within the timeout or the connection
    // failed.
    std::optional<Dictionary> request(const Dictionary& message,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<Dictionary> request(uint64_t command) { return request(Dictionary{{"command", Value(command)}}); }
    void send(const Dictionary& message);
    // Starts a request whose reply is collected in replies().
    void requestAsync(const Dictionary& message);

    std::vector<Dictionary> messages() const;
    std::vector<Dictionary> replies() const;
    bool waitForMessage(uint64_t command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool hasMessage(uint64_t command) const;
    bool invalid() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<Dictionary> messages;
        std::vector<Dictionary> replies;
        bool invalid = false;
    };
    std::shared_ptr<Shared> shared_;
    klipc_connection_t connection_ = nullptr;
};

// A loopback TCP port that nothing listens on (bound once, then closed).
int closedLoopbackPort();

// Users without any right on the daemon (uid and gid alike): nobody, and the system user "daemon".
inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kOtherUser = 1;
// Running programs as another user (ControlClientAs.cpp, in the daemon tests only).
// Whether the test can run programs as another user (it runs as root and setpriv is there).
bool canRunAsOtherUsers();
// Runs the control client as uid (its gid the same number, no supplementary groups) against the
// daemon's socket, with arguments as the client takes them; its output, standard error included.
std::string runControlClientAs(uid_t uid, const DaemonProcess& daemon, const std::string& arguments);
// The control client run as uid with --follow after a check-in: stays connected and keeps the
// daemon's messages, until destroyed.
class FollowerAs {
public:
    FollowerAs(uid_t uid, const DaemonProcess& daemon);
    ~FollowerAs();
    FollowerAs(const FollowerAs&) = delete;
    FollowerAs& operator=(const FollowerAs&) = delete;
    // The command numbers of the daemon messages it printed so far, in order.
    std::vector<uint64_t> commands() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path output_;
};

// A message dictionary of a command number and keys.
Dictionary command(uint64_t number, Dictionary keys = {});

}  // namespace kl::test
