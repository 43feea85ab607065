// The host list: a tree view over KLTHostListModel, each host row with its tray row beneath,
// drawn by KLTHostRowDelegate (no widgets per row). Host rows carry the disclosure control and
// start collapsed: a tray row shows only once the user opens its host, and stays open over
// changes of the list. The keyboard reaches every row action: arrows move through the rows (right
// and left open and close a host), Enter connects or disconnects the selected host (or edits a
// tray row's user name), Delete asks to remove it, and the context menu (the menu key or Shift+F10)
// lists the row's actions. Given the keyboard other than by a click, the list shows where it is (the
// current row's focus frame, or an edge round the list without one), and the first arrow key
// selects the row in that frame. An empty list says why: the account has no other computer, or
// its list has not come from the daemon yet.
#pragma once

#include <QTimer>
#include <QTreeView>

#include <set>
#include <string>
#include <vector>

#include "controlapp/ui/KLTHostRowDelegate.h"

namespace kl {

class KLTHostActions;
class KLTHostListModel;

class KLTAccountOutlineView final : public QTreeView {
    Q_OBJECT
public:
    // A row as it is drawn now: its parts in viewport coordinates. A host row's parts include its
    // disclosure control ("disclosureButton"); a tray row under a closed host is not shown.
    struct Row {
        QString objectName;  // "HostItemCellView" or "TrayItemView"
        QModelIndex index;
        std::vector<KLTRowPart> parts;
        bool shown = true;
        QRect rect;  // the whole row, in viewport coordinates
    };

    explicit KLTAccountOutlineView(QWidget* parent = nullptr);

    void setHostModel(KLTHostListModel* model);
    KLTHostListModel* hostModel() const { return model_; }
    void setActions(KLTHostActions* actions) { delegate_->setActions(actions); }
    KLTHostRowDelegate* rowDelegate() const { return delegate_; }
    // Whether the daemon has the account's list; until it has, an empty list is one being fetched.
    void setHostListKnown(bool known);
    bool hostListKnown() const { return hostListKnown_; }
    static QString emptyText();
    static QString fetchingText();
    // The words the list shows while it has no rows.
    QString placeholderText() const { return hostListKnown_ ? emptyText() : fetchingText(); }

    std::vector<Row> rows() const;
    // Acts on the first row that has the named part, as a click on it would with the pointer
    // over the row (selecting the row, and opening its host first when it is a closed tray row).
    bool pressPart(const QString& part);
    // Ends editing a user name and keeps what was typed (as leaving the list does).
    void commitEditing();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    QStyleOptionViewItem optionFor(const QModelIndex& index, bool pointerOver) const;
    Row rowOf(const QModelIndex& index, bool pointerOver) const;
    void hover(const QModelIndex& index);
    void reopenExpandedHosts();
    void modelChanged();
    bool pressOn(const QModelIndex& index, const QString& part);

    KLTHostListModel* model_ = nullptr;
    KLTHostRowDelegate* delegate_;
    QPersistentModelIndex hovered_;
    // The hosts the user opened, by uuid: a reset of the model keeps them open.
    std::set<std::string> expanded_;
    std::string currentHost_;  // across a reset of the model
    bool hostListKnown_ = false;
    QTimer progressTimer_;
    int phase_ = 0;
};

}  // namespace kl
