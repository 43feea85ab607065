#include "DaemonTestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/ListeningSockets.h"
#include "daemon/PWControlProtocol.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/KLIPCObjects.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace kl::test {

namespace {

size_t countEntries(const std::filesystem::path& folder) {
    std::error_code error;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++n;
    return n;
}

// Writes the number's digits and a terminating zero at text; no allocation, for use after fork.
void writeDecimal(char* text, long value) {
    char digits[24];
    int count = 0;
    do digits[count++] = char('0' + value % 10);
    while ((value /= 10) > 0);
    while (count > 0) *text++ = digits[--count];
    *text = '\0';
}

}  // namespace

DaemonProcess::DaemonProcess(Options options) : options_(std::move(options)) {
    root_ = makeTempDir("daemon-root");
    socketDir_ = makeTempDir("daemon-sock");
    logFile_ = root_ / "daemon.log";
    // The daemon's services scan reads this process table, empty unless a test fills it, so that
    // what runs on the host is not what the daemon finds.
    std::filesystem::create_directories(root_ / "proc");
    ::setenv(ipc::kSocketDirEnvironment, socketDir_.c_str(), 1);
    paths::setRoot(root_);
    {
        Preferences preferences(kPWControlServiceName);
        preferences.setValue("loggingLevel", Value(int64_t(options_.loggingLevel)));
        preferences.synchronize();
        Preferences daemonPreferences("com.kelvaro.portweaver.daemon");
        for (const auto& [key, value] : options_.daemonPreferences) daemonPreferences.setValue(key, value);
        daemonPreferences.synchronize();
    }
    paths::setRoot({});
    for (const auto& [path, text] : options_.rootFiles) {
        std::filesystem::path file = root_ / std::filesystem::path(path).relative_path();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    start();
}

void DaemonProcess::start() {
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("KL_ROOT=", 0) == 0 || entry.rfind("KLIPC_SOCKET_DIR=", 0) == 0 ||
            entry.rfind("KL_PROC_ROOT=", 0) == 0)
            continue;
        variables.push_back(entry);
    }
    // The options' variables come first: the first of two entries of a name is the one read.
    for (const auto& [name, value] : options_.environment) variables.insert(variables.begin(), name + "=" + value);
    variables.push_back("KL_ROOT=" + root_.string());
    variables.push_back("KL_PROC_ROOT=" + (root_ / "proc").string());
    variables.push_back(std::string(ipc::kSocketDirEnvironment) + "=" + socketDir_.string());
    if (options_.logToStandardError) variables.push_back("KL_LOG_STDERR=1");
    variables.push_back("ASAN_OPTIONS=detect_leaks=0");
    if (options_.listenFd >= 0) {
        variables.push_back("LISTEN_FDS=1");
        variables.push_back(std::string("LISTEN_FDNAMES=") + kPWControlServiceName);
    }
    // Everything the child needs is made here: the test process runs threads (the global queue's
    // among them), so between fork and exec the child may only make system calls. An allocation
    // or setenv there can wait for good on a lock that a thread of the parent held at the fork.
    char listenPid[32] = "LISTEN_PID=";  // the digits go in after the fork, where the pid is known
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    if (options_.listenFd >= 0) envp.push_back(listenPid);
    envp.push_back(nullptr);
    std::string uid = "--reuid=" + std::to_string(options_.user.value_or(0));
    std::string gid = "--regid=" + std::to_string(options_.user.value_or(0));
    char* setprivArgv[] = {const_cast<char*>("setpriv"), uid.data(), gid.data(), const_cast<char*>("--clear-groups"),
                           const_cast<char*>(KL_DAEMON_PATH), nullptr};
    char* daemonArgv[] = {const_cast<char*>(KL_DAEMON_PATH), nullptr};
    const rlimit limit{options_.descriptorLimit, options_.descriptorLimit};
    int logFd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    reaped_ = false;
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test binary that crashes takes its daemon with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A group of its own: a test stops the daemon (SIGSTOP), and when whatever started the test
        // run exits meanwhile, the kernel hangs up every stopped process of the group it leaves
        // orphaned (SIGHUP, then SIGCONT), which ended the daemon in the middle of the test.
        ::setpgid(0, 0);
        if (options_.descriptorLimit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        ::dup2(logFd, 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (options_.listenFd >= 0) {
            if (options_.listenFd == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
            else ::dup2(options_.listenFd, 3);
            writeDecimal(std::strchr(listenPid, '\0'), ::getpid());
        }
        if (options_.user) ::execve("/usr/bin/setpriv", setprivArgv, envp.data());
        else ::execve(KL_DAEMON_PATH, daemonArgv, envp.data());
        ::_exit(127);
    }
    ::close(logFd);
}

DaemonProcess::~DaemonProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::filesystem::path DaemonProcess::socketPath() const { return socketDir_ / kPWControlServiceName; }

bool DaemonProcess::waitUntilListening(std::chrono::milliseconds timeout) {
    return waitFor(
               [&] {
                   TestControlApp probe;
                   return probe.request(command(ePWControlAppToDaemonCommandSignInState), std::chrono::seconds(2))
                       .has_value();
               },
               timeout);
}

std::string DaemonProcess::log() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t DaemonProcess::logCount(const std::string& text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
}

bool DaemonProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return logCount(text) > 0; }, timeout);
}

std::optional<int> DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (reaped_) return std::nullopt;
    int status = 0;
    bool done = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!done) return std::nullopt;
    reaped_ = true;
    return status;
}

std::optional<int> DaemonProcess::terminate(std::chrono::milliseconds timeout) {
    ::kill(pid_, SIGTERM);
    return waitForExit(timeout);
}

size_t DaemonProcess::openDescriptors() const { return countEntries("/proc/" + std::to_string(pid_) + "/fd"); }
size_t DaemonProcess::threads() const { return countEntries("/proc/" + std::to_string(pid_) + "/task"); }

size_t DaemonProcess::listeningSockets() const {
    const auto inodes = socketInodesOf(std::to_string(pid_));
    size_t count = 0;
    for (const ListeningTcp& socket : listeningTcpSockets()) count += inodes.count(socket.inode);
    return count;
}

size_t DaemonProcess::controlConnections() const {
    // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path"; accepted sockets carry the
    // listener's path, the listener itself the accepting flag.
    constexpr unsigned long kAccepting = 0x10000;
    const auto inodes = socketInodesOf(std::to_string(pid_));
    const std::string path = socketPath().string();
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, name;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
        if (name == path && !(std::stoul(flags, nullptr, 16) & kAccepting) && inodes.count(inode)) ++count;
    }
    return count;
}

TestControlApp::TestControlApp() : shared_(std::make_shared<Shared>()) {
    connection_ = klipc_connection_create_client(kPWControlServiceName, nullptr, true);
    std::shared_ptr<Shared> shared = shared_;
    klipc_connection_set_event_handler(connection_, [shared](KLIPCMessageType type, klipc_object_t object) {
        std::lock_guard lock(shared->mutex);
        Value value;
        if (type == KLIPC_OK && ipc::valueFromObject(object, value) && value.asDictionary())
            shared->messages.push_back(*value.asDictionary());
        if (type == KLIPC_ERROR_CONNECTION_INVALID) shared->invalid = true;
        shared->changed.notify_all();
    });
    klipc_connection_resume(connection_);
}

TestControlApp::~TestControlApp() {
    klipc_connection_cancel(connection_);
    klipc_release(connection_);
}

void TestControlApp::requestAsync(const Dictionary& message) {
    ipc::ObjectRef object = ipc::objectFromValue(Value(message));
    std::shared_ptr<Shared> shared = shared_;
    klipc_connection_send_message_with_reply(connection_, object.get(), klipc_queue_global(),
                                             [shared](KLIPCMessageType type, klipc_object_t reply) {
                                                 std::lock_guard lock(shared->mutex);
                                                 Value value;
                                                 if (type == KLIPC_OK && ipc::valueFromObject(reply, value) &&
                                                     value.asDictionary())
                                                     shared->replies.push_back(*value.asDictionary());
                                                 else
                                                     shared->invalid = true;
                                                 shared->changed.notify_all();
                                             });
}

std::optional<Dictionary> TestControlApp::request(const Dictionary& message, std::chrono::milliseconds timeout) {
    size_t before;
    {
        std::lock_guard lock(shared_->mutex);
        before = shared_->replies.size();
    }
    requestAsync(message);
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_for(lock, timeout, [&] { return shared_->replies.size() > before || shared_->invalid; }) ||
        shared_->replies.size() <= before)
        return std::nullopt;
    return shared_->replies[before];
}

void TestControlApp::send(const Dictionary& message) {
    ipc::ObjectRef object = ipc::objectFromValue(Value(message));
    klipc_connection_send_message(connection_, object.get());
}

std::vector<Dictionary> TestControlApp::messages() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->messages;
}

std::vector<Dictionary> TestControlApp::replies() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->replies;
}

bool TestControlApp::hasMessage(uint64_t number) const {
    std::lock_guard lock(shared_->mutex);
    for (const auto& m : shared_->messages)
        if (const Value* c = m.find("command"); c && c->asUInt() == number) return true;
    return false;
}

bool TestControlApp::waitForMessage(uint64_t number, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return hasMessage(number); }, timeout);
}

bool TestControlApp::invalid() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->invalid;
}

int closedLoopbackPort() { return freeLoopbackPort(SOCK_STREAM); }

Dictionary command(uint64_t number, Dictionary keys) {
    Dictionary message{{"command", Value(number)}};
    for (auto& [key, value] : keys) message.set(key, value);
    return message;
}

}  // namespace kl::test
