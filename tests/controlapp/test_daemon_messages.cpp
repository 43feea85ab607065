// The daemon's own messages to the control app: tunnel states and host-list changes arrive on the
// connection's queue while the main loop reads the host items, as the rows do; what the app does in
// its desktop session on them (notifications) and on checking in (the accessibility switch).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "RecordingViews.h"
#include "controlapp/KLTDaemonLink.h"
#include "controlapp/desktop/KLTDesktopNotificationPresenter.h"
#include "daemon/PWControlProtocol.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/klipc.h"
#include "screen/apps/AccessibilitySession.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

// The daemon's end of the control socket: keeps the app's connection to push messages on, and
// answers the host-list request with each host's latest tunnel state.
class PushingDaemon {
public:
    explicit PushingDaemon(std::vector<std::string> hosts) : shared_(std::make_shared<Shared>()) {
        for (const auto& uuid : hosts) shared_->status[uuid] = 0;
        listener_ = klipc_connection_create_listener(kPWControlServiceName, nullptr);
        klipc_connection_set_event_handler(listener_, [shared = shared_](KLIPCMessageType kind, klipc_object_t peer) {
            if (kind != KLIPC_LISTENER_NEW_CONNECTION) return;
            klipc_connection_set_event_handler(peer, [shared](KLIPCMessageType kind, klipc_object_t m) {
                if (kind != KLIPC_OK || klipc_dictionary_get_uint64(m, kPWKeyCommand) != ePWControlAppToDaemonCommandReportHosts)
                    return;
                klipc_send_reply(m, [shared](klipc_object_t reply) {
                    std::lock_guard lock(shared->mutex);
                    klipc_object_t array = klipc_array_create();
                    for (const auto& [uuid, status] : shared->status) {
                        klipc_object_t host = klipc_dictionary_create();
                        klipc_dictionary_set_string(host, "uuid", uuid.c_str());
                        klipc_dictionary_set_string(host, "name", uuid.c_str());
                        klipc_dictionary_set_int64(host, "status", 1);
                        klipc_dictionary_set_int64(host, kPWKeyTunnexConnectionStatus, status);
                        klipc_array_append_value(array, host);
                        klipc_release(host);
                    }
                    klipc_dictionary_set_value(reply, "hosts_array", array);
                    klipc_release(array);
                    ++shared->reportsServed;
                });
            });
            klipc_connection_resume(peer);
            std::lock_guard lock(shared->mutex);
            if (!shared->peer) shared->peer = klipc_retain(peer);
        });
        klipc_connection_resume(listener_);
    }
    ~PushingDaemon() {
        klipc_connection_cancel(listener_);
        klipc_release(listener_);
        std::lock_guard lock(shared_->mutex);
        if (shared_->peer) {
            klipc_connection_cancel(shared_->peer);
            klipc_release(shared_->peer);
        }
    }
    bool connected() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->peer != nullptr;
    }
    int reportsServed() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->reportsServed;
    }
    void pushStatus(const std::string& uuid, int64_t status) {
        klipc_object_t message = klipc_dictionary_create();
        klipc_dictionary_set_uint64(message, kPWKeyCommand, ePWDaemonToControlAppCommandConnectionStatus);
        klipc_dictionary_set_string(message, kPWKeyUUID, uuid.c_str());
        klipc_dictionary_set_int64(message, kPWKeyTunnexConnectionStatus, status);
        std::lock_guard lock(shared_->mutex);
        shared_->status[uuid] = status;
        klipc_connection_send_message(shared_->peer, message);
        klipc_release(message);
    }
    void pushHostsChanged() {
        klipc_object_t message = klipc_dictionary_create();
        klipc_dictionary_set_uint64(message, kPWKeyCommand, ePWDaemonToControlAppCommandHostsChanged);
        std::lock_guard lock(shared_->mutex);
        klipc_connection_send_message(shared_->peer, message);
        klipc_release(message);
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<std::string, int64_t> status;
        klipc_connection_t peer = nullptr;
        int reportsServed = 0;
    };
    std::shared_ptr<Shared> shared_;
    klipc_connection_t listener_ = nullptr;
};

// A daemon link with its services manager, connected to the daemon with its host list loaded.
struct ConnectedApp {
    std::shared_ptr<PWServicesManager> services;
    std::shared_ptr<test::RecordingViews> views = std::make_shared<test::RecordingViews>();
    std::shared_ptr<KLTDaemonLink> app;

    void connect(PushingDaemon& daemon, size_t hostCount) {
        PWServicesManager::Options options;
        options.archivePath = test::makeTempDir("archive") / "archive";
        options.machineID = "this-machine";
        services = PWServicesManager::create(options);
        app = KLTDaemonLink::create({"/opt/portweaver", services, views});
        ASSERT_TRUE(app->createDaemonConnection());
        app->beginHostNotifications();
        ASSERT_TRUE(mainLoop().runUntil([&] { return daemon.connected(); }, 10s));
        daemon.pushHostsChanged();
        ASSERT_TRUE(mainLoop().runUntil([&] { return services->hostItems().size() == hostCount; }, 10s));
    }
};

TEST(DaemonMessages, TunnelStatesAndHostListChangesFromTheConnectionsQueueMeetTheMainLoopsReaders) {
    ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("sockets").c_str(), 1);
    const std::vector<std::string> hosts{"host-a", "host-b", "host-c"};
    PushingDaemon daemon(hosts);
    ConnectedApp connected;
    ASSERT_NO_FATAL_FAILURE(connected.connect(daemon, hosts.size()));
    auto& [services, views, app] = connected;

    // The pusher ends with every tunnel up and one more host-list change, so whichever reply the
    // main loop takes last, every host ends connected.
    std::atomic<bool> pushed{false};
    std::jthread pusher([&] {
        for (int round = 0; round < 60; ++round) {
            for (const auto& uuid : hosts) daemon.pushStatus(uuid, round % 6);
            if (round % 10 == 0) daemon.pushHostsChanged();
        }
        for (const auto& uuid : hosts) daemon.pushStatus(uuid, 5);
        daemon.pushHostsChanged();
        pushed = true;
    });

    int tornStates = 0;
    auto allConnected = [&] {
        auto items = services->hostItems();
        bool all = items.size() == hosts.size();
        for (const auto& item : items) {
            const auto state = item->displayState();
            const bool whole = (!state.connected || (state.available && state.modelImageSuffix == "_connected")) &&
                               (!state.connecting || state.available);
            if (!whole) ++tornStates;
            all = all && state.connected;
        }
        return all;
    };
    ASSERT_TRUE(mainLoop().runUntil([&] { return pushed && daemon.reportsServed() >= 8 && allConnected(); }, 20s));
    pusher.join();
    // Replies still under way change nothing: the last one carries the same states.
    mainLoop().runUntil([] { return false; }, 300ms);
    EXPECT_TRUE(allConnected());
    EXPECT_EQ(tornStates, 0);
    EXPECT_GT(views->updates, 0);
    app->cancelDaemonConnection();
}

// Each host-list reply brings the whole list afresh: it replaces the list in one step, so a reader
// (the host list on the main loop) never meets it emptied or half filled, which would drop the
// user's selection of a host that never went away.
TEST(DaemonMessages, AHostListReplyReplacesTheListInOneStep) {
    ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("sockets").c_str(), 1);
    const std::vector<std::string> hosts{"host-a", "host-b", "host-c"};
    PushingDaemon daemon(hosts);
    ConnectedApp connected;
    ASSERT_NO_FATAL_FAILURE(connected.connect(daemon, hosts.size()));
    auto& [services, views, app] = connected;
    std::mutex mutex;
    std::vector<size_t> seen;  // the list's length at each announced change
    const auto observation = services->hostItemsDidChange.connect([&, services = services] {
        const size_t count = services->hostItems().size();
        std::lock_guard lock(mutex);
        seen.push_back(count);
    });
    daemon.pushHostsChanged();
    const bool replied = mainLoop().runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return !seen.empty() && seen.back() == hosts.size();
        },
        10s);
    services->hostItemsDidChange.disconnect(observation);
    ASSERT_TRUE(replied);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, std::vector<size_t>{hosts.size()}) << "the list was seen on its way from the old to the new";
    app->cancelDaemonConnection();
}

// The daemon's end for a sign-out: request 7 signs the machine out unless this daemon refuses it
// (as it does for a user who did not sign the machine in); request 14 answers the state.
class SignOutDaemon {
public:
    explicit SignOutDaemon(bool refuses) : shared_(std::make_shared<Shared>()) {
        shared_->refuses = refuses;
        listener_ = klipc_connection_create_listener(kPWControlServiceName, nullptr);
        klipc_connection_set_event_handler(listener_, [shared = shared_](KLIPCMessageType kind, klipc_object_t peer) {
            if (kind != KLIPC_LISTENER_NEW_CONNECTION) return;
            klipc_connection_set_event_handler(peer, [shared](KLIPCMessageType kind, klipc_object_t m) {
                if (kind != KLIPC_OK) return;
                const uint64_t command = klipc_dictionary_get_uint64(m, kPWKeyCommand);
                std::lock_guard lock(shared->mutex);
                if (command == ePWControlAppToDaemonCommandSignOut) {
                    ++shared->signOuts;
                    if (!shared->refuses) shared->state = 0;
                } else if (command == ePWControlAppToDaemonCommandSignInState) {
                    const uint64_t state = shared->state;
                    klipc_send_reply(m, [state](klipc_object_t reply) {
                        klipc_dictionary_set_uint64(reply, kPWKeyRegistrarState, state);
                    });
                }
            });
            klipc_connection_resume(peer);
        });
        klipc_connection_resume(listener_);
    }
    ~SignOutDaemon() {
        klipc_connection_cancel(listener_);
        klipc_release(listener_);
    }
    int signOuts() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->signOuts;
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        bool refuses = false;
        uint64_t state = 1;
        int signOuts = 0;
    };
    std::shared_ptr<Shared> shared_;
    klipc_connection_t listener_ = nullptr;
};

// A sign-out the daemon refuses leaves the app signed in, on its account view, saying so; one it
// takes signs the app out.
TEST(DaemonMessages, ASignOutTheDaemonRefusesKeepsTheAppSignedInAndSaysSo) {
    for (bool refuses : {true, false}) {
        SCOPED_TRACE(refuses ? "refused" : "taken");
        ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("sockets").c_str(), 1);
        SignOutDaemon daemon(refuses);
        PWServicesManager::Options options;
        options.archivePath = test::makeTempDir("archive") / "archive";
        options.machineID = "this-machine";
        auto views = std::make_shared<test::RecordingViews>();
        auto app = KLTDaemonLink::create({"/opt/portweaver", PWServicesManager::create(options), views});
        ASSERT_TRUE(app->createDaemonConnection());
        app->updateSignInState(1);
        const int signInViews = views->signInViews;

        app->signoutRequest();
        ASSERT_TRUE(mainLoop().runUntil([&] { return views->signOutRefusals > 0 || views->signInViews > signInViews; },
                                        10s))
            << "the app did not learn the outcome";
        mainLoop().runUntil([] { return false; }, 200ms);
        EXPECT_EQ(daemon.signOuts(), 1);
        EXPECT_EQ(app->registrarState(), refuses ? 1u : 0u);
        EXPECT_EQ(views->signOutRefusals, refuses ? 1 : 0);
        EXPECT_EQ(views->signInViews - signInViews, refuses ? 0 : 1);
        app->cancelDaemonConnection();
    }
}

// One desktop session for the suite (the program's session bus is opened once per process): a
// session bus, at-spi2-core's accessibility bus on it, and a notification server.
class DesktopSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists(test::kDbusDaemon) || !std::filesystem::exists(test::kBusLauncher)) return;
        ::setenv("GSETTINGS_BACKEND", "memory", 1);  // the launcher keeps the switch off the user's settings
        bus_ = new test::SessionBus();
        if (!bus_->started() || !bus_->startAccessibilityBus()) return;
        notifications_ = new test::StandinProcess({KL_NOTIFICATION_SERVER_PATH});
        if (!notifications_->waitForEvent("ready", 20s)) return;
        ready_ = true;
    }
    static void TearDownTestSuite() {
        delete notifications_;
        delete bus_;
        notifications_ = nullptr;
        bus_ = nullptr;
    }
    void SetUp() override {
        KL_REQUIRE_SESSION_BUS_TOOLS();
        ASSERT_TRUE(ready_) << "the session bus, its accessibility bus or the notification server did not start";
        ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("sockets").c_str(), 1);
    }
    static std::optional<bool> accessibilityEnabled() {
        QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
        QDBusMessage reply = QDBusConnection::sessionBus().call(get);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().empty()) return std::nullopt;
        return reply.arguments().front().value<QDBusVariant>().variant().toBool();
    }
    static void setAccessibilityEnabled(bool on) {
        QDBusMessage set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Set"));
        set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(on));
        QDBusConnection::sessionBus().call(set);
    }

    static inline test::SessionBus* bus_ = nullptr;
    static inline test::StandinProcess* notifications_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(DesktopSession, TunnelStatesFromTheDaemonReachTheDesktopsNotificationServer) {
    installDesktopNotificationPresenter();  // as the program does
    PushingDaemon daemon({"studio"});
    ConnectedApp connected;
    ASSERT_NO_FATAL_FAILURE(connected.connect(daemon, 1));
    auto& app = connected.app;

    // Up, down, trying (shown nowhere), and down again after trying: three notifications.
    for (int64_t state : {5, 0, 3, 0}) daemon.pushStatus("studio", state);
    const size_t from = notifications_->lineCount();
    auto notified = [&] {
        std::vector<std::pair<std::string, std::string>> seen;
        auto lines = notifications_->lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].value("event", "") == "notify")
                seen.emplace_back(lines[i].value("summary", ""), lines[i].value("body", ""));
        return seen;
    };
    ASSERT_TRUE(mainLoop().runUntil([&] { return notified().size() >= 3; }, 20s)) << notified().size();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Connected to peer", "Now connected to studio"},
        {"Peer Disconnected", "studio is no longer connected"},
        {"Connection failed", "Could not connect to studio"},
    };
    EXPECT_EQ(notified(), expected);
    EXPECT_EQ(notifications_->lines().back().value("app_name", ""), "Port Weaver");
    EXPECT_EQ(notifications_->lines().back().value("desktop_entry", ""), "com.kelvaro.portweaver.controlapp");
    app->cancelDaemonConnection();
    KLTUserNotificationManager::sharedInstance().setPresenter(std::make_shared<KLTLogUserNotificationPresenter>());
}

TEST_F(DesktopSession, CheckingInSwitchesOnTheSessionsAccessibilityOnce) {
    ASSERT_EQ(accessibilityEnabled(), false);
    PushingDaemon daemon({});
    auto views = std::make_shared<test::RecordingViews>();
    auto app = KLTDaemonLink::create({"/opt/portweaver", nullptr, views});
    app->checkInWithDaemon();
    EXPECT_TRUE(mainLoop().runUntil([] { return accessibilityEnabled() == true; }, 20s));

    // Once: a user who switches it off again is not overruled by the next check-in.
    setAccessibilityEnabled(false);
    ASSERT_EQ(accessibilityEnabled(), false);
    app->checkInWithDaemon();
    mainLoop().runUntil([] { return false; }, 500ms);
    EXPECT_EQ(accessibilityEnabled(), false);
    app->cancelDaemonConnection();
}

}  // namespace
}  // namespace kl
