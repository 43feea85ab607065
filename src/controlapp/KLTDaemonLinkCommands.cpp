// The commands the control app sends to the daemon, with the handling of their replies.
#include <utility>

#include "controlapp/KLIPCReading.h"
#include "controlapp/KLTDaemonLink.h"
#include "controlapp/KLTDaemonExchange.h"
#include "daemon/PWControlProtocol.h"
#include "foundation/KLTLogging.h"
#include "foundation/ipc/IPCNameTables.h"
#include "platform/Executors.h"

namespace kl {

namespace {

IPCRef commandMessage(uint64_t command) {
    IPCRef message = ipcAdopt(klipc_dictionary_create());
    klipc_dictionary_set_uint64(message.get(), kPWKeyCommand, command);
    return message;
}

// The state of a sign-in state request's reply (14).
uint32_t signInStateOf(klipc_object_t reply) {
    const auto state = uint32_t(klipc_dictionary_get_uint64(reply, kPWKeyRegistrarState));
    static const char* const names[] = {"NotSignedIn", "SignedIn", "SignedInOffline"};
    KLLog(kKLTLoggingLevelDebug, "ePWControlAppToDaemonCommandSignInState: state = %s", state < 3 ? names[state] : "unknown");
    return state;
}

const char* tunnelStatusName(int64_t status) {
    static const char* const names[] = {"TunnexTunnelDisconnected", "TunnexTunnelQueueing", "TunnexTunnelInviting",
                                        "TunnexTunnelConnecting",   "TunnexTunnelEncrypting", "TunnexTunnelConnected"};
    return status >= 0 && status < 6 ? names[status] : "";
}

}  // namespace

std::vector<std::string> splitAccountErrors(const std::string& text) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        auto bar = text.find('|', start);
        pieces.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return pieces;
        start = bar + 1;
    }
}

void KLTDaemonLink::sendSimpleDaemonCommand(uint64_t command, bool withAuthorization) {
    if (!createDaemonConnection()) return;
    IPCRef message = commandMessage(command);
    if (withAuthorization) addAuthorization(message.get(), "sendSimpleDaemonCommand");
    KLLog(kKLTLoggingLevelDebug, "sendSimpleDaemonCommand: kPWKeyCommand, %s", CFStringFromControlAppToDaemonCommand(command));
    klipc_connection_send_message(daemonConnection_, message.get());
}

void KLTDaemonLink::sendWithReply(klipc_object_t message, ReplyHandler handler) {
    if (!daemonConnection_) return;
    sendWithReply(daemonConnection_, message,
                  [handler = std::move(handler)](KLTDaemonLink&, KLIPCMessageType type, klipc_object_t reply) {
                      handler(type, reply);
                  });
}

std::optional<KLTDaemonReply> KLTDaemonLink::sendAndWait(klipc_object_t message) {
    if (!daemonConnection_) return std::nullopt;
    return sendToDaemonAndWait(daemonConnection_, message, kPWBlockingExchangeTimeout);
}

bool KLTDaemonLink::sendAuthorizedCommandToDaemonAndWaitForReply(uint64_t command) {
    if (!checkGenericAuthorization()) {
        KLLog(kKLTLoggingLevelError, "Error obtaining install right");
        return false;
    }
    // Without a connection no reply can ever come: fail now rather than freeze the app for 15 s.
    if (!daemonConnection_) {
        KLLog(kKLTLoggingLevelError, "Uninstall/PrepareForUpgrade failed:no daemon connection");
        return false;
    }
    IPCRef message = commandMessage(command);
    addAuthorization(message.get(), "sendAuthorizedCommandToDaemonAndWaitForReply");
    KLLog(kKLTLoggingLevelDebug, "sendAuthorizedCommandToDaemonAndWaitForReply: kPWKeyCommand, %s",
          CFStringFromControlAppToDaemonCommand(command));
    const auto reply = sendAndWait(message.get());
    if (!reply) {
        KLLog(kKLTLoggingLevelError, "Timed out waiting for daemon to uninstall/prepareForUpgrade");
        return false;
    }
    if (!reply->succeeded) {
        KLLog(kKLTLoggingLevelError, "Daemon failed to uninstall/prepareForUpgrade");
        return false;
    }
    cancelDaemonConnection();
    return true;
}

void KLTDaemonLink::trySignInWithEmail(const std::string& email, const std::string& password,
                                        SignInCompletion completion) {
    if (!createDaemonConnection()) return;
    KLLog(kKLTLoggingLevelDebug, "trySignInWithEmail: kPWKeyCommand, ePWControlAppToDaemonCommandSignIn");
    IPCRef message = commandMessage(ePWControlAppToDaemonCommandSignIn);
    klipc_dictionary_set_string(message.get(), "email", email.c_str());
    klipc_dictionary_set_string(message.get(), "password", password.c_str());
    sendWithReply(daemonConnection_, message.get(),
                  [completion = std::move(completion)](KLTDaemonLink& self, KLIPCMessageType type, klipc_object_t reply) {
                      if (type != KLIPC_OK) {
                          KLLog(kKLTLoggingLevelError, "trySignInWithEmail: kPWRegistrarSignInUnknownFailure");
                          if (completion) completion(3, std::nullopt);
                          self.updateSignInState(0);
                      } else {
                          KLLog(kKLTLoggingLevelDebug, "trySignInWithEmail: KLIPC_OK");
                          auto result = uint32_t(klipc_dictionary_get_uint64(reply, "registrarSignInResult"));
                          self.updateSignInStateWithSignInResult(result);
                          std::optional<std::string> error;
                          if (result == 1) error = ipcString(reply, "registrarSignInError");
                          if (completion) completion(result, error);
                      }
                      self.requestHostUpdateFromPortweaver();
                  });
}

void KLTDaemonLink::createAccountWithEmail(const std::string& email, const std::string& password,
                                            CreateAccountCompletion completion) {
    if (!createDaemonConnection()) return;
    KLLog(kKLTLoggingLevelDebug, "createAccountWithEmail: kPWKeyCommand, ePWControlAppToDaemonCommandCreateAccount");
    IPCRef message = commandMessage(ePWControlAppToDaemonCommandCreateAccount);
    klipc_dictionary_set_string(message.get(), "email", email.c_str());
    klipc_dictionary_set_string(message.get(), "password", password.c_str());
    sendWithReply(daemonConnection_, message.get(),
                  [completion = std::move(completion)](KLTDaemonLink&, KLIPCMessageType type, klipc_object_t reply) {
                      if (type != KLIPC_OK) {
                          KLLog(kKLTLoggingLevelError, "trySignInWithEmail: kPWRegistrarSignInUnknownFailure");
                          if (completion) completion(3, std::nullopt);
                          return;
                      }
                      KLLog(kKLTLoggingLevelDebug, "createAccountWithEmail: KLIPC_OK");
                      uint64_t result = klipc_dictionary_get_uint64(reply, "registrarSignInResult");
                      std::optional<std::map<std::string, std::vector<std::string>>> errors;
                      if (result != 0) {
                          errors.emplace();
                          (*errors)["email"] = splitAccountErrors(ipcStringOrEmpty(reply, "registrarCreateAccountEmailErrors"));
                          (*errors)["password"] =
                              splitAccountErrors(ipcStringOrEmpty(reply, "registrarCreateAccountPasswordErrors"));
                      }
                      if (completion) completion(result, std::move(errors));
                  });
}

void KLTDaemonLink::signoutRequest(std::function<void(int outcome)> completion) {
    if (!createDaemonConnection()) {
        if (completion) completion(eKLTRequestFailed);
        return;
    }
    klipc_connection_send_message(daemonConnection_, commandMessage(ePWControlAppToDaemonCommandSignOut).get());
    // The daemon answers a sign-out with nothing and refuses it to a user who may not ask: the
    // sign-in state asked right after it on the same connection tells which it was. Until that
    // answer the app stays signed in, as the daemon may still be; one that comes after the host
    // actions' time has its state told by the daemon's broadcast.
    std::weak_ptr<KLTDaemonLink> weak = weak_from_this();
    sendHostAction(commandMessage(ePWControlAppToDaemonCommandSignInState).get(),
                   [weak, completion = std::move(completion)](int outcome, klipc_object_t reply) {
                       auto self = weak.lock();
                       if (self && outcome == eKLTRequestAnswered) {
                           const uint32_t state = signInStateOf(reply);
                           self->updateSignInState(state);
                           if (state != 0) {
                               KLLog(kKLTLoggingLevelInfo, "The daemon refused to sign out: still signed in");
                               self->withViews([](auto& v) { v.signOutRefused(); });
                           }
                       }
                       if (completion) completion(outcome);
                   });
}

void KLTDaemonLink::tellDaemonToTellControlAppsToQuitOrRestart(bool quit) {
    if (!daemonConnection_) return;
    IPCRef message = commandMessage(quit ? ePWControlAppToDaemonCommandAskOtherControlAppsToQuit
                                         : ePWControlAppToDaemonCommandAskOtherControlAppsToRestart);
    addAuthorization(message.get(), "tellDaemonToTellControlAppsToQuitOrRestart");
    klipc_connection_send_message(daemonConnection_, message.get());
}

void KLTDaemonLink::updateSignInState() {
    if (!daemonConnection_) return;
    sendWithReply(daemonConnection_, commandMessage(ePWControlAppToDaemonCommandSignInState).get(),
                  [](KLTDaemonLink& self, KLIPCMessageType type, klipc_object_t reply) {
                      self.updateSignInState(type == KLIPC_OK ? signInStateOf(reply) : 0);
                  });
}

void KLTDaemonLink::beginHostNotifications() {
    if (daemonConnection_)
        klipc_connection_send_message(daemonConnection_, commandMessage(ePWControlAppToDaemonCommandBeginReportingHosts).get());
}

void KLTDaemonLink::endHostNotifications() {
    if (daemonConnection_)
        klipc_connection_send_message(daemonConnection_, commandMessage(ePWControlAppToDaemonCommandEndReportingHosts).get());
}

void KLTDaemonLink::pullCurrentHosts() { pullCurrentHostsOn(daemonConnection_); }

void KLTDaemonLink::pullCurrentHostsOn(klipc_connection_t connection) {
    if (!connection) return;
    sendWithReply(connection, commandMessage(ePWControlAppToDaemonCommandReportHosts).get(),
                  [](KLTDaemonLink& self, KLIPCMessageType type, klipc_object_t reply) { self.handleHostsReply(type, reply); });
}

void KLTDaemonLink::handleHostsReply(KLIPCMessageType type, klipc_object_t reply) {
    auto& services = options_.servicesManager;
    if (type == KLIPC_ERROR_CONNECTION_INVALID) {
        hostListKnown_ = false;
        if (services) services->removeAllHostItems();
    }
    if (type == KLIPC_OK) {
        KLLog(kKLTLoggingLevelInfo, "Successfully pulled hosts from daemon");
        hostListKnown_ = klipc_dictionary_get_bool(reply, kPWKeyHostListKnown);
        klipc_object_t hosts = klipc_dictionary_get_value(reply, "hosts_array");
        size_t count = klipc_array_get_count(hosts);
        std::vector<Value> records;
        for (size_t i = 0; i < count; ++i) {
            klipc_object_t host = klipc_array_get_value(hosts, i);
            if (!klipc_object_is_dict(host)) continue;
            Dictionary record;
            for (const char* key : {"name", "service_names", "id", "model_number", "nickname", "uuid", "remote_addresses"})
                record.set(key, Value(ipcStringOrEmpty(host, key)));
            record.set("status", Value(int64_t(int32_t(klipc_dictionary_get_int64(host, "status")))));
            record.set(kPWKeyTunnexConnectionStatus, Value(klipc_dictionary_get_int64(host, kPWKeyTunnexConnectionStatus)));
            records.emplace_back(std::move(record));
        }
        // In one step: the list's readers never see it emptied and filled again.
        if (services) services->replaceHostItemsWithPWDictionaries(records);
        std::weak_ptr<KLTDaemonLink> weak = weak_from_this();
        mainLoop().post([weak] {
            if (auto self = weak.lock()) self->remotesDidUpdate.emit();
        });
    }
    withViews([](auto& v) { v.updateUIState(); });
}

void KLTDaemonLink::handleConnectionStatus(klipc_object_t message) {
    auto uuid = ipcString(message, kPWKeyUUID);
    if (!uuid) return;
    int64_t status = klipc_dictionary_get_int64(message, kPWKeyTunnexConnectionStatus);
    KLLog(kKLTLoggingLevelInfo, "Received connection status for: (%s) (%s)", uuid->c_str(), tunnelStatusName(status));
    if (options_.servicesManager) options_.servicesManager->updateStatus(int32_t(status), *uuid);
    // The views belong to the main loop; this runs on the IPC queue.
    std::weak_ptr<KLTDaemonLink> weak = weak_from_this();
    mainLoop().post([weak] {
        if (auto self = weak.lock()) self->withViews([](auto& v) { v.updateUIState(); });
    });
}

void KLTDaemonLink::deleteHostWithID(const std::string& hostID, DeleteHostCompletion completion) {
    if (!daemonConnection_) return;
    IPCRef message = commandMessage(ePWControlAppToDaemonCommandDeleteHost);
    klipc_dictionary_set_string(message.get(), "id", hostID.c_str());
    sendWithReply(daemonConnection_, message.get(),
                  [completion = std::move(completion)](KLTDaemonLink&, KLIPCMessageType type, klipc_object_t reply) {
                      if (type != KLIPC_OK || !completion) return;
                      if (klipc_dictionary_get_bool(reply, "succeeded")) {
                          completion(true, std::nullopt);
                          return;
                      }
                      Dictionary error;
                      error.set("errorCode", Value(klipc_dictionary_get_uint64(reply, "errorCode")));
                      error.set("errorDescription", Value(ipcStringOrEmpty(reply, "errorDescription")));
                      error.set("errorFailureReason", Value(ipcStringOrEmpty(reply, "errorFailureReason")));
                      completion(false, std::move(error));
                  });
}

void KLTDaemonLink::savedEmailAddressWithCompletionBlock(StringCompletion completion) {
    if (!daemonConnection_) return;
    sendWithReply(daemonConnection_, commandMessage(ePWControlAppToDaemonCommandReportEmailAddress).get(),
                  [completion = std::move(completion)](KLTDaemonLink&, KLIPCMessageType type, klipc_object_t reply) {
                      if (type == KLIPC_OK && completion) completion(ipcStringOrEmpty(reply, "email"));
                  });
}

void KLTDaemonLink::startFileSharingManager() {
    sendSimpleDaemonCommand(ePWControlAppToDaemonCommandStartFollowingServiceUpdates, true);
}

void KLTDaemonLink::stopFileSharingManager() {
    sendSimpleDaemonCommand(ePWControlAppToDaemonCommandStopFollowingServiceUpdates, true);
}

void KLTDaemonLink::sendHostAction(klipc_object_t message, HostActionHandler handler) {
    if (!daemonConnection_) {
        handler(eKLTRequestFailed, nullptr);
        return;
    }
    // Whichever comes first, the reply or the deadline, takes the handler; the other finds none.
    auto pending = std::make_shared<HostActionHandler>(std::move(handler));
    mainLoop().after(kPWHostActionAnswerTime, [pending] {
        if (auto take = std::exchange(*pending, nullptr)) take(eKLTRequestUnanswered, nullptr);
    });
    sendWithReply(daemonConnection_, message, [pending](KLTDaemonLink&, KLIPCMessageType type, klipc_object_t reply) {
        if (auto take = std::exchange(*pending, nullptr))
            take(type == KLIPC_OK ? eKLTRequestAnswered : eKLTRequestFailed, reply);
    });
}

void KLTDaemonLink::URLForUUID(const std::string& uuid, const std::string& serviceType, const std::string& username,
                                StringCompletion completion, std::function<void(int)> failed) {
    if (uuid.empty() || serviceType.empty()) return;
    IPCRef message = commandMessage(ePWControlAppToDaemonCommandRequestURLforService);
    klipc_dictionary_set_string(message.get(), "uuid", uuid.c_str());
    klipc_dictionary_set_string(message.get(), "serviceType", serviceType.c_str());
    klipc_dictionary_set_string(message.get(), "username", username.c_str());
    // The daemon answers only when it knows a URL: no answer means none.
    sendHostAction(message.get(), [completion = std::move(completion), failed = std::move(failed)](
                                      int outcome, klipc_object_t reply) {
        std::optional<std::string> url = outcome == eKLTRequestAnswered ? ipcString(reply, "serviceURLString")
                                                                        : std::nullopt;
        if (url && completion) completion(*url);
        else if (!url && failed) failed(outcome == eKLTRequestAnswered ? eKLTRequestUnanswered : outcome);
    });
}

void KLTDaemonLink::sendUUIDCommand(uint64_t command, const std::string& uuid, ReplyCompletion completion) {
    if (uuid.empty()) return;
    IPCRef message = commandMessage(command);
    klipc_dictionary_set_string(message.get(), kPWKeyUUID, uuid.c_str());
    sendHostAction(message.get(), [completion = std::move(completion)](int outcome, klipc_object_t) {
        if (completion) completion(outcome, Dictionary{});
    });
}

void KLTDaemonLink::connectWithUUID(const std::string& uuid, ReplyCompletion completion) {
    sendUUIDCommand(ePWControlAppToDaemonCommandConnectWithUUID, uuid, std::move(completion));
}

void KLTDaemonLink::disconnectWithUUID(const std::string& uuid, ReplyCompletion completion) {
    sendUUIDCommand(ePWControlAppToDaemonCommandDisconnectWithUUID, uuid, std::move(completion));
}

void KLTDaemonLink::shouldRequestHostUpdates(bool should) {
    if (registrarState_ != 1 || !createDaemonConnection()) return;
    IPCRef message = commandMessage(ePWControlAppToDaemonCommandSetHostUpdateState);
    klipc_dictionary_set_bool(message.get(), "shouldRequestHosts", should);
    sendWithReply(daemonConnection_, message.get(), [should](KLTDaemonLink&, KLIPCMessageType type, klipc_object_t) {
        if (type == KLIPC_ERROR_CONNECTION_INVALID)
            KLLog(kKLTLoggingLevelError, "Error setting shouldRequestHostUpdates: Daemon connection invalid");
        else if (type == KLIPC_OK)
            KLLog(kKLTLoggingLevelDebug, "Successfully set shouldRequestHostUpdates: %s", should ? "YES" : "NO");
    });
}

void KLTDaemonLink::requestHostUpdateFromPortweaver() {
    if (registrarState_ != 1 || !createDaemonConnection()) return;
    sendWithReply(daemonConnection_, commandMessage(ePWControlAppToDaemonCommandRequestHostUpdate).get(),
                  [](KLTDaemonLink& self, KLIPCMessageType type, klipc_object_t) {
                      if (type == KLIPC_ERROR_CONNECTION_INVALID && self.options_.servicesManager)
                          self.options_.servicesManager->removeAllHostItems();
                      else if (type == KLIPC_OK)
                          KLLog(kKLTLoggingLevelInfo, "Successfully requested host update from Portweaver");
                  });
}

}  // namespace kl
