// The view manager: window placement, showing and hiding with the daemon requests it makes, the
// choice of view controller, the status bar's update entry, and the host and account actions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QEvent>
#include <QScreen>
#include <QLayout>
#include <QMessageBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "RecordingAppLink.h"
#include "controlapp/KLTAppDelegate.h"
#include "controlapp/KLTInstallProblem.h"
#include "controlapp/ui/KLTAppDelegateLink.h"
#include "controlapp/ui/KLTLinkOpener.h"
#include "controlapp/ui/KLTMenuletPlacement.h"
#include "controlapp/ui/KLTMenuletWindow.h"
#include "controlapp/ui/KLTMenuletWindowController.h"
#include "controlapp/ui/KLTPlaceholderViewController.h"
#include "controlapp/ui/KLTViewManager.h"
#include "daemon/model/KLTHostItem.h"
#include "platform/Executors.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

void settle() {
    mainLoop().runUntil([] { return false; }, 30ms);
}

// The opener runs beside the app: a click returns at once, and only an opener that found no
// program for the target (xdg-open's status 3), or none at all, has the user told.
TEST(LinkOpener, TellsWhenNoProgramOpensTheTargetWithoutWaitingForIt) {
    const auto dir = test::makeTempDir("opener");
    struct Case {
        const char* status;  // the opener's exit status; null: there is no opener
        bool told;
    };
    for (const Case& c : {Case{"3", true}, Case{"0", false}, Case{"4", false}, Case{nullptr, true}}) {
        const std::string opener = (dir / ("xdg-open-" + std::string(c.status ? c.status : "missing"))).string();
        if (c.status) {
            std::ofstream(opener) << "#!/bin/sh\nsleep 0.3\nexit " << c.status << "\n";
            std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        }
        Strings told;
        QPointer<QProcess> process =
            KLTLinkOpener::open({opener, "vnc://127.0.0.1:5900"}, [&](const std::string& target) { told.push_back(target); });
        EXPECT_TRUE(told.empty()) << "the opener was waited for";
        ASSERT_TRUE(mainLoop().runUntil([&] { return process.isNull(); }, 10s)) << opener;
        EXPECT_EQ(told, c.told ? Strings{"vnc://127.0.0.1:5900"} : Strings{}) << opener;
    }
}

TEST(LinkOpener, TheMessageNamesTheKindOfProgramToInstall) {
    struct Case {
        const char *target, *message, *advice;
    };
    for (const Case& c : {
             Case{"vnc://127.0.0.1:5901", "screen-sharing (vnc://) links", "a VNC viewer"},
             Case{"ssh://me@127.0.0.1:1025", "SSH (ssh://) links", "SSH client"},
             Case{"afp://127.0.0.1:1026", "file-sharing (afp://) links", "file manager"},
             Case{"https://www.example.com/help", "web pages", "web browser"},
             Case{"/home/me/Music", "folders", "file manager"},
             Case{"gopher://example.com", "gopher:// links", "a program that opens them"},
         }) {
        const KLTMissingProgramText text = KLTMissingProgramTextFor(c.target);
        EXPECT_TRUE(text.message.startsWith("No program on this computer opens ")) << text.message.toStdString();
        EXPECT_TRUE(text.message.contains(c.message)) << c.target << ": " << text.message.toStdString();
        EXPECT_TRUE(text.advice.startsWith("Install ") && text.advice.contains(c.advice))
            << c.target << ": " << text.advice.toStdString();
    }
}

struct PlacementCase {
    const char* name;
    QRect anchor;
    QPoint expected;
};

TEST(MenuletPlacement, OpensUnderTheIconInsideTheAvailableAreaAndAboveABottomPanel) {
    const QSize window(300, 400);
    const QRect screen(0, 0, 1280, 1024);
    const QRect available(0, 24, 1280, 1000);  // a 24-pixel panel at the top
    const PlacementCase cases[] = {
        {"centred under the icon", QRect(600, 0, 24, 24), QPoint(462, 24)},
        {"right edge pulls back", QRect(1250, 0, 24, 24), QPoint(980, 24)},
        {"left edge pushes in", QRect(2, 0, 24, 24), QPoint(0, 24)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KLTMenuletWindowOrigin(window, c.anchor, screen, available), c.expected) << c.name;

    const QRect belowPanel(0, 0, 1280, 990);  // a 34-pixel panel at the bottom
    EXPECT_EQ(KLTMenuletWindowOrigin(window, QRect(1000, 995, 24, 24), screen, belowPanel), QPoint(862, 590))
        << "above a bottom panel";
    EXPECT_EQ(KLTMenuletWindowOrigin(window, QRect(1270, 995, 24, 24), screen, belowPanel), QPoint(980, 590))
        << "bottom-right corner";
    EXPECT_EQ(KLTMenuletWindowOrigin(QSize(300, 2000), QRect(600, 0, 24, 24), screen, available), QPoint(462, 24))
        << "a window taller than the area keeps its top inside";
}

std::shared_ptr<KLTHostItem> host(const std::string& name, const std::string& uuid, const std::string& id) {
    auto item = KLTHostItem::hostItemWithPWDictionary(Value(Dictionary{{"name", name}, {"uuid", uuid}, {"id", id}}));
    item->setSshUsername("alice");
    return item;
}

class ViewManager : public ::testing::Test {
protected:
    void SetUp() override {
        manager.setAppLink(link);
        manager.setLauncher([this](const Strings& argv) { launched.push_back(argv); });
        manager.initializeUserInterface();
        settle();
        manager.hideMenuletWindow();
        KLTStatusBarView::removeAllStatusItems();
        link->requests.clear();
    }
    void TearDown() override {
        manager.hideMenuletWindow();
        manager.setAppLink(std::make_shared<test::RecordingAppLink>());
        manager.setLauncher(nullptr);
        manager.signOutWarning = nullptr;
        settle();
    }
    QWidget* dynamicView() { return manager.menuletWindowController().dynamicView(); }
    KLTMenuletWindow* window() { return manager.menuletWindowController().window(); }

    KLTViewManager& manager = KLTViewManager::sharedInstance();
    std::shared_ptr<test::RecordingAppLink> link = std::make_shared<test::RecordingAppLink>();
    std::vector<Strings> launched;
};

TEST_F(ViewManager, WithoutATrayTheWindowIsPlainAndClosingItHidesIt) {
    ASSERT_EQ(manager.statusItem(), nullptr) << "the offscreen platform has no tray";
    EXPECT_TRUE(window()->isPlainWindow());
    manager.menuletClicked(std::nullopt);
    ASSERT_TRUE(manager.menuletDisplayed());
    link->requests.clear();
    window()->close();
    EXPECT_FALSE(manager.menuletDisplayed());
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(link->requests, Strings{"31 NO"});
}

TEST_F(ViewManager, LeavingTheAppHidesTheDropDownButNotThePlainWindow) {
    manager.menuletClicked(std::nullopt);
    ASSERT_TRUE(manager.menuletDisplayed());
    link->requests.clear();
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_TRUE(manager.menuletDisplayed()) << "nothing else could bring the plain window back";
    EXPECT_TRUE(link->requests.empty());

    window()->setPlainWindow(false);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(manager.menuletDisplayed());
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(link->requests, Strings{"31 NO"});
    window()->setPlainWindow(true);
}

TEST_F(ViewManager, ClicksShowTheWindowUnderTheIconAndHideItAskingForHostUpdatesOnlyWhileShown) {
    const QRect anchor(700, 0, 24, 24);
    manager.menuletClicked(anchor);
    EXPECT_TRUE(manager.menuletDisplayed());
    EXPECT_TRUE(manager.mainWindowVisible());
    const QRect available = window()->screen()->availableGeometry();
    EXPECT_EQ(window()->pos(), KLTMenuletWindowOrigin(window()->frameGeometry().size(), anchor,
                                                      window()->screen()->geometry(), available));
    EXPECT_LE(window()->frameGeometry().right(), available.right());
    EXPECT_EQ(link->requests, (Strings{"32", "31 YES"}));

    manager.menuletClicked(anchor);
    EXPECT_FALSE(manager.menuletDisplayed());
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(link->requests, (Strings{"32", "31 YES", "31 NO"}));
}

TEST_F(ViewManager, AWindowThatGrowsUnderItsIconIsPlacedAgainInsideTheScreen) {
    const QRect available = window()->screen()->availableGeometry();
    const QRect anchor(available.right() - 30, available.top(), 24, 24);
    const QSize before = window()->size();
    manager.menuletClicked(anchor);
    ASSERT_TRUE(manager.menuletDisplayed());
    ASSERT_LE(window()->frameGeometry().right(), available.right());
    // The next view is wider, as the account details are after the sign-in view.
    window()->resize(window()->width() + 150, window()->height());
    settle();
    EXPECT_LE(window()->frameGeometry().right(), available.right());
    EXPECT_EQ(window()->pos(), KLTMenuletWindowOrigin(window()->frameGeometry().size(), anchor,
                                                      window()->screen()->geometry(), available));
    manager.menuletClicked(anchor);
    window()->resize(before);
}

// A view of a given minimum width with one field that takes the keyboard; it may take Esc.
class SizedViewController final : public KLTViewController {
public:
    SizedViewController(int width, bool takesEsc) : KLTViewController("Sized"), width_(width), takesEsc_(takesEsc) {}
    QWidget* initialFirstResponder() override { return (void)view(), field_; }
    bool cancelOperation() override { return takesEsc_ && ++escapes > 0; }
    int escapes = 0;

protected:
    QWidget* loadView() override {
        auto* view = new QWidget;
        view->setMinimumWidth(width_);
        new QPushButton("Before", view);
        field_ = new QLineEdit(view);
        field_->move(0, 40);
        return view;
    }

private:
    int width_;
    bool takesEsc_;
    QLineEdit* field_ = nullptr;
};

// The window chosen a wider view while it was hidden (a restart while signed in opens on the host
// list) opens wholly inside the icon's screen at once, as at every later opening.
TEST_F(ViewManager, AWindowWhoseViewGrewWhileHiddenOpensInsideTheScreen) {
    const QRect available = window()->screen()->availableGeometry();
    const QRect anchor(available.right() - 30, available.top(), 24, 24);
    const QSize before = window()->size();
    for (int width : {available.width() / 2, available.width() * 3 / 4}) {
        manager.chooseViewController(std::make_shared<SizedViewController>(width, false));
        manager.menuletClicked(anchor);
        ASSERT_TRUE(manager.menuletDisplayed());
        EXPECT_GE(window()->width(), width);
        EXPECT_TRUE(available.contains(window()->frameGeometry()))
            << "frame x " << window()->frameGeometry().x() << " width " << window()->frameGeometry().width();
        manager.menuletClicked(anchor);
    }
    // Wider than the screen's area: it gives up width to stay on the screen.
    manager.chooseViewController(std::make_shared<KLTPlaceholderViewController>("Test", "Test"));
    window()->resize(available.width() + 200, window()->height());
    manager.menuletClicked(anchor);
    EXPECT_TRUE(available.contains(window()->frameGeometry()));
    manager.menuletClicked(anchor);
    window()->resize(before);
}

TEST_F(ViewManager, TheShownViewsFirstFieldTakesTheKeyboardAndEscClosesTheDropDown) {
    window()->setPlainWindow(false);
    auto view = std::make_shared<SizedViewController>(100, false);
    manager.chooseViewController(view);
    manager.menuletClicked(std::nullopt);
    window()->activateWindow();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), view->initialFirstResponder());
    link->requests.clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(manager.menuletDisplayed());
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(link->requests, Strings{"31 NO"});

    // A view that takes Esc (leaving itself) keeps the window open.
    auto taking = std::make_shared<SizedViewController>(100, true);
    manager.chooseViewController(taking);
    manager.menuletClicked(std::nullopt);
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_EQ(taking->escapes, 1);
    EXPECT_TRUE(manager.menuletDisplayed());

    // The plain window, which nothing else could bring back, stays.
    manager.chooseViewController(view);
    window()->setPlainWindow(true);
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_TRUE(manager.menuletDisplayed());
}

// Counts a widget's parent changes.
class ParentChanges final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ParentChange) ++count;
        return false;
    }
    int count = 0;
};

TEST_F(ViewManager, ReChoosingTheVisibleControllerRefreshesItWithoutReparenting) {
    auto controller = std::make_shared<KLTPlaceholderViewController>("Test", "Test");
    manager.chooseViewController(controller);
    settle();
    ASSERT_EQ(controller->view()->parentWidget(), dynamicView());
    const int refreshes = controller->refreshes();
    EXPECT_GE(refreshes, 1);

    ParentChanges changes;
    controller->view()->installEventFilter(&changes);
    link->updateAvailable = true;
    manager.chooseViewController(controller);
    settle();
    controller->view()->removeEventFilter(&changes);
    EXPECT_EQ(changes.count, 0);
    EXPECT_EQ(controller->view()->parentWidget(), dynamicView());
    EXPECT_EQ(controller->refreshes(), refreshes + 1);
    EXPECT_EQ(KLTStatusBarView::statusItems().size(), 1u) << "the status bar was rebuilt";

    manager.chooseViewController(nullptr);
    EXPECT_EQ(manager.visibleViewController(), controller);
}

TEST_F(ViewManager, TheSignInStateChoosesTheViewAndAnUnknownStateLeavesIt) {
    struct Case {
        uint32_t state;
        const char* view;
    };
    manager.chooseSignInView();
    for (Case c : {Case{1, "KLTAccountDetailsViewController"}, Case{0, "KLTSignInViewController"},
                   Case{2, "KLTAccountDetailsViewController"}, Case{3, "KLTAccountDetailsViewController"}}) {
        link->state = c.state;
        manager.chooseStateAppropriateViewController();
        ASSERT_TRUE(manager.visibleViewController());
        EXPECT_EQ(manager.visibleViewController()->nibName(), c.view) << "state " << c.state;
        EXPECT_EQ(dynamicView()->layout()->count(), 1) << "only the visible view is in the window";
    }
}

// A daemon that could not be installed stands in for the sign-in view, which cannot work without
// it: what failed, the installer's own words shown as written, and the way on, until it is cleared.
TEST_F(ViewManager, AFailedInstallTakesTheSignInViewsPlaceUntilADaemonAnswers) {
    link->state = 0;
    manager.chooseSignInView();
    KLTInstallProblem problem{"Could not be installed", "refused <b>/home/u</b>: owned by uid 1000", "To go on:",
                              "sudo apt install ./portweaver_1.0.0_amd64.deb"};
    int tries = 0, quits = 0;
    manager.showDaemonProblem(problem, [&] { ++tries; }, [&] { ++quits; });
    auto shown = [&] { return manager.visibleViewController()->nibName(); };
    EXPECT_EQ(shown(), "KLTDaemonProblemViewController");
    manager.chooseSignInView();
    manager.chooseCreateAccountView();
    manager.chooseStateAppropriateViewController();
    EXPECT_EQ(shown(), "KLTDaemonProblemViewController") << "sign-in offered without a daemon";
    QWidget* view = manager.visibleViewController()->view();
    auto* reason = view->findChild<QLabel*>("problemReason");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text().toStdString(), problem.reason);
    EXPECT_EQ(reason->textFormat(), Qt::PlainText) << "another program's words read as markup";
    auto* command = view->findChild<QLabel*>("problemCommand");
    EXPECT_EQ(command->text().toStdString(), problem.command);
    // The window opens wide enough for the command on one line.
    manager.showMenuletWindowWithAnchor(std::nullopt);
    settle();
    EXPECT_GE(command->width(), command->sizeHint().width()) << "the command is clipped";
    view->findChild<QPushButton*>("copyCommandButton")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), problem.command);
    view->findChild<QPushButton*>("tryAgainButton")->click();
    view->findChild<QPushButton*>("quitButton")->click();
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(quits, 1);

    manager.clearDaemonProblem();
    EXPECT_EQ(shown(), "KLTSignInViewController");
    EXPECT_FALSE(manager.showsDaemonProblem());
}

// Signed in, with a tunnel up, the daemon stops: the account's view (its host actions) and the
// green icon give way to the problem until a daemon answers again.
TEST_F(ViewManager, AMissingDaemonTakesTheAccountsViewAndTheConnectedIconUntilItAnswers) {
    link->state = 1;
    manager.chooseStateAppropriateViewController();
    manager.tunnelsChanged(true);
    ASSERT_EQ(manager.currentStatusItemState(), 1);
    auto shown = [&] { return manager.visibleViewController()->nibName(); };
    manager.showDaemonProblem(describeDaemonNotRunning(), [] {}, [] {});
    EXPECT_EQ(shown(), "KLTDaemonProblemViewController");
    EXPECT_EQ(manager.currentStatusItemState(), 3) << "the icon still says connected without a daemon";
    // What the link asks on a check-in, and the tunnel report of a list pulled before the loss.
    manager.chooseAccountDetails();
    manager.statusItemPressed();
    manager.tunnelsChanged(true);
    EXPECT_EQ(shown(), "KLTDaemonProblemViewController") << "host actions offered without a daemon";
    EXPECT_EQ(manager.currentStatusItemState(), 3);

    manager.tunnelsChanged(false);
    manager.clearDaemonProblem();
    EXPECT_EQ(shown(), "KLTAccountDetailsViewController");
    EXPECT_EQ(manager.currentStatusItemState(), 0);
}

// A host action the user chose with no daemon to take it is told, in one alert whose text follows
// the latest failure.
TEST_F(ViewManager, AHostActionWithoutADaemonIsToldInOneAlert) {
    auto app = KLTAppDelegate::create({});
    KLTAppDelegateLink appLink(app);
    appLink.connectWithUUID("4F2C");
    appLink.disconnectWithUUID("4F2C");
    settle();
    std::vector<QMessageBox*> shown;
    for (auto* alert : window()->findChildren<QMessageBox*>("hostActionAlert"))
        if (alert->isVisible()) shown.push_back(alert);
    ASSERT_EQ(shown.size(), 1u) << "a failed host action is not told, or told in a pile of alerts";
    EXPECT_EQ(shown[0]->text().toStdString(), "Could not disconnect");
    EXPECT_NE(shown[0]->informativeText().indexOf("not running"), -1) << shown[0]->informativeText().toStdString();
    shown[0]->close();
    settle();
}

TEST_F(ViewManager, AnAvailableUpdateIsTheOneStatusEntryAndItsActionChecksForUpdates) {
    manager.updateUIState();
    settle();
    EXPECT_TRUE(KLTStatusBarView::statusItems().empty());

    link->updateAvailable = true;
    manager.updateUIState();
    manager.updateUIState();
    settle();
    auto items = KLTStatusBarView::statusItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "There is a new update available");
    EXPECT_EQ(items[0].image, "warning-mini");
    EXPECT_EQ(items[0].action, "update:");
    EXPECT_TRUE(items[0].target.lock());
    manager.menuletWindowController().statusBarView()->performCurrentAction();
    EXPECT_EQ(link->updateChecks, 1);
}

TEST_F(ViewManager, LocalServicesOpenWithoutTheDaemonAndOthersOpenTheURLItNames) {
    auto item = host("studio", "UUID-1", "42");
    manager.launchService("_smb._tcp", *item);
    manager.launchMusicServiceForHostItem(*item);
    EXPECT_TRUE(link->urlRequests.empty());
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_EQ(launched[0], (Strings{"xdg-open", QDir::homePath().toStdString()}));
    EXPECT_EQ(launched[1][0], "xdg-open");

    manager.launchTerminalServiceForHostItem(*item);
    manager.launchScreenSharingServiceForHostItem(*item);
    manager.launchFileSharingServiceForHostItem(*item);
    ASSERT_EQ(link->urlRequests.size(), 3u);
    EXPECT_EQ(link->urlRequests[0].serviceType, "_ssh._tcp");
    EXPECT_EQ(link->urlRequests[0].username, "alice");
    EXPECT_EQ(link->urlRequests[1].serviceType, "_rfb._tcp");
    EXPECT_EQ(link->urlRequests[1].username, "");
    EXPECT_EQ(link->urlRequests[2].serviceType, "_afpovertcp._tcp");
    EXPECT_EQ(link->urlRequests[0].uuid, "UUID-1");

    launched.clear();
    link->urlRequests[0].completion("ssh://alice@127.0.0.1:1025");
    link->urlRequests[1].completion("--help");
    link->urlRequests[2].completion("not a url at all");
    EXPECT_EQ(launched, (std::vector<Strings>{{"xdg-open", "ssh://alice@127.0.0.1:1025"}}));
}

TEST_F(ViewManager, HostRowsConnectAndDisconnectByTheHostsUUID) {
    auto item = host("studio", "UUID-1", "42");
    manager.connectWithHostItem(*item);
    manager.disconnectWithHostItem(*item);
    EXPECT_EQ(link->requests, (Strings{"29 UUID-1", "30 UUID-1"}));
}

QMessageBox* openAlert(QWidget* window, const char* name) {
    for (auto* box : window->findChildren<QMessageBox*>(QString::fromLatin1(name)))
        if (box->isVisible()) return box;
    return nullptr;
}

void clickAlertButton(QMessageBox* box, const char* title) {
    for (auto* button : box->buttons())
        if (button->text() == QString::fromLatin1(title)) return button->click();
    FAIL() << "no button " << title;
}

TEST_F(ViewManager, RemovingAHostAsksFirstAndOnlyRemoveDeletesIt) {
    manager.menuletClicked(std::nullopt);
    auto item = host("studio", "UUID-1", "42");
    manager.logoutAndDeleteHostItem(nullptr);
    EXPECT_EQ(openAlert(window(), "removeHostAlert"), nullptr);

    manager.logoutAndDeleteHostItem(item);
    QMessageBox* alert = openAlert(window(), "removeHostAlert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Remove host");
    EXPECT_EQ(alert->informativeText(), "\"studio\" will no longer be accessible to Port Weaver.  You can log back "
                                        "in to Port Weaver using \"studio\" to restore access.");
    ASSERT_NE(alert->defaultButton(), nullptr);
    EXPECT_EQ(alert->defaultButton()->text(), "Cancel") << "Enter keeps the host";
    clickAlertButton(alert, "Cancel");
    settle();
    manager.logoutAndDeleteHostItem(item);
    alert = openAlert(window(), "removeHostAlert");
    ASSERT_TRUE(alert);
    clickAlertButton(alert, "Remove");
    settle();
    EXPECT_EQ(link->requests.back(), "18 42");
    EXPECT_EQ(std::count(link->requests.begin(), link->requests.end(), "18 42"), 1);
}

// Every alert the view manager opens has a title of its own: without one the window manager
// shows the program's file name in its place.
TEST_F(ViewManager, EveryAlertHasATitle) {
    manager.menuletClicked(std::nullopt);
    struct Case {
        const char* name;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"removeHostAlert", [&] { manager.logoutAndDeleteHostItem(host("studio", "UUID-1", "42")); }},
        {"noProgramAlert", [&] { manager.showNoProgramAlert("sftp://studio.local"); }},
        {"signOutWarning", [&] {
             link->state = 1;
             manager.signOutWarning = nullptr;  // the view manager's own question
             manager.signOut();
         }},
    };
    for (const auto& c : cases) {
        c.open();
        QMessageBox* alert = openAlert(window(), c.name);
        ASSERT_TRUE(alert) << c.name;
        EXPECT_FALSE(alert->windowTitle().isEmpty()) << c.name << " has no title";
        alert->reject();
        settle();
    }
}

TEST_F(ViewManager, SigningOutAsksWhenSignedInAndOnlyAYesSignsOut) {
    std::vector<bool> answers{false, true};
    manager.signOutWarning = [&](std::function<void(bool)> handler) {
        bool answer = answers.front();
        answers.erase(answers.begin());
        handler(answer);
    };
    link->state = 0;
    manager.chooseAccountDetails();
    manager.signOut();
    EXPECT_EQ(manager.visibleViewController()->nibName(), "KLTSignInViewController");
    EXPECT_EQ(answers.size(), 2u) << "not signed in: nothing to ask";

    link->state = 1;
    manager.signOut();
    EXPECT_TRUE(link->requests.empty());
    manager.signOut();
    EXPECT_EQ(link->requests, Strings{"7"});
}

TEST_F(ViewManager, TheStatusIconFollowsItsStateAndTheImagesItIsGiven) {
    const std::pair<int, const char*> states[] = {
        {0, "statusmenu-icon"}, {1, "statusmenu-connected"}, {2, "statusmenu-disabled"},
        {3, "statusmenu-error"}, {7, "statusmenu-icon"}};
    for (auto [state, image] : states) {
        manager.setStatusItemState(state);
        EXPECT_EQ(manager.statusItemImageName(), image) << state;
    }
    manager.changeStatusItemImage("statusmenu-icon-connected");
    EXPECT_EQ(manager.statusItemImageName(), "statusmenu-icon-connected");
    EXPECT_FALSE(window()->windowIcon().isNull());
}

TEST_F(ViewManager, HelpAndAccountPagesOpenInTheBrowser) {
    manager.helpAction();
    manager.showAccountViaWeb();
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_EQ(launched[0], (Strings{"xdg-open", kKLTHelpPageURL}));
    EXPECT_EQ(launched[1][0], "xdg-open");
    EXPECT_TRUE(launched[1][1].starts_with("https://")) << launched[1][1];
}

}  // namespace
}  // namespace kl
