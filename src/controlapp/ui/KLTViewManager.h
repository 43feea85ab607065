// The one owner of the control app's visible surface: the tray icon, the menulet window under it,
// which view controller fills that window, the status icon image, the status bar's entries, and
// the actions the host rows and account views trigger on a host or on the account. It reaches
// the daemon only through its app link.
//
// Created on first use and never destroyed. Main thread only, except updateUIState, which may be
// called from any thread and always does its work later on the main loop.
#pragma once

#include <QPoint>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlapp/ui/KLTHostActions.h"
#include "controlapp/ui/KLTStatusBarView.h"
#include "controlapp/ui/KLTViewController.h"
#include "controlapp/ui/KLTViewManagerAppLink.h"
#include "controlapp/ui/KLTViewNavigation.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kl {

class KLTDaemonProblemViewController;
class KLTHostItem;
struct KLTInstallProblem;
class KLTMenuletWindowController;
class KLTPopover;
class KLTSettingsWindowController;

// The status icon's states: 0 normal, 1 connected, 2 disabled, 3 error.
using KLTStatusItemState = int32_t;
// The image shown for a state; any unknown state shows the normal icon.
const char* KLTStatusItemImageName(KLTStatusItemState state);

inline constexpr const char* kKLTHelpPageURL = "https://www.kelvaro.com/portweaverhelp";

class KLTViewManager final : public KLTViewManagerMinion,
                             public KLTStatusBarViewProtocol,
                             public KLTHostActions,
                             public KLTViewNavigation {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Connect-button presses of one host closer together than this act only on the first.
    static constexpr std::chrono::milliseconds kConnectDebounce{250};

    static KLTViewManager& sharedInstance();
    ~KLTViewManager() override;  // never runs: the instance lives as long as the process

    // The controllers for the sign-in states. Each default is a placeholder view; the sign-in,
    // account and verification views plug their own makers in here.
    struct ViewControllerMakers {
        std::function<std::shared_ptr<KLTViewController>()> signIn, createAccount, accountDetails,
            emailVerification, successLogin;
    };
    void setViewControllerMakers(ViewControllerMakers makers);
    void setAppLink(std::shared_ptr<KLTViewManagerAppLink> link) { link_ = std::move(link); }
    // Starts a program by its argument list (xdg-open for pages and services); tests record it.
    void setLauncher(std::function<void(const std::vector<std::string>&)> launcher) { launcher_ = std::move(launcher); }
    // Pops up the tools menu at a point of the dynamic view; none until the menu exists.
    std::function<void(QWidget* dynamicView, const QPoint& location)> toolsMenuPresenter;
    // Asks the user to confirm signing out and answers the handler; the default is a plain alert.
    std::function<void(std::function<void(bool)> handler)> signOutWarning;

    // Called by the app delegate.
    void initializeUserInterface();
    void updateUIState() override;
    void chooseSignInView() override;
    void chooseAccountDetails() override;
    bool mainWindowVisible() const;
    void applicationWillResignActive();
    void changeStatusItemImage(const std::string& imageName);

    // Called by the view controllers, rows and the status bar.
    void chooseCreateAccountView() override;
    void chooseEmailVerificationView() override;
    void chooseSuccessLogin();
    void chooseStateAppropriateViewController() override;
    void chooseViewController(std::shared_ptr<KLTViewController> controller);
    void connectButtonPressed(const KLTHostItem& host) override;
    // How long until a connect-button press acts again on every host (zero: the next press of any
    // host acts), as the debounce judges it now.
    std::chrono::milliseconds connectDebounceLeft() const;
    // The debounce's clock (monotonic; tests give their own).
    void setClock(Clock clock) { clock_ = std::move(clock); }
    // The tray icon shows state 1 while any tunnel is up or a screen viewer is connected to this
    // machine's screen service, state 0 otherwise; each source is followed on its own.
    void tunnelsChanged(bool anyUp);
    void setScreenViewerConnected(bool connected);
    void connectWithHostItem(const KLTHostItem& host);
    void disconnectWithHostItem(const KLTHostItem& host);
    void launchFileSharingServiceForHostItem(const KLTHostItem& host);
    void launchMusicServiceForHostItem(const KLTHostItem& host);
    void launchScreenSharingServiceForHostItem(const KLTHostItem& host);
    void launchTerminalServiceForHostItem(const KLTHostItem& host);
    void launchService(const std::string& serviceType, const KLTHostItem& host) override;
    void logoutAndDeleteHostItem(const std::shared_ptr<KLTHostItem>& host) override;
    // Says in the window that no program of this computer opens the target, and what to install.
    void showNoProgramAlert(const std::string& target);
    // Says in the window that a host action the user chose did not happen, and why (one alert: a
    // later failure replaces the text of one still shown).
    void showHostActionFailed(const std::string& what, const std::string& why);
    // Opens a web page with the desktop's program for it; without one the window says so.
    void openWebPage(const std::string& url);
    // The daemon could not be installed or does not answer: the window shows why and the way on
    // wherever it would show the sign-in or the account's view (neither works without the daemon),
    // and the tray icon shows the error, until the problem is cleared.
    void showDaemonProblem(const KLTInstallProblem& problem, std::function<void()> tryAgain,
                           std::function<void()> quit);
    // A daemon answers: the view of the sign-in state returns.
    void clearDaemonProblem();
    bool showsDaemonProblem() const { return daemonProblemStands_; }
    void presentToolsMenuAtLocation(const QPoint& location) override;
    void helpAction() override;
    void showAccountViaWeb() override;

    // Actions of the windows.
    void statusItemPressed();
    void signOut();
    void checkForUpdatesNow();
    void presentSettingsWindow();
    void showPopoverWithViewController(std::shared_ptr<KLTViewController> controller);
    void hidePopover();
    std::shared_ptr<KLTPopover> statusItemPopover();

    // The tray icon's click; anchor: the icon's geometry, when known.
    void menuletClicked(const std::optional<QRect>& anchor);
    void showMenuletWindowWithAnchor(const std::optional<QRect>& anchor);
    void hideMenuletWindow();
    // Puts the window under the icon, wholly on the screen that holds the icon.
    void placeWindow(QWidget* window, const QRect& anchor);
    // Esc in the window: the visible controller's to take (leaving its view), else the drop-down
    // closes as a second click on the icon would.
    void cancelOperation();
    void updateStatusBarView();
    // The menu of the tray icon's context click lists the action (Quit).
    void addStatusItemMenuAction(QAction* action);
    QMenu* statusItemContextMenu() const { return statusItemContextMenu_; }

    bool menuletDisplayed() const { return menuletDisplayed_; }
    KLTStatusItemState currentStatusItemState() const { return currentStatusItemState_; }
    void setStatusItemState(KLTStatusItemState state);
    const std::string& statusItemImageName() const { return statusItemImageName_; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    const std::shared_ptr<KLTViewController>& visibleViewController() const { return visibleViewController_; }
    KLTMenuletWindowController& menuletWindowController();
    KLTSettingsWindowController* settingsWindowController() const { return settingsWindowController_.get(); }

private:
    KLTViewManager();
    void initializeStatusItem();
    void followConnections();
    // Places the shown window again when its frame no longer lies on the icon's screen.
    void keepWindowOnScreen();
    // Gives the keyboard to the visible controller's first field.
    void focusInitialResponder();
    void launch(const std::vector<std::string>& argv);
    std::shared_ptr<KLTViewController> make(const std::function<std::shared_ptr<KLTViewController>()>& maker,
                                            const char* name, const char* title);

    std::shared_ptr<KLTViewManagerAppLink> link_;
    std::function<void(const std::vector<std::string>&)> launcher_;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    // The last connect-button press of each host, by its uuid.
    std::map<std::string, std::chrono::steady_clock::time_point> lastConnectPress_;
    ViewControllerMakers makers_;
    bool menuletDisplayed_ = false;
    // The icon the shown window hangs from, when it was placed under one.
    std::optional<QRect> anchor_;
    bool observingApplicationState_ = false;
    KLTStatusItemState currentStatusItemState_ = 0;
    bool tunnelsUp_ = false, viewerConnected_ = false;
    std::string statusItemImageName_;
    QSystemTrayIcon* statusItem_ = nullptr;
    QMenu* statusItemContextMenu_ = nullptr;
    std::unique_ptr<KLTMenuletWindowController> menuletWindowController_;
    std::shared_ptr<KLTPopover> statusItemPopover_;
    std::unique_ptr<KLTSettingsWindowController> settingsWindowController_;
    std::shared_ptr<KLTViewController> visibleViewController_;
    std::shared_ptr<KLTViewController> signIn_, createAccount_, accountDetails_;
    std::shared_ptr<KLTDaemonProblemViewController> daemonProblem_;
    bool daemonProblemStands_ = false;
};

}  // namespace kl
