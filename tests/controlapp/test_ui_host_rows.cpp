// The host list: snapshots fed from host items that change on another thread (as the IPC queue
// changes them), the item model, the rows' drawn parts by state, the keyboard's actions, what
// the rows really paint, and the connect button's debounce in the view manager.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "RecordingAccountViewsLink.h"
#include "RecordingAppLink.h"
#include "RecordingNavigation.h"
#include "controlapp/ui/KLTAccountDetailsViewController.h"
#include "controlapp/ui/KLTAccountOutlineView.h"
#include "controlapp/ui/KLTComputerModels.h"
#include "controlapp/ui/KLTHostActions.h"
#include "controlapp/ui/KLTHostListFeed.h"
#include "controlapp/ui/KLTHostListModel.h"
#include "controlapp/ui/KLTImageNamed.h"
#include "controlapp/ui/KLTViewManager.h"
#include "daemon/model/KLTHostItem.h"
#include "daemon/model/PWServicesManager.h"
#include "platform/Executors.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

void settle() {
    mainLoop().runUntil([] { return false; }, 50ms);
}

std::shared_ptr<KLTHostItem> hostItem(const std::string& name, const std::string& model, bool available,
                                      int status = 0) {
    return KLTHostItem::hostItemWithPWDictionary(Value(Dictionary{{"name", name},
                                                                  {"uuid", "U-" + name},
                                                                  {"id", "42"},
                                                                  {"model_number", model},
                                                                  {"status", int64_t(available)},
                                                                  {"tunnexConnectionStatus", int64_t(status)}}));
}

// As the IPC queue does: the item changes on a thread of its own.
void onOtherThread(const std::function<void()>& change) {
    std::thread(change).join();
}

std::shared_ptr<PWServicesManager> servicesManager(const std::filesystem::path& dir) {
    PWServicesManager::Options options;
    options.archivePath = dir / "archive";
    options.machineID = "self";
    return PWServicesManager::create(options);
}

class RecordingHostActions final : public KLTHostActions {
public:
    void connectButtonPressed(const KLTHostItem& host) override { calls.push_back("connect " + *host.hostName()); }
    void launchService(const std::string& type, const KLTHostItem& host) override {
        calls.push_back(type + " " + *host.hostName());
    }
    void logoutAndDeleteHostItem(const std::shared_ptr<KLTHostItem>& host) override {
        calls.push_back("remove " + *host->hostName());
    }
    Strings calls;
};

std::set<std::string> partNames(const std::vector<KLTRowPart>& parts) {
    std::set<std::string> names;
    for (const auto& part : parts) names.insert(part.name.toStdString());
    return names;
}

const KLTRowPart* findPart(const std::vector<KLTRowPart>& parts, const QString& name) {
    for (const auto& part : parts)
        if (part.name == name) return &part;
    return nullptr;
}

// A list on screen with the given hosts, at its own size hint.
class HostList : public ::testing::Test {
protected:
    void show(std::vector<std::shared_ptr<KLTHostItem>> items) {
        items_ = std::move(items);
        model.setHosts(KLTHostSnapshots(items_));
        view.setHostModel(&model);
        view.setActions(&actions);
        view.resize(view.sizeHint());
        view.show();
        settle();
    }
    // The list inside a window of its own, shown and active: the keyboard's place shows only in
    // an active window.
    void showInWindow(std::vector<std::shared_ptr<KLTHostItem>> items) {
        window_ = std::make_unique<QWidget>();
        view.setParent(window_.get());
        show(std::move(items));
        window_->resize(view.size());
        window_->show();
        window_->activateWindow();
        settle();
    }
    void TearDown() override {
        if (window_) view.setParent(nullptr);
    }
    QImage render() {
        QImage image(view.viewport()->size(), QImage::Format_ARGB32);
        view.viewport()->render(&image);
        return image;
    }
    std::vector<std::shared_ptr<KLTHostItem>> items_;
    KLTHostListModel model;
    KLTAccountOutlineView view;
    RecordingHostActions actions;
    std::unique_ptr<QWidget> window_;
};

// A dark desktop's colours over the given palette.
QPalette darkOver(QPalette palette) {
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x22));
    palette.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
    palette.setColor(QPalette::Highlight, QColor(0x3a, 0x6e, 0xc0));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    return palette;
}

TEST(HostListModel, RowsFollowTheSnapshotsInPlaceAndHostsComeAndGoWithoutAReset) {
    auto alpha = hostItem("alpha", "ThinkPad T14", true), beta = hostItem("beta", "iPhone14,2", false);
    KLTHostListModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    model.setHosts(KLTHostSnapshots({alpha, beta}));
    ASSERT_EQ(model.rowCount(), 2);
    const QModelIndex a = model.index(0, 0), tray = model.index(0, 0, a);
    EXPECT_EQ(model.rowCount(a), 1) << "each host has its tray row";
    EXPECT_EQ(model.rowCount(tray), 0);
    EXPECT_EQ(model.parent(tray), a);
    EXPECT_EQ(a.data().toString(), "alpha");
    EXPECT_EQ(model.index(1, 0).data(KLTHostListModel::StateTextRole).toString(), "Offline");

    alpha->setConnectionStatus(5);
    model.setHosts(KLTHostSnapshots({alpha, beta}));
    EXPECT_EQ(resets.count(), 0) << "the same hosts update in place";
    EXPECT_GE(changes.count(), 1);
    EXPECT_EQ(a.data(KLTHostListModel::StateTextRole).toString(), "Connected");
    EXPECT_TRUE(a.data(Qt::AccessibleTextRole).toString().startsWith("alpha, "));

    model.setHosts(KLTHostSnapshots({beta}));
    EXPECT_EQ(resets.count(), 0) << "a host that went is removed, not the list reset";
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(0, 0).data().toString(), "beta");
    EXPECT_FALSE(model.index(1, 0).isValid());
    EXPECT_FALSE(model.index(0, 0, model.index(0, 0, model.index(0, 0))).isValid()) << "tray rows have no children";
}

TEST(HostListModel, EachTunnelStatusHasItsWords) {
    struct Case {
        bool available;
        int status;
        const char* text;
        bool usable;
    };
    const Case cases[] = {{false, 0, "Offline", false}, {true, 0, "Available", true}, {true, 2, "Connecting…", true},
                          {false, 5, "Connected", true}};
    for (const auto& c : cases) {
        KLTHostListModel model;
        model.setHosts(KLTHostSnapshots({hostItem("h", "ThinkPad", c.available, c.status)}));
        EXPECT_EQ(model.index(0, 0).data(KLTHostListModel::StateTextRole).toString().toStdString(), c.text);
        EXPECT_EQ(model.index(0, 0).data(KLTHostListModel::UsableRole).toBool(), c.usable) << c.text;
    }
}

TEST(HostListModel, ATrayRowEditsTheUserNameExceptOnAnIOSDevice) {
    auto mac = hostItem("mac", "ThinkPad T14", true), phone = hostItem("phone", "iPhone14,2", true);
    mac->setSshUsername("alice");
    KLTHostListModel model;
    model.setHosts(KLTHostSnapshots({mac, phone}));
    const QModelIndex tray = model.index(0, 0, model.index(0, 0));
    EXPECT_EQ(tray.data(Qt::EditRole).toString(), "alice");
    EXPECT_TRUE(model.flags(tray) & Qt::ItemIsEditable);
    EXPECT_TRUE(model.setData(tray, " carol ", Qt::EditRole));
    EXPECT_EQ(mac->nestedSelves().front()->sshUsername(), "carol");
    EXPECT_EQ(mac->sshUsername(), "carol");
    EXPECT_EQ(tray.data(Qt::EditRole).toString(), "carol");
    EXPECT_TRUE(model.setData(tray, "", Qt::EditRole));
    EXPECT_EQ(mac->sshUsername(), std::nullopt);

    const QModelIndex phoneTray = model.index(0, 0, model.index(1, 0));
    EXPECT_FALSE(model.flags(phoneTray) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.setData(phoneTray, "bob", Qt::EditRole));
    EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsEditable) << "host rows are not edited";
}

TEST(HostListFeed, ChangesOnTheIPCThreadReachTheMainLoopAsSnapshots) {
    const auto dir = test::makeTempDir("feed");
    auto services = servicesManager(dir);
    auto feed = KLTHostListFeed::create(services);
    std::vector<size_t> announced;
    feed->snapshotsDidChange.connect([&](const std::vector<KLTHostSnapshot>& hosts) {
        EXPECT_TRUE(mainLoop().isCurrentThread());
        announced.push_back(hosts.size());
    });
    onOtherThread([&] {
        services->registerHostItemWithPWDictionary(Value(Dictionary{
            {"name", "beta"}, {"uuid", "U-B"}, {"id", "42"}, {"model_number", "ThinkPad"}, {"status", int64_t(1)}}));
    });
    ASSERT_TRUE(mainLoop().runUntil([&] { return feed->snapshots().size() == 1; }, 5s));
    EXPECT_FALSE(feed->anyTunnelUp());
    // A change of the item itself, not of the list.
    onOtherThread([&] { services->hostItems().front()->setConnectionStatus(5); });
    ASSERT_TRUE(mainLoop().runUntil([&] { return feed->anyTunnelUp(); }, 5s));
    EXPECT_TRUE(feed->snapshots().front().connected);
    EXPECT_EQ(announced, (std::vector<size_t>{1, 1}));
}

// Each state's parts without and with the pointer over the row: the connect area only for a host
// it can act on, the services in the title area's place, and one size for the row in every case.
TEST_F(HostList, EachStateShowsItsPartsAndThePointerSwapsThemInPlace) {
    struct Case {
        const char* name;
        bool available;
        int status;
        std::set<std::string> away, over;
    };
    const std::set<std::string> texts{"deviceImageView", "hostTextField", "deviceTextField", "stateTextField"};
    auto with = [&](std::set<std::string> all, std::initializer_list<std::string> more) {
        all.insert(more);
        return all;
    };
    const std::set<std::string> services{"deviceImageView", "fileSharingButton", "itunesSharingButton",
                                     "screenSharingButton", "sshButton", "connectButton"};
    const Case cases[] = {
        {"offline", false, 0, texts, texts},
        {"available", true, 0, texts, with(texts, {"connectButton"})},
        {"connecting", true, 3, with(texts, {"progressIndicator"}), with(texts, {"progressIndicator"})},
        {"connected", true, 5, texts, services},
        {"connected but offline", false, 5, texts, services},
    };
    for (const auto& c : cases) {
        KLTHostListModel model;
        model.setHosts(KLTHostSnapshots({hostItem(c.name, "ThinkPad T14", c.available, c.status)}));
        KLTHostRowDelegate delegate;
        QStyleOptionViewItem option;
        option.initFrom(&view);
        option.state &= ~QStyle::State_MouseOver;
        const QModelIndex index = model.index(0, 0);
        const QSize size = delegate.sizeHint(option, index);
        option.rect = QRect(QPoint(0, 0), size);
        const auto away = delegate.parts(option, index);
        EXPECT_EQ(partNames(away), c.away) << c.name;
        EXPECT_EQ(findPart(away, "hostTextField")->text.toStdString(), c.name);
        option.state |= QStyle::State_MouseOver;
        EXPECT_EQ(delegate.sizeHint(option, index), size) << c.name << ": the pointer changes the row's size";
        const auto over = delegate.parts(option, index);
        EXPECT_EQ(partNames(over), c.over) << c.name;
        for (const auto& part : over) {
            EXPECT_TRUE(option.rect.contains(part.rect)) << c.name << ": " << part.name.toStdString() << " outside";
            EXPECT_GE(part.rect.width(), part.needed.width()) << c.name << ": " << part.name.toStdString();
            if (part.type == KLTRowPart::Type::Button) {
                EXPECT_TRUE(part.enabled && KLTHostRowDelegate::acts(index, part.name))
                    << c.name << ": " << part.name.toStdString() << " is drawn but cannot act";
            }
        }
    }
}

TEST_F(HostList, AtItsSizeHintNoPartIsClippedEvenWithTheLongestModelName) {
    // The longest concise name the bundle's table gives.
    ASSERT_TRUE(KLTComputerModels::loadTable(KL_SOURCE_DIR "/src/controlapp/ui/ComputerModels.plist"));
    std::string longest = "unknown";
    size_t longestLength = 0;
    for (const auto& model : {"VirtualBox", "OptiPlex 7090", "ThinkPad T14", "MacBookPro18,4", "Unknown9,9"}) {
        const auto name = KLTComputerModels::conciseStringWithComputerModel(model);
        if (name.size() > longestLength) longest = model, longestLength = name.size();
    }
    show({hostItem("a-host-with-a-rather-long-name.example.org", longest, true, 5),
          hostItem("short", "ThinkPad", false, 0)});
    view.expand(model.index(0, 0));
    view.setCurrentIndex(model.index(0, 0));
    settle();
    for (const auto& row : view.rows()) {
        if (!row.shown) continue;
        QStyleOptionViewItem over;
        over.initFrom(&view);
        over.rect = view.visualRect(row.index);
        over.state |= QStyle::State_MouseOver;
        // As drawn now, and with the pointer over it (the services in place of the texts).
        for (const auto& parts : {row.parts, view.rowDelegate()->parts(over, row.index)})
            for (const auto& part : parts) {
                EXPECT_GE(part.rect.width(), part.needed.width()) << part.name.toStdString() << " in " << row.objectName.toStdString();
                EXPECT_GE(part.rect.height(), part.needed.height()) << part.name.toStdString();
                EXPECT_TRUE(view.viewport()->rect().contains(part.rect)) << part.name.toStdString() << " lies outside the list";
            }
    }
    EXPECT_FALSE(model.index(0, 0).data(KLTHostListModel::ModelNameRole).toString().endsWith(' '))
        << "the concise name keeps no space of its cut";
}

// However long a name, a row asks for a bounded width (the window must stay on the screen): the
// name is drawn elided and given whole by its tooltip; a short name is drawn whole.
TEST_F(HostList, ALongNameIsElidedAndTheListAsksForNoMoreRoomForIt) {
    const std::string long66(66, 'n'), long134 = "office-" + std::string(120, 'w') + "-host-2";
    auto hintWith = [](const std::string& name) {
        KLTHostListModel model;
        std::vector<std::shared_ptr<KLTHostItem>> items{hostItem(name, "ThinkPad", true)};
        model.setHosts(KLTHostSnapshots(items));
        KLTAccountOutlineView view;
        view.setHostModel(&model);
        return view.sizeHint().width();
    };
    const int widthFor66 = hintWith(long66);
    EXPECT_EQ(hintWith(long134), widthFor66) << "a longer name widened the list";
    // At 2x a 1280-pixel screen is 640 points wide, and the window has margins of its own.
    EXPECT_LE(widthFor66, 560) << "the list asks for room for the whole name";

    show({hostItem(long134, "ThinkPad", true), hostItem("short", "ThinkPad", true)});
    int hosts = 0;
    for (const auto& row : view.rows()) {
        const KLTRowPart* name = findPart(row.parts, "hostTextField");
        if (row.objectName != "HostItemCellView") continue;
        ASSERT_TRUE(name);
        ++hosts;
        const bool isLong = name->text.toStdString() == long134;
        EXPECT_EQ(name->shown.contains(QChar(0x2026)), isLong) << name->shown.toStdString();
        EXPECT_LE(QFontMetrics(view.font()).horizontalAdvance(name->shown),
                  QFontMetrics(view.font()).horizontalAdvance(name->text));
        if (isLong) {
            EXPECT_TRUE(name->shown.startsWith("office-") && name->shown.endsWith("-host-2"))
                << "the middle gives way: " << name->shown.toStdString();
        } else {
            EXPECT_EQ(name->shown, "short");
        }
        // The pointer resting on the name: the whole name as a tooltip where it was elided, none
        // where it is whole.
        const QPoint on = name->rect.center();
        QHelpEvent help(QEvent::ToolTip, on, view.viewport()->mapToGlobal(on));
        QStyleOptionViewItem option;
        option.initFrom(&view);
        option.rect = view.visualRect(row.index);
        EXPECT_EQ(view.rowDelegate()->helpEvent(&help, &view, option, row.index), isLong);
        if (isLong) {
            EXPECT_EQ(QToolTip::text().toStdString(), long134);
        }
    }
    EXPECT_EQ(hosts, 2);
}

TEST_F(HostList, RowsPaintTheirTextsAndAConnectedRowDiffersFromAnIdleOneWithoutHover) {
    show({hostItem("alpha", "ThinkPad", true, 5), hostItem("beta", "ThinkPad", true, 0)});
    view.expand(model.index(0, 0));
    view.clearSelection();
    settle();
    const QImage image = render();
    const QRgb background = image.pixel(image.width() - 2, image.height() - 2);
    auto inked = [&](const QRect& rect) {
        int count = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) count += image.pixel(x, y) != background;
        return count;
    };
    const auto rows = view.rows();
    for (const auto& row : rows)
        for (const auto& part : row.parts)
            if (!part.text.isEmpty() && part.type != KLTRowPart::Type::Button) {
                EXPECT_GT(inked(part.rect.intersected(image.rect())), 10) << part.name.toStdString() << " is blank";
            }
    // The two host rows have equal texts' geometry; their pictures and state glyphs differ.
    const QRect a = view.visualRect(model.index(0, 0)), b = view.visualRect(model.index(1, 0));
    const QRect picture = findPart(rows[0].parts, "deviceImageView")->rect;
    EXPECT_NE(image.copy(picture), image.copy(picture.translated(0, b.top() - a.top())));
}

// The pointer over a connected host swaps what its row shows; no row moves or changes size, and
// no other row's pixels change.
TEST_F(HostList, ThePointerOverAConnectedRowMovesNoRow) {
    show({hostItem("alpha", "ThinkPad", true, 0), hostItem("beta", "ThinkPad", true, 5),
          hostItem("gamma", "ThinkPad", false, 0)});
    view.expand(model.index(2, 0));
    view.clearSelection();
    const QPointF away(-1, -1);
    QHoverEvent leave(QEvent::HoverLeave, away, away, away);
    QCoreApplication::sendEvent(view.viewport(), &leave);
    settle();
    auto frames = [&] {
        std::vector<QRect> all;
        for (const auto& row : view.rows()) all.push_back(view.visualRect(row.index));
        return all;
    };
    const auto before = frames();
    const QImage still = render();
    const QRect hovered = view.visualRect(model.index(1, 0));
    const QPointF over = hovered.center();
    QHoverEvent enter(QEvent::HoverMove, over, view.viewport()->mapToGlobal(over), away);
    QCoreApplication::sendEvent(view.viewport(), &enter);
    settle();
    EXPECT_EQ(frames(), before);
    const QImage moved = render();
    int changedInside = 0, changedOutside = 0;
    for (int y = 0; y < still.height(); ++y)
        for (int x = 0; x < still.width(); ++x)
            (hovered.contains(x, y) ? changedInside : changedOutside) += still.pixel(x, y) != moved.pixel(x, y);
    EXPECT_GT(changedInside, 100) << "the services did not take the title's place";
    EXPECT_EQ(changedOutside, 0) << "the pointer over one row changed another";

    view.setCurrentIndex(model.index(1, 0));
    settle();
    EXPECT_EQ(frames(), before) << "selecting a row changes no row's size";
}

// Hosts start closed; opening one shows its tray row (and only then), and it stays open over a
// new list of hosts.
TEST_F(HostList, ATrayRowShowsOnlyUnderAHostTheUserOpened) {
    show({hostItem("alpha", "ThinkPad", true, 0), hostItem("beta", "ThinkPad", true, 0)});
    auto trays = [&] {
        std::vector<bool> shown;
        for (const auto& row : view.rows())
            if (row.objectName == "TrayItemView") shown.push_back(row.shown);
        return shown;
    };
    EXPECT_EQ(trays(), (std::vector<bool>{false, false}));
    EXPECT_EQ(view.visualRect(model.index(1, 0)).top(), view.visualRect(model.index(0, 0)).bottom() + 1)
        << "a closed host takes no room for its tray row";
    for (const auto& row : view.rows()) {
        EXPECT_EQ(findPart(row.parts, "disclosureButton") != nullptr, row.objectName == "HostItemCellView")
            << "only host rows carry the disclosure control";
    }

    ASSERT_TRUE(view.pressPart("disclosureButton"));
    settle();
    EXPECT_EQ(trays(), (std::vector<bool>{true, false}));
    const QRect tray = view.visualRect(model.index(0, 0, model.index(0, 0)));
    EXPECT_FALSE(tray.isEmpty());
    EXPECT_EQ(view.visualRect(model.index(1, 0)).top(), tray.bottom() + 1);

    // The list changes (a new host): alpha stays open and keeps the keyboard, the newcomer starts
    // closed.
    view.setCurrentIndex(model.index(0, 0));
    items_.insert(items_.begin(), hostItem("aardvark", "ThinkPad", true, 0));
    model.setHosts(KLTHostSnapshots(items_));
    settle();
    EXPECT_EQ(trays(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(view.currentIndex(), model.index(1, 0));

    // Reaching a closed host's tray row (its user name) opens the host, as the user would.
    EXPECT_TRUE(view.pressPart("usernameField"));
    EXPECT_EQ(trays(), (std::vector<bool>{true, true, false}));
    view.commitEditing();
}

// Every pull from the daemon brings new host items for the same hosts, and hosts may come and go
// around the one the user is on: a host still listed keeps its selection, the keyboard, its open
// tray row, and a user name being typed into it.
TEST_F(HostList, ASelectedHostKeepsItsSelectionAndOpenTrayOverPulls) {
    // As a pull does: every item new, named as listed.
    using Names = std::vector<const char*>;
    auto pull = [&](const Names& names) {
        items_.clear();
        for (const char* name : names) items_.push_back(hostItem(name, "ThinkPad", true));
        model.setHosts(KLTHostSnapshots(items_));
        settle();
    };
    show({hostItem("alpha", "ThinkPad", true), hostItem("beta", "ThinkPad", true), hostItem("gamma", "ThinkPad", true)});
    const QModelIndex beta = model.indexOfHost("U-beta");
    view.expand(beta);
    view.setCurrentIndex(beta);
    ASSERT_EQ(view.selectionModel()->selectedRows(), QModelIndexList{beta});
    const std::vector<Names> pulls = {
        {"alpha", "beta", "gamma"},           // the same hosts
        {"aardvark", "alpha", "beta", "gamma", "zulu"},  // hosts added before and after
        {"beta"},                             // those around it gone
        {"delta", "beta", "alpha"},           // others back, in another order
        {"beta", "delta", "alpha"},           // it moved up
    };
    for (const auto& names : pulls) {
        pull(names);
        std::string listed;
        for (const char* name : names) listed += std::string(name) + " ";
        const QModelIndex now = model.indexOfHost("U-beta");
        EXPECT_EQ(view.selectionModel()->selectedRows(), QModelIndexList{now}) << "after a pull of " << listed;
        EXPECT_EQ(view.currentIndex(), now) << "after a pull of " << listed;
        EXPECT_TRUE(view.isExpanded(now)) << "after a pull of " << listed;
        for (const char* name : names) {
            if (std::string(name) != "beta") {
                EXPECT_FALSE(view.isExpanded(model.indexOfHost(std::string("U-") + name))) << name;
            }
        }
    }

    // The tray row selected, a user name being typed into it.
    const QModelIndex tray = model.index(0, 0, model.indexOfHost("U-beta"));
    view.setCurrentIndex(tray);
    view.edit(tray);
    QPointer<QLineEdit> editor = view.findChild<QLineEdit*>("usernameField");
    ASSERT_TRUE(editor && editor->isVisible());
    editor->setText("typed");
    pull({"aardvark", "beta", "zulu"});
    const QModelIndex trayNow = model.index(0, 0, model.indexOfHost("U-beta"));
    EXPECT_EQ(view.selectionModel()->selectedRows(), QModelIndexList{trayNow});
    EXPECT_EQ(view.currentIndex(), trayNow);
    ASSERT_TRUE(editor && editor->isVisible() && view.indexWidget(trayNow) == editor.data())
        << "the pull closed the editor";
    EXPECT_EQ(editor->text(), "typed");
    view.commitEditing();
    EXPECT_EQ(items_[1]->sshUsername(), "typed") << "the name typed reaches the host's new item";
}

TEST_F(HostList, TheKeyboardMovesThroughRowsAndActsOnTheSelectedHost) {
    auto phone = hostItem("phone", "iPhone14,2", true);
    show({hostItem("alpha", "ThinkPad", true), phone, hostItem("offline", "ThinkPad", false)});
    view.setFocus();
    view.setCurrentIndex(model.index(0, 0));
    auto key = [&](int k) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &press);
    };
    key(Qt::Key_Return);
    EXPECT_EQ(actions.calls, Strings{"connect alpha"});
    key(Qt::Key_Down);
    EXPECT_EQ(view.currentIndex(), model.index(1, 0)) << "down passes the closed host's tray row";
    key(Qt::Key_Up);
    key(Qt::Key_Right);
    EXPECT_TRUE(view.isExpanded(model.index(0, 0))) << "right opens the host";
    key(Qt::Key_Down);
    EXPECT_EQ(view.currentIndex(), model.index(0, 0, model.index(0, 0))) << "down reaches the open tray row";
    key(Qt::Key_Return);
    auto* editor = view.findChild<QLineEdit*>("usernameField");
    ASSERT_NE(editor, nullptr) << "Enter on a tray row edits the user name";
    editor->setText("dave");
    view.commitEditing();
    EXPECT_EQ(items_[0]->sshUsername(), "dave");
    key(Qt::Key_Delete);
    key(Qt::Key_Down);
    EXPECT_EQ(view.currentIndex(), model.index(1, 0));
    key(Qt::Key_Return);  // an idle iOS device has no connect button
    key(Qt::Key_Delete);  // a closed host is removed all the same
    key(Qt::Key_Down);
    key(Qt::Key_Return);  // an offline host cannot be connected
    EXPECT_EQ(actions.calls, (Strings{"connect alpha", "remove alpha", "remove phone"}));

    EXPECT_TRUE(view.pressPart("removeButton"));
    EXPECT_FALSE(view.pressPart("sshButton")) << "no host is connected";
    EXPECT_EQ(actions.calls.back(), "remove alpha");
}

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The strongest contrast against ground of any pixel of image in rect (device pixels).
double peakContrast(const QImage& image, const QRect& rect, const QColor& ground) {
    double peak = 1;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) peak = std::max(peak, contrast(image.pixelColor(x, y), ground));
    return peak;
}

// A selected host that cannot be reached keeps every text at the style's own contrast of selected
// text, and its state dot at 3:1 against the selection, at 1x and 2x, under a light and a dark
// palette.
TEST_F(HostList, ASelectedOfflineRowReadsAsWellAsAnySelectedText) {
    const QPalette light = QApplication::palette();
    const QPalette dark = darkOver(light);
    show({hostItem("an-offline-computer", "ThinkPad", false), hostItem("available", "ThinkPad", true)});
    for (const bool isDark : {false, true}) {
        const QPalette& palette = isDark ? dark : light;
        view.setPalette(palette);
        for (const QModelIndex& row : {model.index(0, 0), model.index(1, 0)}) {
            view.setCurrentIndex(row);
            settle();
            const QColor selection = palette.color(QPalette::Active, QPalette::Highlight);
            const double styles = contrast(palette.color(QPalette::Active, QPalette::HighlightedText), selection);
            for (const qreal scale : {1.0, 2.0}) {
                QImage image((QSizeF(view.viewport()->size()) * scale).toSize(), QImage::Format_ARGB32);
                image.setDevicePixelRatio(scale);
                image.fill(Qt::transparent);
                view.viewport()->render(&image);
                const auto device = [&](const QRect& r) {
                    return QRect((QPointF(r.topLeft()) * scale).toPoint(), (QSizeF(r.size()) * scale).toSize());
                };
                const auto rows = view.rows();
                const auto drawn = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.index == row; });
                ASSERT_NE(drawn, rows.end());
                for (const auto& part : drawn->parts) {
                    const std::string where = part.name.toStdString() + " of row " + std::to_string(row.row()) + " at " +
                                              std::to_string(int(scale)) + "x, " +
                                              (isDark ? "dark" : "light");
                    if (part.type == KLTRowPart::Type::Title || part.type == KLTRowPart::Type::Text) {
                        EXPECT_GE(peakContrast(image, device(part.rect), selection), styles) << where;
                    } else if (part.type == KLTRowPart::Type::State) {
                        const QRect dot(part.rect.topLeft(), QSize(part.rect.height(), part.rect.height()));
                        EXPECT_GE(peakContrast(image, device(dot), selection), 3.0) << "dot of " << where;
                        EXPECT_GE(peakContrast(image, device(part.rect.adjusted(part.rect.height(), 0, 0, 0)), selection),
                                  styles)
                            << where;
                    }
                }
            }
        }
    }
    view.setPalette(light);
}

// Under the pointer a connected host's name gives way to its services' buttons: anywhere on the
// row off its buttons still gives the whole name, in a tooltip that covers no button (a click
// there would only close it).
TEST_F(HostList, AConnectedHostsWholeNameIsReachableWhileItsServicesShow) {
    const std::string name = "the-connected-workstation-" + std::string(90, 'w') + "-2";
    show({hostItem(name, "ThinkPad", true, 5)});
    const QModelIndex row = model.index(0, 0);
    QStyleOptionViewItem option;
    option.initFrom(&view);
    option.rect = view.visualRect(row);
    option.state |= QStyle::State_MouseOver;
    const auto parts = view.rowDelegate()->parts(option, row);
    ASSERT_FALSE(findPart(parts, "hostTextField")) << "the services show in the name's place";
    auto tooltipAt = [&](const QPoint& at) {
        QToolTip::hideText();
        QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
        return view.rowDelegate()->helpEvent(&help, &view, option, row) ? QToolTip::text().toStdString() : std::string();
    };
    auto shownTip = [] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == "qtooltip_label" && window->isVisible()) return window->geometry();
        return QRect();
    };
    EXPECT_EQ(tooltipAt(findPart(parts, "deviceImageView")->rect.center()), name) << "on the picture";
    // Wherever the pointer rests in the row off a button, the name; a tooltip it brings up covers
    // no service's button.
    int tips = 0;
    for (int y = option.rect.top(); y <= option.rect.bottom(); y += 2)
        for (int x = option.rect.left(); x <= option.rect.right(); x += 3) {
            const bool onButton = std::any_of(parts.begin(), parts.end(), [&](const KLTRowPart& part) {
                return part.type == KLTRowPart::Type::Button && part.rect.contains(x, y);
            });
            const std::string tip = tooltipAt(QPoint(x, y));
            if (!onButton) {
                EXPECT_EQ(tip, name) << "resting at " << x << "," << y << " off the buttons";
            }
            if (tip.empty()) continue;
            ++tips;
            for (const auto& service : KLTHostRowDelegate::services()) {
                const QRect button = findPart(parts, service.part)->rect;
                EXPECT_FALSE(shownTip().intersects(QRect(view.viewport()->mapToGlobal(button.topLeft()), button.size())))
                    << "resting at " << x << "," << y << " the name covers " << service.part;
            }
        }
    EXPECT_GT(tips, 0);
    QToolTip::hideText();
}

// Given the keyboard by the window rather than by a click, the list shows where the keyboard is,
// and the first Down selects that row instead of passing over it.
TEST_F(HostList, TheKeyboardsRowIsShownAndTheFirstDownSelectsIt) {
    showInWindow({hostItem("alpha", "ThinkPad", true), hostItem("beta", "ThinkPad", true)});
    // As after a restart: nothing has moved the keyboard yet.
    view.clearFocus();
    window_->setAttribute(Qt::WA_KeyboardFocusChange, false);
    settle();
    const QImage unfocused = render();
    view.setFocus(Qt::OtherFocusReason);
    settle();
    ASSERT_TRUE(view.hasFocus());
    const QImage focused = render();
    const QRect first = view.visualRect(model.index(0, 0));
    EXPECT_NE(focused.copy(first), unfocused.copy(first)) << "no focus frame where the keyboard is";
    EXPECT_FALSE(view.selectionModel()->hasSelection());
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &down);
    EXPECT_EQ(view.selectionModel()->selectedRows(), QModelIndexList{model.index(0, 0)}) << "the first Down";
    QCoreApplication::sendEvent(&view, &down);
    EXPECT_EQ(view.selectionModel()->selectedRows(), QModelIndexList{model.index(1, 0)}) << "the second Down";
}

// Shift+F10, the menu key of keyboards without one, opens the current host's menu as that key
// does.
TEST_F(HostList, ShiftF10OpensTheCurrentHostsMenu) {
    show({hostItem("alpha", "ThinkPad", true), hostItem("beta", "ThinkPad", true, 5)});
    view.setFocus();
    view.setCurrentIndex(model.index(1, 0));
    QStringList offered;
    // Runs inside the menu's own loop once it is up; else right after the key.
    QTimer::singleShot(0, &view, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) offered << action->objectName();
        menu->close();
    });
    QKeyEvent press(QEvent::KeyPress, Qt::Key_F10, Qt::ShiftModifier);
    QCoreApplication::sendEvent(&view, &press);
    QCoreApplication::processEvents();
    EXPECT_EQ(offered, (QStringList{"connectButton", "fileSharingButton", "itunesSharingButton", "screenSharingButton",
                                    "sshButton", "usernameField", "removeButton"}))
        << "Shift+F10 did not open beta's menu";
}

// The keyboard's frame round the current row stands out from the row at 3:1 at least (WCAG
// 1.4.11), all the way round, selected or not, under a light and a dark palette, at 1x and 2x.
TEST_F(HostList, TheKeyboardsFrameStandsOutFromItsRowAtThreeToOne) {
    showInWindow({hostItem("alpha", "ThinkPad", true), hostItem("beta", "ThinkPad", false)});
    view.setFocus(Qt::TabFocusReason);
    settle();
    ASSERT_TRUE(view.hasFocus());
    const QPalette light = QApplication::palette();
    const QPalette dark = darkOver(light);
    for (const bool isDark : {false, true})
        for (const bool selected : {false, true})
            for (const qreal scale : {1.0, 2.0}) {
                const QPalette& palette = isDark ? dark : light;
                view.setPalette(palette);
                const QModelIndex row = model.index(1, 0);
                view.selectionModel()->setCurrentIndex(row, selected ? QItemSelectionModel::ClearAndSelect
                                                                     : QItemSelectionModel::Clear);
                settle();
                QImage image((QSizeF(view.viewport()->size()) * scale).toSize(), QImage::Format_ARGB32);
                image.setDevicePixelRatio(scale);
                image.fill(Qt::transparent);
                view.viewport()->render(&image);
                const QColor ground = palette.color(QPalette::Active, selected ? QPalette::Highlight : QPalette::Base);
                // The ring one to three points in from the row's edge, in device pixels.
                const QRect r = view.visualRect(row);
                const QRect outer((QPointF(r.topLeft()) * scale).toPoint(), (QSizeF(r.size()) * scale).toSize());
                int ring = 0, standingOut = 0;
                for (int y = outer.top(); y <= outer.bottom(); ++y)
                    for (int x = outer.left(); x <= outer.right(); ++x) {
                        const int in = std::min({x - outer.left(), outer.right() - x, y - outer.top(), outer.bottom() - y});
                        if (in < int(scale) || in >= int(3 * scale)) continue;
                        ++ring;
                        standingOut += contrast(image.pixelColor(x, y), ground) >= 3.0;
                    }
                const std::string where = std::string(isDark ? "dark" : "light") + (selected ? ", selected" : "") +
                                          " at " + std::to_string(int(scale)) + "x";
                EXPECT_GE(standingOut * 10, ring * 9) << where << ": " << standingOut << " of " << ring
                                                  << " pixels of the frame's ring stand out at 3:1";
            }
    view.setPalette(light);
}

TEST_F(HostList, AnEmptyListSaysSoInWords) {
    show({});
    const QImage image = render();
    const QRgb background = image.pixel(1, 1);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) inked += image.pixel(x, y) != background;
    EXPECT_GT(inked, 50);
    EXPECT_FALSE(KLTAccountOutlineView::emptyText().isEmpty());
}

// A user name is kept only when the user confirms it: Enter, or leaving the field by their own
// hand. The app hiding the list, putting another view in its place, closing the window or taking
// the list down (as it does when the daemon goes away) keeps nothing of a half-typed name.
TEST(HostListEditing, AUserNameIsKeptOnlyWhenTheUserConfirmsIt) {
    struct Case {
        const char* how;
        std::function<void(QWidget& window, QLineEdit& field, QLineEdit& other, QPointer<KLTAccountOutlineView>& list)>
            leave;
        bool kept;
    };
    QWidget elsewhere;  // another window of the desktop
    const Case cases[] = {
        {"Enter", [](QWidget&, QLineEdit& field, QLineEdit&, auto&) { QTest::keyClick(&field, Qt::Key_Return); }, true},
        {"Tab", [](QWidget&, QLineEdit& field, QLineEdit&, auto&) { QTest::keyClick(&field, Qt::Key_Tab); }, true},
        {"a click on another field", [](QWidget&, QLineEdit&, QLineEdit& other, auto&) {
             QTest::mouseClick(&other, Qt::LeftButton);
         }, true},
        {"another window", [&](QWidget&, QLineEdit&, QLineEdit&, auto&) {
             elsewhere.show();
             elsewhere.activateWindow();
         }, true},
        {"the app hides the list", [](QWidget&, QLineEdit&, QLineEdit&, auto& list) { list->hide(); }, false},
        {"the app hides the list under the pointer", [](QWidget&, QLineEdit&, QLineEdit&, auto& list) {
             QTest::mouseMove(list->viewport(), list->viewport()->rect().center());
             EXPECT_TRUE(list->viewport()->underMouse());
             list->hide();
         }, false},
        {"another view in its place", [](QWidget&, QLineEdit&, QLineEdit&, auto& list) {
             // As the view manager takes a view out of the window.
             list->hide();
             list->setParent(nullptr);
             delete list.data();
         }, false},
        {"the app closes the window", [](QWidget& window, QLineEdit&, QLineEdit&, auto&) { window.hide(); }, false},
        {"the list taken down", [](QWidget&, QLineEdit&, QLineEdit&, auto& list) { delete list.data(); }, false},
    };
    for (const Case& c : cases) {
        elsewhere.hide();
        auto item = hostItem("alpha", "ThinkPad", true);
        KLTHostListModel model;
        model.setHosts(KLTHostSnapshots({item}));
        QWidget window;
        auto* other = new QLineEdit(&window);
        QPointer<KLTAccountOutlineView> list = new KLTAccountOutlineView(&window);
        list->setHostModel(&model);
        list->setGeometry(0, other->sizeHint().height(), 420, 300);
        window.resize(420, 300 + other->sizeHint().height());
        window.show();
        window.activateWindow();
        settle();
        QTest::mouseMove(other);  // the pointer off the list
        const QModelIndex tray = model.index(0, 0, model.index(0, 0));
        list->expand(tray.parent());
        list->setCurrentIndex(tray);
        list->edit(tray);
        QPointer<QLineEdit> field = list->findChild<QLineEdit*>("usernameField");
        ASSERT_TRUE(field) << c.how;
        field->setFocus(Qt::MouseFocusReason);
        QTest::keyClicks(field, "half");
        ASSERT_EQ(QApplication::focusWidget(), field.data()) << c.how;
        c.leave(window, *field, *other, list);
        settle();
        EXPECT_EQ(item->sshUsername(), c.kept ? std::optional<std::string>("half") : std::nullopt) << c.how;
        delete list.data();
    }
}

TEST(ViewManagerHostActions, APressBurstActsOnItsFirstPressOnlyAndAConnectedHostIsDisconnected) {
    auto& manager = KLTViewManager::sharedInstance();
    auto link = std::make_shared<test::RecordingAppLink>();
    manager.setAppLink(link);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    manager.setClock([&] { return now; });
    auto item = hostItem("beta", "ThinkPad", true);
    auto other = hostItem("gamma", "ThinkPad", true);
    manager.connectButtonPressed(*item);  // 0 s
    now += 100ms;
    manager.connectButtonPressed(*item);  // 0.1 s
    manager.connectButtonPressed(*other);  // another host's press is its own
    now += 100ms;
    manager.connectButtonPressed(*item);  // 0.2 s: 0.1 s after the last press
    EXPECT_EQ(link->requests, (Strings{"29 U-beta", "29 U-gamma"}));
    // What the app tells of the debounce (the UI probe passes it on): a press acts once more than
    // the debounce has passed since the last press of its host.
    EXPECT_EQ(manager.connectDebounceLeft(), 251ms);
    now += 250ms;
    EXPECT_EQ(manager.connectDebounceLeft(), 1ms);
    now += 1ns;
    EXPECT_EQ(manager.connectDebounceLeft(), 0ms);
    now += 50ms - 1ns;
    item->setConnectionStatus(5);
    manager.connectButtonPressed(*item);
    EXPECT_EQ(link->requests.back(), "30 U-beta");
    manager.setClock([] { return std::chrono::steady_clock::now(); });
    manager.setAppLink(std::make_shared<test::RecordingAppLink>());
}

TEST(ViewManagerHostActions, TheTrayIconSaysWhetherATunnelIsUpOrAViewerIsConnected) {
    auto& manager = KLTViewManager::sharedInstance();
    // Each step: tunnels up, viewer connected; the icon's state after it. The two sources are
    // followed on their own: a viewer leaving while a tunnel is up leaves the icon connected, and
    // the tunnels' later news is not taken for no change.
    struct Step {
        std::optional<bool> tunnels, viewer;
        int state;
    };
    const Step steps[] = {
        {true, {}, 1},  {{}, true, 1},  {{}, false, 1}, {false, {}, 0}, {{}, true, 1},
        {true, {}, 1},  {false, {}, 1}, {{}, false, 0}, {{}, false, 0}, {true, {}, 1},
        {false, {}, 0},
    };
    int i = 0;
    for (const Step& step : steps) {
        if (step.tunnels) manager.tunnelsChanged(*step.tunnels);
        if (step.viewer) manager.setScreenViewerConnected(*step.viewer);
        EXPECT_EQ(manager.currentStatusItemState(), step.state) << "step " << i;
        EXPECT_EQ(manager.statusItemImageName(), step.state ? "statusmenu-connected" : "statusmenu-icon") << "step " << i;
        ++i;
    }
}

// Pixels of an icon laid over a ground that differ from it by more than a readable amount.
int inkOver(const QPixmap& icon, const QColor& ground) {
    QImage image(icon.size(), QImage::Format_RGB32);
    image.fill(ground);
    QPainter(&image).drawPixmap(0, 0, icon);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                    std::abs(c.blue() - ground.blue()) > 150)
                ++count;
        }
    return count;
}

TEST(TrayIcon, EveryStateCanBeSeenOnADarkAndOnALightTray) {
    for (const char* name : {"statusmenu-icon", "statusmenu-connected", "statusmenu-disabled", "statusmenu-error"}) {
        const QPixmap icon = KLTImageNamed(name);
        ASSERT_FALSE(icon.isNull()) << name;
        for (const QColor& ground : {QColor(0x30, 0x30, 0x30), QColor(Qt::black), QColor(Qt::white), QColor(0xe0, 0xe0, 0xe0)})
            EXPECT_GT(inkOver(icon, ground), 40) << name << " on " << ground.name().toStdString();
    }
}

// With no other computer listed the list says why: the daemon has not got the account's list yet
// (after every start of the daemon, for a few seconds), or the account has no other computer.
TEST(AccountDetails, AnEmptyListSaysWhetherTheAccountsListIsStillToCome) {
    auto link = std::make_shared<test::RecordingAccountViewsLink>();
    link->listKnown = false;
    RecordingHostActions actions;
    test::RecordingNavigation navigation;
    KLTAccountDetailsViewController controller(link, KLTHostListFeed::create(servicesManager(test::makeTempDir("empty"))),
                                               actions, navigation);
    controller.accessibilityEnabled = [] { return false; };
    KLTAccountOutlineView* list = controller.hostsOutlineView();
    controller.view()->show();
    settle();
    auto drawn = [&] {
        QImage image(list->viewport()->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        list->viewport()->render(&image);
        return image;
    };
    EXPECT_EQ(list->placeholderText(), KLTAccountOutlineView::fetchingText());
    const QImage fetching = drawn();

    link->listKnown = true;
    controller.updateUIState();
    EXPECT_EQ(list->placeholderText(), KLTAccountOutlineView::emptyText());
    EXPECT_TRUE(drawn() != fetching) << "an account without other computers is drawn as a list still to come";

    // A daemon that restarted has not said it yet.
    link->listKnown = false;
    controller.updateUIState();
    EXPECT_TRUE(drawn() == fetching);
}

TEST(AccountDetails, ListsTheFeedsHostsAndFollowsTheirChanges) {
    const auto dir = test::makeTempDir("outline");
    auto services = servicesManager(dir);
    auto link = std::make_shared<test::RecordingAccountViewsLink>();
    link->savedEmail = "me@example.com";
    RecordingHostActions actions;
    test::RecordingNavigation navigation;
    KLTAccountDetailsViewController controller(link, KLTHostListFeed::create(services), actions, navigation);
    controller.accessibilityEnabled = [] { return false; };
    auto* model = controller.hostListModel();
    EXPECT_EQ(controller.usernameButton()->text(), "me@example.com");
    EXPECT_EQ(model->rowCount(), 0);

    onOtherThread([&] {
        services->registerHostItemWithPWDictionary(Value(Dictionary{
            {"name", "beta"}, {"uuid", "U-B"}, {"id", "42"}, {"model_number", "ThinkPad"}, {"status", int64_t(1)}}));
    });
    ASSERT_TRUE(mainLoop().runUntil([&] { return model->rowCount() == 1; }, 5s));
    EXPECT_EQ(model->index(0, 0).data().toString(), "beta");
    EXPECT_TRUE(controller.hostsOutlineView()->pressPart("connectButton"));
    EXPECT_EQ(actions.calls, Strings{"connect beta"});

    controller.viewControllerWasRemovedFromWindowController(nullptr);
    EXPECT_EQ(std::count(link->requests.begin(), link->requests.end(), "17"), 1);
}

}  // namespace
}  // namespace kl
