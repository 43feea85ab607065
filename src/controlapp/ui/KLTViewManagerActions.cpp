// The view manager's actions on a host and on the account.
#include <algorithm>

#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QUrl>

#include "controlapp/ui/KLTLinkOpener.h"
#include "controlapp/ui/KLTMenuletWindow.h"
#include "controlapp/ui/KLTMenuletWindowController.h"
#include "controlapp/ui/KLTOutletName.h"
#include "controlapp/ui/KLTPopover.h"
#include "controlapp/ui/KLTSettingsWindowController.h"
#include "controlapp/ui/KLTViewManager.h"
#include "daemon/PWConstants.h"
#include "daemon/model/KLTHostItem.h"
#include "foundation/KLTLogging.h"

namespace kl {

namespace {

// A page opened through xdg-open must be a URL with a scheme, so that nothing from the daemon
// can pass for one of its options.
bool isOpenableURL(const std::string& text) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() && !text.empty() && text[0] != '-';
}

QPushButton* alertButton(QMessageBox& alert, const QString& title, QMessageBox::ButtonRole role) {
    auto* button = alert.addButton(title, role);
    button->setObjectName(title);
    button->setAccessibleName(title);
    return button;
}

}  // namespace

void KLTViewManager::connectButtonPressed(const KLTHostItem& host) {
    const std::string uuid = host.hostUUID().value_or("");
    const auto now = clock_();
    auto last = lastConnectPress_.find(uuid);
    const bool acts = last == lastConnectPress_.end() || now - last->second > kConnectDebounce;
    // Every press renews the time, so a burst acts only on its first press.
    lastConnectPress_[uuid] = now;
    if (!acts) return;
    if (host.connected()) disconnectWithHostItem(host);
    else connectWithHostItem(host);
}

std::chrono::milliseconds KLTViewManager::connectDebounceLeft() const {
    const auto now = clock_();
    std::chrono::milliseconds longest{0};
    for (const auto& [uuid, last] : lastConnectPress_) {
        // A press acts once more than the debounce has passed: at exactly the debounce it is still
        // a millisecond away.
        const auto left = kConnectDebounce - (now - last);
        if (left < std::chrono::steady_clock::duration::zero()) continue;
        longest = std::max(longest, std::chrono::floor<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
    }
    return longest;
}

void KLTViewManager::tunnelsChanged(bool anyUp) {
    tunnelsUp_ = anyUp;
    followConnections();
}

void KLTViewManager::setScreenViewerConnected(bool connected) {
    viewerConnected_ = connected;
    followConnections();
}

void KLTViewManager::followConnections() {
    const bool up = tunnelsUp_ || viewerConnected_;
    // Without a daemon no tunnel can be up, whatever was last heard of one.
    const KLTStatusItemState state = daemonProblemStands_ ? 3 : up ? 1 : 0;
    if (state != currentStatusItemState_ || statusItemImageName_ != KLTStatusItemImageName(state))
        setStatusItemState(state);
    if (statusItem_)
        statusItem_->setToolTip(state == 3   ? QObject::tr("Port Weaver: the service is not running")
                                : state == 1 ? QObject::tr("Port Weaver: connected")
                                             : QStringLiteral("Port Weaver"));
}

void KLTViewManager::connectWithHostItem(const KLTHostItem& host) {
    link_->connectWithUUID(host.hostUUID().value_or(""));
}

void KLTViewManager::disconnectWithHostItem(const KLTHostItem& host) {
    link_->disconnectWithUUID(host.hostUUID().value_or(""));
}

void KLTViewManager::launchFileSharingServiceForHostItem(const KLTHostItem& host) {
    launchService("_afpovertcp._tcp", host);
}
void KLTViewManager::launchMusicServiceForHostItem(const KLTHostItem& host) {
    launchService("_daap._tcp", host);
}
void KLTViewManager::launchScreenSharingServiceForHostItem(const KLTHostItem& host) {
    launchService("_rfb._tcp", host);
}
void KLTViewManager::launchTerminalServiceForHostItem(const KLTHostItem& host) {
    launchService("_ssh._tcp", host);
}

void KLTViewManager::launchService(const std::string& serviceType, const KLTHostItem& host) {
    // Shared folders and shared music are browsed by this machine's own programs: the file
    // manager, and the music folder's handler.
    if (serviceType == "_smb._tcp") {
        launch({"xdg-open", QDir::homePath().toStdString()});
        return;
    }
    if (serviceType == "_daap._tcp") {
        launch({"xdg-open", QStandardPaths::writableLocation(QStandardPaths::MusicLocation).toStdString()});
        return;
    }
    const std::string username = serviceType == "_ssh._tcp" ? host.sshUsername().value_or("") : std::string();
    link_->URLForUUID(host.hostUUID().value_or(""), serviceType, username, [](std::string url) {
        KLLog(kKLTLoggingLevelInfo, "Opening URL: \"%s\" in workspace", url.c_str());
        if (isOpenableURL(url)) sharedInstance().launch({"xdg-open", url});
    });
}

void KLTViewManager::logoutAndDeleteHostItem(const std::shared_ptr<KLTHostItem>& host) {
    if (!host) return;
    const QString name = QString::fromStdString(host->hostName().value_or(""));
    auto* alert = new QMessageBox(menuletWindowController().window());
    outlet(alert, "removeHostAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setWindowTitle(QObject::tr("Port Weaver"));
    alert->setText(QObject::tr("Remove host"));
    alert->setInformativeText(QObject::tr("\"%1\" will no longer be accessible to Port Weaver.  You can log back in "
                                          "to Port Weaver using \"%2\" to restore access.")
                                  .arg(name, name));
    QPushButton* remove = alertButton(*alert, QObject::tr("Remove"), QMessageBox::AcceptRole);
    // Enter keeps the host: the safe answer is the default.
    alert->setDefaultButton(alertButton(*alert, QObject::tr("Cancel"), QMessageBox::RejectRole));
    const std::string hostID = host->hostID().value_or("");
    QObject::connect(alert, &QMessageBox::buttonClicked, alert, [this, remove, hostID](QAbstractButton* clicked) {
        // The first button answers 1000, the second 1001.
        const long returnCode = clicked == remove ? 1000 : 1001;
        KLLog(kKLTLoggingLevelInfo, "returnCode: %ld      %d %d %d", returnCode, 1000, 1001, 1002);
        if (returnCode == 1000) link_->deleteHostWithID(hostID);
    });
    alert->open();
}

void KLTViewManager::showNoProgramAlert(const std::string& target) {
    const KLTMissingProgramText text = KLTMissingProgramTextFor(target);
    KLLog(kKLTLoggingLevelError, "No program opens \"%s\"", target.c_str());
    auto* alert = new QMessageBox(menuletWindowController().window());
    outlet(alert, "noProgramAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setWindowTitle(QObject::tr("Port Weaver"));
    alert->setIcon(QMessageBox::Warning);
    alert->setText(text.message);
    alert->setInformativeText(text.advice);
    alert->setDefaultButton(alertButton(*alert, QObject::tr("OK"), QMessageBox::AcceptRole));
    alert->open();
}

void KLTViewManager::showHostActionFailed(const std::string& what, const std::string& why) {
    KLLog(kKLTLoggingLevelError, "%s: %s", what.c_str(), why.c_str());
    QWidget* window = menuletWindowController().window();
    // A closed alert is on its way to deletion: only a shown one is reused.
    QMessageBox* alert = nullptr;
    for (auto* shown : window->findChildren<QMessageBox*>(QStringLiteral("hostActionAlert"), Qt::FindDirectChildrenOnly))
        if (shown->isVisible()) alert = shown;
    if (!alert) {
        alert = new QMessageBox(window);
        outlet(alert, "hostActionAlert");
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        alert->setWindowTitle(QObject::tr("Port Weaver"));
        alert->setIcon(QMessageBox::Warning);
        alert->setDefaultButton(alertButton(*alert, QObject::tr("OK"), QMessageBox::AcceptRole));
    }
    alert->setText(QString::fromStdString(what));
    alert->setInformativeText(QString::fromStdString(why));
    alert->open();
}

void KLTViewManager::signOut() {
    if (link_->registrarState() == 0) {
        chooseSignInView();
        return;
    }
    auto handler = [this](bool confirmed) {
        if (!confirmed) return;
        // The sign-in view follows the daemon's answer: a refused sign-out keeps this view.
        link_->signoutRequest();
    };
    if (signOutWarning) {
        signOutWarning(handler);
        return;
    }
    auto* alert = new QMessageBox(menuletWindowController().window());
    outlet(alert, "signOutWarning");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(QObject::tr("Port Weaver"));
    alert->setText(QObject::tr("Sign out of Port Weaver?"));
    QPushButton* confirm = alertButton(*alert, QObject::tr("Sign Out"), QMessageBox::AcceptRole);
    alert->setDefaultButton(alertButton(*alert, QObject::tr("Cancel"), QMessageBox::RejectRole));
    QObject::connect(alert, &QMessageBox::buttonClicked, alert,
                     [handler, confirm](QAbstractButton* clicked) { handler(clicked == confirm); });
    alert->open();
}

void KLTViewManager::presentToolsMenuAtLocation(const QPoint& location) {
    auto& controller = menuletWindowController();
    if (toolsMenuPresenter)
        toolsMenuPresenter(controller.dynamicView(), controller.dynamicView()->mapFrom(controller.window(), location));
}

void KLTViewManager::helpAction() { openWebPage(kKLTHelpPageURL); }

void KLTViewManager::showAccountViaWeb() { openWebPage(PWConstants::accountDetailsURL()); }

void KLTViewManager::openWebPage(const std::string& url) {
    if (isOpenableURL(url)) launch({"xdg-open", url});
}

void KLTViewManager::checkForUpdatesNow() { link_->checkForUpdates(); }

void KLTViewManager::presentSettingsWindow() {
    if (!settingsWindowController_) settingsWindowController_ = std::make_unique<KLTSettingsWindowController>();
    settingsWindowController_->showWindow();
}

std::shared_ptr<KLTPopover> KLTViewManager::statusItemPopover() {
    if (!statusItemPopover_) statusItemPopover_ = KLTPopover::create();
    return statusItemPopover_;
}

void KLTViewManager::showPopoverWithViewController(std::shared_ptr<KLTViewController> controller) {
    auto popover = statusItemPopover();
    popover->setContentViewController(std::move(controller));
    if (popover->isShown()) return;
    QRect anchor = statusItem_ ? statusItem_->geometry() : QRect();
    popover->showRelativeToRect(anchor);
}

void KLTViewManager::hidePopover() {
    if (statusItemPopover_ && statusItemPopover_->isShown()) statusItemPopover_->close();
}

}  // namespace kl
