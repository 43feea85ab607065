#include "controlapp/uitest/KLTUIProbe.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>

#include "controlapp/ui/KLTMenuletWindow.h"
#include "controlapp/ui/KLTMenuletWindowController.h"
#include "controlapp/ui/KLTViewManager.h"
#include "controlapp/uitest/KLTWidgetTree.h"
#include "foundation/KLTLogging.h"

namespace kl {

namespace {

QJsonObject failure(const QString& why) { return {{"ok", false}, {"error", why}}; }

// Set once the app's launch has run to its end: before that, a nested loop (waiting for the
// daemon) may serve requests while the launch has views still to choose.
bool& launchFinished() {
    static bool finished = false;
    return finished;
}

std::function<void(bool)>& startAtLoginChange() {
    static std::function<void(bool)> change;
    return change;
}

void clickWidget(QWidget* widget) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->click();
        return;
    }
    const QPointF local = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QCoreApplication::sendEvent(widget, &release);
}

// Menu items are actions, not widgets: they are chosen by their object name.
QAction* findMenuItem(const QString& name) {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(window))
            for (QAction* item : menu->actions())
                if (item->objectName() == name) return item;
    return nullptr;
}

void typeInto(QWidget* widget, const QString& text, bool replace) {
    widget->setFocus();
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        if (replace) field->selectAll();
        field->insert(text);
        return;
    }
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(widget, &press);
        QCoreApplication::sendEvent(widget, &release);
    }
}

QAbstractButton* buttonTitled(QWidget* within, const QString& title) {
    for (auto* button : within->findChildren<QAbstractButton*>())
        if (button->text().remove('&') == title) return button;
    return nullptr;
}

std::vector<KLTAccountOutlineView*> hostLists() {
    std::vector<KLTAccountOutlineView*> lists;
    for (QWidget* window : QApplication::topLevelWidgets())
        for (auto* list : window->findChildren<KLTAccountOutlineView*>())
            if (list->isVisible()) lists.push_back(list);
    return lists;
}

// The drawn parts of the host list's rows: clicked as their buttons would be, typed into through
// the editor a click opens, and left (which ends the editing).
QJsonObject performOnRows(const QString& op, const QString& name, const QJsonObject& request) {
    for (KLTAccountOutlineView* list : hostLists()) {
        if (op == "leave") {
            for (const auto& row : list->rows())
                if (row.objectName == name) {
                    list->commitEditing();
                    return {{"ok", true}};
                }
            continue;
        }
        if (!list->pressPart(name)) continue;
        if (op == "type") {
            QWidget* editor = KLTFindWidgetByName(name);
            if (!editor) return failure("no editor for " + name);
            typeInto(editor, request["text"].toString(), request["replace"].toBool());
        }
        return {{"ok", true}};
    }
    return failure("no widget named " + name);
}

QJsonObject status() {
    auto& manager = KLTViewManager::sharedInstance();
    QJsonObject reply{{"ok", true},
                      {"launchFinished", launchFinished()},
                      {"menuletDisplayed", manager.menuletDisplayed()},
                      {"statusImage", QString::fromStdString(manager.statusItemImageName())},
                      // A connect-button press within this many ms of the last one is ignored.
                      {"connectDebounceMs", qint64(manager.connectDebounceLeft().count())}};
    if (QSystemTrayIcon* tray = manager.statusItem()) {
        const QRect g = tray->geometry();
        reply["trayGeometry"] = QJsonArray{g.x(), g.y(), g.width(), g.height()};
    }
    QWidget* window = manager.menuletWindowController().window();
    const QRect w = window->frameGeometry();
    reply["windowGeometry"] = QJsonArray{w.x(), w.y(), w.width(), w.height()};
    // The screen the window must lie on: the one that holds the icon, else the window's own.
    QScreen* screen = manager.statusItem() ? QGuiApplication::screenAt(manager.statusItem()->geometry().center()) : nullptr;
    if (!screen) screen = window->screen();
    if (screen) {
        const QRect g = screen->geometry();
        reply["screenGeometry"] = QJsonArray{g.x(), g.y(), g.width(), g.height()};
    }
    reply["windowVisible"] = window->isVisible();
    reply["windowActive"] = window->isActiveWindow();
    if (QWidget* focused = QApplication::focusWidget()) reply["focusWidget"] = focused->objectName();
    // The widgets Qt holds the pointer to be over: the hover looks they draw follow their enter and
    // leave events, so a picture taken once this is empty shows none of them.
    QJsonArray underPointer;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        if (top->testAttribute(Qt::WA_UnderMouse)) underPointer.append(top->objectName());
        for (QWidget* child : top->findChildren<QWidget*>())
            if (child->testAttribute(Qt::WA_UnderMouse)) underPointer.append(child->objectName());
    }
    reply["underPointer"] = underPointer;
    // The colours the window draws a selection in, as the style gives them.
    auto rgb = [](const QColor& c) { return QJsonArray{c.red(), c.green(), c.blue()}; };
    reply["highlight"] = rgb(window->palette().color(QPalette::Active, QPalette::Highlight));
    reply["highlightedText"] = rgb(window->palette().color(QPalette::Active, QPalette::HighlightedText));
    // Where the window's own area (the origin of its parts' geometry) is on the screen.
    const QPoint origin = window->mapToGlobal(QPoint(0, 0));
    reply["clientOrigin"] = QJsonArray{origin.x(), origin.y()};
    return reply;
}

QJsonObject perform(const QJsonObject& request) {
    const QString op = request["op"].toString();
    if (op == "tree") return {{"ok", true}, {"windows", KLTWindowTrees()}};
    if (op == "status") return status();
    if (op == "deselect") {
        for (KLTAccountOutlineView* list : hostLists()) list->clearSelection();
        return {{"ok", true}};
    }
    if (op == "startAtLogin") {
        if (!request["value"].isBool()) return failure("startAtLogin needs a boolean value");
        if (!startAtLoginChange()) return failure("no start-at-login setting in this app");
        startAtLoginChange()(request["value"].toBool());
        return {{"ok", true}};
    }
    const QString name = request["name"].toString();
    QWidget* widget = name.isEmpty() ? nullptr : KLTFindWidgetByName(name);
    if (op == "layout") {
        if (!name.isEmpty() && !widget) return failure("no widget named " + name);
        if (!widget) widget = KLTViewManager::sharedInstance().menuletWindowController().window();
        // The window's own size beside its texts: a window the window manager has not yet given
        // its size (just opened, or grown) holds texts beyond it.
        const QWidget* window = widget->window();
        return {{"ok", true},
                {"texts", KLTTextLayout(window)},
                {"size", QJsonArray{window->width(), window->height()}}};
    }
    if (op == "grab") {
        const QString path = request["path"].toString();
        if (!path.startsWith('/')) return failure("grab needs an absolute path");
        if (!name.isEmpty() && !widget) return failure("no widget named " + name);
        if (!widget) widget = KLTViewManager::sharedInstance().menuletWindowController().window();
        if (!widget->grab().save(path, "PNG")) return failure("could not write " + path);
        return {{"ok", true}};
    }
    if (op == "geometry") {
        QRect g;
        if (widget) {
            g = widget->frameGeometry();
            if (!widget->isWindow()) g.moveTopLeft(widget->mapToGlobal(QPoint(0, 0)));
        } else if (QAction* item = findMenuItem(name)) {
            for (QObject* shown : item->associatedObjects())
                if (auto* menu = qobject_cast<QMenu*>(shown); menu && menu->isVisible())
                    g = menu->actionGeometry(item).translated(menu->mapToGlobal(QPoint(0, 0)));
        }
        if (g.isEmpty()) return failure("nothing shown named " + name);
        return {{"ok", true}, {"geometry", QJsonArray{g.x(), g.y(), g.width(), g.height()}}};
    }
    if (op != "click" && op != "type" && op != "leave") return failure("unknown op");
    if (QAction* item = widget || op != "click" || name.isEmpty() ? nullptr : findMenuItem(name)) {
        if (!item->isEnabled()) return failure(name + " is disabled");
        item->trigger();
        return {{"ok", true}};
    }
    if (!widget) return performOnRows(op, name, request);
    if (op == "leave") {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leave);
        return {{"ok", true}};
    }
    if (op == "click" && request.contains("text")) {
        // A button without a name of its own (an alert's standard buttons), by its title.
        widget = buttonTitled(widget, request["text"].toString());
        if (!widget) return failure("no button titled " + request["text"].toString() + " in " + name);
    }
    if (!widget->isEnabled()) return failure(name + " is disabled");
    if (op == "click") clickWidget(widget);
    else typeInto(widget, request["text"].toString(), request["replace"].toBool());
    return {{"ok", true}};
}

}  // namespace

KLTUIProbe::KLTUIProbe() : server_(std::make_unique<QLocalServer>()) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            // A bounded buffer: a line that fills it without ending is refused.
            socket->setReadBufferSize(2 * kMaxLine);
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                while (socket->canReadLine() || socket->bytesAvailable() > kMaxLine) {
                    const QByteArray line = socket->canReadLine() ? socket->readLine() : socket->read(kMaxLine + 1);
                    socket->write(handle(line));
                    if (line.size() > kMaxLine) {
                        // The rest of an overlong line would pass for requests of its own.
                        socket->disconnectFromServer();
                        return;
                    }
                }
            });
        }
    });
}

KLTUIProbe::~KLTUIProbe() = default;

bool KLTUIProbe::listen(const QString& path) {
    QLocalServer::removeServer(path);
    if (server_->listen(path)) return true;
    KLLog(kKLTLoggingLevelError, "UI probe cannot listen at %s: %s", path.toUtf8().constData(),
          server_->errorString().toUtf8().constData());
    return false;
}

void KLTUIProbe::useDarkPalette() {
    QPalette dark;
    for (auto role : {QPalette::Window, QPalette::Button, QPalette::AlternateBase, QPalette::ToolTipBase})
        dark.setColor(role, QColor(0x2a, 0x2a, 0x2e));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x22));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
        dark.setColor(role, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    dark.setColor(QPalette::Highlight, QColor(0x3a, 0x6e, 0xc0));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, QColor(0x7a, 0xb0, 0xff));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(dark);
}

void KLTUIProbe::setStartAtLogin(std::function<void(bool)> change) { startAtLoginChange() = std::move(change); }

void KLTUIProbe::markLaunchFinished() { launchFinished() = true; }

QByteArray KLTUIProbe::handle(const QByteArray& line) {
    QJsonObject reply;
    QJsonParseError error{};
    const QJsonDocument request = QJsonDocument::fromJson(line.trimmed(), &error);
    if (line.size() > kMaxLine) reply = failure("request too long");
    else if (error.error != QJsonParseError::NoError || !request.isObject()) reply = failure("not a JSON object");
    else reply = perform(request.object());
    return QJsonDocument(reply).toJson(QJsonDocument::Compact) + "\n";
}

}  // namespace kl
