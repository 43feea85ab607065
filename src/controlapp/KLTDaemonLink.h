// The control app's link with the daemon: one control-socket connection, the commands the app
// sends with the handling of their replies, the daemon's messages, and the link and sign-in
// states that the views show.
//
// Threads: every sender and every state change runs on the main loop. The connection's events
// arrive on its own IPC queue; they move to the main loop except the host-list change (which only
// sends command 16 on the connection that reported it) and the tunnel status (applied to the
// services manager, which locks its host items). The blocking exchange's reply comes on the
// global pool while the main thread waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlapp/KLTAppDelegateViews.h"
#include "controlapp/KLTDaemonExchange.h"
#include "controlapp/PWDaemonState.h"
#include "daemon/model/PWServicesManager.h"
#include "foundation/ipc/klipc.h"
#include "platform/NotifyBus.h"
#include "platform/Signal.h"
#include "platform/Value.h"

namespace kl {

// The authorization item carried by privileged commands: 32 opaque bytes. The daemon decides by
// the peer's credentials; the item keeps the message's shape.
inline constexpr size_t kPWAuthorizationSize = 32;
// Posted on the system bus by a daemon once it listens: the app checks in again.
inline constexpr const char* kPWDaemonStartedNotification = "com.kelvaro.portweaver.daemon.started";
inline constexpr auto kPWBlockingExchangeTimeout = std::chrono::seconds(15);
// A host action's request (connect, disconnect, a service's URL, the sign-in state after a sign-out)
// that no reply answered within this counts as unanswered: the daemon answers these at once or not
// at all, and a daemon that is only slow (paused, busy) may still carry it out later.
inline constexpr auto kPWHostActionAnswerTime = std::chrono::seconds(5);

// What became of a host action's request, as its completion's status says.
enum KLTRequestOutcome : int {
    eKLTRequestAnswered = 0,
    eKLTRequestFailed = 1,      // no daemon to send it to, or the daemon went away with it
    eKLTRequestUnanswered = 2,  // no reply within kPWHostActionAnswerTime
};

// The pieces of an account-creation error text ("a|b"); a missing or empty text gives one empty
// piece, so the views always find both entries.
std::vector<std::string> splitAccountErrors(const std::string& text);

// What the running daemon told at check-in and in its messages since.
struct KLTDaemonFacts {
    bool sharingEnabled = false;
    bool connectedToClient = false;
    std::optional<std::string> clientAddress;
    double daemonBuildTimeInterval = 0;
    std::optional<std::string> daemonVersion;
    std::optional<std::string> daemonRevision;
    std::optional<std::string> tunnexVersion;
};

class KLTDaemonLink : public std::enable_shared_from_this<KLTDaemonLink> {
public:
    struct Options {
        std::string bundlePath;  // sent with the check-in
        std::shared_ptr<PWServicesManager> servicesManager;
        std::weak_ptr<KLTAppDelegateViews> views;
    };
    using SignInCompletion = std::function<void(uint32_t result, std::optional<std::string> error)>;
    using CreateAccountCompletion =
        std::function<void(uint64_t result, std::optional<std::map<std::string, std::vector<std::string>>> errors)>;
    using DeleteHostCompletion = std::function<void(bool succeeded, std::optional<Dictionary> error)>;
    using StringCompletion = std::function<void(std::string)>;
    // status: a KLTRequestOutcome.
    using ReplyCompletion = std::function<void(int status, Dictionary reply)>;
    // A reply's handler, run on the main loop while the link exists.
    using ReplyHandler = std::function<void(KLIPCMessageType, klipc_object_t)>;

    static std::shared_ptr<KLTDaemonLink> create(Options options);
    ~KLTDaemonLink();

    // Connection and generic senders.
    bool createDaemonConnection();
    void cancelDaemonConnection();
    bool hasDaemonConnection() const { return daemonConnection_ != nullptr; }
    void sendSimpleDaemonCommand(uint64_t command, bool withAuthorization);
    // Sends message on the current connection with its reply handled on the main loop.
    void sendWithReply(klipc_object_t message, ReplyHandler handler);
    // The one blocking exchange: message on the current connection, waiting at most 15 s for the
    // reply. Nothing without a connection or when no reply came.
    std::optional<KLTDaemonReply> sendAndWait(klipc_object_t message);
    // Sends command with the authorization and waits (15 s at most) for "succeeded"; on success
    // the connection is cancelled, since the daemon is about to go away.
    bool sendAuthorizedCommandToDaemonAndWaitForReply(uint64_t command);
    // A restarted daemon announces itself on the system bus; the link then checks in again.
    void observeDaemonStarts();

    // Commands.
    void checkInWithDaemon();
    void trySignInWithEmail(const std::string& email, const std::string& password, SignInCompletion completion);
    void createAccountWithEmail(const std::string& email, const std::string& password,
                                CreateAccountCompletion completion);
    // Command 7, then the sign-in state (14) within a host action's time: the app signs out when
    // the daemon says it did, and shows a refusal. completion (may be empty) hears a
    // KLTRequestOutcome.
    void signoutRequest(std::function<void(int outcome)> completion = {});
    void tellDaemonToTellControlAppsToQuitOrRestart(bool quit);
    void updateSignInState();
    void beginHostNotifications();
    void pullCurrentHosts();
    void endHostNotifications();
    void deleteHostWithID(const std::string& hostID, DeleteHostCompletion completion);
    void savedEmailAddressWithCompletionBlock(StringCompletion completion);
    void startFileSharingManager();
    void stopFileSharingManager();
    // failed (may be empty) hears a KLTRequestOutcome other than answered: no URL came.
    void URLForUUID(const std::string& uuid, const std::string& serviceType, const std::string& username,
                    StringCompletion completion, std::function<void(int outcome)> failed = {});
    void connectWithUUID(const std::string& uuid, ReplyCompletion completion = {});
    void disconnectWithUUID(const std::string& uuid, ReplyCompletion completion = {});
    void shouldRequestHostUpdates(bool should);
    void requestHostUpdateFromPortweaver();

    // Whether the daemon said (in the host list's reply since the last check-in) that it has the
    // account's list: an empty list before that is a list still to come. Main loop.
    bool hostListKnown() const { return hostListKnown_; }

    // Sign-in state.
    void updateSignInState(uint32_t state);
    void updateSignInStateWithSignInResult(uint32_t result);
    void changeRegistrarStateToNotSignedIn() { updateSignInState(0); }
    // Refuses 0 -> 2: "signed in but offline" is never shown to a user who is not signed in.
    void setRegistrarState(uint32_t state);
    uint32_t registrarState() const { return registrarState_; }
    Signal<uint32_t> registrarStateChanged;
    // Posted on the main loop after a host list was pulled.
    Signal<> remotesDidUpdate;
    // A daemon answered a check-in (on the main loop). By then the link has taken the sign-in and
    // connection states afresh from that daemon and asked for its host list.
    Signal<> checkedIn;
    // No daemon answers: the one checked in with went away, or a check-in found none (on the main
    // loop). What the app knew of hosts and tunnels went with it.
    Signal<> lost;

    // Authorization.
    bool checkGenericAuthorization() const;
    void addAuthorization(klipc_object_t message, const char* operation) const;
    const std::vector<uint8_t>& genericAuthorization() const { return genericAuthorization_; }
    void resetGenericAuthorization();

    // Link state and what the daemon told.
    PWDaemonState daemonState() const { return daemonState_.load(); }
    void setDaemonState(PWDaemonState state) { daemonState_.store(state); }
    // Check-in replies handled (late ones included), for those that wait for one.
    size_t checkInRepliesHandled() const { return checkInReplies_.load(); }
    const KLTDaemonFacts& facts() const { return facts_; }
    // As a check-in reply would set them.
    void setFacts(KLTDaemonFacts facts) { facts_ = std::move(facts); }
    // An upgrade of the daemon is under way; the next check-in reply ends it.
    bool doingDaemonUpgrade() const { return doingDaemonUpgrade_; }
    void setDoingDaemonUpgrade(bool doing) { doingDaemonUpgrade_ = doing; }

private:
    explicit KLTDaemonLink(Options options);
    void handleEvent(klipc_connection_t connection, uint64_t number, KLIPCMessageType type, klipc_object_t object);
    void handleDaemonMessage(klipc_connection_t connection, klipc_object_t message);
    void handleConnectionStatus(klipc_object_t message);
    void handleCheckInReply(KLIPCMessageType type, klipc_object_t reply, uint64_t number);
    void handleHostsReply(KLIPCMessageType type, klipc_object_t reply);
    void updateConnectionStateFromMessage(klipc_object_t message);
    void updateSignInStateFromMessage(klipc_object_t message);
    // What a sign-in state brings to the views and the daemon, whether or not it changed.
    void followSignInState(uint32_t state);
    void daemonStoppedAnswering();
    void pullCurrentHostsOn(klipc_connection_t connection);
    void sendUUIDCommand(uint64_t command, const std::string& uuid, ReplyCompletion completion);
    // A host action's request: handler runs once, on the main loop, with a KLTRequestOutcome and
    // the reply (null unless answered); at once when there is no connection to send it on.
    using HostActionHandler = std::function<void(int outcome, klipc_object_t reply)>;
    void sendHostAction(klipc_object_t message, HostActionHandler handler);
    // Sends message with its reply handled by handler on the main loop, keeping this object weakly.
    void sendWithReply(klipc_connection_t connection, klipc_object_t message,
                       std::function<void(KLTDaemonLink&, KLIPCMessageType, klipc_object_t)> handler);
    template <class F> void withViews(F f) const {
        if (auto views = options_.views.lock()) f(*views);
    }

    Options options_;
    klipc_connection_t daemonConnection_ = nullptr;  // main loop only
    uint64_t connectionNumber_ = 0;                  // daemonConnection_'s, counted; main loop only
    uint64_t checkInNumber_ = 0;                     // the last check-in sent, counted; main loop only
    int interruptedCheckIns_ = 0;                    // in a row, asked again; main loop only
    bool lostReported_ = false;                      // since the last check-in answered; main loop only
    bool sessionAccessibilitySwitched_ = false;      // main loop only
    std::atomic<PWDaemonState> daemonState_{ePWDaemonStateNotCheckedIn};
    std::atomic<size_t> checkInReplies_{0};
    uint32_t registrarState_ = 0;
    bool hostListKnown_ = false;  // main loop only
    std::vector<uint8_t> genericAuthorization_;
    KLTDaemonFacts facts_;
    bool doingDaemonUpgrade_ = false;
    std::unique_ptr<NotifyBus::Observer> daemonStartedObserver_;
};

}  // namespace kl
