// The daemon's account client against the stand-in account server over TLS, driven through the
// control protocol as a control app drives it, and as other local users try to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "AccountServer.h"
#include "DaemonTestSupport.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using test::command;
using test::DaemonProcess;
using test::TestControlApp;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse";

DaemonProcess::Options optionsFor(int port, const std::string& caFile) {
    DaemonProcess::Options options;
    options.daemonPreferences = {{"AccountServerHost", Value("127.0.0.1")}, {"AccountServerPort", Value(int64_t(port))}};
    if (!caFile.empty()) options.environment["KL_HTTP_CA_FILE"] = caFile;
    return options;
}

std::vector<std::string> requestLines(test::AccountServer& server) {
    std::vector<std::string> lines;
    for (const auto& entry : server.requests())
        lines.push_back(entry.stringOr("method", "") + " " + entry.stringOr("path", ""));
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

uint64_t signIn(TestControlApp& app, const std::string& email, const std::string& password,
                std::optional<Dictionary>* replyOut = nullptr) {
    auto reply = app.request(command(6, {{"email", Value(email)}, {"password", Value(password)}}), 30s);
    if (replyOut) *replyOut = reply;
    return reply ? reply->find("registrarSignInResult")->asUInt().value_or(99) : 99;
}

uint64_t stateOf(TestControlApp& app) { return app.request(command(14))->find("registrarState")->asUInt().value_or(99); }

class AccountClient : public ::testing::Test {
protected:
    void SetUp() override { server.addUser(kEmail, kPassword); }
    test::AccountServer server;
};

TEST_F(AccountClient, SignInRegistersTheHostFetchesTheKeyAndKeepsTheCredentialsPrivate) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp follower, app;
    ASSERT_TRUE(follower.request(command(1)));

    EXPECT_EQ(signIn(app, kEmail, kPassword), 0u);
    EXPECT_EQ(stateOf(app), 1u);
    ASSERT_TRUE(follower.waitForMessage(2));
    EXPECT_EQ(follower.messages().front().find("registrarState")->asUInt(), 1u);
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), kEmail);

    // Registration, then the token of the id the server gave.
    ASSERT_TRUE(test::waitFor([&] { return contains(requestLines(server), "GET /api/v1/hosts/1/token"); }, 15s));
    auto lines = requestLines(server);
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("POST /api/v1/sessions"), at("POST /api/v1/hosts"));
    EXPECT_LT(at("POST /api/v1/hosts"), at("GET /api/v1/hosts/1/token"));
    bool tokenWithCookie = false;
    for (const auto& entry : server.requests()) {
        const std::string headers = entry.get("headers") ? entry.get("headers")->description() : "";
        tokenWithCookie |= entry.stringOr("path", "") == "/api/v1/hosts/1/token" && headers.find("_session_id=") != std::string::npos;
    }
    EXPECT_TRUE(tokenWithCookie) << "the token is fetched with the session cookie";

    std::filesystem::path folder = daemon.root() / "var/lib/portweaver/secrets";
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    size_t items = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
        ++items;
    }
    EXPECT_EQ(items, 1u);
    std::string log = daemon.log();
    EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password reached the log";
    std::string session;
    for (const auto& entry : server.requests()) {
        std::string headers = entry.get("headers") ? entry.get("headers")->description() : "";
        if (size_t at = headers.find("_session_id="); at != std::string::npos) session = headers.substr(at + 12, 32);
    }
    ASSERT_EQ(session.size(), 32u) << "the requests carried no session cookie";
    EXPECT_EQ(log.find(session), std::string::npos) << "the session cookie reached the log";

    // A sign-in turns host reporting on: the host list fetched at request 32 reaches the control
    // apps as message 6.
    EXPECT_FALSE(follower.hasMessage(6));
    EXPECT_EQ(app.request(command(32)), Dictionary{});
    EXPECT_TRUE(follower.waitForMessage(6, 15s));
    EXPECT_TRUE(contains(requestLines(server), "GET /api/v1/hosts"));
}

TEST_F(AccountClient, RefusedSignInsReportTheServersTextAndEmptyFieldsSendNothing) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    struct Case {
        const char* name;
        std::string password;
        std::optional<std::string> scriptedBody;  // a scripted 422 reply body
        uint64_t result;
        std::optional<std::string> error;
    } cases[] = {
        {"wrong password, the server's text", "wrong", std::nullopt, 1, "Invalid email or password."},
        {"422 with ERROR", kPassword, "ERROR", 1, std::nullopt},
        {"422 with an empty body", kPassword, "", 1, std::nullopt},
        {"empty password", "", std::nullopt, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        if (c.scriptedBody) {
            test::ScriptedReply scripted;
            scripted.method = "POST";
            scripted.path = "/api/v1/sessions";
            scripted.status = 422;
            scripted.contentType = "text/plain";
            scripted.body = *c.scriptedBody;
            server.script(scripted);
        }
        std::optional<Dictionary> reply;
        EXPECT_EQ(signIn(app, kEmail, c.password, &reply), c.result);
        const Value* error = reply ? reply->find("registrarSignInError") : nullptr;
        EXPECT_EQ(error ? std::optional<std::string>(*error->asString()) : std::nullopt, c.error);
        EXPECT_EQ(stateOf(app), 0u);
        if (c.password.empty()) {
            EXPECT_TRUE(server.requests().empty()) << "an empty password is not sent";
        }
    }
}

TEST_F(AccountClient, SignInOrAccountCreationWithoutEmailOrPasswordSendsNothing) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    server.reset();
    for (uint64_t number : {6u, 9u})
        for (const Dictionary& keys : {Dictionary{{"email", Value(kEmail)}}, Dictionary{{"password", Value(kPassword)}},
                                       Dictionary{}}) {
            SCOPED_TRACE("request " + std::to_string(number) + " with " + std::to_string(keys.size()) + " key(s)");
            auto reply = app.request(command(number, keys), 30s);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->find("registrarSignInResult")->asUInt(), 1u);
        }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(stateOf(app), 0u);
}

TEST_F(AccountClient, AnEmptyPasswordLeavesTheSavedCredentialsAlone) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    ASSERT_EQ(signIn(app, kEmail, kPassword), 0u);
    EXPECT_EQ(signIn(app, "other@example.com", ""), 1u);
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), kEmail);
}

TEST_F(AccountClient, RefusedSignInsAndAccountCreationsLeaveTheSavedCredentials) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    ASSERT_EQ(signIn(app, kEmail, kPassword), 0u);
    auto refuse = [&](const char* path, int status) {
        test::ScriptedReply scripted;
        scripted.method = "POST";
        scripted.path = path;
        scripted.status = status;
        scripted.body = R"({"email":["has already been taken"]})";
        server.script(scripted);
    };
    EXPECT_EQ(signIn(app, kEmail, "wrong"), 1u) << "the server refuses the password";
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), kEmail);
    refuse("/api/v1/sessions", 503);
    EXPECT_EQ(signIn(app, "other@example.com", "other password"), 2u) << "the server fails";
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), kEmail);
    refuse("/api/v1/users", 422);
    auto reply = app.request(command(9, {{"email", Value("taken@example.com")}, {"password", Value("long enough")}}), 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("registrarSignInResult")->asUInt(), 1u);
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), kEmail);
    EXPECT_EQ(stateOf(app), 1u);
}

// A refused second sign-in is the control app's failure only: the machine stays signed in with
// the account it had, through the ticks that follow, and no control app hears a state change.
TEST_F(AccountClient, ARefusedSecondSignInKeepsTheMachineSignedIn) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp follower, app;
    ASSERT_TRUE(follower.request(command(1)));
    ASSERT_EQ(signIn(app, kEmail, kPassword), 0u);
    ASSERT_TRUE(test::waitFor([&] { return contains(requestLines(server), "GET /api/v1/hosts/1/token"); }, 15s));
    ASSERT_TRUE(follower.waitForMessage(2));
    size_t messagesBefore = follower.messages().size();

    EXPECT_EQ(signIn(app, kEmail, "wrong"), 1u);
    // Long enough for two ticks of the account client and their host-list and presence requests.
    EXPECT_EQ(app.request(command(32)), Dictionary{});
    auto until = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(stateOf(app), 1u);
        std::this_thread::sleep_for(500ms);
    }
    auto messages = follower.messages();
    for (size_t i = messagesBefore; i < messages.size(); ++i)
        EXPECT_NE(messages[i].find("command")->asUInt(), 2u) << "a state change was broadcast";
    EXPECT_FALSE(contains(requestLines(server), "GET /api/v1/sessions/logout"));
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), kEmail);
}

TEST_F(AccountClient, AccountCreationJoinsTheServersMessagesPerField) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    test::ScriptedReply scripted;
    scripted.method = "POST";
    scripted.path = "/api/v1/users";
    scripted.status = 422;
    scripted.body = R"({"email":["is invalid","has already been taken"],"password":["is too short"]})";
    server.script(scripted);
    auto reply = app.request(command(9, {{"email", Value("x")}, {"password", Value("1")}}), 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("registrarSignInResult")->asUInt(), 1u);
    EXPECT_EQ(*reply->find("registrarCreateAccountEmailErrors")->asString(), "is invalid|has already been taken");
    EXPECT_EQ(*reply->find("registrarCreateAccountPasswordErrors")->asString(), "is too short");

    // Only password errors: no e-mail key.
    reply = app.request(command(9, {{"email", Value("new@example.com")}, {"password", Value("123")}}), 30s);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->contains("registrarCreateAccountEmailErrors"));
    EXPECT_TRUE(reply->contains("registrarCreateAccountPasswordErrors"));

    reply = app.request(command(9, {{"email", Value("new@example.com")}, {"password", Value("long enough")}}), 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("registrarSignInResult")->asUInt(), 0u);
    EXPECT_EQ(stateOf(app), 1u);
}

TEST_F(AccountClient, SignOutSendsTheLogoutWithItsCookieAndForgetsTheCredentials) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp follower, app;
    ASSERT_TRUE(follower.request(command(1)));
    ASSERT_EQ(signIn(app, kEmail, kPassword), 0u);
    ASSERT_EQ(server.state().get("sessions")->asInt(), 1);
    app.send(command(7));
    ASSERT_TRUE(test::waitFor([&] { return contains(requestLines(server), "GET /api/v1/sessions/logout"); }, 15s));
    EXPECT_TRUE(test::waitFor([&] { return server.state().get("sessions")->asInt() == 0; }, 5s))
        << "the logout request did not carry the session cookie";
    EXPECT_EQ(stateOf(app), 0u);
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), "");
    auto messages = follower.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back().find("registrarState")->asUInt(), 0u);
}

TEST_F(AccountClient, SavedCredentialsSurviveARestartAndSignInAgain) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    {
        TestControlApp app;
        ASSERT_EQ(signIn(app, kEmail, kPassword), 0u);
    }
    auto exit = daemon.terminate();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << "a signed-in daemon ends cleanly on SIGTERM";
    server.reset();
    daemon.start();
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    EXPECT_TRUE(test::waitFor([&] { return stateOf(app) == 1; }, 30s)) << "no sign-in with the saved credentials";
    EXPECT_TRUE(contains(requestLines(server), "POST /api/v1/sessions"));
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), kEmail);
}

TEST_F(AccountClient, DeletingAHostTakesOnlyServerIdsAndAnswersWithTheServersVerdict) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    ASSERT_EQ(signIn(app, kEmail, kPassword), 0u);
    ASSERT_TRUE(test::waitFor([&] { return contains(requestLines(server), "GET /api/v1/hosts/1/token"); }, 15s));
    server.reset();
    auto remove = [&](const std::string& id) {
        auto reply = app.request(command(18, {{"id", Value(id)}}), 30s);
        return reply ? *reply : Dictionary{};
    };
    // Ids that are not the server's numbers never reach a path.
    for (const char* id : {"1/../../users", "../sessions/logout?x=", "1%2F..%2F..%2Fusers", "", "-1", " 1", "1 ",
                           "1?x=2", "1#x", "\xef\xbc\x91", "123456789012345678901"}) {
        SCOPED_TRACE(std::string("id \"") + id + "\"");
        Dictionary reply = remove(id);
        EXPECT_EQ(reply.find("succeeded")->asBool(), false);
        EXPECT_EQ(reply.find("errorCode")->asUInt(), uint64_t(EINVAL));
    }
    EXPECT_TRUE(server.requests().empty()) << requestLines(server).front();

    // A host the server does not know is the server's refusal, not a lost connection or sign-in.
    Dictionary reply = remove("999");
    EXPECT_EQ(reply.find("succeeded")->asBool(), false);
    EXPECT_NE(reply.find("errorCode")->asUInt(), 0u);
    EXPECT_EQ(requestLines(server), std::vector<std::string>{"DELETE /api/v1/hosts/999"});
    EXPECT_EQ(stateOf(app), 1u);

    reply = remove("1");
    EXPECT_EQ(reply.find("succeeded")->asBool(), true);
    EXPECT_EQ(reply.find("errorCode")->asUInt(), 0u);
    EXPECT_EQ(*reply.find("errorDescription")->asString(), "");
    EXPECT_TRUE(contains(requestLines(server), "DELETE /api/v1/hosts/1"));
}

TEST_F(AccountClient, AServerThatIsDownIsANetworkFailureAndKeepsTheCredentials) {
    int closedPort = test::closedLoopbackPort();

    DaemonProcess daemon(optionsFor(closedPort, server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    EXPECT_EQ(signIn(app, kEmail, kPassword), 2u);
    EXPECT_EQ(*app.request(command(20))->find("email")->asString(), kEmail) << "kept for the tick's retries";
}

TEST_F(AccountClient, AServerCertificateThatIsNotTrustedIsRefused) {
    DaemonProcess daemon(optionsFor(server.port(), ""));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp app;
    EXPECT_EQ(signIn(app, kEmail, kPassword), 2u);
    EXPECT_FALSE(contains(requestLines(server), "POST /api/v1/sessions")) << "a request went through";
}

constexpr const char* kRefusal = "An administrator must sign this computer in";
constexpr const char* kUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// The log lines that hold text, and the refusals they account for: each line one, and those it
// says were left out since the line before.
struct ThrottledLines {
    size_t lines = 0;
    uint64_t refusals = 0;
};
ThrottledLines throttledLines(const std::string& log, const std::string& text) {
    constexpr std::string_view kHeldBack = " more since the last such line)";
    ThrottledLines found;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++found.lines;
        ++found.refusals;
        const size_t end = log.find('\n', at);
        const std::string tail = log.substr(at + text.size(), end == std::string::npos ? std::string::npos : end - at - text.size());
        if (tail.starts_with(" (") && tail.ends_with(kHeldBack))
            found.refusals += std::stoull(tail.substr(2, tail.size() - 2 - kHeldBack.size()));
    }
    return found;
}

// Who may ask what on the control socket, which every local user can reach: other users are
// refused the account, the registration, tunnels and account data; the user who signed the
// machine in, administrators and root are served.
class ControlAccess : public AccountClient {
protected:
    void SetUp() override {
        if (!test::canRunAsOtherUsers()) GTEST_SKIP() << "needs root and setpriv to run the client as another user";
        AccountClient::SetUp();
        server.addUser("mallory@example.com", "mallory-pass");
    }
    std::string email(TestControlApp& app) { return *app.request(command(20))->find("email")->asString(); }
};

TEST_F(ControlAccess, AnotherUserCannotSignOutSignInDeleteConnectOrReadTheAccount) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp follower, owner;
    ASSERT_TRUE(follower.request(command(1)));
    ASSERT_EQ(signIn(owner, kEmail, kPassword), 0u);
    ASSERT_TRUE(test::waitFor([&] { return count(requestLines(server), "GET /api/v1/hosts/1/token") == 1; }, 15s));
    ASSERT_TRUE(follower.waitForMessage(2));
    size_t messagesBefore = follower.messages().size();

    auto as = [&](const std::string& arguments) { return test::runControlClientAs(test::kNobody, daemon, arguments); };
    const auto firstRefusal = std::chrono::steady_clock::now();
    // Answered requests: each refused in its own reply shape.
    std::string signInReply = as("6 email=mallory@example.com password=mallory-pass");
    EXPECT_TRUE(has(signInReply, "\"registrarSignInResult\":1") && has(signInReply, kRefusal)) << signInReply;
    std::string create = as("9 email=eve@example.com password=long-enough-pass");
    EXPECT_TRUE(has(create, "\"registrarSignInResult\":1") && has(create, kRefusal)) << create;
    std::string remove = as("18 id=1");
    EXPECT_TRUE(has(remove, "\"succeeded\":false")) << remove;
    std::string mail = as("20");
    EXPECT_TRUE(has(mail, "\"email\":\"\"")) << mail;
    std::string hosts = as("16");
    EXPECT_TRUE(has(hosts, "{\"reply\": {}}")) << hosts;
    for (const std::string& request : std::vector<std::string>{"29 uuid=" + std::string(kUUID), "30 uuid=" + std::string(kUUID),
                                                               "31 shouldRequestHosts:b=false", "32"})
        EXPECT_TRUE(has(as(request), "{\"reply\": {}}")) << request;
    // Unanswered ones: refused without a word to the sender.
    for (const char* request : {"7", "13", "15", "17", "26", "27"}) as(std::string("--no-reply ") + request);
    EXPECT_EQ(as("--timeout 2 28 uuid=x serviceType=_ssh._tcp username=").find("reply"), std::string::npos);

    // The other user's connections are gone, so their requests reached the main loop before the
    // next one of ours, and its reply follows their handling.
    ASSERT_TRUE(test::waitFor([&] { return daemon.controlConnections() == 2; })) << daemon.controlConnections();
    // The owner's state is intact and the server was asked nothing for the other user.
    EXPECT_EQ(stateOf(owner), 1u);
    const auto refusalsOver = std::chrono::steady_clock::now();
    EXPECT_EQ(email(owner), kEmail);
    auto lines = requestLines(server);
    EXPECT_EQ(count(lines, "POST /api/v1/sessions"), 1u);
    EXPECT_EQ(count(lines, "POST /api/v1/users"), 0u);
    EXPECT_EQ(count(lines, "DELETE /api/v1/hosts/1"), 0u);
    EXPECT_EQ(count(lines, "GET /api/v1/sessions/logout"), 0u);
    EXPECT_EQ(server.state().get("sessions")->asInt(), 1);
    EXPECT_EQ(follower.messages().size(), messagesBefore) << "the sign-in state changed";
    EXPECT_FALSE(has(daemon.log(), "Received connection request for UUID"));
    EXPECT_FALSE(has(daemon.log(), "Received disconnection request for UUID"));
    // Any user may ask at will and must not fill the log: the 16 refusals make one line a minute,
    // each later line counting those left out since the one before (those after the last line
    // wait for the next). Each request starts a program as nobody, so on a busy machine the 16 may
    // take more than a minute.
    const auto refusalLines = throttledLines(daemon.log(), "not an administrator or the signed-in user");
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(refusalsOver - firstRefusal).count();
    EXPECT_GE(refusalLines.lines, 1u);
    EXPECT_LE(refusalLines.lines, size_t(1 + minutes)) << "over " << minutes << " whole minutes";
    EXPECT_LE(refusalLines.refusals, 16u);

    // Check-in and the sign-in state stay open to everyone.
    EXPECT_TRUE(has(as("14"), "\"registrarState\":1"));
    EXPECT_TRUE(has(as("1"), "\"registrarState\":1"));
}

// Messages that reveal the account go only to those who may read it: another user's checked-in
// control app hears the sign-in state (which a check-in tells anyone) and nothing of the host list.
// (Tunnel states, which need a tunnel, are scenario w's.)
TEST_F(ControlAccess, AnotherUsersControlAppHearsNothingOfTheAccount) {
    DaemonProcess daemon(optionsFor(server.port(), server.caFile()));
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp owner;
    ASSERT_TRUE(owner.request(command(1)));
    test::FollowerAs nobody(test::kNobody, daemon);
    ASSERT_TRUE(test::waitFor([&] { return daemon.controlConnections() == 2; })) << daemon.controlConnections();
    ASSERT_EQ(signIn(owner, kEmail, kPassword), 0u);
    owner.send(command(15));
    ASSERT_TRUE(owner.waitForMessage(6)) << "the host list was not announced";
    owner.send(command(7));
    ASSERT_TRUE(test::waitFor([&] {
        auto messages = owner.messages();
        return std::count_if(messages.begin(), messages.end(), [](const Dictionary& m) {
                   return m.find("command")->asUInt() == 2u;
               }) == 2;
    })) << "the sign-out was not announced";
    // The sign-out's message was the last sent: whatever nobody was sent came before it.
    ASSERT_TRUE(test::waitFor([&] {
        auto commands = nobody.commands();
        return std::count(commands.begin(), commands.end(), 2u) == 2;
    })) << "nobody did not hear the sign-in state";
    EXPECT_EQ(nobody.commands(), (std::vector<uint64_t>{2, 2}));
}

TEST_F(ControlAccess, TheSignedInUserIsServedUntilSignOutAndAnAdministratorsSignInTakesOver) {
    // The machine was signed in by nobody (an administrator then, say, but no longer).
    DaemonProcess::Options options = optionsFor(server.port(), server.caFile());
    options.daemonPreferences.set("SignedInUserID", Value(int64_t(test::kNobody)));
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.waitUntilListening());
    auto nobody = [&](const std::string& arguments) { return test::runControlClientAs(test::kNobody, daemon, arguments); };
    auto other = [&](const std::string& arguments) { return test::runControlClientAs(test::kOtherUser, daemon, arguments); };
    TestControlApp root;

    const std::string signInArguments = std::string("6 email=") + kEmail + " 'password=" + kPassword + "'";
    std::string reply = nobody(signInArguments);
    EXPECT_TRUE(has(reply, "\"registrarSignInResult\":0")) << reply;
    EXPECT_TRUE(has(nobody("20"), kEmail));
    EXPECT_TRUE(has(other("20"), "\"email\":\"\""));
    other("--no-reply 7");
    EXPECT_EQ(stateOf(root), 1u) << "another user signed the owner out";
    EXPECT_EQ(email(root), kEmail) << "root reads the account";
    // The owner's tunnel requests are served, and the log names the local asker, not the peer.
    const std::string asker = ") from a control app (uid " + std::to_string(test::kNobody) + ")";
    nobody("29 uuid=" + std::string(kUUID));
    nobody("30 uuid=" + std::string(kUUID));
    EXPECT_TRUE(daemon.waitForLog("Received connection request for UUID (\"0F1E2D3 ...\"" + asker)) << daemon.log();
    EXPECT_TRUE(daemon.waitForLog("Received disconnection request for UUID (\"0F1E2D3 ...\"" + asker))
        << daemon.log();

    // The owner's sign-out forgets the owner: signing in again is for administrators.
    nobody("--no-reply 7");
    ASSERT_TRUE(test::waitFor([&] { return stateOf(root) == 0; }));
    reply = nobody(signInArguments);
    EXPECT_TRUE(has(reply, "\"registrarSignInResult\":1") && has(reply, kRefusal)) << reply;
    EXPECT_EQ(stateOf(root), 0u);

    // Root signs in and becomes the one who signed the machine in, across a restart.
    EXPECT_EQ(signIn(root, kEmail, kPassword), 0u);
    ASSERT_TRUE(daemon.terminate());
    daemon.start();
    ASSERT_TRUE(daemon.waitUntilListening());
    TestControlApp again;
    EXPECT_TRUE(test::waitFor([&] { return stateOf(again) == 1; }, 30s));
    EXPECT_TRUE(has(nobody("20"), "\"email\":\"\""));
    EXPECT_EQ(email(again), kEmail);
}

}  // namespace
}  // namespace kl
