#include "controlapp/KLTDaemonLink.h"

#include <sys/random.h>

#include "controlapp/KLIPCReading.h"
#include "controlapp/desktop/SessionAccessibility.h"
#include "daemon/PWControlProtocol.h"
#include "foundation/KLTLogging.h"
#include "foundation/ipc/IPCNameTables.h"
#include "platform/AdminRule.h"
#include "platform/Executors.h"

namespace kl {

std::shared_ptr<KLTDaemonLink> KLTDaemonLink::create(Options options) {
    return std::shared_ptr<KLTDaemonLink>(new KLTDaemonLink(std::move(options)));
}

KLTDaemonLink::KLTDaemonLink(Options options) : options_(std::move(options)) { resetGenericAuthorization(); }

KLTDaemonLink::~KLTDaemonLink() {
    if (daemonConnection_) {
        klipc_connection_cancel(daemonConnection_);
        klipc_release(daemonConnection_);
    }
}

bool KLTDaemonLink::createDaemonConnection() {
    if (daemonConnection_) return true;
    klipc_connection_t connection = klipc_connection_create_client(kPWControlServiceName, nullptr, true);
    if (!connection) {
        KLLog(kKLTLoggingLevelError, "Couldn't create daemon connection");
        return false;
    }
    std::weak_ptr<KLTDaemonLink> weak = weak_from_this();
    // The connection is known by its number: a new one may take the address of one that is gone,
    // whose last events may still be on their way.
    const uint64_t number = ++connectionNumber_;
    klipc_connection_set_event_handler(connection, [weak, connection, number](KLIPCMessageType type,
                                                                             klipc_object_t object) {
        if (auto self = weak.lock()) self->handleEvent(connection, number, type, object);
    });
    klipc_connection_resume(connection);
    daemonConnection_ = connection;
    return true;
}

void KLTDaemonLink::cancelDaemonConnection() {
    if (daemonConnection_) {
        KLLog(kKLTLoggingLevelInfo, "Cancelling daemon connection");
        klipc_connection_cancel(daemonConnection_);
        klipc_release(daemonConnection_);
        daemonConnection_ = nullptr;
    }
    setDaemonState(ePWDaemonStateNotCheckedIn);
}

void KLTDaemonLink::handleEvent(klipc_connection_t connection, uint64_t number, KLIPCMessageType type,
                                klipc_object_t object) {
    std::weak_ptr<KLTDaemonLink> weak = weak_from_this();
    switch (type) {
    case KLIPC_ERROR_CONNECTION_INTERRUPTED:
        KLLog(kKLTLoggingLevelError, "Daemon connection interrupted");
        mainLoop().post([weak, number] {
            auto self = weak.lock();
            if (!self || self->connectionNumber_ != number || self->daemonState() != ePWDaemonStateCheckedIn) return;
            self->setDaemonState(ePWDaemonStateInterrupted);
            self->daemonStoppedAnswering();
            // Asked again at once: a daemon that its socket starts on demand comes up for it, and
            // without one the new connection turns invalid. A daemon started later announces itself.
            self->checkInWithDaemon();
        });
        break;
    case KLIPC_ERROR_CONNECTION_INVALID:
        KLLog(kKLTLoggingLevelError, "Daemon connection invalid");
        mainLoop().post([weak, number] {
            auto self = weak.lock();
            if (!self || !self->daemonConnection_ || self->connectionNumber_ != number) return;
            // Only a connection that could not reach a daemon turns invalid: none answers.
            self->cancelDaemonConnection();
            self->daemonStoppedAnswering();
        });
        break;
    case KLIPC_OK:
        handleDaemonMessage(connection, object);
        break;
    default:
        break;
    }
}

void KLTDaemonLink::handleDaemonMessage(klipc_connection_t connection, klipc_object_t message) {
    uint64_t command = klipc_dictionary_get_uint64(message, kPWKeyCommand);
    if (command == 0) {
        KLLog(kKLTLoggingLevelDebug, "COMMAND:0. Value couldn't be read from dictionary; ignore");
        return;
    }
    const char* name = CFStringFromDaemonToControlAppCommand(command);
    // Work for the main loop keeps the message until it ran.
    auto onMain = [this, message](std::function<void(KLTDaemonLink&, klipc_object_t)> work) {
        std::weak_ptr<KLTDaemonLink> weak = weak_from_this();
        mainLoop().post([weak, held = ipcRef(message), work = std::move(work)] {
            if (auto self = weak.lock()) work(*self, held.get());
        });
    };
    switch (command) {
    case ePWDaemonToControlAppCommandConnectedChanged:
        KLLog(kKLTLoggingLevelDebug, "COMMAND: %s", name);
        onMain([](KLTDaemonLink& self, klipc_object_t m) { self.updateConnectionStateFromMessage(m); });
        break;
    case ePWDaemonToControlAppCommandSignedInChanged:
        KLLog(kKLTLoggingLevelDebug, "COMMAND: %s", name);
        onMain([](KLTDaemonLink& self, klipc_object_t m) { self.updateSignInStateFromMessage(m); });
        break;
    case ePWDaemonToControlAppCommandSharingEnabledChanged:
        KLLog(kKLTLoggingLevelDebug, "COMMAND: %s", name);
        onMain([](KLTDaemonLink& self, klipc_object_t m) {
            self.facts_.sharingEnabled = klipc_dictionary_get_bool(m, "sharingEnabled");
        });
        break;
    case ePWDaemonToControlAppCommandQuit:
        KLLog(kKLTLoggingLevelDebug, "COMMAND: %s", name);
        onMain([](KLTDaemonLink& self, klipc_object_t) { self.withViews([](auto& v) { v.terminate(); }); });
        break;
    case ePWDaemonToControlAppCommandRestart:
        KLLog(kKLTLoggingLevelDebug, "COMMAND: %s", name);
        onMain([](KLTDaemonLink& self, klipc_object_t) { self.withViews([](auto& v) { v.relaunch(); }); });
        break;
    case ePWDaemonToControlAppCommandHostsChanged:
        KLLog(kKLTLoggingLevelDebug, "COMMAND: %s", name);
        // Asked on the connection that reported the change: the current connection belongs to the
        // main loop and this runs on the IPC queue.
        pullCurrentHostsOn(connection);
        break;
    case ePWDaemonToControlAppCommandHostDeleted:
        KLLog(kKLTLoggingLevelDebug, "COMMAND: %s", name);
        onMain([](KLTDaemonLink& self, klipc_object_t) {
            self.updateSignInState(0);
            self.withViews([](auto& v) { v.chooseSignInView(); });
        });
        break;
    case ePWDaemonToControlAppCommandConnectionStatus:
        KLLog(kKLTLoggingLevelDebug, "COMMAND: ePWDaemonToControlAppCommandConnectionStatus");
        handleConnectionStatus(message);
        break;
    default:
        KLLog(kKLTLoggingLevelDebug, "COMMAND:Unhandled COMMAND.");
        break;
    }
}

void KLTDaemonLink::sendWithReply(klipc_connection_t connection, klipc_object_t message,
                                   std::function<void(KLTDaemonLink&, KLIPCMessageType, klipc_object_t)> handler) {
    std::weak_ptr<KLTDaemonLink> weak = weak_from_this();
    klipc_connection_send_message_with_reply(connection, message, klipc_queue_main(),
                                             [weak, handler = std::move(handler)](KLIPCMessageType type, klipc_object_t reply) {
                                                 if (auto self = weak.lock()) handler(*self, type, reply);
                                             });
}

void KLTDaemonLink::checkInWithDaemon() {
    IPCRef message = ipcAdopt(createDaemonConnection() ? klipc_dictionary_create() : nullptr);
    if (!message) {
        setDaemonState(ePWDaemonStateNotCheckedIn);
        return;
    }
    klipc_dictionary_set_uint64(message.get(), kPWKeyCommand, ePWControlAppToDaemonCommandCheckIn);
    klipc_dictionary_set_string(message.get(), "controlapp_bundlepath", options_.bundlePath.c_str());
    klipc_dictionary_set_bool(message.get(), "turnonAX", true);
    // The daemon, root and outside the desktop, cannot reach this session's accessibility bus: the
    // app, which lives in the session, switches it on as it checks in, once.
    if (!sessionAccessibilitySwitched_) {
        sessionAccessibilitySwitched_ = true;
        switchOnSessionAccessibility();
    }
    KLLog(kKLTLoggingLevelDebug, "checkInWithDaemon: kPWKeyCommand, %s",
          CFStringFromControlAppToDaemonCommand(ePWControlAppToDaemonCommandCheckIn));
    const uint64_t number = ++checkInNumber_;
    sendWithReply(daemonConnection_, message.get(),
                  [number](KLTDaemonLink& self, KLIPCMessageType type, klipc_object_t reply) {
                      self.handleCheckInReply(type, reply, number);
                      ++self.checkInReplies_;
                  });
    setDaemonState(ePWDaemonStateTryingCheckin);
}

namespace {
// How often in a row a check-in that the daemon's going away interrupted is asked again.
constexpr int kMaxInterruptedCheckIns = 3;
}  // namespace

void KLTDaemonLink::handleCheckInReply(KLIPCMessageType type, klipc_object_t reply, uint64_t number) {
    KLLog(kKLTLoggingLevelDebug, "checkInWithDaemon Reply: %s", CFStringFromIPCMessageType(type));
    // A reply that comes after the wait gave up (or after a cancel) is only logged, and so is the
    // reply to an earlier check-in (its connection cancelled) while a later one waits.
    if (daemonState() != ePWDaemonStateTryingCheckin || number != checkInNumber_) return;
    doingDaemonUpgrade_ = false;
    if (type == KLIPC_ERROR_CONNECTION_INVALID) {
        setDaemonState(ePWDaemonStateNotCheckedIn);
        daemonStoppedAnswering();
        return;
    }
    if (type == KLIPC_ERROR_CONNECTION_INTERRUPTED) {
        // Asked over a connection whose daemon had just gone (a restarted daemon's announcement
        // can come before that loss is seen here): the next send connects anew, so ask again. With
        // no daemon there the new connection turns invalid, which ends the asking; a daemon that
        // drops every connection is asked a few times, then the link counts as interrupted.
        if (++interruptedCheckIns_ <= kMaxInterruptedCheckIns) {
            KLLog(kKLTLoggingLevelInfo, "The daemon went away during the check-in; checking in again");
            checkInWithDaemon();
        } else {
            KLLog(kKLTLoggingLevelError, "The daemon ended %d check-ins in a row; waiting for it to start again",
                  interruptedCheckIns_);
            interruptedCheckIns_ = 0;
            setDaemonState(ePWDaemonStateInterrupted);
            daemonStoppedAnswering();
        }
        return;
    }
    if (type != KLIPC_OK) return;
    interruptedCheckIns_ = 0;
    lostReported_ = false;
    // Whether this daemon has the account's list is its own to say, in the pull's reply.
    hostListKnown_ = false;
    updateConnectionStateFromMessage(reply);
    // A daemon that restarted knows nothing of what the last one told this app, and its state may
    // read the same as before: every check-in takes the sign-in state and the host list afresh.
    const auto signInState = uint32_t(klipc_dictionary_get_uint64(reply, kPWKeyRegistrarState));
    if (signInState == registrarState_) followSignInState(signInState);
    else updateSignInState(signInState);
    if (registrarState_ != 0) {
        // A restarted daemon reports changes of its host list only once asked to again.
        beginHostNotifications();
        pullCurrentHosts();
    }
    facts_.sharingEnabled = klipc_dictionary_get_bool(reply, "sharingEnabled");
    facts_.daemonBuildTimeInterval = klipc_dictionary_get_double(reply, "buildDate");
    if (auto version = ipcString(reply, "version")) facts_.daemonVersion = version;
    if (auto revision = ipcString(reply, "revision")) facts_.daemonRevision = revision;
    setDaemonState(ePWDaemonStateCheckedIn);
    if (auto version = ipcString(reply, "tunnexVersion")) facts_.tunnexVersion = version;
    checkedIn.emit();
}

void KLTDaemonLink::daemonStoppedAnswering() {
    if (lostReported_) return;
    lostReported_ = true;
    KLLog(kKLTLoggingLevelInfo, "No daemon answers");
    facts_.connectedToClient = false;
    facts_.clientAddress.reset();
    hostListKnown_ = false;
    // Its tunnels ended with it, and a daemon that comes back reports hosts of its own: nothing of
    // the last one's list stays to be shown or acted on.
    if (options_.servicesManager) options_.servicesManager->removeAllHostItems();
    lost.emit();
    withViews([](auto& v) { v.updateUIState(); });
}

void KLTDaemonLink::updateConnectionStateFromMessage(klipc_object_t message) {
    facts_.connectedToClient = klipc_dictionary_get_bool(message, "connected");
    facts_.clientAddress = facts_.connectedToClient ? ipcString(message, "connectionAddress") : std::nullopt;
    withViews([](auto& v) { v.updateUIState(); });
}

void KLTDaemonLink::updateSignInStateFromMessage(klipc_object_t message) {
    updateSignInState(uint32_t(klipc_dictionary_get_uint64(message, kPWKeyRegistrarState)));
}

void KLTDaemonLink::updateSignInStateWithSignInResult(uint32_t result) {
    updateSignInState(result == 0 ? 1 : result <= 3 ? 0 : result);
}

void KLTDaemonLink::updateSignInState(uint32_t state) {
    if (state == registrarState_) return;
    setRegistrarState(state);
    followSignInState(state);
}

void KLTDaemonLink::followSignInState(uint32_t state) {
    if (state == 1) {
        // A daemon that signed in by itself since the check-in (with its saved credentials) was
        // not asked to report its host list then: the list it is about to fetch must reach this app.
        beginHostNotifications();
        requestHostUpdateFromPortweaver();
        withViews([](auto& v) { v.chooseAccountDetails(); });
        bool visible = false;
        withViews([&](auto& v) { visible = v.mainWindowVisible(); });
        if (visible) shouldRequestHostUpdates(true);
    } else if (state == 0) {
        hostListKnown_ = false;
        if (options_.servicesManager) options_.servicesManager->didSignOut();
        withViews([](auto& v) { v.chooseSignInView(); });
    }
}

void KLTDaemonLink::setRegistrarState(uint32_t state) {
    if (registrarState_ == 0 && state == 2) return;
    registrarState_ = state;
    registrarStateChanged.emit(state);
}

void KLTDaemonLink::observeDaemonStarts() {
    // A restarted daemon announces itself; without this the link would stay interrupted.
    std::weak_ptr<KLTDaemonLink> weak = weak_from_this();
    daemonStartedObserver_ = std::make_unique<NotifyBus::Observer>(
        kPWDaemonStartedNotification, NotifyBus::Scope::System, [](Task task) { mainLoop().post(std::move(task)); },
        [weak] {
            if (auto self = weak.lock()) self->checkInWithDaemon();
        });
}

bool KLTDaemonLink::checkGenericAuthorization() const { return isAdministrator(::geteuid()); }

void KLTDaemonLink::resetGenericAuthorization() {
    genericAuthorization_.assign(kPWAuthorizationSize, 0);
    // Opaque to the daemon, which judges the peer's credentials; random so that it names nothing.
    if (::getrandom(genericAuthorization_.data(), genericAuthorization_.size(), 0) != ssize_t(kPWAuthorizationSize))
        KLLog(kKLTLoggingLevelInfo, "Authorization item left blank");
}

void KLTDaemonLink::addAuthorization(klipc_object_t message, const char* operation) const {
    if (genericAuthorization_.size() != kPWAuthorizationSize) {
        KLLog(kKLTLoggingLevelError, "%s:passed authorization is nil", operation);
        return;
    }
    klipc_dictionary_set_data(message, "authorization", genericAuthorization_.data(), genericAuthorization_.size());
}

}  // namespace kl
