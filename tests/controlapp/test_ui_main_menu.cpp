// The tools menu: its items, one About window and one uninstall confirmation at a time, and the
// start-at-login item linked to the app delegate.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <fstream>

#include "RecordingAppLink.h"
#include "controlapp/KLTAppDelegate.h"
#include "controlapp/desktop/AppcastUpdater.h"
#include "controlapp/desktop/KLTLaunchServices.h"
#include "controlapp/ui/KLTMainMenuController.h"
#include "controlapp/ui/KLTMenuletWindow.h"
#include "controlapp/ui/KLTMenuletWindowController.h"
#include "controlapp/ui/KLTViewManager.h"
#include "controlapp/uitest/KLTUIProbe.h"
#include "controlapp/uitest/KLTWidgetTree.h"
#include "platform/Executors.h"
#include "platform/Preferences.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

class MainMenu : public ::testing::Test {
protected:
    void SetUp() override {
        auto& menu = KLTMainMenuController::sharedInstance();
        menu.setActions({
            .changeStartAtLoginState = [this](bool start) { startAtLoginCalls.push_back(start); },
            .uninstall =
                [this, &menu] {
                    // Recorded with whether the confirmation was still open: it closes afterwards.
                    uninstalls.push_back(menu.uninstallWindowController() &&
                                         menu.uninstallWindowController()->window()->isVisible());
                },
            .checkForUpdates =
                [this](std::function<void(const Result<bool>&)> done) {
                    ++updateChecks;
                    done(checkResult);
                },
            .showAccountViaWeb = [this] { ++accountPages; },
            .openURL = [this](const std::string& url) { urls.push_back(url); },
            .makeAboutPanel =
                [this] {
                    ++aboutPanelsMade;
                    return std::make_unique<KLTAboutPanelController>(
                        KLTAboutPanelController::Options{test::makeTempDir("bundle"), {}, nullptr, {}});
                },
            .quit = [this] { ++quits; },
        });
    }
    QAction* item(const char* name) {
        return KLTMainMenuController::sharedInstance().statusItemMenu()->findChild<QAction*>(name);
    }

    std::vector<bool> startAtLoginCalls, uninstalls;
    std::vector<std::string> urls;
    int updateChecks = 0, accountPages = 0, aboutPanelsMade = 0, quits = 0;
    Result<bool> checkResult = true;  // what the next update check finds
};

QMessageBox* shownAlert(const char* name) {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == name && window->isVisible()) return qobject_cast<QMessageBox*>(window);
    return nullptr;
}

TEST_F(MainMenu, ChoosingStartAtLoginTwiceReturnsSettingAndCheckMark) {
    auto& menu = KLTMainMenuController::sharedInstance();
    menu.updateStartAtLoginState(true);
    QAction* startAtLogin = menu.startAtLoginMenuItem();
    startAtLogin->trigger();
    EXPECT_FALSE(startAtLogin->isChecked());
    startAtLogin->trigger();
    EXPECT_TRUE(startAtLogin->isChecked());
    EXPECT_EQ(startAtLoginCalls, (std::vector<bool>{false, true}));

    // Anything but a menu item leaves both alone.
    QPushButton button;
    menu.startAtLoginAction(&button);
    menu.startAtLoginAction(nullptr);
    EXPECT_EQ(startAtLoginCalls.size(), 2u);
    EXPECT_TRUE(startAtLogin->isChecked());
}

TEST_F(MainMenu, TheOtherItemsReachTheirActions) {
    item("newsMenuItem")->trigger();
    item("accountMenuItem")->trigger();
    item("checkForUpdatesMenuItem")->trigger();
    EXPECT_EQ(urls, std::vector<std::string>{"https://www.kelvaro.com/blog"});
    EXPECT_EQ(accountPages, 1);
    EXPECT_EQ(updateChecks, 1);

    QWidget view;
    view.show();
    KLTMainMenuController::sharedInstance().presentToolsMenuAtLocation(QPoint(5, 5), &view);
    EXPECT_TRUE(KLTMainMenuController::sharedInstance().statusItemMenu()->isVisible());
    KLTMainMenuController::sharedInstance().statusItemMenu()->hide();
}

// A check for updates asked for by hand always answers the user: why it failed (an unreachable
// feed), or that this is the latest version; a found update is the updater's own offer.
TEST_F(MainMenu, ACheckForUpdatesByHandSaysWhatItFound) {
    struct Case {
        Result<bool> found;
        const char* text;  // nullptr: no message
        std::string informative;
    };
    // A feed that is not XML: the parser's own words end in a stop of their own.
    const std::string page = "404 Not Found\n";
    const std::string notXml = AppcastUpdater::parseFeed(Bytes(page.begin(), page.end())).error().description();
    ASSERT_TRUE(notXml.ends_with(".")) << notXml;
    auto failed = [](const std::string& why) { return Error::withDescription("KLUpdaterErrorDomain", 1, why); };
    const Case cases[] = {
        {failed("the update feed http://127.0.0.1:9/appcast.xml could not be reached: Connection refused"),
         "Port Weaver could not check for updates.",
         "The update feed http://127.0.0.1:9/appcast.xml could not be reached: Connection refused."},
        {failed("the update feed http://127.0.0.1:9/appcast.xml is not valid: " + notXml),
         "Port Weaver could not check for updates.",
         "The update feed http://127.0.0.1:9/appcast.xml is not valid: " + notXml},
        {failed("the update feed could not be reached: Host not found?  "), "Port Weaver could not check for updates.",
         "The update feed could not be reached: Host not found?"},
        {false, "Port Weaver is up to date.", "This is the latest version."},
        {true, nullptr, {}},
    };
    for (const auto& c : cases) {
        checkResult = c.found;
        item("checkForUpdatesMenuItem")->trigger();
        QMessageBox* alert = shownAlert("updateCheckAlert");
        if (!c.text) {
            EXPECT_EQ(alert, nullptr) << "a found update is offered by the updater alone";
            continue;
        }
        ASSERT_NE(alert, nullptr) << c.text << " was not said";
        EXPECT_EQ(alert->text().toStdString(), c.text);
        EXPECT_EQ(alert->informativeText().toStdString(), c.informative);
        alert->close();
    }
}

TEST_F(MainMenu, QuitIsTheLastItemAndCarriesCtrlQ) {
    QAction* quit = item("quitMenuItem");
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(KLTMainMenuController::sharedInstance().statusItemMenu()->actions().back(), quit);
    EXPECT_EQ(quit->text(), "Quit Port Weaver");
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_TRUE(KLTIsWired(quit));
    quit->trigger();
    EXPECT_EQ(quits, 1);

    // The probe's wiring check: a menu item nothing listens to is told apart.
    QMenu menu;
    QAction* dead = menu.addAction("Nothing");
    EXPECT_FALSE(KLTIsWired(dead));
    QObject::connect(dead, &QAction::triggered, [] {});
    EXPECT_TRUE(KLTIsWired(dead));
    QPushButton button("Nothing");
    EXPECT_FALSE(KLTIsWired(&button));
}

TEST_F(MainMenu, CancellingTheUninstallClosesItAndConfirmingUninstallsFirst) {
    auto& menu = KLTMainMenuController::sharedInstance();
    item("uninstallMenuItem")->trigger();
    KLTUninstallController* first = menu.uninstallWindowController();
    ASSERT_NE(first, nullptr);
    QPointer<QDialog> window = first->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(first->warningTitle()->text(), "Do you really want to uninstall Port Weaver?");
    EXPECT_FALSE(first->progressIndicator()->isVisible());
    EXPECT_TRUE(first->cancelButton()->isDefault()) << "Enter keeps everything installed";
    item("uninstallMenuItem")->trigger();
    EXPECT_EQ(menu.uninstallWindowController(), first) << "one confirmation at a time";

    first->cancelButton()->click();
    EXPECT_TRUE(uninstalls.empty());
    EXPECT_EQ(menu.uninstallWindowController(), nullptr);
    EXPECT_TRUE(!window || !window->isVisible());

    item("uninstallMenuItem")->trigger();
    ASSERT_NE(menu.uninstallWindowController(), nullptr);
    window = menu.uninstallWindowController()->window();
    menu.uninstallWindowController()->okButton()->click();
    EXPECT_EQ(uninstalls, std::vector<bool>{true}) << "the uninstall runs before the window closes";
    EXPECT_EQ(menu.uninstallWindowController(), nullptr);
    EXPECT_TRUE(!window || !window->isVisible());

    // Closing the window is a cancel.
    item("uninstallMenuItem")->trigger();
    menu.uninstallWindowController()->window()->reject();
    EXPECT_EQ(uninstalls.size(), 1u);
    EXPECT_EQ(menu.uninstallWindowController(), nullptr);
}

TEST_F(MainMenu, AboutShowsOneWindowAndABuiltAfreshOneAfterClosing) {
    auto& menu = KLTMainMenuController::sharedInstance();
    item("aboutMenuItem")->trigger();
    // Chosen through the UI probe, as the scenarios do.
    EXPECT_NE(KLTUIProbe::handle(R"({"op":"click","name":"aboutMenuItem"})").indexOf("\"ok\":true"), -1);
    EXPECT_EQ(aboutPanelsMade, 1);
    ASSERT_NE(menu.aboutPanelController(), nullptr);
    EXPECT_TRUE(menu.aboutPanelController()->window()->isVisible());

    menu.aboutPanelController()->window()->close();
    EXPECT_EQ(menu.aboutPanelController(), nullptr) << "the handler drops the closed window's controller";
    item("aboutMenuItem")->trigger();
    EXPECT_EQ(aboutPanelsMade, 2);
    ASSERT_NE(menu.aboutPanelController(), nullptr);
    menu.aboutPanelController()->window()->close();
}

TEST(ToolsMenuWiring, TheViewManagerPopsItUpAndTheCheckMarkFollowsTheAppDelegate) {
    std::error_code error;
    fs::remove_all(KLTLaunchServices::sessionListFolder(), error);
    auto& manager = KLTViewManager::sharedInstance();
    manager.setAppLink(std::make_shared<test::RecordingAppLink>());
    auto app = KLTAppDelegate::create({"/home/u/PortWeaver", nullptr, {}});
    installToolsMenu(manager, app);
    auto& menu = KLTMainMenuController::sharedInstance();

    manager.presentToolsMenuAtLocation(QPoint(3, 3));
    EXPECT_TRUE(menu.statusItemMenu()->isVisible());
    menu.statusItemMenu()->hide();

    app->desktop().changeStartAtLoginState(true);
    EXPECT_TRUE(menu.startAtLoginMenuItem()->isChecked());
    menu.startAtLoginMenuItem()->trigger();
    EXPECT_FALSE(menu.startAtLoginMenuItem()->isChecked());
    EXPECT_EQ(Preferences("com.kelvaro.portweaver.controlapp").boolean("startAtLogin"), false);
    EXPECT_FALSE(KLTLaunchServices::appExistsInLoginItems("/home/u/PortWeaver/bin/portweaver", false));
    menu.startAtLoginMenuItem()->trigger();
    EXPECT_TRUE(menu.startAtLoginMenuItem()->isChecked());
    EXPECT_EQ(Preferences("com.kelvaro.portweaver.controlapp").boolean("startAtLogin"), true);
    EXPECT_TRUE(KLTLaunchServices::appExistsInLoginItems("/home/u/PortWeaver/bin/portweaver", false));

    // The news page goes to the desktop's opener as the account page does, which says in the
    // window when no program opens web pages.
    std::vector<std::vector<std::string>> launched;
    manager.setLauncher([&](const std::vector<std::string>& argv) { launched.push_back(argv); });
    menu.statusItemMenu()->findChild<QAction*>("newsMenuItem")->trigger();
    manager.setLauncher(nullptr);
    EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"xdg-open", kKLTNewsPageURL}}));

    // Quit is in the tray icon's menu too, and Ctrl+Q in the window reaches it.
    ASSERT_NE(manager.statusItemContextMenu(), nullptr);
    EXPECT_TRUE(manager.statusItemContextMenu()->actions().contains(menu.quitMenuItem()));
    int quits = 0;
    KLTMainMenuController::Actions recording;
    recording.quit = [&] { ++quits; };
    menu.setActions(recording);
    manager.menuletClicked(std::nullopt);
    QWidget* window = manager.menuletWindowController().window();
    window->activateWindow();
    mainLoop().runUntil([&] { return window->isActiveWindow(); }, std::chrono::seconds(2));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    manager.hideMenuletWindow();
    manager.toolsMenuPresenter = nullptr;
}

}  // namespace
}  // namespace kl
