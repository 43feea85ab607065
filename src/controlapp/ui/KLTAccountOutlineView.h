// The host list: a tree view over KLTHostListModel, each host row with its tray row beneath,
// drawn by KLTHostRowDelegate (no widgets per row). Only host rows have children, and tray rows
// show no disclosure. The keyboard reaches every row action: arrows move through the rows, Enter
// connects or disconnects the selected host (or edits a tray row's user name), Delete asks to
// remove it, and the context menu (menu key) lists the row's actions. An empty list says so.
#pragma once

#include <QTimer>
#include <QTreeView>

#include <vector>

#include "controlapp/ui/KLTHostRowDelegate.h"

namespace kl {

class KLTHostActions;
class KLTHostListModel;

class KLTAccountOutlineView final : public QTreeView {
    Q_OBJECT
public:
    // A row as it is drawn now: its parts in viewport coordinates.
    struct Row {
        QString objectName;  // "HostItemCellView" or "TrayItemView"
        QModelIndex index;
        std::vector<KLTRowPart> parts;
    };

    explicit KLTAccountOutlineView(QWidget* parent = nullptr);

    void setHostModel(KLTHostListModel* model);
    KLTHostListModel* hostModel() const { return model_; }
    void setActions(KLTHostActions* actions) { delegate_->setActions(actions); }
    KLTHostRowDelegate* rowDelegate() const { return delegate_; }
    static QString emptyText();

    std::vector<Row> rows() const;
    // Acts on the first row that has the named part, as a click on it would (selecting the row).
    bool pressPart(const QString& part);
    // Ends editing a user name and keeps what was typed (as leaving the list does).
    void commitEditing();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    QStyleOptionViewItem optionFor(const QModelIndex& index, bool hot) const;
    bool showsButtons(const QModelIndex& index) const;
    // Lays the rows out again at once: a row that starts or stops showing its buttons changes height.
    void relayoutRows();
    void hover(const QModelIndex& index);
    void modelChanged();
    bool pressOn(const QModelIndex& index, const QString& part);

    KLTHostListModel* model_ = nullptr;
    KLTHostRowDelegate* delegate_;
    QPersistentModelIndex hovered_;
    QTimer progressTimer_;
    int phase_ = 0;
};

}  // namespace kl
