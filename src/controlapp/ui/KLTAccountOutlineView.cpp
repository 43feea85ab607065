#include "controlapp/ui/KLTAccountOutlineView.h"

#include <QContextMenuEvent>
#include <QHoverEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <string>

#include "controlapp/ui/KLTHostListModel.h"
#include "controlapp/ui/KLTOutletName.h"

namespace kl {

namespace {

constexpr int kProgressStepMs = 40;
// The list asks for room for this many host rows before it scrolls.
constexpr int kRowsBeforeScrolling = 4;

bool anyConnecting(const KLTHostListModel* model) {
    for (const auto& host : model->hosts())
        if (host.connecting) return true;
    return false;
}

}  // namespace

KLTAccountOutlineView::KLTAccountOutlineView(QWidget* parent)
    : QTreeView(parent), delegate_(new KLTHostRowDelegate(this)) {
    outlet(this, "hostsOutlineView");
    setAccessibleName(tr("Hosts"));
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    setItemDelegate(delegate_);
    delegate_->setShowsButtons([this](const QModelIndex& index) { return showsButtons(index); });
    setFocusPolicy(Qt::StrongFocus);
    progressTimer_.setInterval(kProgressStepMs);
    connect(&progressTimer_, &QTimer::timeout, this, [this] {
        delegate_->setProgressPhase(++phase_);
        viewport()->update();
    });
}

QString KLTAccountOutlineView::emptyText() {
    return tr("No computers in this account yet. Computers signed in to this account appear here.");
}

void KLTAccountOutlineView::setHostModel(KLTHostListModel* model) {
    model_ = model;
    setModel(model);
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        expandAll();
        modelChanged();
    });
    connect(model, &QAbstractItemModel::dataChanged, this, [this] { modelChanged(); });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { relayoutRows(); });
    expandAll();
    modelChanged();
}

void KLTAccountOutlineView::modelChanged() {
    // A connected host's row is taller while it shows its services' buttons: the rows are laid
    // out again.
    scheduleDelayedItemsLayout();
    updateGeometry();
    if (anyConnecting(model_)) {
        if (!progressTimer_.isActive()) progressTimer_.start();
    } else {
        progressTimer_.stop();
    }
    viewport()->update();
}

bool KLTAccountOutlineView::showsButtons(const QModelIndex& index) const {
    return index.isValid() && (index == hovered_ || (selectionModel() && selectionModel()->isSelected(index)));
}

void KLTAccountOutlineView::relayoutRows() {
    scheduleDelayedItemsLayout();
    executeDelayedItemsLayout();
    viewport()->update();
}

void KLTAccountOutlineView::hover(const QModelIndex& index) {
    if (index == hovered_) return;
    hovered_ = index;
    relayoutRows();
}

QStyleOptionViewItem KLTAccountOutlineView::optionFor(const QModelIndex& index, bool hot) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    if (selectionModel() && selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
    const QPoint pointer = viewport()->mapFromGlobal(QCursor::pos());
    if (hot || (viewport()->underMouse() && indexAt(pointer) == index)) option.state |= QStyle::State_MouseOver;
    return option;
}

std::vector<KLTAccountOutlineView::Row> KLTAccountOutlineView::rows() const {
    std::vector<Row> rows;
    if (!model_) return rows;
    auto add = [&](const QModelIndex& index) {
        const bool host = KLTHostListModel::kindOf(index) == KLTHostListModel::Kind::Host;
        rows.push_back({host ? "HostItemCellView" : "TrayItemView", index, delegate_->parts(optionFor(index, false), index)});
    };
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex host = model_->index(row, 0);
        add(host);
        for (int child = 0; child < model_->rowCount(host); ++child) add(model_->index(child, 0, host));
    }
    return rows;
}

bool KLTAccountOutlineView::pressOn(const QModelIndex& index, const QString& part) {
    setCurrentIndex(index);
    return delegate_->press(index, part, this);
}

bool KLTAccountOutlineView::pressPart(const QString& part) {
    for (const Row& row : rows())
        for (const KLTRowPart& p : delegate_->parts(optionFor(row.index, true), row.index))
            if (p.name == part && p.enabled) return pressOn(row.index, part);
    return false;
}

void KLTAccountOutlineView::commitEditing() {
    if (state() != QAbstractItemView::EditingState) return;
    if (QWidget* editor = indexWidget(currentIndex())) {
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

void KLTAccountOutlineView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex index = currentIndex();
    if (index.isValid() && state() != QAbstractItemView::EditingState) {
        const bool tray = KLTHostListModel::kindOf(index) == KLTHostListModel::Kind::Tray;
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            pressOn(index, tray ? "usernameField" : "connectButton");
            return;
        case Qt::Key_Delete:
            pressOn(tray ? index : model_->index(0, 0, index), "removeButton");
            return;
        default: break;
        }
    }
    QTreeView::keyPressEvent(event);
}

void KLTAccountOutlineView::contextMenuEvent(QContextMenuEvent* event) {
    QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    const KLTHostSnapshot* host = model_ ? model_->hostAt(index) : nullptr;
    if (!host) return;
    if (index.parent().isValid()) index = index.parent();
    setCurrentIndex(index);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("hostMenu"));
    auto add = [&](const QString& title, const QModelIndex& on, const QString& part, bool enabled) {
        QAction* action = menu.addAction(title, this, [this, on, part] { pressOn(on, part); });
        action->setObjectName(part);
        action->setEnabled(enabled);
    };
    if (host->showsConnectButton())
        add(host->connected ? tr("Disconnect") : tr("Connect"), index, "connectButton",
            host->usable() && !host->connecting);
    if (host->connected)
        for (const auto& service : KLTHostRowDelegate::services())
            add(QObject::tr(service.title), index, service.part, true);
    if (const QModelIndex tray = model_->index(0, 0, index); tray.isValid()) {
        menu.addSeparator();
        if (!host->iDevice) add(tr("Edit SSH user name"), tray, "usernameField", true);
        add(tr("Remove host"), tray, "removeButton", true);
    }
    menu.exec(event->globalPos());
}

void KLTAccountOutlineView::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    if (model_ && model_->rowCount() > 0) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap, emptyText());
}

bool KLTAccountOutlineView::viewportEvent(QEvent* event) {
    // Leaving the list ends the editing, which keeps a typed user name.
    if (event->type() == QEvent::Leave) commitEditing();
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        hover(indexAt(static_cast<QHoverEvent*>(event)->position().toPoint()));
        break;
    case QEvent::HoverLeave:
        hover({});
        break;
    default: break;
    }
    return QTreeView::viewportEvent(event);
}

QSize KLTAccountOutlineView::sizeHint() const {
    const int frame = 2 * frameWidth();
    const int scrollBar = verticalScrollBar()->sizeHint().width();
    int width = 0, height = 0, hosts = 0, buttons = 0;
    if (model_) {
        for (const Row& row : rows()) {
            const QStyleOptionViewItem option = optionFor(row.index, false);
            const QSize plain = delegate_->rowSize(option, row.index, false);
            const int indent = row.index.parent().isValid() ? indentation() : 0;
            width = std::max(width, plain.width() + indent);
            if (!row.index.parent().isValid() && ++hosts > kRowsBeforeScrolling) continue;
            height += plain.height();
            // Room for one row's buttons, which it shows while hovered or selected.
            buttons = std::max(buttons, delegate_->rowSize(option, row.index, true).height() - plain.height());
        }
    }
    height += buttons;
    const QSize empty = minimumSizeHint();
    return {std::max(width + frame + scrollBar, empty.width()), std::max(height + frame, empty.height())};
}

QSize KLTAccountOutlineView::minimumSizeHint() const {
    // Room for the empty list's words on three lines, and for the widest row.
    const QFontMetrics metrics = fontMetrics();
    const int width = metrics.horizontalAdvance(emptyText()) / 3 + 24 + 2 * frameWidth();
    int rowsWidth = 0;
    if (model_)
        for (const Row& row : rows())
            rowsWidth = std::max(rowsWidth, delegate_->sizeHint(optionFor(row.index, true), row.index).width() +
                                                (row.index.parent().isValid() ? indentation() : 0));
    return {std::max(width, rowsWidth + 2 * frameWidth() + verticalScrollBar()->sizeHint().width()),
            metrics.height() * 5 + 24};
}

}  // namespace kl
