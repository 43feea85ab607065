// The daemon program on a private socket and state root, driven as control apps drive it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "DaemonTestSupport.h"
#include "daemon/KLTDaemonManager.h"
#include "daemon/PWControlProtocol.h"
#include "platform/NotifyBus.h"
#include "platform/Paths.h"
#include "foundation/IPCMalformedFrames.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using test::command;
using test::DaemonProcess;
using test::TestControlApp;
using namespace std::chrono_literals;

std::set<std::string> keysOf(const Dictionary& d) {
    std::set<std::string> keys;
    for (const auto& [key, value] : d) keys.insert(key);
    return keys;
}

const Dictionary kAuthorization{{"authorization", Value(Bytes(32, 7))}};

TEST(DaemonControl, CheckInReportsVersionsAndSignInStateWithTheirTypes) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    auto reply = app.request(command(1, {{"controlapp_bundlepath", Value("/opt/controlapp")}, {"turnonAX", Value(true)}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("sharingEnabled")->asBool(), false);
    ASSERT_TRUE(reply->find("version") && reply->find("version")->isString());
    ASSERT_TRUE(reply->find("revision") && reply->find("revision")->isString());
    ASSERT_TRUE(reply->find("buildDate") && reply->find("buildDate")->isDouble());
    EXPECT_GT(*reply->find("buildDate")->asDouble(), 0.0) << "seconds since 2001 of a recent build";
    EXPECT_EQ(*reply->find("tunnexVersion")->asString(), "3.0.0");
    ASSERT_TRUE(reply->find("registrarState")->isUInt());
    EXPECT_EQ(reply->find("registrarState")->asUInt(), 0u);
}

// What a local request names goes into root's log only as a short, escaped quote: no user can
// write long or forged lines there.
TEST(DaemonControl, WhatALocalRequestNamesIsLoggedShortAndEscaped) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    std::string path = "/opt/app\nkl-daemon: forged line" + std::string(30000, 'p');
    ASSERT_TRUE(app.request(command(1, {{"controlapp_bundlepath", Value(path)}})));
    ASSERT_TRUE(app.request(command(30, {{"uuid", Value("\n" + std::string(30000, 'u'))}})));
    std::string log = daemon.log();
    EXPECT_EQ(log.find("\nkl-daemon: forged line"), std::string::npos) << "a forged line in the log";
    EXPECT_NE(log.find("\"/opt/app\\x0akl-daemon: forged line"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("(" + std::to_string(path.size()) + " bytes)"), std::string::npos);
    EXPECT_EQ(log.find(std::string(300, 'p')), std::string::npos) << "the whole path was logged";
    EXPECT_EQ(log.find(std::string(300, 'u')), std::string::npos) << "the whole identifier was logged";
}

// Every request number, answered or not, and the keys of its reply.
TEST(DaemonControl, EveryRowOfTheCommandTableIsAnsweredAsTheTableSays) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    // The simulated connection request's notification, watched in the daemon's system folders.
    std::atomic<int> connectionRequests{0};
    paths::setRoot(daemon.root());
    NotifyBus::Observer observer(kPWConnectionRequestNotification, NotifyBus::Scope::System,
                                 [](Task task) { task(); }, [&] { ++connectionRequests; });
    paths::setRoot({});
    TestControlApp app;
    std::vector<uint64_t> numbers;
    for (uint64_t n = 0; n <= kPWHighestControlAppToDaemonCommand + 1; ++n) numbers.push_back(n);
    numbers.push_back(1000);
    size_t notHandled = 0;
    for (uint64_t n : numbers) {
        SCOPED_TRACE("command " + std::to_string(n));
        const PWControlCommandRow& row = controlCommandRow(n);
        if (row.dispatchLog == "COMMAND: default, not handled") ++notHandled;
        Dictionary message = command(n);
        if (n == 11 || n == 12) message = command(n, kAuthorization);
        if (row.reply == PWReplyKind::Always) {
            auto reply = app.request(message);
            ASSERT_TRUE(reply) << "no reply";
            std::set<std::string> keys = keysOf(*reply);
            for (auto key : row.replyKeys) EXPECT_TRUE(keys.erase(std::string(key))) << "missing " << key;
            for (auto key : row.optionalReplyKeys) keys.erase(std::string(key));
            EXPECT_TRUE(keys.empty()) << "unexpected key " << (keys.empty() ? "" : *keys.begin());
        } else {
            // Unanswered (or, for the conditional rows, missing the keys they need): the next
            // request's reply is the next reply to arrive.
            app.requestAsync(message);
            auto probe = app.request(command(14));
            ASSERT_TRUE(probe);
            EXPECT_EQ(keysOf(*probe), std::set<std::string>{"registrarState"});
        }
    }
    // The conditional rows with their keys: 29 and 30 answer with an empty reply, 28 without a
    // published port does not answer.
    EXPECT_EQ(app.request(command(29, {{"uuid", Value("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")}})), Dictionary{});
    EXPECT_EQ(app.request(command(30, {{"uuid", Value("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")}})), Dictionary{});
    app.requestAsync(command(28, {{"uuid", Value("x")}, {"serviceType", Value("_ssh._tcp")}, {"username", Value("")}}));
    EXPECT_EQ(keysOf(*app.request(command(14))), std::set<std::string>{"registrarState"});

    // A message without "command", and one whose "command" has the wrong type, read as 0.
    app.requestAsync(Dictionary{{"other", Value(1)}});
    app.requestAsync(Dictionary{{"command", Value("14")}});
    EXPECT_EQ(keysOf(*app.request(command(14))), std::set<std::string>{"registrarState"});

    // One connection's requests are handled in order: the last reply follows every line above.
    EXPECT_EQ(daemon.logCount("ePWControlAppToDaemonCommandRequestHostUpdate received"), 1u);
    EXPECT_EQ(daemon.logCount("COMMAND: default, not handled"), notHandled);
    EXPECT_EQ(daemon.logCount("COMMAND: 0, Couldn't read from dict; ignore"), 3u);
    EXPECT_EQ(daemon.logCount("COMMAND: ePWControlAppToDaemonCommandDisconnect\n"), 1u);
    EXPECT_EQ(daemon.logCount("this isn't implemented, don't call this"), 1u);
    std::ifstream file(daemon.root() / "tmp/com.kelvaro.portweaver.service");
    std::string content;
    std::getline(file, content);
    EXPECT_EQ(content, "127.0.0.1:7001") << "request 13 writes the connection-request file";
    EXPECT_TRUE(test::waitFor([&] { return connectionRequests == 1; })) << "and then posts its notification";
}

// Connections of one user: a broadcast reaches 128 of them, the newest first, so the oldest gives
// way; it is still served, and hears again once a slot is free. The sender, which the broadcast
// skips, takes no slot from the others.
TEST(DaemonControl, BroadcastsSkipTheSenderAndReach128ConnectionsTheNewestFirst) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    std::vector<std::unique_ptr<TestControlApp>> apps;
    for (int i = 0; i < 129; ++i) {
        apps.push_back(std::make_unique<TestControlApp>());
        ASSERT_TRUE(apps.back()->request(command(14))) << "connection " << i;  // accepted in order
    }
    // Request 11 from the newest: message 4 to every app holding a slot but the sender, which
    // leaves the 128 others.
    apps[128]->send(command(11, kAuthorization));
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(apps[i]->waitForMessage(ePWDaemonToControlAppCommandQuit)) << i;
    EXPECT_FALSE(apps[128]->hasMessage(ePWDaemonToControlAppCommandQuit)) << "the sender is skipped";

    // One more: 129 besides the sender, and the oldest gives way to the newest.
    TestControlApp late;
    ASSERT_TRUE(late.request(command(14)));
    apps[1]->send(command(12, kAuthorization));
    EXPECT_TRUE(late.waitForMessage(ePWDaemonToControlAppCommandRestart));
    for (int i = 2; i < 129; ++i) ASSERT_TRUE(apps[i]->waitForMessage(ePWDaemonToControlAppCommandRestart)) << i;
    EXPECT_TRUE(apps[0]->request(command(14))) << "the oldest is still served";
    EXPECT_FALSE(apps[0]->hasMessage(ePWDaemonToControlAppCommandRestart)) << "the oldest gave way to the newest";

    // An app leaving gives its slot back to the oldest.
    apps[5].reset();
    ASSERT_TRUE(test::waitFor([&] { return daemon.controlConnections() == 129; }));
    apps[1]->send(command(12, kAuthorization));
    EXPECT_TRUE(apps[0]->waitForMessage(ePWDaemonToControlAppCommandRestart));

    // Without a well-formed authorization nothing is sent.
    apps[1]->send(command(11, {{"authorization", Value(Bytes(31, 7))}}));
    EXPECT_TRUE(apps[1]->request(command(14)));
    EXPECT_EQ(daemon.logCount("Event handler: Couldn't get auth data"), 1u);
}

TEST(DaemonControl, AnAppLeavingKeepsTheOthersServedInOrder) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    auto a = std::make_unique<TestControlApp>(), b = std::make_unique<TestControlApp>(),
         c = std::make_unique<TestControlApp>();
    for (auto* app : {a.get(), b.get(), c.get()}) ASSERT_TRUE(app->request(command(14)));
    b.reset();
    ASSERT_TRUE(test::waitFor([&] { return daemon.controlConnections() == 2; }));
    a->send(command(11, kAuthorization));
    EXPECT_TRUE(c->waitForMessage(ePWDaemonToControlAppCommandQuit));
    c->send(command(12, kAuthorization));
    EXPECT_TRUE(a->waitForMessage(ePWDaemonToControlAppCommandRestart));
    EXPECT_FALSE(a->hasMessage(ePWDaemonToControlAppCommandQuit));
}

TEST(DaemonControl, AHandlerBlockedPastTheWatchdogEndsTheProcessWithSIGALRM) {
    DaemonProcess::Options options;
    options.environment = {{"KL_DAEMON_WATCHDOG_SECONDS", "1"}, {"KL_DAEMON_TEST_STALL_COMMAND", "20"}};
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    app.requestAsync(command(20));
    auto status = daemon.waitForExit(15s);
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGALRM);
}

TEST(DaemonControl, ClientsThatDieOrSendGarbageLoseOnlyTheirOwnConnection) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp steady;
    ASSERT_TRUE(steady.request(command(14)));

    // A control client killed while its request is in flight.
    for (int i = 0; i < 5; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            ::execl(KL_CONTROL_CLIENT_PATH, "control-client", "--follow", "16", nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    // A frame whose body is no dictionary, and an oversized one, each on a raw connection.
    for (const auto& bad : {ipc::test::frameAround(Bytes{4, 1, 0, 0, 0, 0, 0, 0, 0}),
                            ipc::test::rawHeader(ipc::kFrameMagic, ipc::kWireVersion, 1, 0, 0x7fffffff, 0)}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, daemon.socketPath().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), ssize_t(bad.size()));
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the daemon closes that connection";
        ::close(fd);
    }
    EXPECT_TRUE(steady.request(command(14)));
    EXPECT_FALSE(steady.invalid());
    TestControlApp fresh;
    EXPECT_TRUE(fresh.request(command(14)));
}

TEST(DaemonControl, TwoHundredClientsComingAndGoingLeaveNoDescriptorOrThreadBehind) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    { TestControlApp warm; ASSERT_TRUE(warm.request(command(1))); }
    // The warm-up's and the start-up probes' connections are gone.
    ASSERT_TRUE(test::waitFor([&] { return daemon.controlConnections() == 0; }));
    size_t fds = daemon.openDescriptors(), threads = daemon.threads();
    for (int i = 0; i < 200; ++i) {
        TestControlApp app;
        ASSERT_TRUE(app.request(command(i % 2 ? 14 : 1))) << i;
    }
    EXPECT_TRUE(test::waitFor([&] { return daemon.controlConnections() == 0; }, 20s)) << daemon.controlConnections();
    EXPECT_TRUE(test::waitFor([&] { return daemon.openDescriptors() <= fds; }, 10s)) << daemon.openDescriptors() << " vs " << fds;
    EXPECT_TRUE(test::waitFor([&] { return daemon.threads() <= threads; }, 10s)) << daemon.threads() << " vs " << threads;
    // None of them is left in the broadcast table: a new app still takes a slot there.
    TestControlApp sender, listener;
    ASSERT_TRUE(sender.request(command(14)));
    ASSERT_TRUE(listener.request(command(14)));
    sender.send(command(11, kAuthorization));
    EXPECT_TRUE(listener.waitForMessage(ePWDaemonToControlAppCommandQuit)) << "all gone";
}

TEST(DaemonControl, SIGTERMEndsTheDaemonCleanlyAndASecondInstanceDoesNotStart) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    // The second one on the first one's socket folder, with a root of its own: run as the test
    // process's own child it would have read the machine's files, and had it not exited it would
    // have outlived the test.
    DaemonProcess::Options options;
    options.environment = {{"KLIPC_SOCKET_DIR", daemon.socketDir().string()}};
    DaemonProcess second(options);
    auto secondExit = second.waitForExit(20s);
    ASSERT_TRUE(secondExit) << "a second daemon keeps running: " << second.log();
    EXPECT_TRUE(WIFEXITED(*secondExit) && WEXITSTATUS(*secondExit) == 1) << "a second daemon on the same socket gives up";

    auto exit = daemon.terminate();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
    EXPECT_EQ(daemon.logCount("Exiting (main)."), 1u);
}

// Started by hand by a user: its log goes to the system log, so what it cannot do is said on
// standard error, once and plainly (it runs as root), and the daemon exits instead of running for
// no one.
TEST(DaemonControl, AUserWhoCannotLockTheSocketIsToldWhyOnceAndTheDaemonExits) {
    if (!test::canRunAsOtherUsers()) GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
    DaemonProcess::Options options;
    options.user = test::kNobody;
    options.logToStandardError = false;
    DaemonProcess daemon(options);  // its socket folder is root's, closed to others
    auto exit = daemon.waitForExit(60s);
    ASSERT_TRUE(exit) << "still running without its socket: " << daemon.log();
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 1) << *exit;
    const std::string said = daemon.log();
    const std::string expected = std::string(kPWDaemonJobLabel) + ": cannot open its instance lock " +
                                 daemon.socketPath().string() + ".instance: Permission denied. The daemon runs as root";
    EXPECT_EQ(said.find(expected), 0u) << said;
    EXPECT_NE(said.find("KLIPC_SOCKET_DIR"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line, nothing said before or after it: " << said;
}

// Started by hand beside a running daemon, a second one says so where its user looks, and leaves
// the first one serving.
TEST(DaemonControl, ASecondDaemonOnTheSameSocketIsToldWhyAndExits) {
    DaemonProcess first;
    ASSERT_TRUE(first.waitUntilListening());
    DaemonProcess::Options options;
    options.environment = {{"KLIPC_SOCKET_DIR", first.socketDir().string()}};
    options.logToStandardError = false;
    DaemonProcess second(options);
    auto exit = second.waitForExit(60s);
    ASSERT_TRUE(exit) << "a second daemon keeps running: " << second.log();
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 1) << *exit;
    const std::string said = second.log();
    const std::string lock = (first.socketDir() / kPWControlServiceName).string() + ".instance";
    EXPECT_NE(said.find(std::string(kPWDaemonJobLabel) + ": another daemon is running (" + lock + " is locked)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("systemctl stop com.kelvaro.portweaver.daemon.service"), std::string::npos) << said;
    ::setenv("KLIPC_SOCKET_DIR", first.socketDir().c_str(), 1);
    TestControlApp app;
    EXPECT_TRUE(app.request(command(ePWControlAppToDaemonCommandSignInState))) << "the first daemon stopped serving";
}

TEST(DaemonControl, TakesTheSocketPassedBySocketActivation) {
    std::filesystem::path dir = test::makeTempDir("activation");
    ::setenv("KLIPC_SOCKET_DIR", dir.c_str(), 1);
    std::filesystem::path path = dir / kPWControlServiceName;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    struct stat before{};
    ::stat(path.c_str(), &before);

    DaemonProcess::Options options;
    options.listenFd = fd;
    options.environment = {{"KLIPC_SOCKET_DIR", dir.string()}};
    DaemonProcess daemon(options);
    ::close(fd);
    ::setenv("KLIPC_SOCKET_DIR", dir.c_str(), 1);
    ASSERT_TRUE(daemon.waitUntilListening());
    struct stat after{};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the daemon bound a socket of its own";
    EXPECT_EQ(daemon.logCount("removing stale socket"), 0u) << "the daemon did not take the passed socket";
}

}  // namespace
}  // namespace kl

namespace kl {
namespace {

// The output of a control-client run and its exit status.
std::pair<std::string, int> runControlClient(const std::string& arguments) {
    std::string commandLine = std::string("ASAN_OPTIONS=detect_leaks=0 ") + KL_CONTROL_CLIENT_PATH + " " + arguments;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int status = pipe ? ::pclose(pipe) : -1;
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ControlClient, PrintsRepliesAndDaemonMessagesAsJsonLines) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    EXPECT_EQ(runControlClient("14"), std::make_pair(std::string("{\"reply\": {\"registrarState\":0}}\n"), 0));
    EXPECT_EQ(runControlClient("--timeout 1 3").second, 4) << "an unanswered request times out";
    EXPECT_EQ(runControlClient("14 bad-argument").second, 2);

    // A follower started by the client sees the restart message another app asks for. It follows
    // until the daemon ends (below), with a time-out only against a hang: a busy machine may take
    // seconds to start the two clients.
    std::string commandLine = std::string("ASAN_OPTIONS=detect_leaks=0 timeout 120 ") + KL_CONTROL_CLIENT_PATH + " --follow 14";
    FILE* follower = ::popen(commandLine.c_str(), "r");
    ASSERT_TRUE(follower);
    char line[512];
    bool registered = std::fgets(line, sizeof line, follower) != nullptr;  // its own reply
    EXPECT_TRUE(registered);
    if (registered) {
        runControlClient("--no-reply 12 authorization:x=" + std::string(64, 'a'));
        ASSERT_TRUE(std::fgets(line, sizeof line, follower));
        EXPECT_EQ(std::string(line), "{\"message\": {\"command\":5}}\n");
    }
    daemon.terminate();  // ends the follower's connection, and so the follower
    ::pclose(follower);
}

// A following control client with its standard input and output on pipes of the test's own; it is
// ended after two minutes at most, so a line that never comes reads as the end.
class PipedFollower {
public:
    explicit PipedFollower(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "timeout", "120",
                                             KL_CONTROL_CLIENT_PATH});
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
    }
    ~PipedFollower() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) ::close(input_);
        if (output_) std::fclose(output_);
    }
    void send(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size()));
    }
    std::string line() {
        char buffer[512];
        return output_ && std::fgets(buffer, sizeof buffer, output_) ? buffer : "(the end)";
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
};

TEST(ControlClient, AFollowerAskedToTakesRequestsOnItsInputAndAnswersThemAmongTheMessages) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitUntilListening());
    const std::string signedOut = "{\"reply\": {\"registrarState\":0}}\n";
    PipedFollower asking({"--follow", "--stdin-requests", "14"});
    PipedFollower plain({"--follow", "14"});
    ASSERT_EQ(asking.line(), signedOut);  // their own first requests
    ASSERT_EQ(plain.line(), signedOut);

    // Each line is a request on the followed connection; a line that is no request is refused,
    // and the next is served all the same.
    asking.send("14");
    EXPECT_EQ(asking.line(), signedOut);
    for (const char* wrong : {"999", "14 bad-argument", "sign-in"}) {
        asking.send(wrong);
        EXPECT_EQ(asking.line(), "{\"event\": \"refused\"}\n") << wrong;
    }
    asking.send("  14  ");
    EXPECT_EQ(asking.line(), signedOut);

    // A follower not asked to leaves its input alone: what it prints next is the broadcast.
    plain.send("14");
    asking.send("14");
    EXPECT_EQ(asking.line(), signedOut);
    runControlClient("--no-reply 12 authorization:x=" + std::string(64, 'a'));
    EXPECT_EQ(plain.line(), "{\"message\": {\"command\":5}}\n");
    EXPECT_EQ(asking.line(), "{\"message\": {\"command\":5}}\n");
    EXPECT_EQ(runControlClient("--stdin-requests 14 2>/dev/null").second, 2) << "requests on the input come while following";
}

TEST(ControlClient, ExplainsItselfAndWhatWentWrong) {
    auto [help, helpStatus] = runControlClient("--help");
    EXPECT_EQ(helpStatus, 0);
    auto lineOf = [&help = help](const std::string& start) {
        size_t at = help.find("\n" + start);
        return at == std::string::npos ? std::string() : help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    };
    EXPECT_NE(lineOf("   6  SignIn ").find("email=ADDRESS password=TEXT"), std::string::npos) << help;
    EXPECT_NE(lineOf("  29  ConnectWithUUID ").find("uuid=HOST-UUID"), std::string::npos) << help;
    EXPECT_NE(lineOf("  26  StartFollowingServiceUpdates"), "") << help;
    // A wrong argument exits 2 and is named; so is a time-out that is not a number of seconds.
    for (const char* arguments : {"999", "21", "14 bad-argument", "--bogus", "14 --timeout soon"}) {
        auto [said, status] = runControlClient(std::string(arguments) + " 2>&1");
        EXPECT_EQ(status, 2) << arguments;
        EXPECT_EQ(said.rfind("control-client: ", 0), 0u) << said;
        std::string named = std::string(arguments).substr(std::string(arguments).rfind(' ') + 1);
        EXPECT_NE(said.find("'" + named + "'"), std::string::npos) << "names the argument: " << said;
    }
    // No daemon there: one event line, and the path and the system's reason on standard error.
    const char* before = std::getenv("KLIPC_SOCKET_DIR");
    std::string saved = before ? before : "";
    ::setenv("KLIPC_SOCKET_DIR", "/nonexistent-kl-folder", 1);
    auto [failed, failedStatus] = runControlClient("--timeout 5 14 2>&1");
    if (before) ::setenv("KLIPC_SOCKET_DIR", saved.c_str(), 1);
    else ::unsetenv("KLIPC_SOCKET_DIR");
    EXPECT_EQ(failedStatus, 3) << failed;
    EXPECT_EQ(failed,
              "{\"event\": \"invalid\"}\ncontrol-client: the connection to the daemon at "
              "/nonexistent-kl-folder/com.kelvaro.portweaver.controlapp failed: No such file or directory\n");
}

}  // namespace
}  // namespace kl
