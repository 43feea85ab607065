#include "controlapp/uitest/KLTWidgetTree.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QToolButton>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>

#include "controlapp/ui/KLTAccountOutlineView.h"

namespace kl {

namespace {

QString textOf(const QWidget* widget) {
    // A tooltip is a label of its own window: its words are its text.
    if (widget->isWindow() && !qobject_cast<const QLabel*>(widget)) return widget->windowTitle();
    if (auto* outline = qobject_cast<const KLTAccountOutlineView*>(widget))
        return outline->model() && outline->model()->rowCount() ? QString() : outline->placeholderText();
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (auto* field = qobject_cast<const QLineEdit*>(widget)) return field->text();
    return {};
}

// The name a screen reader announces: the one set, else what the widget shows.
QString accessibleNameOf(const QWidget* widget) {
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(widget)))
        return accessible->text(QAccessible::Name);
    return widget->accessibleName();
}

// QObject's count of a signal's receivers, which it keeps protected.
struct Receivers : QObject {
    static int of(const QObject* object, const char* signal) {
        constexpr auto receivers = &Receivers::receivers;  // a member of QObject, named from here
        return (object->*receivers)(signal);
    }
};

QJsonObject actionNode(const QAction* action) {
    return {{"class", "QAction"},
            {"objectName", action->objectName()},
            {"accessibleName", action->text().remove('&')},
            {"text", action->text().remove('&')},
            {"visible", action->isVisible()},
            {"enabled", action->isEnabled()},
            {"shortcut", action->shortcut().toString(QKeySequence::PortableText)},
            {"wired", KLTIsWired(action)}};
}

void collect(QWidget* widget, const QString& name, std::vector<QWidget*>& found) {
    if (widget->objectName() == name || widget->accessibleName() == name) found.push_back(widget);
    for (QObject* child : widget->children())
        if (auto* sub = qobject_cast<QWidget*>(child)) collect(sub, name, found);
}

}  // namespace

QJsonObject KLTWidgetTree(const QWidget* widget) {
    QJsonObject node;
    // Our classes by their own names, without the namespace.
    node["class"] = QString::fromLatin1(widget->metaObject()->className()).remove(QStringLiteral("kl::"));
    node["objectName"] = widget->objectName();
    node["accessibleName"] = accessibleNameOf(widget);
    node["text"] = textOf(widget);
    node["visible"] = widget->isVisible();
    node["enabled"] = widget->isEnabled();
    if (qobject_cast<const QAbstractButton*>(widget)) node["wired"] = KLTIsWired(widget);
    QJsonArray children;
    for (const QObject* child : widget->children())
        if (auto* sub = qobject_cast<const QWidget*>(child)) children.append(KLTWidgetTree(sub));
    if (auto* menu = qobject_cast<const QMenu*>(widget))
        for (const QAction* action : menu->actions())
            if (!action->isSeparator()) children.append(actionNode(action));
    if (auto* outline = qobject_cast<const KLTAccountOutlineView*>(widget))
        for (const auto& row : outline->rows()) children.append(KLTRowTree(*outline, row));
    if (!children.isEmpty()) node["children"] = children;
    return node;
}

QJsonObject KLTRowTree(const KLTAccountOutlineView& view, const KLTAccountOutlineView::Row& row) {
    QJsonArray parts;
    const QWidget* window = view.window();
    for (const KLTRowPart& part : row.parts) {
        const QPoint origin = view.viewport()->mapTo(window, part.rect.topLeft());
        QJsonObject node{{"class", "KLTRowPart"},
                                 {"objectName", part.name},
                                 {"accessibleName", part.name},
                                 {"text", part.text},
                                 {"visible", row.shown},
                                 {"enabled", part.enabled},
                                 {"acts", part.name == "disclosureButton" || KLTHostRowDelegate::acts(row.index, part.name)},
                                 {"geometry", QJsonArray{origin.x(), origin.y(), part.rect.width(), part.rect.height()}},
                                 {"fits", part.rect.width() >= part.needed.width() &&
                                              part.rect.height() >= part.needed.height()}};
        if (!part.shown.isEmpty()) node["shownText"] = part.shown;
        parts.append(node);
    }
    const QPoint origin = view.viewport()->mapTo(window, row.rect.topLeft());
    QJsonObject node{{"class", "KLTRow"},
                     {"objectName", row.objectName},
                     {"accessibleName", row.objectName},
                     {"text", row.index.data(Qt::AccessibleTextRole).toString()},
                     {"visible", row.shown},
                     {"enabled", true},
                     {"geometry", QJsonArray{origin.x(), origin.y(), row.rect.width(), row.rect.height()}},
                     {"children", parts}};
    if (!row.index.parent().isValid()) node["expanded"] = view.isExpanded(row.index);
    // Where the keyboard is, and what it chose.
    node["current"] = view.currentIndex() == row.index;
    node["selected"] = view.selectionModel() && view.selectionModel()->isSelected(row.index);
    return node;
}

QJsonArray KLTTextLayout(const QWidget* window) {
    QJsonArray texts;
    for (const QWidget* widget : window->findChildren<const QWidget*>()) {
        auto* label = qobject_cast<const QLabel*>(widget);
        auto* button = qobject_cast<const QAbstractButton*>(widget);
        const bool picture = (label && !label->pixmap().isNull()) || (button && !button->icon().isNull());
        if (!widget->isVisible() || (textOf(widget).isEmpty() && !picture) || qobject_cast<const QLineEdit*>(widget))
            continue;
        const QSize hint = widget->sizeHint();
        bool fits = hint.width() <= widget->width() && hint.height() <= widget->height();
        if (label && label->wordWrap())
            fits = label->heightForWidth(label->width()) <= label->height();
        const QPoint origin = widget->mapTo(window, QPoint(0, 0));
        texts.append(QJsonObject{{"class", QString::fromLatin1(widget->metaObject()->className())},
                                 {"objectName", widget->objectName()},
                                 {"text", textOf(widget)},
                                 {"geometry", QJsonArray{origin.x(), origin.y(), widget->width(), widget->height()}},
                                 {"sizeHint", QJsonArray{hint.width(), hint.height()}},
                                 {"fits", fits}});
    }
    return texts;
}

QJsonArray KLTWindowTrees() {
    QList<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (!widget->objectName().isEmpty()) windows.append(widget);
    std::stable_sort(windows.begin(), windows.end(),
                     [](QWidget* a, QWidget* b) { return a->objectName() < b->objectName(); });
    QJsonArray trees;
    for (QWidget* window : windows) trees.append(KLTWidgetTree(window));
    return trees;
}

bool KLTIsWired(const QObject* control) {
    if (auto* button = qobject_cast<const QAbstractButton*>(control)) {
        if (auto* tool = qobject_cast<const QToolButton*>(button); tool && tool->menu()) return true;
        for (const char* signal : {SIGNAL(clicked(bool)), SIGNAL(pressed()), SIGNAL(released()), SIGNAL(toggled(bool))})
            if (Receivers::of(button, signal) > 0) return true;
        return false;
    }
    if (auto* action = qobject_cast<const QAction*>(control)) {
        if (action->menu() || Receivers::of(action, SIGNAL(toggled(bool))) > 0) return true;
        // Each menu that shows the action listens to it on its own behalf.
        int menus = 0;
        for (const QObject* shown : action->associatedObjects())
            menus += qobject_cast<const QMenu*>(shown) && !qobject_cast<const QMenuBar*>(action->parent());
        return Receivers::of(action, SIGNAL(triggered(bool))) > menus;
    }
    return false;
}

QWidget* KLTFindWidgetByName(const QString& name) {
    std::vector<QWidget*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) collect(widget, name, found);
    auto visible = std::find_if(found.begin(), found.end(), [](QWidget* w) { return w->isVisible(); });
    if (visible != found.end()) return *visible;
    return found.empty() ? nullptr : found.front();
}

}  // namespace kl
