// The view of a signed-in user: the account's e-mail address, the host list, and the account's
// buttons (details page, help, Log Out). The host list follows the services manager's host items.
//
// The host items change on the IPC queue; the list's model takes the feed's snapshots on the main
// loop, and the rows' actions go to the host actions given.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "controlapp/ui/KLTAccountOutlineView.h"
#include "controlapp/ui/KLTHostSnapshot.h"
#include "controlapp/ui/KLTViewController.h"
#include "platform/Signal.h"
#include "platform/Value.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kl {

class KLTAccountViewsLink;
class KLTHostActions;
class KLTHostListFeed;
class KLTHostListModel;
class KLTSignOutWarningController;
class KLTViewNavigation;

class KLTAccountDetailsViewController final : public KLTViewController,
                                              public KLTViewManagerMinion,
                                              public KLTWindowSwitching {
public:
    // actions and navigation: outlive the controller (the view manager).
    KLTAccountDetailsViewController(std::shared_ptr<KLTAccountViewsLink> link, std::shared_ptr<KLTHostListFeed> feed,
                                    KLTHostActions& actions, KLTViewNavigation& navigation);
    ~KLTAccountDetailsViewController() override;

    void updateUIState() override;
    // The host list: what the user came for, and where the arrow keys and Return act.
    QWidget* initialFirstResponder() override;
    void updateUsernameButtonWithCurrentAddress();
    void windowDidBecomeKey() override;
    void viewControllerWasRemovedFromWindowController(KLTWindowSwitchingViewController*) override;
    void takeAccountDetailsButton();
    void takeSignOutButton();
    void takeHelpButton();
    void takeAXWarningTextButton();
    void removeHostWithHostDictionary(const std::optional<Value>& record);
    // Gives the host list the feed's current snapshots.
    void reloadHosts();

    std::function<bool()> accessibilityEnabled;

    // The account's address: words to read, not a control (nothing happens on a click).
    QLabel* usernameButton() { return (void)view(), username_; }
    KLTAccountOutlineView* hostsOutlineView() { return (void)view(), outline_; }
    KLTHostListModel* hostListModel() { return (void)view(), model_; }
    QProgressBar* busySpinner() { return (void)view(), spinner_; }
    QPushButton* axWarningTextButton() { return (void)view(), axText_; }
    KLTSignOutWarningController* signOutWarning() const { return signOutWarning_.get(); }

protected:
    QWidget* loadView() override;

private:
    std::shared_ptr<KLTAccountViewsLink> link_;
    std::shared_ptr<KLTHostListFeed> feed_;
    KLTHostActions& actions_;
    KLTViewNavigation& navigation_;
    std::optional<Signal<const std::vector<KLTHostSnapshot>&>::Id> hostsObservation_;
    std::unique_ptr<KLTSignOutWarningController> signOutWarning_;
    QLabel* username_ = nullptr;
    QPushButton *accountDetails_ = nullptr, *signOut_ = nullptr, *help_ = nullptr, *axText_ = nullptr;
    KLTAccountOutlineView* outline_ = nullptr;
    KLTHostListModel* model_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* axImage_ = nullptr;
};

// A signed-in confirmation whose OK leads to the account view.
class KLTSuccessLoginViewController final : public KLTViewController, public KLTViewManagerMinion {
public:
    explicit KLTSuccessLoginViewController(KLTViewNavigation& navigation)
        : KLTViewController("SuccessLogin"), navigation_(navigation) {}
    void updateUIState() override {}
    void takeOKButton();

protected:
    QWidget* loadView() override;

private:
    KLTViewNavigation& navigation_;
};

}  // namespace kl
