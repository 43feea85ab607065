// The control app's coordinator: it makes the daemon link, the installer, the uninstaller and the
// desktop integration, runs the start-up and the shut-down, keeps the app's defaults and watches
// over the bundle's screen service. Every call comes on the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlapp/KLTAppDelegateViews.h"
#include "controlapp/KLTDaemonBlessing.h"
#include "controlapp/KLTDaemonInstaller.h"
#include "controlapp/KLTDaemonLink.h"
#include "controlapp/KLTDesktopIntegration.h"
#include "controlapp/KLTLaunchViews.h"
#include "controlapp/KLTUninstaller.h"
#include "controlapp/desktop/KLTOpenApplication.h"
#include "controlapp/desktop/PFMoveApplication.h"
#include "daemon/model/PWServicesManager.h"
#include "foundation/bonjour/KLTBonjourBrowser.h"
#include "platform/SingleInstanceLock.h"
#include "platform/Value.h"

namespace kl {

class KLTAppDelegate : public std::enable_shared_from_this<KLTAppDelegate>, public PFMoveApplicationDelegate {
public:
    struct Options {
        std::string bundlePath;  // sent with the check-in
        std::shared_ptr<PWServicesManager> servicesManager;
        std::weak_ptr<KLTAppDelegateViews> views;
        // Installs the bundle's daemon with root rights; default: the root helper.
        std::function<KLTRootHelperResult(const std::string& bundlePath)> bless = blessDaemonWithRootHelper;
        // What the start-up asks of the program around it.
        std::weak_ptr<KLTLaunchViews> launchViews = {};
        // Opens an application program; 0 or an errno. Default: detached from this process.
        std::function<int(const std::string& program)> openApplication = openApplicationDetached;
    };

    static std::shared_ptr<KLTAppDelegate> create(Options options);
    ~KLTAppDelegate() override;

    // The parts it coordinates.
    KLTDaemonLink& link() const { return *link_; }
    KLTDaemonInstaller& installer() const { return *installer_; }
    KLTUninstaller& uninstaller() const { return *uninstaller_; }
    KLTDesktopIntegration& desktop() const { return *desktop_; }
    std::weak_ptr<KLTDaemonLink> weakLink() const { return link_; }
    std::weak_ptr<KLTDesktopIntegration> weakDesktop() const { return desktop_; }

    // The delegate whose start-up ran last in this process, while it exists.
    static std::shared_ptr<KLTAppDelegate> appDelegate();
    // "startAtLogin" YES, "firstRun" YES, "loggingLevel" "1": answered while the user set nothing.
    static const Dictionary& registeredDefaults();
    // The folder of the lock that makes one copy per user run: $XDG_RUNTIME_DIR when it is the
    // user's alone, else the user's own runtime (root) or configuration (others) folder, each
    // checked by the folder rule (FolderTrust.h), never a folder other users may change.
    static Result<TrustedFolder> instanceLockFolder();
    static std::string instanceLockName();
    // The start-up sequence. A second copy of this user only shows the warning and does nothing
    // else: no defaults, no user interface, no daemon link.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void loadDefaults();
    void updateDefaults();
    void updateUserInterfaceWithDefaults();
    void showUI();
    // The services scan changed: restarts the bundle's screen service when the scan lost it.
    void servicesChanged();
    void serviceConnected();
    void serviceDisconnected();
    // Stops this user's own service processes (never another user's, never this app, never a
    // record without a real pid), then opens the bundle's screen service again.
    void killOurServices();
    void userChoseToMoveApplication(bool move) override;
    bool isInstallAndSetupDone() const;
    bool isSharingOn() const;
    bool needsUpgrade();
    // The bundle's screen service program when it exists.
    std::optional<std::string> deskgateServicePath() const;
    // Made on first use for the type "portweaver"; nothing in the app starts it.
    KLTBonjourBrowser& bonjourBrowser();

    bool firstRun() const { return firstRun_; }
    // Another copy of this user held the instance lock at start-up.
    bool alreadyRunning() const { return alreadyRunning_; }
    // The services scan saw the bundle's screen service running.
    bool deskgateAvailable() const { return deskgateAvailable_; }
    // The screen service this app started (and starts again when it stops).
    const std::optional<std::string>& deskgateServiceURL() const { return deskgateServiceURL_; }
    void setDeskgateServiceURL(std::optional<std::string> url) { deskgateServiceURL_ = std::move(url); }

private:
    explicit KLTAppDelegate(Options options);
    template <class F> void withLaunchViews(F f) const {
        if (auto views = options_.launchViews.lock()) f(*views);
    }
    void observeServicesAndScreenService();
    void launchScreenService();

    Options options_;
    std::shared_ptr<KLTDaemonLink> link_;
    std::shared_ptr<KLTDesktopIntegration> desktop_;
    std::unique_ptr<KLTDaemonInstaller> installer_;
    std::shared_ptr<KLTUninstaller> uninstaller_;
    bool firstRun_ = true;
    bool alreadyRunning_ = false;
    bool deskgateAvailable_ = false;
    std::optional<std::string> deskgateServiceURL_;
    std::unique_ptr<SingleInstanceLock> instanceLock_;  // held for the process's life
    std::vector<std::shared_ptr<void>> observations_;   // each ends its observation when released
    std::unique_ptr<KLTBonjourBrowser> bonjourBrowser_;
};

}  // namespace kl
