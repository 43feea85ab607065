#include "controlapp/KLTApplicationViews.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <unistd.h>

#include <cstdlib>

#include "controlapp/KLTDesktopIntegration.h"
#include "controlapp/KLTEmbeddedInfo.h"
#include "controlapp/KLTInstallProblem.h"
#include "controlapp/KLTRelaunch.h"
#include "controlapp/desktop/KLTPortweaverUpdater.h"
#include "controlapp/desktop/KLTUpdateOffer.h"
#include "controlapp/desktop/PFMoveApplication.h"
#include "controlapp/ui/KLTAlreadyRunningWarningController.h"
#include "controlapp/ui/KLTViewManager.h"
#include "foundation/KLTLogging.h"
#include "platform/CrashReporter.h"

namespace kl {

namespace {

constexpr const char* kAppIdentifier = "com.kelvaro.portweaver.controlapp";

// Without a screen there is nobody to answer a dialog.
bool someoneCanSee() { return QGuiApplication::platformName() != "offscreen"; }

// The updater's calls go to the app's desktop integration.
class UpdaterLink final : public KLTPortweaverUpdaterDelegate {
public:
    UpdaterLink(std::weak_ptr<KLTDesktopIntegration> app, std::weak_ptr<KLTApplicationViews> views)
        : app_(std::move(app)), views_(std::move(views)) {}
    void updaterDidFindValidUpdate(const AppcastItem& item) override {
        if (auto app = app_.lock()) app->updaterDidFindValidUpdate(item.version);
        if (!someoneCanSee()) return;  // nobody to answer Install/Later
        if (auto views = views_.lock()) views->offerUpdateWhenLaunched(item);
    }
    void updaterWillInstallUpdate(const AppcastItem& item) override {
        if (auto app = app_.lock()) app->updaterWillInstallUpdate(item.title + " " + item.version);
    }

private:
    std::weak_ptr<KLTDesktopIntegration> app_;
    std::weak_ptr<KLTApplicationViews> views_;
};

}  // namespace

KLTApplicationViews::KLTApplicationViews(std::string bundlePath) : bundle_(std::move(bundlePath)) {}

KLTApplicationViews::~KLTApplicationViews() = default;

void KLTApplicationViews::updateUIState() { KLTViewManager::sharedInstance().updateUIState(); }

void KLTApplicationViews::chooseAccountDetails() { KLTViewManager::sharedInstance().chooseAccountDetails(); }

void KLTApplicationViews::chooseSignInView() { KLTViewManager::sharedInstance().chooseSignInView(); }

bool KLTApplicationViews::mainWindowVisible() const { return KLTViewManager::sharedInstance().mainWindowVisible(); }

void KLTApplicationViews::terminate() { QCoreApplication::exit(0); }

void KLTApplicationViews::relaunch() {
    startRelaunchTool(bundle_, ::getpid());
    QCoreApplication::exit(0);
}

void KLTApplicationViews::daemonInstallFailed(const KLTInstallProblem& problem, std::function<void()> tryAgain) {
    // Without a screen nobody can read the window or try again: the log has said it all.
    if (!someoneCanSee()) std::exit(1);
    auto& viewManager = KLTViewManager::sharedInstance();
    viewManager.showDaemonProblem(problem, std::move(tryAgain), [] { QCoreApplication::exit(0); });
    // A state that needs the user: the window opens on it, wherever the app is in its launch.
    std::optional<QRect> anchor;
    if (QSystemTrayIcon* item = viewManager.statusItem(); item && !item->geometry().isEmpty()) anchor = item->geometry();
    viewManager.showMenuletWindowWithAnchor(anchor);
}

void KLTApplicationViews::daemonNotAnswering(const KLTInstallProblem& problem, std::function<void()> checkAgain) {
    // Shown where the user looks next (the window, the tray icon), without opening the window over
    // whatever the user is doing.
    KLTViewManager::sharedInstance().showDaemonProblem(problem, std::move(checkAgain), [] { QCoreApplication::exit(0); });
}

void KLTApplicationViews::daemonInstallProblemSolved() { KLTViewManager::sharedInstance().clearDaemonProblem(); }

void KLTApplicationViews::signOutRefused() {
    KLTViewManager::sharedInstance().chooseAccountDetails();
    if (!someoneCanSee()) return;
    auto* alert = new QMessageBox(QMessageBox::Warning, QObject::tr("Still signed in"),
                                  QObject::tr("An administrator must sign this computer out"));
    alert->setObjectName("signOutRefusedAlert");
    alert->setInformativeText(QObject::tr("The user who signed it in or an administrator can sign it out."));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->addButton(QObject::tr("OK"), QMessageBox::AcceptRole);
    alert->open();
}

void KLTApplicationViews::startCrashReporting() {
    // Reports of earlier crashes are logged before this run's handlers can add another.
    auto crashes = CrashReporter::defaultFolder(kAppIdentifier);
    CrashReporter::logNewReports(crashes);
    auto version = toolVersion("/proc/self/exe");
    CrashReporter::install(kAppIdentifier, version && version->version ? *version->version : "unknown", crashes);
}

void KLTApplicationViews::showAlreadyRunningWarning(std::function<void()> quit) {
    if (!someoneCanSee()) {
        quit();
        return;
    }
    warning_ = std::make_unique<KLTAlreadyRunningWarningController>();
    warning_->showWindow([quit = std::move(quit)](bool) { quit(); });
}

void KLTApplicationViews::initializeUserInterface() {
    KLTViewManager::sharedInstance().initializeUserInterface();
    if (userInterfaceReady) userInterfaceReady();
}

void KLTApplicationViews::startUpdateCheck(std::weak_ptr<KLTDesktopIntegration> desktop) {
    updaterLink_ = std::make_shared<UpdaterLink>(std::move(desktop), weak_from_this());
    auto& updater = KLTPortweaverUpdater::sharedUpdater();
    updater.setDelegate(updaterLink_);
    if (updater.automaticallyChecksForUpdates()) updater.checkForUpdatesInBackground();
}

void KLTApplicationViews::offerUpdateWhenLaunched(const AppcastItem& item) {
    if (!launched_) {
        pendingOffer_ = std::make_unique<AppcastItem>(item);
        return;
    }
    offerUpdate(KLTPortweaverUpdater::sharedUpdater(), item, askToInstallUpdate, [weak = weak_from_this()] {
        if (auto views = weak.lock()) views->relaunch();
    });
}

void KLTApplicationViews::launchFinished() {
    launched_ = true;
    if (auto offer = std::move(pendingOffer_)) offerUpdateWhenLaunched(*offer);
}

void KLTApplicationViews::moveToApplicationsFolderIfNecessary(std::weak_ptr<PFMoveApplicationDelegate> delegate) {
    if (!someoneCanSee()) return;  // the offer is a modal dialog
    PFMoveApplication mover(bundle_, kAppIdentifier);
    mover.delegate = std::move(delegate);
    mover.moveToApplicationsFolderIfNecessary();
}

void KLTApplicationViews::setScreenViewerConnected(bool connected) {
    KLTViewManager::sharedInstance().setScreenViewerConnected(connected);
}

void KLTApplicationViews::showUI(bool accountDetails) {
    auto& viewManager = KLTViewManager::sharedInstance();
    if (accountDetails) viewManager.chooseAccountDetails();
    else viewManager.chooseSignInView();
    std::optional<QRect> anchor;
    if (QSystemTrayIcon* item = viewManager.statusItem(); item && !item->geometry().isEmpty()) anchor = item->geometry();
    viewManager.showMenuletWindowWithAnchor(anchor);
}

}  // namespace kl
