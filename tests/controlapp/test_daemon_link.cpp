// The control app's link with the real daemon program on a private socket folder, signed in to the
// stand-in account server where the account matters.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <QMessageBox>

#include "AccountServer.h"
#include "DaemonTestSupport.h"
#include "RecordingViews.h"
#include "controlapp/KLTAppDelegate.h"
#include "controlapp/KLTDaemonLink.h"
#include "controlapp/ui/KLTAccountViewsLink.h"
#include "controlapp/ui/KLTAppDelegateLink.h"
#include "controlapp/ui/KLTMenuletWindow.h"
#include "controlapp/ui/KLTMenuletWindowController.h"
#include "controlapp/ui/KLTViewManager.h"
#include "daemon/PWControlProtocol.h"
#include "foundation/KLTLogging.h"
#include "platform/AdminRule.h"
#include "platform/Paths.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::RecordingViews;

class DaemonLink : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<DaemonProcess>();
        ASSERT_TRUE(daemon_->waitUntilListening());
        PWServicesManager::Options serviceOptions;
        serviceOptions.archivePath = test::makeTempDir("archive") / "archive";
        serviceOptions.machineID = "this-machine";
        services_ = PWServicesManager::create(serviceOptions);
        app_ = KLTDaemonLink::create({"/opt/portweaver", services_, views_});
    }
    void TearDown() override {
        if (app_) app_->cancelDaemonConnection();
        app_.reset();
        daemon_.reset();
    }
    bool waitFor(const std::function<bool()>& predicate, Duration timeout = 10s) {
        return mainLoop().runUntil(predicate, timeout);
    }
    bool checkIn() {
        app_->checkInWithDaemon();
        EXPECT_EQ(app_->daemonState(), ePWDaemonStateTryingCheckin);
        return waitFor([&] { return app_->daemonState() == ePWDaemonStateCheckedIn; });
    }

    std::unique_ptr<DaemonProcess> daemon_;
    std::shared_ptr<PWServicesManager> services_;
    std::shared_ptr<RecordingViews> views_ = std::make_shared<RecordingViews>();
    std::shared_ptr<KLTDaemonLink> app_;
};

TEST_F(DaemonLink, CheckInLearnsTheDaemonsVersionsAndSignInState) {
    ASSERT_TRUE(checkIn());
    EXPECT_TRUE(app_->facts().daemonVersion && !app_->facts().daemonVersion->empty());
    EXPECT_TRUE(app_->facts().daemonRevision && !app_->facts().daemonRevision->empty());
    EXPECT_GT(app_->facts().daemonBuildTimeInterval, 0.0);
    EXPECT_EQ(app_->facts().tunnexVersion.value_or(""), "3.0.0");
    EXPECT_EQ(app_->registrarState(), 0u);
    EXPECT_FALSE(app_->doingDaemonUpgrade());
    // Logged before the reply is sent.
    EXPECT_EQ(daemon_->logCount("ControlApp told us it's bundle path is: \"/opt/portweaver\""), 1u);
}

TEST_F(DaemonLink, ALateCheckInReplyIsOnlyLogged) {
    clearMemoryLog();
    setLoggingLevel(kKLTLoggingLevelDebug);
    app_->checkInWithDaemon();
    // What the one-second wait at start-up does when no reply came in time.
    app_->setDaemonState(ePWDaemonStateNotCheckedIn);
    ASSERT_TRUE(waitFor([&] { return app_->checkInRepliesHandled() == 1; }));
    EXPECT_TRUE(memoryLogContains("checkInWithDaemon Reply: KLIPC_OK"));
    EXPECT_EQ(app_->daemonState(), ePWDaemonStateNotCheckedIn);
    EXPECT_FALSE(app_->facts().daemonVersion.has_value());
    setLoggingLevel(kKLTLoggingLevelInfo);
}

// A daemon that dies is reported once, with what the app knew of its hosts dropped; the app asks
// once more at once (a daemon its socket starts would answer), then waits for an announcement. The
// restarted daemon's check-in brings its sign-in state's views even though the state reads the same.
TEST_F(DaemonLink, ADaemonThatDiesIsReportedLostAndARestartedOneIsTakenAfresh) {
    int lost = 0, checkedIn = 0;
    auto onLost = app_->lost.connect([&] { ++lost; });
    auto onCheckIn = app_->checkedIn.connect([&] { ++checkedIn; });
    ASSERT_TRUE(checkIn());
    EXPECT_EQ(lost, 0);
    services_->registerHostItemWithPWDictionary(Value(Dictionary{{"name", Value(std::string("b"))},
                                                                 {"uuid", Value(std::string("4F2C"))},
                                                                 {kPWKeyTunnexConnectionStatus, Value(int64_t(5))}}));
    ASSERT_EQ(services_->hostItems().size(), 1u);
    const int signInViews = views_->signInViews;

    ::kill(daemon_->pid(), SIGKILL);
    ASSERT_TRUE(daemon_->waitForExit(10s));
    ASSERT_TRUE(waitFor([&] { return lost == 1; }));
    EXPECT_NE(app_->daemonState(), ePWDaemonStateCheckedIn);
    EXPECT_TRUE(services_->hostItems().empty()) << "the dead daemon's tunnel is still listed";
    // The check-in asked at once finds no daemon; nothing retries after it.
    ASSERT_TRUE(waitFor([&] { return app_->daemonState() == ePWDaemonStateNotCheckedIn; }));
    mainLoop().runUntil([] { return false; }, 200ms);
    EXPECT_EQ(app_->daemonState(), ePWDaemonStateNotCheckedIn);
    EXPECT_EQ(lost, 1) << "one loss, reported once";

    // The restarted daemon's own announcement that it listens brings the check-in. The test daemon
    // has a root of its own: the app watches its run folder, which it finds as it starts watching.
    paths::setRoot(daemon_->root());
    app_->observeDaemonStarts();
    paths::setRoot({});
    daemon_->start();
    ASSERT_TRUE(daemon_->waitUntilListening());
    EXPECT_TRUE(waitFor([&] { return checkedIn == 2; }));
    EXPECT_EQ(app_->daemonState(), ePWDaemonStateCheckedIn);
    EXPECT_EQ(app_->registrarState(), 0u);
    EXPECT_GT(views_->signInViews, signInViews) << "an unchanged sign-in state was not taken afresh";
    app_->lost.disconnect(onLost);
    app_->checkedIn.disconnect(onCheckIn);
}

TEST_F(DaemonLink, ACheckInThatTheDaemonsEndInterruptsIsAskedOfTheNextDaemon) {
    ASSERT_TRUE(checkIn());
    // The check-in goes out while the daemon cannot read it (stopped), and the daemon then dies
    // with it unread: its reply is the interruption, as for a check-in that a restarted daemon's
    // announcement brought over a connection whose loss had not been seen yet.
    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    app_->checkInWithDaemon();
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->waitForExit(10s));
    daemon_->start();
    ASSERT_TRUE(daemon_->waitUntilListening());
    EXPECT_TRUE(waitFor([&] { return app_->daemonState() == ePWDaemonStateCheckedIn; }))
        << "state " << int(app_->daemonState());
}

// Something at the daemon's socket that takes each connection and closes it at once: the link
// asks a few times, then counts itself interrupted and waits for a daemon to announce itself,
// rather than connecting again and again while the app shows it is still trying.
TEST_F(DaemonLink, ASocketThatClosesEveryConnectionIsTriedAFewTimesOnly) {
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->waitForExit(10s));
    const auto path = daemon_->socketPath();
    std::filesystem::remove(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 20) != 1) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted;
            ::close(fd);
        }
    });
    app_->checkInWithDaemon();
    EXPECT_TRUE(waitFor([&] { return app_->daemonState() != ePWDaemonStateTryingCheckin; }))
        << "still trying after " << accepted.load() << " connections";
    EXPECT_EQ(app_->daemonState(), ePWDaemonStateInterrupted);
    EXPECT_LE(accepted.load(), 4) << "the first check-in and three more";
    stop = true;
    closer.join();
    ::close(listener);
}

TEST_F(DaemonLink, NoDaemonLeavesTheCheckInUnanswered) {
    daemon_.reset();
    app_->checkInWithDaemon();
    // Nothing listens: the connection turns invalid and the link returns to "not checked in".
    ASSERT_TRUE(waitFor([&] { return app_->daemonState() == ePWDaemonStateNotCheckedIn; }));
    EXPECT_TRUE(waitFor([&] { return !app_->hasDaemonConnection(); }));
}

TEST_F(DaemonLink, SignInWithoutAnAccountServerFailsAndStaysSignedOut) {
    ASSERT_TRUE(checkIn());
    std::optional<uint32_t> result;
    app_->trySignInWithEmail("someone@example.org", "secret", [&](uint32_t r, std::optional<std::string>) { result = r; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 20s));
    EXPECT_NE(*result, 0u);
    EXPECT_EQ(app_->registrarState(), 0u);
}

TEST_F(DaemonLink, AFailedAccountCreationAlwaysNamesBothFields) {
    ASSERT_TRUE(checkIn());
    std::optional<uint64_t> result;
    std::optional<std::map<std::string, std::vector<std::string>>> errors;
    app_->createAccountWithEmail("someone@example.org", "secret", [&](uint64_t r, auto e) {
        result = r;
        errors = std::move(e);
    });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 20s));
    EXPECT_NE(*result, 0u);
    ASSERT_TRUE(errors);
    // This daemon reaches no account server, so it sends no error texts: each field still has its
    // one (empty) piece for the views.
    EXPECT_EQ((*errors)["email"], std::vector<std::string>{""});
    EXPECT_EQ((*errors)["password"], std::vector<std::string>{""});
    EXPECT_EQ(app_->registrarState(), 0u) << "account creation leaves the sign-in state to the daemon's messages";
}

TEST_F(DaemonLink, RepliedCommandsReachTheirCompletions) {
    ASSERT_TRUE(checkIn());
    std::optional<std::string> email;
    app_->savedEmailAddressWithCompletionBlock([&](std::string e) { email = e; });
    ASSERT_TRUE(waitFor([&] { return email.has_value(); }));
    EXPECT_EQ(*email, "");

    int connected = 0;
    app_->connectWithUUID("", [&](int, Dictionary) { ++connected; });  // refused before sending
    app_->connectWithUUID("4F2C", [&](int status, Dictionary) { connected += status == 0 ? 10 : 100; });
    ASSERT_TRUE(waitFor([&] { return connected != 0; }));
    EXPECT_EQ(connected, 10);

    // An empty host list still clears the items and tells the views.
    bool remotes = false;
    auto subscription = app_->remotesDidUpdate.connect([&] { remotes = true; });
    int updatesBefore = views_->updates;
    app_->pullCurrentHosts();
    ASSERT_TRUE(waitFor([&] { return remotes; }));
    EXPECT_GT(views_->updates, updatesBefore);
    EXPECT_TRUE(services_->hostItems().empty());
    app_->remotesDidUpdate.disconnect(subscription);
}

// A host action the user chose always comes to an outcome: sent nowhere, unanswered (the daemon
// answers a URL only when it knows one, and a stopped one answers nothing) or lost with its daemon.
TEST_F(DaemonLink, HostActionsThatCameToNothingSaySo) {
    std::vector<int> outcomes;
    auto record = [&](int outcome, Dictionary) { outcomes.push_back(outcome); };
    app_->connectWithUUID("4F2C", record);
    EXPECT_EQ(outcomes, std::vector<int>{eKLTRequestFailed}) << "no connection: nothing can answer";

    ASSERT_TRUE(checkIn());
    std::optional<int> urlOutcome;
    const auto asked = Clock::now();
    app_->URLForUUID("4F2C", "_ssh._tcp", "", [&](std::string) { urlOutcome = -1; },
                     [&](int outcome) { urlOutcome = outcome; });
    ASSERT_TRUE(waitFor([&] { return urlOutcome.has_value(); }, kPWHostActionAnswerTime + 5s));
    EXPECT_EQ(*urlOutcome, eKLTRequestUnanswered);
    EXPECT_GE(Clock::now() - asked, kPWHostActionAnswerTime) << "given up before its time";

    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    app_->disconnectWithUUID("4F2C", record);
    ASSERT_TRUE(waitFor([&] { return outcomes.size() == 2; }, kPWHostActionAnswerTime + 5s));
    EXPECT_EQ(outcomes.back(), eKLTRequestUnanswered);
    app_->connectWithUUID("4F2C", record);
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->waitForExit(10s));
    ASSERT_TRUE(waitFor([&] { return outcomes.size() == 3; }));
    EXPECT_EQ(outcomes.back(), eKLTRequestFailed) << "the daemon went away with the request";
    // The deadline of a request already answered changes nothing.
    mainLoop().runUntil([] { return false; }, kPWHostActionAnswerTime + 500ms);
    EXPECT_EQ(outcomes.size(), 3u);
}

// The host actions' alert shown now, if any.
QMessageBox* shownHostActionAlert() {
    for (auto* alert : KLTViewManager::sharedInstance().menuletWindowController().window()->findChildren<QMessageBox*>(
             QStringLiteral("hostActionAlert")))
        if (alert->isVisible()) return alert;
    return nullptr;
}

// A Disconnect that a paused daemon does not answer in time may still be carried out once it goes
// on: the alert says it has not answered yet, not that the disconnection failed.
TEST_F(DaemonLink, AnUnansweredDisconnectIsToldAsNotAnsweredYet) {
    auto app = KLTAppDelegate::create({"/opt/portweaver", services_, views_});
    app->link().checkInWithDaemon();
    ASSERT_TRUE(waitFor([&] { return app->link().daemonState() == ePWDaemonStateCheckedIn; }));
    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    KLTAppDelegateLink(app).disconnectWithUUID("4F2C");
    ASSERT_TRUE(waitFor([&] { return shownHostActionAlert() != nullptr; }, kPWHostActionAnswerTime + 5s));
    ::kill(daemon_->pid(), SIGCONT);
    QMessageBox* alert = shownHostActionAlert();
    EXPECT_EQ(alert->text().toStdString(), "Disconnect: no answer yet");
    const std::string told = alert->informativeText().toStdString();
    EXPECT_NE(told.find("has not answered yet"), std::string::npos) << told;
    EXPECT_NE(told.find("may still be carried out"), std::string::npos) << told;
    alert->close();
    app->link().cancelDaemonConnection();
}

TEST_F(DaemonLink, CommandsThatNeedAnExistingConnectionSendNothingWithoutOne) {
    bool called = false;
    app_->savedEmailAddressWithCompletionBlock([&](std::string) { called = true; });
    app_->deleteHostWithID("1", [&](bool, std::optional<Dictionary>) { called = true; });
    app_->beginHostNotifications();
    EXPECT_FALSE(app_->hasDaemonConnection());
    mainLoop().runUntil([] { return false; }, 100ms);
    EXPECT_FALSE(called);
}

TEST_F(DaemonLink, AnotherAppsRestartRequestReachesTheViews) {
    if (!isAdministrator(::geteuid())) GTEST_SKIP() << "the daemon forwards this only for an administrator";
    ASSERT_TRUE(checkIn());
    test::TestControlApp other;
    ASSERT_TRUE(other.request(ePWControlAppToDaemonCommandCheckIn));
    other.send(test::command(ePWControlAppToDaemonCommandAskOtherControlAppsToRestart,
                             {{"authorization", Value(Bytes(32, 1))}}));
    ASSERT_TRUE(waitFor([&] { return views_->relaunches == 1; }));
    EXPECT_EQ(views_->terminations, 0);
}

TEST_F(DaemonLink, PrepareForUpgradeWaitsForTheDaemonAndDropsTheLink) {
    if (!isAdministrator(::geteuid())) GTEST_SKIP() << "needs an administrator";
    ASSERT_TRUE(checkIn());
    EXPECT_TRUE(app_->sendAuthorizedCommandToDaemonAndWaitForReply(ePWControlAppToDaemonCommandPrepareForUpgrade));
    EXPECT_FALSE(app_->hasDaemonConnection());
    EXPECT_EQ(app_->daemonState(), ePWDaemonStateNotCheckedIn);
}

TEST_F(DaemonLink, AStoppedDaemonEndsTheBlockingExchangeAtItsTimeout) {
    if (!isAdministrator(::geteuid())) GTEST_SKIP() << "needs an administrator";
    ASSERT_TRUE(checkIn());
    ::kill(daemon_->pid(), SIGSTOP);
    auto start = Clock::now();
    EXPECT_FALSE(app_->sendAuthorizedCommandToDaemonAndWaitForReply(ePWControlAppToDaemonCommandPrepareForUpgrade));
    auto waited = Clock::now() - start;
    ::kill(daemon_->pid(), SIGCONT);
    // An exchange that ends early is a fault of either end (or of the daemon's process, as when
    // the kernel hung it up while stopped): what both ends said then tells which.
    if (waited < kPWBlockingExchangeTimeout) {
        std::string appLog;
        for (const auto& line : memoryLogLines()) appLog += line + "\n";
        ADD_FAILURE() << "the exchange ended early; the app logged:\n" << appLog << "the daemon logged:\n"
                      << daemon_->log();
    }
    EXPECT_GE(waited, kPWBlockingExchangeTimeout);
    EXPECT_LT(waited, kPWBlockingExchangeTimeout + 5s);
    EXPECT_TRUE(app_->hasDaemonConnection()) << "a failed exchange keeps the link";
}

constexpr const char* kEmail = "link@example.com";
constexpr const char* kPassword = "link password";

// The app delegate's link with a daemon that it signs in to the stand-in account server.
class SignedInLink : public ::testing::Test {
protected:
    void SetUp() override {
        server_.addUser(kEmail, kPassword);
        DaemonProcess::Options options;
        options.daemonPreferences = {{"AccountServerHost", Value("127.0.0.1")},
                                     {"AccountServerPort", Value(int64_t(server_.port()))}};
        options.environment["KL_HTTP_CA_FILE"] = server_.caFile().string();
        options.rootFiles["/etc/machine-id"] = "5ac1a5ac1a5ac1a5ac1a5ac1a5ac1a5a\n";
        daemon_ = std::make_unique<DaemonProcess>(options);
        ASSERT_TRUE(daemon_->waitUntilListening());
        PWServicesManager::Options serviceOptions;
        serviceOptions.archivePath = test::makeTempDir("archive") / "archive";
        serviceOptions.machineID = "this-machine";
        app_ = KLTAppDelegate::create({"/opt/portweaver", PWServicesManager::create(serviceOptions), views_});
    }
    void TearDown() override {
        if (app_) app_->link().cancelDaemonConnection();
        app_.reset();
        daemon_.reset();
    }
    bool waitFor(const std::function<bool()>& predicate, Duration timeout = 20s) {
        return mainLoop().runUntil(predicate, timeout);
    }
    KLTDaemonLink& link() { return app_->link(); }
    // Checks in and signs in as a user would; true once the app follows the signed-in daemon.
    bool signIn() {
        link().checkInWithDaemon();
        if (!waitFor([&] { return link().daemonState() == ePWDaemonStateCheckedIn; })) return false;
        std::optional<uint32_t> result;
        link().trySignInWithEmail(kEmail, kPassword, [&](uint32_t r, std::optional<std::string>) { result = r; });
        return waitFor([&] { return result.has_value(); }, 30s) && *result == 0 && link().registrarState() == 1;
    }

    test::AccountServer server_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::shared_ptr<RecordingViews> views_ = std::make_shared<RecordingViews>();
    std::shared_ptr<KLTAppDelegate> app_;
};

// A signed-in daemon that has not yet heard the account's list from the server has not said the
// account is empty: the app knows the list only once the daemon says it has it, and forgets it
// with the daemon.
TEST_F(SignedInLink, TheHostListIsKnownOnlyOnceTheDaemonHasTheAccountsList) {
    // The account server is slow with the first list: an account of this machine alone.
    test::ScriptedReply slow;
    slow.path = "/api/v1/hosts";
    slow.body = "[]";
    slow.delaySeconds = 5;
    server_.script(slow);
    ASSERT_TRUE(signIn()) << daemon_->log();
    bool pulled = false;
    auto subscription = link().remotesDidUpdate.connect([&] { pulled = true; });
    link().pullCurrentHosts();
    ASSERT_TRUE(waitFor([&] { return pulled; }));
    link().remotesDidUpdate.disconnect(subscription);
    EXPECT_FALSE(link().hostListKnown()) << "an empty list of a daemon that has not fetched the account's yet";

    // The daemon tells of the list it fetched, empty as it is.
    ASSERT_TRUE(waitFor([&] { return link().hostListKnown(); })) << daemon_->log();

    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->waitForExit(10s));
    EXPECT_TRUE(waitFor([&] { return !link().hostListKnown(); })) << "the list of a daemon that went away";
}

// Log Out while the daemon does not answer (paused): the app stays signed in, as the daemon is,
// says after the answer time that the daemon has not answered yet, and signs out when the daemon,
// going on, does.
TEST_F(SignedInLink, ASignOutTheDaemonDoesNotAnswerLeavesTheAppSignedInUntilItDoes) {
    ASSERT_TRUE(signIn()) << daemon_->log();
    const int signInViews = views_->signInViews;
    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    makeAccountViewsLink(app_)->signOut();
    EXPECT_EQ(link().registrarState(), 1u) << "signed out before the daemon said so";
    ASSERT_TRUE(waitFor([&] { return shownHostActionAlert() != nullptr; }, kPWHostActionAnswerTime + 5s));
    QMessageBox* alert = shownHostActionAlert();
    EXPECT_EQ(alert->text().toStdString(), "Log Out: no answer yet");
    EXPECT_NE(alert->informativeText().indexOf("has not answered yet"), -1) << alert->informativeText().toStdString();
    EXPECT_EQ(link().registrarState(), 1u);
    EXPECT_EQ(views_->signInViews, signInViews) << "the sign-in view shown while the daemon is signed in";
    alert->close();

    ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] { return link().registrarState() == 0; })) << "the daemon's sign-out did not reach the app";
    EXPECT_GT(views_->signInViews, signInViews);
    EXPECT_EQ(views_->signOutRefusals, 0);
}

TEST(RegistrarState, OfflineIsNeverShownToASignedOutUser) {
    auto app = KLTDaemonLink::create({});
    std::vector<uint32_t> shown;
    app->registrarStateChanged.connect([&](uint32_t s) { shown.push_back(s); });
    struct Step {
        uint32_t to, expected;
    };
    for (auto [to, expected] : {Step{2, 0}, Step{1, 1}, Step{2, 2}, Step{1, 1}, Step{0, 0}, Step{2, 0}}) {
        app->setRegistrarState(to);
        EXPECT_EQ(app->registrarState(), expected) << "to " << to;
    }
    EXPECT_EQ(shown, (std::vector<uint32_t>{1, 2, 1, 0}));
}

TEST(RegistrarState, SignInResultsMapToStates) {
    auto app = KLTDaemonLink::create({});
    app->updateSignInStateWithSignInResult(0);
    EXPECT_EQ(app->registrarState(), 1u);
    app->updateSignInStateWithSignInResult(2);
    EXPECT_EQ(app->registrarState(), 0u);
    app->updateSignInStateWithSignInResult(7);  // unknown results pass through
    EXPECT_EQ(app->registrarState(), 7u);
}

TEST(AccountErrors, SplitIntoPiecesWithAtLeastOne) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    for (const auto& c : {Case{"", {""}}, Case{"taken", {"taken"}}, Case{"too short|no digit", {"too short", "no digit"}},
                          Case{"|", {"", ""}}})
        EXPECT_EQ(splitAccountErrors(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace kl
