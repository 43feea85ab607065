#include "controlapp/ui/KLTHostRowDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "controlapp/ui/KLTHostActions.h"
#include "controlapp/ui/KLTHostListModel.h"
#include "daemon/model/KLTHostItem.h"

namespace kl {

namespace {

constexpr int kMargin = 6;
constexpr int kPicture = 32;
// The user name field is never narrower than this many average characters.
constexpr int kFieldCharacters = 14;
// A name or model text asks for at most this many average characters; a longer one is elided.
constexpr int kTextCharacters = 40;
// The keyboard's frame round the current row, one point in from the row's edge.
constexpr int kFocusFrameWidth = 2;

using Part = KLTRowPart;
using Type = KLTRowPart::Type;
using Kind = KLTHostListModel::Kind;

QStyle* styleOf(const QStyleOptionViewItem& option) {
    return option.widget ? option.widget->style() : QApplication::style();
}

QSize buttonSize(const QStyleOptionViewItem& option, const QString& text) {
    QStyleOptionButton button;
    button.fontMetrics = option.fontMetrics;
    button.text = text;
    const QSize contents(option.fontMetrics.horizontalAdvance(text), option.fontMetrics.height());
    return styleOf(option)->sizeFromContents(QStyle::CT_PushButton, &button, contents, option.widget);
}

QSize fieldSize(const QStyleOptionViewItem& option, int textWidth) {
    QStyleOptionFrame frame;
    frame.fontMetrics = option.fontMetrics;
    frame.lineWidth = 1;
    const QSize contents(textWidth + 8, option.fontMetrics.height() + 4);
    return styleOf(option)->sizeFromContents(QStyle::CT_LineEdit, &frame, contents, option.widget);
}

QFont titleFont(const QStyleOptionViewItem& option) {
    QFont font = option.font;
    font.setBold(true);
    return font;
}

// The connect button keeps one width whichever title it shows.
QSize connectButtonSize(const QStyleOptionViewItem& option) {
    return buttonSize(option, QObject::tr("Connect")).expandedTo(buttonSize(option, QObject::tr("Disconnect")));
}

// WCAG's contrast ratio of two colours.
double contrastRatio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

bool pointerOver(const QStyleOptionViewItem& option) { return option.state & QStyle::State_MouseOver; }

int titleBlockHeight(const QStyleOptionViewItem& option) {
    return QFontMetrics(titleFont(option)).height() + 2 * option.fontMetrics.height();
}

// The title area's height: the three lines of text, or a service button when that is taller.
int titleAreaHeight(const QStyleOptionViewItem& option) {
    int height = titleBlockHeight(option);
    for (const auto& service : KLTHostRowDelegate::services())
        height = std::max(height, buttonSize(option, QObject::tr(service.title)).height());
    return height;
}

std::vector<Part> hostParts(const QStyleOptionViewItem& option, const QModelIndex& index) {
    const QRect r = option.rect;
    const QFontMetrics title(titleFont(option));
    const QFontMetrics& text = option.fontMetrics;
    const int x0 = r.left() + kMargin, y0 = r.top() + kMargin;
    const int tx = x0 + kPicture + kMargin;
    const int areaHeight = titleAreaHeight(option);
    const int textTop = y0 + (areaHeight - titleBlockHeight(option)) / 2;
    const QSize button = connectButtonSize(option);
    const QRect buttonRect(r.right() - kMargin - button.width() + 1, y0 + (areaHeight - button.height()) / 2,
                           button.width(), button.height());
    const int textWidth = std::max(0, buttonRect.left() - kMargin - tx);
    const bool usable = index.data(KLTHostListModel::UsableRole).toBool();
    const bool connected = index.data(KLTHostListModel::ConnectedRole).toBool();
    const bool connecting = index.data(KLTHostListModel::ConnectingRole).toBool();

    std::vector<Part> parts{{"deviceImageView", Type::Picture,
                             QRect(x0, y0 + std::max(0, (areaHeight - kPicture) / 2), kPicture, kPicture),
                             {}, usable, {kPicture, kPicture}}};
    if (connected && pointerOver(option)) {
        // The services view, in the title view's place.
        int x = tx;
        for (const auto& service : KLTHostRowDelegate::services()) {
            const QString label = QObject::tr(service.title);
            const QSize size = buttonSize(option, label);
            parts.push_back({service.part, Type::Button, QRect(QPoint(x, y0 + (areaHeight - size.height()) / 2), size),
                             label, true, size});
            x += size.width() + kMargin;
        }
    } else {
        const QString name = index.data(Qt::DisplayRole).toString();
        const QString model = index.data(KLTHostListModel::ModelNameRole).toString();
        const QString state = index.data(KLTHostListModel::StateTextRole).toString();
        const int cap = title.averageCharWidth() * kTextCharacters;
        // Names often differ only at their ends ("...-office-2"): the middle gives way.
        parts.push_back({"hostTextField", Type::Title, QRect(tx, textTop, textWidth, title.height()), name, usable,
                         {std::min(title.horizontalAdvance(name), cap), title.height()},
                         title.elidedText(name, Qt::ElideMiddle, textWidth)});
        parts.push_back({"deviceTextField", Type::Text, QRect(tx, textTop + title.height(), textWidth, text.height()),
                         model, usable, {std::min(text.horizontalAdvance(model), cap), text.height()},
                         text.elidedText(model, Qt::ElideRight, textWidth)});
        parts.push_back({"stateTextField", Type::State,
                         QRect(tx, textTop + title.height() + text.height(), textWidth, text.height()), state, usable,
                         {text.height() + text.horizontalAdvance(state), text.height()},
                         text.elidedText(state, Qt::ElideRight, std::max(0, textWidth - text.height()))});
    }
    // The connect area: the progress while connecting, else the button only under the pointer and
    // only for a host it can act on (a host that is not available shows none).
    if (connecting) {
        parts.push_back({"progressIndicator", Type::Progress, buttonRect, {}, true, {}});
    } else if (pointerOver(option) && usable && index.data(KLTHostListModel::ShowsConnectButtonRole).toBool()) {
        const QString label = connected ? QObject::tr("Disconnect") : QObject::tr("Connect");
        parts.push_back({"connectButton", Type::Button, buttonRect, label, true, button});
    }
    return parts;
}

std::vector<Part> trayParts(const QStyleOptionViewItem& option, const QModelIndex& index) {
    const QRect r = option.rect;
    const QFontMetrics& text = option.fontMetrics;
    const QString removeTitle = QObject::tr("Remove host");
    const QSize remove = buttonSize(option, removeTitle);
    const QSize field = fieldSize(option, text.averageCharWidth() * kFieldCharacters);
    const int height = std::max(remove.height(), field.height());
    const int x0 = r.left() + kMargin, y0 = r.top() + kMargin;
    const QRect removeRect(r.right() - kMargin - remove.width() + 1, y0 + (height - remove.height()) / 2,
                           remove.width(), remove.height());
    std::vector<Part> parts;
    if (!index.data(KLTHostListModel::IDeviceRole).toBool()) {
        const QString label = QObject::tr("SSH user name:");
        const int labelWidth = text.horizontalAdvance(label);
        parts.push_back({"usernameLabel", Type::Text, QRect(x0, y0 + (height - text.height()) / 2, labelWidth,
                                                            text.height()),
                         label, true, {labelWidth, text.height()}});
        const int fx = x0 + labelWidth + kMargin;
        const QString name = index.data(Qt::EditRole).toString();
        parts.push_back({"usernameField", Type::Field,
                         QRect(fx, y0 + (height - field.height()) / 2, std::max(0, removeRect.left() - kMargin - fx),
                               field.height()),
                         name, true, fieldSize(option, text.horizontalAdvance(name))});
    }
    parts.push_back({"removeButton", Type::Button, removeRect, removeTitle, true, remove});
    return parts;
}

QColor stateColour(const QModelIndex& index) {
    if (index.data(KLTHostListModel::ConnectedRole).toBool()) return QColor(0x2e, 0x9d, 0x45);
    if (index.data(KLTHostListModel::ConnectingRole).toBool()) return QColor(0xd0, 0x8a, 0x00);
    return index.data(KLTHostListModel::UsableRole).toBool() ? QColor(0x3a, 0x7b, 0xd5) : QColor(0x8a, 0x8a, 0x8a);
}

// A screen on a stand, its glass in the colour of the host's state.
void paintPicture(QPainter* painter, const QRect& rect, const QColor& frame, const QColor& glass) {
    const QRectF screen(rect.left() + 1, rect.top() + 3, rect.width() - 2, rect.height() * 0.62);
    painter->setPen(QPen(frame, 2));
    painter->setBrush(glass);
    painter->drawRoundedRect(screen, 3, 3);
    const qreal cx = rect.center().x() + 0.5;
    painter->drawLine(QPointF(cx, screen.bottom()), QPointF(cx, rect.bottom() - 3));
    painter->drawLine(QPointF(cx - rect.width() / 4.0, rect.bottom() - 2), QPointF(cx + rect.width() / 4.0, rect.bottom() - 2));
}

}  // namespace

const std::vector<KLTHostRowDelegate::Service>& KLTHostRowDelegate::services() {
    static const std::vector<Service> all{
        {"fileSharingButton", QT_TRANSLATE_NOOP("QObject", "Files"), "_afpovertcp._tcp"},
        {"itunesSharingButton", QT_TRANSLATE_NOOP("QObject", "Music"), "_daap._tcp"},
        {"screenSharingButton", QT_TRANSLATE_NOOP("QObject", "Screen"), "_rfb._tcp"},
        {"sshButton", QT_TRANSLATE_NOOP("QObject", "SSH"), "_ssh._tcp"},
    };
    return all;
}

KLTHostRowDelegate::KLTHostRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

std::vector<KLTRowPart> KLTHostRowDelegate::parts(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!index.isValid()) return {};
    return KLTHostListModel::kindOf(index) == Kind::Host ? hostParts(option, index) : trayParts(option, index);
}

QSize KLTHostRowDelegate::sizeHint(const QStyleOptionViewItem& given, const QModelIndex& index) const {
    QStyleOptionViewItem option = given;
    initStyleOption(&option, index);
    option.rect = QRect(0, 0, 0, 0);
    if (KLTHostListModel::kindOf(index) == Kind::Host) {
        option.state &= ~QStyle::State_MouseOver;
        int textWidth = 0;
        for (const Part& part : parts(option, index))
            if (part.type == Type::Title || part.type == Type::Text || part.type == Type::State)
                textWidth = std::max(textWidth, part.needed.width());
        int servicesWidth = -kMargin;
        for (const auto& service : services()) servicesWidth += buttonSize(option, QObject::tr(service.title)).width() + kMargin;
        const QSize button = connectButtonSize(option);
        const int width = kMargin + kPicture + kMargin + std::max(textWidth, servicesWidth) + kMargin + button.width() + kMargin;
        const int height = std::max({titleAreaHeight(option), kPicture, button.height()});
        return {width, kMargin + height + kMargin};
    }
    int width = kMargin, height = 0;
    for (const Part& part : parts(option, index)) {
        width += part.needed.width() + kMargin;
        height = std::max(height, part.rect.bottom() + 1);
    }
    return {width, height + kMargin};
}

void KLTHostRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& given, const QModelIndex& index) const {
    QStyleOptionViewItem option = given;
    initStyleOption(&option, index);
    option.text.clear();
    option.icon = {};
    QStyle* style = styleOf(option);
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, option.widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QColor ink = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    // The keyboard's row, once the keyboard has moved in the window (as the styles show their
    // focus frames). The styles' own frame is a faint line that many palettes put close to the
    // row's ground: this one stands out from it at 3:1 at least, in the selection's colour where
    // that does, else in the row's text colour.
    if ((option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange)) {
        const QColor ground = option.palette.color(selected ? QPalette::Highlight : QPalette::Base);
        const QColor accent = option.palette.color(QPalette::Highlight);
        painter->save();
        painter->setPen(QPen(!selected && contrastRatio(accent, ground) >= 3.0 ? accent : ink, kFocusFrameWidth));
        painter->setBrush(Qt::NoBrush);
        const qreal inset = 1 + kFocusFrameWidth / 2.0;
        painter->drawRect(QRectF(option.rect).adjusted(inset, inset, -inset, -inset));
        painter->restore();
    }
    // A host that cannot be reached is dimmed on the list's ground, where the mix keeps it
    // readable; on the selection every text keeps the style's own contrast, and the state text
    // says the host is offline.
    QColor dim = ink;
    if (!selected) dim.setAlphaF(0.6f);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    for (const Part& part : parts(option, index)) {
        const QColor colour = part.enabled ? ink : dim;
        const QString& shown = part.shown.isEmpty() ? part.text : part.shown;
        switch (part.type) {
        case Type::Picture:
            paintPicture(painter, part.rect, colour, stateColour(index));
            break;
        case Type::Title:
        case Type::Text:
            painter->setPen(colour);
            painter->setFont(part.type == Type::Title ? titleFont(option) : option.font);
            painter->drawText(part.rect, Qt::AlignLeft | Qt::AlignVCenter, shown);
            break;
        case Type::State: {
            const int h = part.rect.height();
            const QRectF glyph(part.rect.left() + h * 0.2, part.rect.top() + h * 0.2, h * 0.6, h * 0.6);
            // On the selection the dot's colour may be close to the selection's own: a ring in the
            // selected text's colour keeps it seen.
            const qreal ring = h * 0.12;
            painter->setPen(selected ? QPen(ink, ring) : QPen(Qt::NoPen));
            painter->setBrush(stateColour(index));
            painter->drawEllipse(selected ? glyph.adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2) : glyph);
            painter->setPen(colour);
            painter->setFont(option.font);
            painter->drawText(part.rect.adjusted(h, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, shown);
            break;
        }
        case Type::Button: {
            QStyleOptionButton button;
            button.rect = part.rect;
            button.text = part.text;
            button.palette = option.palette;
            button.fontMetrics = option.fontMetrics;
            button.state = QStyle::State_Raised | (part.enabled ? QStyle::State_Enabled : QStyle::State_None);
            style->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
            break;
        }
        case Type::Progress: {
            const QRect groove = part.rect.adjusted(0, part.rect.height() / 2 - 4, 0, -(part.rect.height() / 2 - 4));
            painter->setPen(option.palette.color(QPalette::Mid));
            painter->setBrush(option.palette.color(QPalette::Base));
            painter->drawRoundedRect(groove, 3, 3);
            const int chunk = groove.width() / 3;
            const int span = groove.width() + chunk;
            const int x = groove.left() - chunk + (phase_ * 4) % std::max(1, span);
            painter->setClipRect(groove);
            painter->setPen(Qt::NoPen);
            painter->setBrush(stateColour(index));
            painter->drawRoundedRect(QRect(x, groove.top(), chunk, groove.height()), 3, 3);
            painter->setClipping(false);
            break;
        }
        case Type::Field: {
            QStyleOptionFrame frame;
            frame.rect = part.rect;
            frame.palette = option.palette;
            frame.lineWidth = 1;
            frame.state = QStyle::State_Enabled | QStyle::State_Sunken;
            style->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, painter, option.widget);
            // The style's frame is drawn from the window's colours, which a dark palette puts
            // close to the list's own: an edge between the text's colour and the ground keeps the
            // field visible under any palette.
            const QColor text = option.palette.color(QPalette::Text), ground = option.palette.color(QPalette::Base);
            painter->setPen(QColor::fromRgbF(text.redF() * 0.4f + ground.redF() * 0.6f,
                                             text.greenF() * 0.4f + ground.greenF() * 0.6f,
                                             text.blueF() * 0.4f + ground.blueF() * 0.6f));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(part.rect).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
            painter->setPen(option.palette.color(QPalette::Text));
            painter->setFont(option.font);
            painter->drawText(part.rect.adjusted(5, 0, -5, 0), Qt::AlignLeft | Qt::AlignVCenter, part.text);
            break;
        }
        }
    }
    painter->restore();
}

bool KLTHostRowDelegate::acts(const QModelIndex& index, const QString& part) {
    const auto* model = dynamic_cast<const KLTHostListModel*>(index.model());
    const KLTHostSnapshot* host = model ? model->hostAt(index) : nullptr;
    if (!host || !host->item) return false;
    if (KLTHostListModel::kindOf(index) == Kind::Tray)
        return part == "removeButton" || (part == "usernameField" && !host->iDevice);
    if (part == "connectButton") return host->usable() && host->showsConnectButton() && !host->connecting;
    for (const auto& service : services())
        if (part == service.part) return host->connected;
    return false;
}

bool KLTHostRowDelegate::press(const QModelIndex& index, const QString& part, QWidget* view) {
    if (!acts(index, part)) return false;
    const KLTHostSnapshot* host = static_cast<const KLTHostListModel*>(index.model())->hostAt(index);
    if (part == "removeButton") {
        if (actions_) actions_->logoutAndDeleteHostItem(host->item);
    } else if (part == "usernameField") {
        if (auto* items = qobject_cast<QAbstractItemView*>(view)) items->edit(index);
    } else if (part == "connectButton") {
        if (actions_) actions_->connectButtonPressed(*host->item);
    } else {
        for (const auto& service : services())
            if (part == service.part && actions_) actions_->launchService(service.type, *host->item);
    }
    return true;
}

bool KLTHostRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    QStyleOptionViewItem hovered = option;
    hovered.state |= QStyle::State_MouseOver;
    for (const Part& part : parts(hovered, index))
        if ((part.type == Type::Button || part.type == Type::Field) && part.rect.contains(mouse->position().toPoint()))
            return part.enabled && press(index, part.name, const_cast<QWidget*>(option.widget));
    return false;
}

bool KLTHostRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    if (!event || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    // The pointer is over the row: its parts as drawn under the pointer.
    QStyleOptionViewItem hovered = option;
    initStyleOption(&hovered, index);
    hovered.state |= QStyle::State_MouseOver;
    const std::vector<Part> drawn = parts(hovered, index);
    bool nameWhole = false, onControl = false;
    for (const Part& part : drawn) {
        if (part.type == Type::Title) nameWhole = part.shown.isEmpty() || part.shown == part.text;
        if (part.type == Type::Button || part.type == Type::Progress || part.type == Type::Field)
            onControl = onControl || part.rect.contains(event->pos());
        // The model, elided, gives itself where it stands.
        if (part.type != Type::Text || part.shown.isEmpty() || part.shown == part.text ||
            !part.rect.contains(event->pos()))
            continue;
        QToolTip::showText(event->globalPos(), part.text, view ? view->viewport() : nullptr, part.rect);
        return true;
    }
    // A host whose name is not drawn whole (elided, or a connected host's services in its place)
    // gives it anywhere on its row off the controls, shown from the row's foot so that it never
    // covers one of the row's buttons while it lingers after the pointer left.
    if (KLTHostListModel::kindOf(index) == Kind::Host && !nameWhole && !onControl &&
        option.rect.contains(event->pos()) && view) {
        const QPoint foot = view->viewport()->mapToGlobal(QPoint(event->pos().x(), option.rect.bottom()));
        QToolTip::showText(foot, index.data(Qt::DisplayRole).toString(), view->viewport(), option.rect);
        return true;
    }
    QToolTip::hideText();
    event->ignore();
    return false;
}

namespace {

// Whether the widget, or one it lies in, is hidden or being hidden (its hide under way).
bool hiddenOrHiding(const QWidget* widget) {
    for (; widget; widget = widget->parentWidget())
        if (widget->isHidden() || !widget->isVisible()) return true;
    return false;
}

}  // namespace

bool KLTHostRowDelegate::eventFilter(QObject* editor, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // The app hiding the field (with its list or its window) moves the keyboard on as a Tab or
        // a window change would, and taking it down loses the keyboard for no reason of the user's:
        // neither is the user leaving the field.
        const bool byTheUser = reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
                               reason == Qt::BacktabFocusReason || reason == Qt::ActiveWindowFocusReason ||
                               reason == Qt::ShortcutFocusReason || reason == Qt::MenuBarFocusReason;
        if (!byTheUser || hiddenOrHiding(qobject_cast<QWidget*>(editor))) return false;
    }
    return QStyledItemDelegate::eventFilter(editor, event);
}

QWidget* KLTHostRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    if (KLTHostListModel::kindOf(index) != Kind::Tray) return nullptr;
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("usernameField"));
    field->setAccessibleName(QObject::tr("SSH user name:"));
    return field;
}

void KLTHostRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                              const QModelIndex& index) const {
    for (const Part& part : parts(option, index))
        if (part.name == "usernameField") editor->setGeometry(part.rect);
}

}  // namespace kl
