// The control app: a Qt program whose main loop is the Qt event loop. It makes the app delegate
// and its views and hands the start-up to the delegate.
#include <QApplication>
#include <QDir>
#include <QLineEdit>

#include <cstdio>
#include <cstdlib>

#include <memory>

#include "controlapp/KLTAppCommandLine.h"
#include "controlapp/KLTAppDelegate.h"
#include "controlapp/KLTApplicationViews.h"
#include "controlapp/QtMainLoop.h"
#include "controlapp/desktop/KLTDesktopNotificationPresenter.h"
#include "controlapp/ui/KLTAccountDetailsViewController.h"
#include "controlapp/ui/KLTAccountViewsLink.h"
#include "controlapp/ui/KLTAppDelegateLink.h"
#include "controlapp/ui/KLTCreateAccountViewController.h"
#include "controlapp/ui/KLTHostListFeed.h"
#include "controlapp/ui/KLTMainMenuController.h"
#include "controlapp/ui/KLTMenuletWindow.h"
#include "controlapp/ui/KLTMenuletWindowController.h"
#include "controlapp/ui/KLTSignInViewController.h"
#include "controlapp/ui/KLTSignOutWarningController.h"
#include "controlapp/ui/KLTViewManager.h"
#include "foundation/KLTButler.h"
#include "foundation/KLTLogging.h"
#ifdef KL_UI_PROBE
#include "controlapp/uitest/KLTUIProbe.h"
#endif

int main(int argc, char** argv) {
    // Before Qt, which aborts without a display: --help and a wrong argument are answered without
    // one, and a missing display is said in a line.
    if (auto status = kl::answerCommandLine(argc, argv, kl::controlAppUsage("portweaver"), kl::qtArgumentFilter()))
        return *status;
    if (auto problem = kl::displayProblem(argc, argv)) {
        std::fprintf(stderr, "portweaver: %s\n", problem->c_str());
        return 2;
    }
    kl::setLogSink(kl::LogSink::StandardError);
    // Before the host-item archive, which lives under the bundle identifier, is read.
    kl::KLTButler::setMainBundleIdentifier("com.kelvaro.portweaver.controlapp");
    QApplication application(argc, argv);
#ifdef KL_UI_PROBE
    // Test builds: KL_UI_DARK=1 runs the app under a dark palette, as a dark desktop theme would.
    if (const char* dark = std::getenv("KL_UI_DARK"); dark && *dark == '1') kl::KLTUIProbe::useDarkPalette();
#endif
    QApplication::setQuitOnLastWindowClosed(false);
    if (!kl::installMainLoop(std::make_unique<kl::QtMainLoop>())) return 1;
    // The tunnel states the daemon reports become the desktop's notifications.
    kl::installDesktopNotificationPresenter();

    const std::string bundlePath =
        QDir(QCoreApplication::applicationDirPath() + "/..").canonicalPath().toStdString();
    auto views = std::make_shared<kl::KLTApplicationViews>(bundlePath);
    kl::KLTAppDelegate::Options options;
    options.bundlePath = bundlePath;
    options.servicesManager = kl::PWServicesManager::sharedManager();
    options.views = views;
    options.launchViews = views;
    auto app = kl::KLTAppDelegate::create(std::move(options));

    auto& viewManager = kl::KLTViewManager::sharedInstance();
    viewManager.setAppLink(std::make_shared<kl::KLTAppDelegateLink>(app));
    auto viewsLink = kl::makeAccountViewsLink(app);
    // The host list's snapshots, on the main loop; the tray icon says whether any tunnel is up.
    auto hostFeed = kl::KLTHostListFeed::create(kl::PWServicesManager::sharedManager());
    hostFeed->snapshotsDidChange.connect([&viewManager, feed = std::weak_ptr(hostFeed)](const auto&) {
        if (auto live = feed.lock()) viewManager.tunnelsChanged(live->anyTunnelUp());
    });
    // The views move between each other through the view manager, given to each as its navigation.
    kl::KLTViewNavigation& navigation = viewManager;
    auto signIn = std::make_shared<kl::KLTSignInViewController>(viewsLink, navigation);
    viewManager.setViewControllerMakers({
        .signIn = [signIn] { return signIn; },
        .createAccount =
            [viewsLink, signIn, &navigation] {
                auto create = std::make_shared<kl::KLTCreateAccountViewController>(viewsLink, navigation);
                create->setEmailAddressSuggestion(signIn->accountEmailAddress()->text().toStdString());
                return create;
            },
        .accountDetails =
            [viewsLink, hostFeed, &viewManager] {
                return std::make_shared<kl::KLTAccountDetailsViewController>(viewsLink, hostFeed, viewManager,
                                                                             viewManager);
            },
        .emailVerification = [&navigation] { return std::make_shared<kl::KLTEmailVerificationViewController>(navigation); },
        .successLogin = [&navigation] { return std::make_shared<kl::KLTSuccessLoginViewController>(navigation); },
    });
    // The tools menu's sign-out asks with the same warning, as a sheet on the menulet window.
    viewManager.signOutWarning = [&viewManager](std::function<void(bool)> handler) {
        static std::unique_ptr<kl::KLTSignOutWarningController> warning;
        warning = std::make_unique<kl::KLTSignOutWarningController>(viewManager.menuletWindowController().window());
        warning->showSheet(std::move(handler));
    };
    // The tools menu: installed here, once the view manager is set up.
    kl::installToolsMenu(viewManager, app);
#ifdef KL_UI_PROBE
    kl::KLTUIProbe probe;
    views->userInterfaceReady = [&probe] {
        if (const char* probePath = std::getenv("KL_UI_PROBE"); probePath && *probePath) probe.listen(probePath);
    };
    kl::KLTUIProbe::setStartAtLogin([weak = std::weak_ptr(app)](bool on) {
        if (auto delegate = weak.lock()) delegate->desktop().changeStartAtLoginState(on);
    });
#endif
    app->applicationDidFinishLaunching();
#ifdef KL_UI_PROBE
    kl::KLTUIProbe::markLaunchFinished();
#endif
    kl::mainLoop().run();
    app->applicationWillTerminate();
    return 0;
}
