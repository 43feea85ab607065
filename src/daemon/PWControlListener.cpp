#include "daemon/PWControlListener.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/PWControlAccess.h"
#include "daemon/PWControlAppConnections.h"
#include "daemon/PWControlDispatcher.h"
#include "daemon/PWControlProtocol.h"
#include "foundation/KLTLogging.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/IPCNameTables.h"
#include "platform/Executors.h"

namespace kl {

namespace {
// What one control request may take once decoded: many times the largest the control app sends.
constexpr size_t kMaxControlRequestBytes = 64u << 10;
}  // namespace

PWControlListener::PWControlListener(MainLoop& loop, PWControlListenerOptions options)
    : shared_(std::make_shared<Shared>()) {
    shared_->loop = &loop;
    shared_->options = std::move(options);
}

PWControlListener::~PWControlListener() { stop(); }

bool PWControlListener::start() {
    // Every event, the accepted connections' too, is delivered on the loop: a connection reads its
    // next message only once the handler has returned, so a message is read only once the one
    // before it from that connection has been dealt with here, not merely passed on.
    klipc_queue_t queue = klipc_queue_create_on_loop(*shared_->loop, "control");
    // Control requests are a command and a few short values. Any local user may connect, and each
    // message a peer sends is held and then handled here, on the loop, before a request that
    // comes after it from anyone else: the largest a peer may send is kept far below the
    // transport's own limit, so that neither what it costs nor how long it holds the loop grows
    // with what a hostile peer makes of it.
    listener_ = klipc_connection_create_listener_for_small_messages(kPWControlServiceName, queue, kMaxControlRequestBytes);
    klipc_release(queue);  // the listener keeps what it needs
    if (!listener_) {
        KLLog(kKLTLoggingLevelError, "Error creating ipc listener");
        return false;
    }
    std::shared_ptr<Shared> shared = shared_;
    // The listener's handler is only called while the listener lives.
    klipc_connection_t listener = listener_;
    klipc_connection_set_event_handler(listener_, [shared, listener](KLIPCMessageType type, klipc_object_t object) {
        KLLog(kKLTLoggingLevelDebug, "Daemon Listener: type = %s", CFStringFromIPCMessageType(type));
        switch (type) {
            case KLIPC_LISTENER_NEW_CONNECTION:
                KLLog(kKLTLoggingLevelDebug, "Listener: got connection");
                acceptConnection(shared, object);
                break;
            case KLIPC_ERROR_CONNECTION_INVALID:
                if (shared->stopping) {
                    KLLog(kKLTLoggingLevelDebug, "Listener: Connection invalid");
                } else {
                    listenerLost(shared, listener);
                }
                break;
            case KLIPC_ERROR_CONNECTION_INTERRUPTED:
                KLLog(kKLTLoggingLevelError, "Listener: Connection interrupted");
                break;
            default: KLLog(kKLTLoggingLevelError, "Listener: Unknown object"); break;
        }
    });
    // However many other users fill the listener, the control app of the user whose desktop this
    // machine serves gets in, as root's clients do.
    klipc_listener_set_favoured_peers(listener_, [](uid_t uid) { return servedDesktopUser() == uid; });
    klipc_connection_resume(listener_);
    return true;
}

void PWControlListener::listenerLost(const std::shared_ptr<Shared>& shared, klipc_connection_t listener) {
    char* copied = klipc_connection_copy_invalidation_reason(listener);
    const std::string path = ipc::socketPathForService(kPWControlServiceName).string();
    const std::string reason = copied ? copied : "the listener on " + path + " ended";
    std::free(copied);
    KLLog(kKLTLoggingLevelError, "Error creating ipc listener: %s; exiting", reason.c_str());
    // Run by hand, the log goes to the system log: the person who started it reads standard error.
    if (logSink() != LogSink::StandardError)
        std::fprintf(stderr,
                     "%s: cannot listen for control apps: %s.\n"
                     "It runs as root, started by systemd (systemctl start %s.socket); %s names another "
                     "folder for its socket.\n",
                     kPWDaemonJobLabel, reason.c_str(), kPWDaemonJobLabel, ipc::kSocketDirEnvironment);
    shared->lost = true;
    shared->loop->post([shared] { shared->loop->stop(); });
}

void PWControlListener::stop() {
    if (!listener_) return;
    shared_->stopping = true;
    klipc_connection_cancel(listener_);
    klipc_release(listener_);
    listener_ = nullptr;
}

void PWControlListener::acceptConnection(const std::shared_ptr<Shared>& shared, klipc_connection_t connection) {
    controlAppConnections().connectionAccepted(connection, klipc_connection_get_euid(connection));
    // The handler keeps no reference of its own: an active connection keeps itself alive until its
    // invalid event, which is its last.
    klipc_connection_set_event_handler(connection, [shared, connection](KLIPCMessageType type, klipc_object_t object) {
        handleConnectionEvent(*shared, connection, type, type == KLIPC_OK ? object : nullptr);
    });
    klipc_connection_resume(connection);
}

void PWControlListener::handleConnectionEvent(const Shared& shared, klipc_connection_t connection,
                                              KLIPCMessageType type, klipc_object_t object) {
    const PWControlListenerOptions& options = shared.options;
    ::alarm(options.watchdogSeconds);
    if (type == KLIPC_OK) {
        if (options.stallCommand && klipc_dictionary_get_uint64(object, kPWKeyCommand) == *options.stallCommand) {
            KLLog(kKLTLoggingLevelError, "Stalling command %llu for the watchdog test",
                  (unsigned long long)*options.stallCommand);
            for (;;) ::pause();
        }
        dispatchControlRequest(object, connection);
    } else if (type == KLIPC_ERROR_CONNECTION_INVALID) {
        if (auto live = controlAppConnections().connectionInvalidated(connection))
            KLLog(kKLTLoggingLevelDebug, "Event handler: Connection count dropped to %u", *live);
    }
    ::alarm(0);
}

}  // namespace kl
