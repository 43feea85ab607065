// The app delegate's start-up and shut-down, its defaults, and its supervision of the bundle's
// screen service.
#include "controlapp/KLTAppDelegate.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "controlapp/desktop/KLTLaunchServices.h"
#include "controlapp/desktop/KLTProcess.h"
#include "foundation/KLTLogging.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/FolderTrust.h"

namespace kl {

namespace {

constexpr const char* kAppIdentifier = "com.kelvaro.portweaver.controlapp";
// The screen service's program in the bundle; also its name in the services scan and the text
// its login items are recognised by.
constexpr const char* kDeskgateServiceName = "com.kelvaro.portweaver.service.deskgate";
constexpr const char* kBonjourServiceName = "portweaver";
// Posted by the screen service on the session bus as a viewer comes and goes.
constexpr const char* kServerConnectedToDevice = "com.kelvaro.Deskgate.ServerConnectedToDevice";
constexpr const char* kServerDisconnectedFromDevice = "com.kelvaro.Deskgate.ServerDisconnectedFromDevice";

std::weak_ptr<KLTAppDelegate>& launchedDelegate() {
    static std::weak_ptr<KLTAppDelegate> delegate;
    return delegate;
}

bool fileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::shared_ptr<KLTAppDelegate> KLTAppDelegate::create(Options options) {
    return std::shared_ptr<KLTAppDelegate>(new KLTAppDelegate(std::move(options)));
}

KLTAppDelegate::KLTAppDelegate(Options options) : options_(std::move(options)) {
    link_ = KLTDaemonLink::create({options_.bundlePath, options_.servicesManager, options_.views});
    desktop_ = std::make_shared<KLTDesktopIntegration>(
        KLTDesktopIntegration::Options{options_.bundlePath, options_.servicesManager, options_.views, link_});
    installer_ = std::make_unique<KLTDaemonInstaller>(
        KLTDaemonInstaller::Options{options_.bundlePath, options_.views, options_.bless, link_});
    uninstaller_ = KLTUninstaller::create({options_.bundlePath, options_.servicesManager, options_.views, link_, desktop_});
}

KLTAppDelegate::~KLTAppDelegate() = default;

std::shared_ptr<KLTAppDelegate> KLTAppDelegate::appDelegate() { return launchedDelegate().lock(); }

const Dictionary& KLTAppDelegate::registeredDefaults() {
    static const Dictionary defaults{
        {"startAtLogin", Value(true)}, {"firstRun", Value(true)}, {"loggingLevel", Value(std::string("1"))}};
    return defaults;
}

std::string KLTAppDelegate::instanceLockName() {
    // Not "<identifier>.lock": as root that is the control socket's own lock in /run.
    return std::string(kAppIdentifier) + ".instance.lock";
}

Result<TrustedFolder> KLTAppDelegate::instanceLockFolder() {
    if (const char* session = std::getenv("XDG_RUNTIME_DIR"); session && session[0] == '/') {
        auto folder = openTrustedFolder(session, FolderUse::Private);
        if (folder) return folder;
        KLLog(kKLTLoggingLevelError, "Not using the session folder: %s", folder.error().description().c_str());
    }
    // Without a usable session folder: not the shared /tmp, where another user could hold the lock
    // first.
    if (paths::isPrivileged()) return paths::ensureRuntimeDir();
    return makeTrustedFolder(paths::configHome() / "Kelvaro", FolderUse::Shared, 0700);
}

void KLTAppDelegate::applicationDidFinishLaunching() {
    KLLog(kKLTLoggingLevelInfo, "applicationDidFinishLaunching:");
    launchedDelegate() = weak_from_this();
    withLaunchViews([](auto& v) { v.startCrashReporting(); });

    // A lock rather than a count of running copies: of two copies started together exactly one
    // gets it, where both would count two and both would quit.
    bool heldElsewhere = false;
    auto lockFolder = instanceLockFolder();
    if (lockFolder) instanceLock_ = SingleInstanceLock::acquire(*lockFolder, instanceLockName(), &heldElsewhere);
    if (!instanceLock_ && !heldElsewhere)
        KLLog(kKLTLoggingLevelError, "Cannot lock %s: running without the one-copy check",
              lockFolder ? (lockFolder->path / instanceLockName()).c_str() : lockFolder.error().description().c_str());
    if (!instanceLock_ && heldElsewhere) {
        alreadyRunning_ = true;
        KLLog(kKLTLoggingLevelInfo, "Port Weaver is already running");
        withLaunchViews([](auto& v) { v.showAlreadyRunningWarning([] { mainLoop().stop(); }); });
        return;
    }

    loadDefaults();
    withLaunchViews([](auto& v) { v.initializeUserInterface(); });
    updateUserInterfaceWithDefaults();
    withLaunchViews([this](auto& v) { v.startUpdateCheck(desktop_); });
    link_->updateSignInState(0);

    observeServicesAndScreenService();
    if (options_.servicesManager) options_.servicesManager->beginReportingServicesAvailability();
    servicesChanged();

    withLaunchViews([this](auto& v) { v.moveToApplicationsFolderIfNecessary(weak_from_this()); });
    launchScreenService();
    installer_->setupDaemon();
    if (desktop_->startAtLogin()) KLTLaunchServices::addAppAsLoginItem(desktop_->loginItemProgram(), false, kAppIdentifier);
    if (firstRun_) showUI();
    firstRun_ = false;
    updateDefaults();
    withLaunchViews([](auto& v) { v.launchFinished(); });
}

void KLTAppDelegate::observeServicesAndScreenService() {
    observations_.clear();
    std::weak_ptr<KLTAppDelegate> weak = weak_from_this();
    if (auto manager = options_.servicesManager) {
        // The scan runs on the main loop, so its signals arrive there.
        auto changed = [weak](const std::vector<PWRunningService>&) {
            if (auto self = weak.lock()) self->servicesChanged();
        };
        auto added = manager->addedServices.connect(changed);
        auto removed = manager->removedServices.connect(changed);
        observations_.emplace_back(nullptr, [manager, added, removed](void*) {
            manager->addedServices.disconnect(added);
            manager->removedServices.disconnect(removed);
        });
    }
    auto onMain = [](Task task) { mainLoop().post(std::move(task)); };
    observations_.push_back(std::make_shared<NotifyBus::Observer>(kServerConnectedToDevice, NotifyBus::Scope::Session,
                                                                  onMain, [weak] {
                                                                      if (auto self = weak.lock()) self->serviceConnected();
                                                                  }));
    observations_.push_back(std::make_shared<NotifyBus::Observer>(
        kServerDisconnectedFromDevice, NotifyBus::Scope::Session, onMain, [weak] {
            if (auto self = weak.lock()) self->serviceDisconnected();
        }));
}

void KLTAppDelegate::launchScreenService() {
    auto path = deskgateServicePath();
    if (!path) {
        KLLog(kKLTLoggingLevelDebug, "DeskgateService not in app bundle.  Must run it manually");
        return;
    }
    deskgateServiceURL_ = *path;
    KLTLaunchServices::addAppAsLoginItem(*path, false, kDeskgateServiceName);
    // Copies of the screen service in other bundles stop starting at login; this one stays.
    desktop_->deleteLoginItemsMatchingUTI(kDeskgateServiceName, *path);
    int status = options_.openApplication ? options_.openApplication(*path) : -1;
    KLLog(kKLTLoggingLevelDebug, "Launch Deskgate status:%d", status);
}

void KLTAppDelegate::applicationWillTerminate() {
    if (options_.servicesManager) options_.servicesManager->endReportingServicesAvailability();
    if (link_->hasDaemonConnection()) link_->cancelDaemonConnection();
}

void KLTAppDelegate::loadDefaults() {
    Preferences preferences(kAppIdentifier);
    preferences.registerDefaults(registeredDefaults());
    desktop_->setStartAtLogin(preferences.boolean("startAtLogin").value_or(true));
    firstRun_ = preferences.boolean("firstRun").value_or(true);
    if (auto level = preferences.integer("loggingLevel"); level && *level >= INT32_MIN && *level <= INT32_MAX)
        setLoggingLevel(int32_t(*level));
}

void KLTAppDelegate::updateDefaults() {
    Preferences preferences(kAppIdentifier);
    preferences.setValue("startAtLogin", Value(desktop_->startAtLogin()));
    preferences.setValue("firstRun", Value(firstRun_));
    if (!preferences.synchronize()) KLLog(kKLTLoggingLevelError, "Couldn't write the app's defaults");
}

void KLTAppDelegate::updateUserInterfaceWithDefaults() { desktop_->changeStartAtLoginState(desktop_->startAtLogin()); }

void KLTAppDelegate::showUI() {
    const bool signedIn = link_->registrarState() != 0;
    withLaunchViews([signedIn](auto& v) { v.showUI(signedIn); });
}

void KLTAppDelegate::servicesChanged() {
    bool running = false;
    if (options_.servicesManager)
        for (const auto& service : options_.servicesManager->availableServices())
            running = running || service.serviceName == kDeskgateServiceName;
    if (running) {
        KLLog(kKLTLoggingLevelInfo, "PWDServicesManager thinks that deskgate is running.");
        deskgateAvailable_ = true;
        return;
    }
    KLLog(kKLTLoggingLevelInfo, "PWDServicesManager thinks that deskgate has STOPPED running.");
    deskgateAvailable_ = false;
    withLaunchViews([](auto& v) { v.setScreenViewerConnected(false); });
    if (deskgateServiceURL_ && fileExists(*deskgateServiceURL_)) {
        int status = options_.openApplication ? options_.openApplication(*deskgateServiceURL_) : -1;
        KLLog(kKLTLoggingLevelDebug, "Relaunching Deskgate Service. %d", status);
    }
}

void KLTAppDelegate::serviceConnected() {
    withLaunchViews([](auto& v) { v.setScreenViewerConnected(true); });
    KLLog(kKLTLoggingLevelDebug, "Deskgate says we are connected.");
}

void KLTAppDelegate::serviceDisconnected() {
    withLaunchViews([](auto& v) { v.setScreenViewerConnected(false); });
    KLLog(kKLTLoggingLevelDebug, "Deskgate says we have disconnected.");
}

void KLTAppDelegate::killOurServices() {
    auto table = KLTProcess::getCurrentProcesses();
    if (table && options_.servicesManager) {
        for (const auto& service : options_.servicesManager->runningServices()) {
            // Built-in services carry pid 0; a pid beyond pid_t would wrap to a group or to -1,
            // which kill(2) takes as every process the user may signal.
            if (service.pid == 0 || service.pid > uint64_t(INT_MAX)) continue;
            auto process = table->find(pid_t(service.pid));
            if (process == table->end() || !process->second.ownedByCurrentUser()) continue;
            if (process->second.terminate())
                KLLog(kKLTLoggingLevelInfo, "Stopped %s (%d)", service.serviceName.c_str(), int(process->first));
        }
    }
    if (deskgateServiceURL_ && options_.openApplication) options_.openApplication(*deskgateServiceURL_);
}

void KLTAppDelegate::userChoseToMoveApplication(bool move) {
    if (move) killOurServices();
}

bool KLTAppDelegate::isInstallAndSetupDone() const {
    return link_->daemonState() == ePWDaemonStateCheckedIn && (link_->registrarState() == 1 || link_->registrarState() == 2);
}

bool KLTAppDelegate::isSharingOn() const { return isInstallAndSetupDone() && link_->facts().sharingEnabled; }

bool KLTAppDelegate::needsUpgrade() {
    return link_->daemonState() == ePWDaemonStateCheckedIn && installer_->daemonInstallNeed();
}

std::optional<std::string> KLTAppDelegate::deskgateServicePath() const {
    std::string path = (std::filesystem::path(options_.bundlePath) / "libexec" / kDeskgateServiceName).string();
    if (options_.bundlePath.empty() || !fileExists(path)) return std::nullopt;
    return path;
}

KLTBonjourBrowser& KLTAppDelegate::bonjourBrowser() {
    if (!bonjourBrowser_) {
        KLTBonjourBrowser::setBonjourServiceName(kBonjourServiceName);
        bonjourBrowser_ = KLTBonjourBrowser::createWithoutStartingService([](Task task) { mainLoop().post(std::move(task)); });
    }
    return *bonjourBrowser_;
}

}  // namespace kl
