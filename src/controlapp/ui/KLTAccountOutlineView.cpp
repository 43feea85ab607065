#include "controlapp/ui/KLTAccountOutlineView.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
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
    // Host rows carry the disclosure control; tray rows have no children and so none.
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setExpandsOnDoubleClick(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    setItemDelegate(delegate_);
    setFocusPolicy(Qt::StrongFocus);
    auto remember = [this](const QModelIndex& index, bool open) {
        const KLTHostSnapshot* host = model_ ? model_->hostAt(index) : nullptr;
        if (!host || index.parent().isValid()) return;
        if (open) expanded_.insert(host->uuid);
        else expanded_.erase(host->uuid);
    };
    connect(this, &QTreeView::expanded, this, [remember](const QModelIndex& index) { remember(index, true); });
    connect(this, &QTreeView::collapsed, this, [remember](const QModelIndex& index) { remember(index, false); });
    progressTimer_.setInterval(kProgressStepMs);
    connect(&progressTimer_, &QTimer::timeout, this, [this] {
        delegate_->setProgressPhase(++phase_);
        viewport()->update();
    });
}

QString KLTAccountOutlineView::emptyText() {
    return tr("No other computers in this account yet. To add one, install Port Weaver on it and log in there "
              "with this account's email address: it appears here.");
}

QString KLTAccountOutlineView::fetchingText() {
    return tr("Getting the list of this account's computers from Port Weaver…");
}

void KLTAccountOutlineView::setHostListKnown(bool known) {
    if (known == hostListKnown_) return;
    hostListKnown_ = known;
    viewport()->update();
}

void KLTAccountOutlineView::setHostModel(KLTHostListModel* model) {
    model_ = model;
    setModel(model);
    // A new list keeps the keyboard on the host it was on.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        const KLTHostSnapshot* host = model_->hostAt(currentIndex());
        currentHost_ = host ? host->uuid : std::string();
    });
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        reopenExpandedHosts();
        if (const QModelIndex host = model_->indexOfHost(currentHost_); !currentHost_.empty() && host.isValid())
            selectionModel()->setCurrentIndex(host, QItemSelectionModel::NoUpdate);
        modelChanged();
    });
    connect(model, &QAbstractItemModel::dataChanged, this, [this] { modelChanged(); });
    // A host that left the list and came back opens as the user left it.
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent) {
        if (!parent.isValid()) reopenExpandedHosts();
        modelChanged();
    });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { modelChanged(); });
    connect(model, &QAbstractItemModel::rowsMoved, this, [this] { modelChanged(); });
    reopenExpandedHosts();
    modelChanged();
}

void KLTAccountOutlineView::reopenExpandedHosts() {
    if (!model_) return;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex host = model_->index(row, 0);
        if (expanded_.count(model_->hosts()[size_t(row)].uuid)) expand(host);
    }
}

void KLTAccountOutlineView::modelChanged() {
    // A new name or model may need a wider row.
    scheduleDelayedItemsLayout();
    updateGeometry();
    if (anyConnecting(model_)) {
        if (!progressTimer_.isActive()) progressTimer_.start();
    } else {
        progressTimer_.stop();
    }
    viewport()->update();
}

void KLTAccountOutlineView::hover(const QModelIndex& index) {
    if (index == hovered_) return;
    // What the rows show changes, their sizes do not: only a repaint.
    hovered_ = index;
    viewport()->update();
}

QStyleOptionViewItem KLTAccountOutlineView::optionFor(const QModelIndex& index, bool pointerOver) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    if (selectionModel() && selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
    const QPoint pointer = viewport()->mapFromGlobal(QCursor::pos());
    if (pointerOver || (viewport()->underMouse() && indexAt(pointer) == index)) option.state |= QStyle::State_MouseOver;
    return option;
}

KLTAccountOutlineView::Row KLTAccountOutlineView::rowOf(const QModelIndex& index, bool pointerOver) const {
    const bool host = KLTHostListModel::kindOf(index) == KLTHostListModel::Kind::Host;
    const QStyleOptionViewItem option = optionFor(index, pointerOver);
    Row row{host ? "HostItemCellView" : "TrayItemView", index, delegate_->parts(option, index),
            host || isExpanded(index.parent()), QRect(0, option.rect.top(), viewport()->width(), option.rect.height())};
    if (host && model_->rowCount(index) > 0) {
        // The style draws the disclosure control in the indentation left of the row's own area.
        const QRect disclosure(option.rect.left() - indentation(), option.rect.top(), indentation(), option.rect.height());
        row.parts.push_back({"disclosureButton", KLTRowPart::Type::Button, disclosure,
                             isExpanded(index) ? tr("Hide details") : tr("Show details"), true, {}});
    }
    return row;
}

std::vector<KLTAccountOutlineView::Row> KLTAccountOutlineView::rows() const {
    std::vector<Row> rows;
    if (!model_) return rows;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex host = model_->index(row, 0);
        rows.push_back(rowOf(host, false));
        for (int child = 0; child < model_->rowCount(host); ++child) rows.push_back(rowOf(model_->index(child, 0, host), false));
    }
    return rows;
}

bool KLTAccountOutlineView::pressOn(const QModelIndex& index, const QString& part) {
    if (part == "disclosureButton") {
        setExpanded(index, !isExpanded(index));
        return true;
    }
    // A tray row is reached by opening its host, as the user would.
    if (index.parent().isValid()) expand(index.parent());
    setCurrentIndex(index);
    return delegate_->press(index, part, this);
}

bool KLTAccountOutlineView::pressPart(const QString& part) {
    if (!model_) return false;
    for (const Row& listed : rows())
        for (const KLTRowPart& p : rowOf(listed.index, true).parts)
            if (p.name == part && p.enabled) return pressOn(listed.index, part);
    return false;
}

void KLTAccountOutlineView::commitEditing() {
    // Found by its editor, not by the view's state: hosts removed from the list while a name is
    // typed reset that state and leave the editor open.
    if (QWidget* editor = indexWidget(currentIndex())) {
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

void KLTAccountOutlineView::focusInEvent(QFocusEvent* event) {
    // The keyboard came here by itself (the window opened on the list, a restart): the style draws
    // the focus frames only once the window knows the keyboard moves, so it is told.
    if (event->reason() != Qt::MouseFocusReason) window()->setAttribute(Qt::WA_KeyboardFocusChange);
    QTreeView::focusInEvent(event);
    viewport()->update();
}

void KLTAccountOutlineView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex index = currentIndex();
    if (index.isValid() && state() != QAbstractItemView::EditingState) {
        const bool tray = KLTHostListModel::kindOf(index) == KLTHostListModel::Kind::Tray;
        // Nothing selected yet: the first arrow selects the row in the focus frame rather than
        // passing over it.
        if ((event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) && event->modifiers() == Qt::NoModifier &&
            !selectionModel()->hasSelection()) {
            setCurrentIndex(index);
            return;
        }
        // Shift+F10 is the menu key of keyboards without one.
        if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(), QPoint(), Qt::NoModifier);
            contextMenuEvent(&menu);
            return;
        }
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            pressOn(index, tray ? "usernameField" : "connectButton");
            return;
        case Qt::Key_Delete:
            // The host's removal, whether or not its tray row is open.
            delegate_->press(tray ? index : model_->index(0, 0, index), "removeButton", this);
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
    // From the keyboard the menu opens on the row it is for, wherever the pointer is.
    const QRect row = visualRect(index);
    menu.exec(event->reason() == QContextMenuEvent::Mouse
                  ? event->globalPos()
                  : viewport()->mapToGlobal(QPoint(row.left() + indentation(), row.center().y())));
}

void KLTAccountOutlineView::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    const bool empty = !model_ || model_->rowCount() == 0;
    QPainter painter(viewport());
    // The keyboard's place: the current row draws it; without one, an edge round the list does
    // (once the keyboard came here other than by a click, as the style does for its own frames).
    if (hasFocus() && (empty || !currentIndex().isValid()) && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1));
    }
    if (!empty) return;
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap,
                     placeholderText());
}

bool KLTAccountOutlineView::viewportEvent(QEvent* event) {
    // The pointer leaving the list ends the editing, which keeps a typed user name; a list the app
    // hid (the pointer did not move) keeps nothing.
    if (event->type() == QEvent::Leave && viewport()->isVisible()) commitEditing();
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
    int width = 0, height = 0, hosts = 0, tray = 0;
    if (model_) {
        // Every row, shown or not, so that opening a host never widens the list.
        for (const Row& row : rows()) {
            const QSize size = delegate_->sizeHint(optionFor(row.index, false), row.index);
            const bool isTray = row.index.parent().isValid();
            width = std::max(width, size.width() + indentation() * (isTray ? 2 : 1));
            if (isTray) tray = std::max(tray, size.height());
            else if (++hosts <= kRowsBeforeScrolling) height += size.height();
        }
    }
    // Room for one opened host's tray row.
    height += tray;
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
            rowsWidth = std::max(rowsWidth, delegate_->sizeHint(optionFor(row.index, false), row.index).width() +
                                                indentation() * (row.index.parent().isValid() ? 2 : 1));
    return {std::max(width, rowsWidth + 2 * frameWidth() + verticalScrollBar()->sizeHint().width()),
            metrics.height() * 5 + 24};
}

}  // namespace kl
