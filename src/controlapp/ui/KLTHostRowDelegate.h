// Draws the rows of the host list and turns clicks on them into actions. A host row shows the
// host's picture and, in its title area, its name, model and tunnel state; while the pointer
// rests on a connected host the buttons of its services take the title area's place. Its connect
// area shows a moving progress bar while the host connects, and the Connect/Disconnect button
// only while the pointer rests on a host that can act on it. A tray row shows the SSH user name
// (edited in place) and Remove. Hovering changes what a row shows, never its size.
//
// Every row is laid out once into named parts (KLTRowPart) from the style's and fonts' sizes;
// painting, hit-testing, the size hint and the UI probe all read the same parts. However long a
// host's name or model, a row asks for a bounded width, so the window keeps to the screen.
#pragma once

#include <QStyledItemDelegate>

#include <vector>

namespace kl {

class KLTHostActions;

struct KLTRowPart {
    enum class Type { Picture, Title, Text, State, Button, Progress, Field };
    QString name;  // the part's name, as the UI probe knows it ("connectButton", ...)
    Type type;
    QRect rect;
    QString text;
    bool enabled = true;
    // Space the text needs (the style's size for a button); the rect is at least this big. A
    // long name or model needs no more than a cap: it is drawn elided, whole in the row's tooltip.
    QSize needed;
    // The text as drawn where it may be elided to the part's width (else the text itself).
    QString shown = {};
};

class KLTHostRowDelegate final : public QStyledItemDelegate {
public:
    // The service buttons: part name, title, service type.
    struct Service {
        const char* part;
        const char* title;
        const char* type;
    };
    static const std::vector<Service>& services();

    explicit KLTHostRowDelegate(QObject* parent = nullptr);

    void setActions(KLTHostActions* actions) { actions_ = actions; }
    // The progress bar's animation step (the view advances it while a host connects).
    void setProgressPhase(int phase) { phase_ = phase; }

    // The row's parts as drawn; the pointer over the row comes from option.state (MouseOver).
    std::vector<KLTRowPart> parts(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    // Whether a press on the part would do something now.
    static bool acts(const QModelIndex& index, const QString& part);
    // Acts on a part of a row as a click would: true when the part exists and did something.
    bool press(const QModelIndex& index, const QString& part, QWidget* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // One size whatever the row shows: room for the texts or the service buttons, whichever is
    // wider, and for the connect button.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // A host's name not drawn whole (elided, or a connected host's services in its place) is given
    // whole as a tooltip anywhere on its row off the controls; an elided model while the pointer
    // is on it. A tooltip must not cover the services' buttons.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // The user name field keeps what was typed only when the user confirms it: Enter, or leaving
    // the field by their own hand. The list hidden or torn down by the app (the daemon went away)
    // leaves the field without keeping anything.
    bool eventFilter(QObject* editor, QEvent* event) override;

private:
    KLTHostActions* actions_ = nullptr;
    int phase_ = 0;
};

}  // namespace kl
