#include "controlapp/ui/KLTAppDelegateLink.h"

#include "controlapp/KLTAppDelegate.h"
#include "controlapp/desktop/KLTPortweaverUpdater.h"
#include "controlapp/ui/KLTViewManager.h"

namespace kl {

namespace {

constexpr const char* kServiceStoppedText =
    "The Port Weaver service is not running, or it stopped while it was asked.";

}  // namespace

std::function<void(int outcome)> tellIfNotAnswered(std::string couldNot, std::string action) {
    return [couldNot = std::move(couldNot), action = std::move(action)](int outcome) {
        auto& views = KLTViewManager::sharedInstance();
        if (outcome == eKLTRequestFailed) views.showHostActionFailed(couldNot, kServiceStoppedText);
        // A paused or busy service goes on with the request later; the views follow what it then does.
        if (outcome == eKLTRequestUnanswered)
            views.showHostActionFailed(action + ": no answer yet",
                                       "The Port Weaver service has not answered yet. It may be busy or paused, and "
                                       "the request may still be carried out when it goes on.");
    };
}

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

void KLTAppDelegateLink::connectWithUUID(const std::string& uuid) {
    auto app = app_.lock();
    if (!app) return;
    auto told = tellIfNotAnswered("Could not connect", "Connect");
    app->link().connectWithUUID(uuid, [told](int outcome, Dictionary) { told(outcome); });
}

void KLTAppDelegateLink::disconnectWithUUID(const std::string& uuid) {
    auto app = app_.lock();
    if (!app) return;
    auto told = tellIfNotAnswered("Could not disconnect", "Disconnect");
    app->link().disconnectWithUUID(uuid, [told](int outcome, Dictionary) { told(outcome); });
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
                : kServiceStoppedText);
    });
}

void KLTAppDelegateLink::deleteHostWithID(const std::string& hostID) {
    if (auto app = app_.lock()) app->link().deleteHostWithID(hostID, [](bool, std::optional<Dictionary>) {});
}

void KLTAppDelegateLink::signoutRequest() {
    if (auto app = app_.lock()) app->link().signoutRequest(tellIfNotAnswered("Could not log out", "Log Out"));
}

// A check on request: a found update is offered through the updater's delegate, as at start-up.
void KLTAppDelegateLink::checkForUpdates() { KLTPortweaverUpdater::sharedUpdater().checkForUpdatesInBackground(); }

}  // namespace kl
