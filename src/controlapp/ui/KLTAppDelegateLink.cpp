#include "controlapp/ui/KLTAppDelegateLink.h"

#include "controlapp/KLTAppDelegate.h"
#include "controlapp/desktop/KLTPortweaverUpdater.h"
#include "controlapp/ui/KLTViewManager.h"

namespace kl {

uint32_t KLTAppDelegateLink::registrarState() const {
    auto app = app_.lock();
    return app ? app->link().registrarState() : 0;
}

bool KLTAppDelegateLink::updateIsAvailable() const {
    auto app = app_.lock();
    return app && app->desktop().updateIsAvailable();
}

void KLTAppDelegateLink::shouldRequestHostUpdates(bool should) {
    if (auto app = app_.lock()) app->link().shouldRequestHostUpdates(should);
}

void KLTAppDelegateLink::requestHostUpdateFromPortweaver() {
    if (auto app = app_.lock()) app->link().requestHostUpdateFromPortweaver();
}

namespace {

// Why a host action's request came to nothing, in the user's words.
std::string whyNot(int outcome) {
    return outcome == eKLTRequestUnanswered
               ? "The Port Weaver service did not answer. It may be busy or stopped; try again in a moment."
               : "The Port Weaver service is not running, or it stopped while it was asked.";
}

// A host action the user chose that did not happen is told, never dropped.
KLTDaemonLink::ReplyCompletion toldIfFailed(std::string what) {
    return [what = std::move(what)](int outcome, Dictionary) {
        if (outcome != eKLTRequestAnswered) KLTViewManager::sharedInstance().showHostActionFailed(what, whyNot(outcome));
    };
}

}  // namespace

void KLTAppDelegateLink::connectWithUUID(const std::string& uuid) {
    if (auto app = app_.lock()) app->link().connectWithUUID(uuid, toldIfFailed("Could not connect"));
}

void KLTAppDelegateLink::disconnectWithUUID(const std::string& uuid) {
    if (auto app = app_.lock()) app->link().disconnectWithUUID(uuid, toldIfFailed("Could not disconnect"));
}

void KLTAppDelegateLink::URLForUUID(const std::string& uuid, const std::string& serviceType,
                                    const std::string& username, std::function<void(std::string)> completion) {
    auto app = app_.lock();
    if (!app) return;
    app->link().URLForUUID(uuid, serviceType, username, std::move(completion), [](int outcome) {
        // The daemon answers only with a URL: a running daemon's silence means the computer does
        // not offer the service through the tunnel now.
        KLTViewManager::sharedInstance().showHostActionFailed(
            "Could not open the service",
            outcome == eKLTRequestUnanswered
                ? "The computer does not offer this service now, or the Port Weaver service did not answer. "
                  "Connect to the computer first, or try again in a moment."
                : whyNot(outcome));
    });
}

void KLTAppDelegateLink::deleteHostWithID(const std::string& hostID) {
    if (auto app = app_.lock()) app->link().deleteHostWithID(hostID, [](bool, std::optional<Dictionary>) {});
}

void KLTAppDelegateLink::signoutRequest() {
    if (auto app = app_.lock()) app->link().signoutRequest();
}

// A check on request: a found update is offered through the updater's delegate, as at start-up.
void KLTAppDelegateLink::checkForUpdates() { KLTPortweaverUpdater::sharedUpdater().checkForUpdatesInBackground(); }

}  // namespace kl
