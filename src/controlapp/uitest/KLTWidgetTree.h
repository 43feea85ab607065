// The widget tree as JSON, without geometry, so that it compares across screens and styles: each
// widget's class, objectName, accessible name, text (a window's title), visibility and
// enabledness, with its child widgets in order; a button also says whether anything is wired to
// its click ("wired"). The host list's rows, which are drawn and not widgets, appear as children
// of the list ("KLTRow" nodes), each with the parts drawn now; a menu's items appear as its
// children ("QAction" nodes, with their shortcut and whether anything is wired to them).
#pragma once

#include <QJsonArray>
#include <QJsonObject>

#include "controlapp/ui/KLTAccountOutlineView.h"

class QWidget;

namespace kl {

QJsonObject KLTWidgetTree(const QWidget* widget);
// A row of the host list: its geometry in the window, whether it is shown (a tray row under a
// closed host is not) and, for a host row, whether it is open; its parts also carry their
// geometry, whether their text fits and whether a press on them would act.
QJsonObject KLTRowTree(const KLTAccountOutlineView& view, const KLTAccountOutlineView::Row& row);
// Every visible widget of a window that shows a text or a picture (fields aside), with its
// geometry in the window, its size hint and whether it fits (a wrapped label: its height for its
// width).
QJsonArray KLTTextLayout(const QWidget* window);
// Every named top-level window of the application, ordered by name.
QJsonArray KLTWindowTrees();
// The first widget with that object name (or accessible name), visible ones first; none when
// there is none.
QWidget* KLTFindWidgetByName(const QString& name);
// Whether choosing the action or clicking the button reaches anything but the menu or button
// itself.
bool KLTIsWired(const QObject* control);

}  // namespace kl
