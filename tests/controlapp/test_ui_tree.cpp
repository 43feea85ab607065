// The UI as the probe sees it: the menulet window's widget tree against golden files (no
// geometry), and the probe's socket protocol driving the running widgets.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "RecordingAccountViewsLink.h"
#include "RecordingAppLink.h"
#include "controlapp/ui/KLTAccountDetailsViewController.h"
#include "controlapp/ui/KLTSignInViewController.h"
#include "controlapp/ui/KLTMenuletWindow.h"
#include "controlapp/ui/KLTMenuletWindowController.h"
#include "controlapp/ui/KLTViewManager.h"
#include "controlapp/uitest/KLTUIProbe.h"
#include "controlapp/uitest/KLTWidgetTree.h"
#include "platform/Executors.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

void settle() {
    mainLoop().runUntil([] { return false; }, 30ms);
}

// The window's tree comes to match the golden file: the views change in work posted to the main
// loop (a state change, then the status bar's own announcement), so the loop runs until the tree
// matches, and a tree that never does is shown against the file. KL_UPDATE_GOLDEN=1 rewrites the
// file instead, once what was posted before has run.
void expectComesToMatchGolden(QWidget* window, const char* name) {
    const QString path = QString::fromLatin1(KL_SOURCE_DIR "/tests/controlapp/golden/") + name;
    auto tree = [&] { return QJsonDocument(KLTWidgetTree(window)).toJson(QJsonDocument::Indented); };
    if (std::getenv("KL_UPDATE_GOLDEN")) {
        bool ran = false;
        mainLoop().post([&] { ran = true; });
        ASSERT_TRUE(mainLoop().runUntil([&] { return ran; }, 10s));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(tree());
        return;
    }
    QFile golden(path);
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray expected = golden.readAll();
    QByteArray actual;
    mainLoop().runUntil([&] { return (actual = tree()) == expected; }, 10s);
    EXPECT_EQ(expected.toStdString(), actual.toStdString()) << "golden file " << name;
}

class UITree : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's own views, signed in as the app_window scenario is, on a display that
        // offers input injection.
        viewsLink->savedEmail = "window@example.com";
        KLTViewManager::ViewControllerMakers makers;
        makers.signIn = [this] {
            auto c = std::make_shared<KLTSignInViewController>(viewsLink, manager);
            c->accessibilityEnabled = [] { return true; };
            return c;
        };
        makers.accountDetails = [this] {
            auto c = std::make_shared<KLTAccountDetailsViewController>(viewsLink, nullptr, manager, manager);
            c->accessibilityEnabled = [] { return true; };
            return c;
        };
        manager.setViewControllerMakers(std::move(makers));
        manager.setAppLink(link);
        manager.setLauncher([](const std::vector<std::string>&) {});
        manager.initializeUserInterface();
        settle();
    }
    void TearDown() override {
        manager.hideMenuletWindow();
        manager.setAppLink(std::make_shared<test::RecordingAppLink>());
        settle();
    }
    KLTMenuletWindow* window() { return manager.menuletWindowController().window(); }

    KLTViewManager& manager = KLTViewManager::sharedInstance();
    std::shared_ptr<test::RecordingAppLink> link = std::make_shared<test::RecordingAppLink>();
    std::shared_ptr<test::RecordingAccountViewsLink> viewsLink = std::make_shared<test::RecordingAccountViewsLink>();
};

TEST_F(UITree, TheMenuletWindowMatchesItsGoldenTreesSignedOutSignedInAndWithAnUpdate) {
    manager.chooseSignInView();
    ASSERT_TRUE(mainLoop().runUntil([&] { return window()->isVisible(); }, 10s));
    expectComesToMatchGolden(window(), "menulet_signed_out.json");

    link->state = 1;
    manager.chooseStateAppropriateViewController();
    // The app_window scenario compares the running app's window with this file too.
    expectComesToMatchGolden(window(), "menulet_signed_in.json");

    link->updateAvailable = true;
    manager.updateUIState();
    expectComesToMatchGolden(window(), "menulet_update_available.json");
}

// Pixels of a widget, as its window shows it, that stand out from their most common colour (what
// the widget is drawn on).
int inkedPixels(QWidget* widget) {
    const QImage image = widget->window()->grab(QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size()))
                             .toImage();
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    if (counts.empty()) return 0;
    const QRgb ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                        })->first;
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            inked += std::abs(qGray(p) - qGray(ground)) > 80;
        }
    return inked;
}

// Every visible text of the window, signed out and signed in, under the given palette.
std::vector<std::pair<QWidget*, QString>> visibleTexts(QWidget* window) {
    std::vector<std::pair<QWidget*, QString>> texts;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty())
            texts.emplace_back(widget, label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty())
            texts.emplace_back(widget, button->text());
    }
    return texts;
}

TEST_F(UITree, UnderADarkPaletteEveryTextStandsOutFromWhatItIsDrawnOn) {
    const QPalette original = QApplication::palette();
    QPalette dark;
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase})
        dark.setColor(role, QColor(0x20, 0x20, 0x24));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
        dark.setColor(role, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    QApplication::setPalette(dark);
    for (int state : {0, 1}) {
        link->state = state;
        manager.chooseStateAppropriateViewController();
        settle();
        const auto texts = visibleTexts(window());
        ASSERT_GE(texts.size(), 3u);
        for (const auto& [widget, text] : texts)
            EXPECT_GT(inkedPixels(widget), 10) << widget->objectName().toStdString() << " \"" << text.toStdString()
                                               << "\" cannot be read";
    }
    QApplication::setPalette(original);
}

TEST_F(UITree, TabReachesEveryControlAndNamesAreTheVisibleTexts) {
    for (int state : {0, 1}) {
        link->state = state;
        manager.chooseStateAppropriateViewController();
        settle();
        for (QWidget* widget : window()->findChildren<QWidget*>()) {
            if (!widget->isVisible()) continue;
            const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                                 qobject_cast<QAbstractItemView*>(widget);
            if (!control) continue;
            EXPECT_TRUE(widget->focusPolicy() & Qt::TabFocus) << widget->objectName().toStdString();
            const QString name = QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
            EXPECT_FALSE(name.isEmpty()) << widget->objectName().toStdString() << " has no accessible name";
            EXPECT_NE(name, widget->objectName()) << "the code's name stands for " << name.toStdString();
            if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty()) {
                EXPECT_EQ(name, button->text().remove('&'));
            }
        }
    }
}

// Pixels that differ between two pictures of one area.
int changedPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return a.width() * a.height();
    int changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) changed += a.pixel(x, y) != b.pixel(x, y);
    return changed;
}

// The window just shown takes typing in its first field; from there Tab visits every control and
// comes back, and at each stop the control looks different from when the focus has left it.
TEST_F(UITree, TheFirstFieldTakesTheKeyboardAndEveryTabStopShowsIt) {
    for (uint32_t state : {0u, 1u}) {
        manager.hideMenuletWindow();
        link->state = state;
        manager.chooseStateAppropriateViewController();
        manager.menuletClicked(std::nullopt);
        window()->activateWindow();
        settle();
        ASSERT_TRUE(window()->isActiveWindow());
        if (state == 0) {
            ASSERT_NE(QApplication::focusWidget(), nullptr);
            EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "accountEmailAddress");
        }
        // Focus frames show once the keyboard moved the focus, as the style wants.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window(), Qt::Key_Tab);
        QWidget* first = QApplication::focusWidget();
        ASSERT_NE(first, nullptr) << "state " << state;
        int stops = 0;
        for (QWidget* focused = first; stops < 30; ++stops) {
            ASSERT_TRUE(focused->isVisible() && window()->isAncestorOf(focused)) << focused->objectName().toStdString();
            const QRect area =
                QRect(focused->mapTo(window(), QPoint(0, 0)), focused->size()).adjusted(-2, -2, 2, 2) & window()->rect();
            const QImage shown = window()->grab(area).toImage();
            QTest::keyClick(focused, Qt::Key_Tab);
            const QImage left = window()->grab(area).toImage();
            EXPECT_GT(changedPixels(shown, left), 20)
                << "no focus shown on " << focused->objectName().toStdString() << " in state " << state;
            focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            if (focused == first) break;
        }
        EXPECT_LT(stops, 30) << "Tab never came back to the first control";
        EXPECT_GE(stops, 4) << "state " << state;
    }
}

// A line-per-request client of the probe.
class ProbeClient {
public:
    explicit ProbeClient(const QString& path) { socket_.connectToServer(path); }
    bool connected() {
        return mainLoop().runUntil([&] { return socket_.state() == QLocalSocket::ConnectedState; }, 5s);
    }
    QJsonObject request(const QByteArray& line) {
        socket_.write(line + "\n");
        socket_.flush();
        mainLoop().runUntil([&] { return socket_.canReadLine(); }, 5s);
        return QJsonDocument::fromJson(socket_.readLine()).object();
    }
    QLocalSocket& socket() { return socket_; }

private:
    QLocalSocket socket_;
};

TEST_F(UITree, TheProbeDumpsClicksTypesAndGrabsByAccessibleName) {
    const auto dir = test::makeTempDir("probe");
    const QString path = QString::fromStdString((dir / "probe.sock").string());
    KLTUIProbe probe;
    ASSERT_TRUE(probe.listen(path));
    ProbeClient client(path);
    ASSERT_TRUE(client.connected());

    QJsonObject tree = client.request(R"({"op":"tree"})");
    ASSERT_TRUE(tree["ok"].toBool());
    bool found = false;
    for (const auto& w : tree["windows"].toArray()) found |= w.toObject()["objectName"] == "KLTMenuletWindow";
    EXPECT_TRUE(found);

    // A field and a button in the dynamic area, found only by their accessible names.
    auto* field = new QLineEdit(manager.menuletWindowController().dynamicView());
    field->setAccessibleName("emailField");
    auto* button = new QPushButton("Go", manager.menuletWindowController().dynamicView());
    button->setAccessibleName("goButton");
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    field->show();
    button->show();
    EXPECT_TRUE(client.request(R"({"op":"type","name":"emailField","text":"a@b.c"})")["ok"].toBool());
    EXPECT_EQ(field->text(), "a@b.c");
    EXPECT_TRUE(client.request(R"({"op":"type","name":"emailField","text":"d"})")["ok"].toBool());
    EXPECT_EQ(field->text(), "a@b.cd");
    EXPECT_TRUE(client.request(R"({"op":"type","name":"emailField","text":"x@y.z","replace":true})")["ok"].toBool());
    EXPECT_EQ(field->text(), "x@y.z");
    EXPECT_TRUE(client.request(R"({"op":"click","name":"goButton"})")["ok"].toBool());
    EXPECT_EQ(clicks, 1);
    button->setEnabled(false);
    EXPECT_FALSE(client.request(R"({"op":"click","name":"goButton"})")["ok"].toBool());

    // An alert's unnamed button, by its title inside the named alert; a pointer leaving a row.
    struct LeaveCounter : QObject {
        int leaves = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            leaves += event->type() == QEvent::Leave;
            return false;
        }
    } counter;
    auto* alert = new QWidget(manager.menuletWindowController().dynamicView());
    alert->setAccessibleName("someAlert");
    alert->installEventFilter(&counter);
    auto* ok = new QPushButton("&OK", alert);
    int oks = 0;
    QObject::connect(ok, &QPushButton::clicked, [&] { ++oks; });
    EXPECT_TRUE(client.request(R"({"op":"click","name":"someAlert","text":"OK"})")["ok"].toBool());
    EXPECT_EQ(oks, 1);
    EXPECT_EQ(client.request(R"({"op":"click","name":"someAlert","text":"Cancel"})")["error"].toString(),
              "no button titled Cancel in someAlert");
    EXPECT_TRUE(client.request(R"({"op":"leave","name":"someAlert"})")["ok"].toBool());
    EXPECT_EQ(counter.leaves, 1);
    delete alert;

    const QString png = QString::fromStdString((dir / "window.png").string());
    EXPECT_TRUE(client.request(QByteArray(R"({"op":"grab","path":")") + png.toUtf8() + "\"}")["ok"].toBool());
    QImage image(png);
    EXPECT_EQ(image.size(), window()->size());

    QJsonObject status = client.request(R"({"op":"status"})");
    EXPECT_EQ(status["menuletDisplayed"].toBool(), manager.menuletDisplayed());
    delete field;
    delete button;
}

TEST_F(UITree, TheProbeRefusesMalformedRequestsAndClosesOnAnOverlongLine) {
    struct Case {
        const char* request;
        const char* error;
    };
    for (Case c : {Case{"not json", "not a JSON object"}, Case{"[1,2]", "not a JSON object"},
                   Case{R"({"op":"launch"})", "unknown op"},
                   Case{R"({"op":"click","name":"nowhere"})", "no widget named nowhere"},
                   Case{R"({"op":"grab","path":"relative.png"})", "grab needs an absolute path"},
                   Case{R"({"op":"startAtLogin","value":true})", "no start-at-login setting in this app"}}) {
        QJsonObject reply = QJsonDocument::fromJson(KLTUIProbe::handle(c.request)).object();
        EXPECT_FALSE(reply["ok"].toBool()) << c.request;
        EXPECT_EQ(reply["error"].toString().toStdString(), c.error) << c.request;
    }

    const QString path = QString::fromStdString((test::makeTempDir("probe") / "probe.sock").string());
    KLTUIProbe probe;
    ASSERT_TRUE(probe.listen(path));
    ProbeClient client(path);
    ASSERT_TRUE(client.connected());
    QJsonObject reply = client.request(QByteArray(KLTUIProbe::kMaxLine + 10, 'x'));
    EXPECT_EQ(reply["error"].toString(), "request too long");
    EXPECT_TRUE(mainLoop().runUntil([&] { return client.socket().state() == QLocalSocket::UnconnectedState; }, 5s));
}

TEST(UIProbe, StartAtLoginReachesTheSettingWithABooleanOnly) {
    std::vector<bool> changes;
    KLTUIProbe::setStartAtLogin([&](bool on) { changes.push_back(on); });
    auto reply = [](const char* line) { return QJsonDocument::fromJson(KLTUIProbe::handle(line)).object(); };
    EXPECT_TRUE(reply(R"({"op":"startAtLogin","value":true})")["ok"].toBool());
    EXPECT_TRUE(reply(R"({"op":"startAtLogin","value":false})")["ok"].toBool());
    EXPECT_EQ(reply(R"({"op":"startAtLogin","value":"yes"})")["error"].toString(),
              "startAtLogin needs a boolean value");
    EXPECT_FALSE(reply(R"({"op":"startAtLogin"})")["ok"].toBool());
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    KLTUIProbe::setStartAtLogin({});
}

}  // namespace
}  // namespace kl
