// Draws the rows of the host list and turns clicks on them into actions. A host row shows the
// host's picture, name, model and tunnel state at all times; connecting shows a moving progress
// bar; on hover or selection it shows the Connect/Disconnect button and, for a connected host,
// the buttons of its services. A tray row shows the SSH user name (edited in place) and Remove.
//
// Every row is laid out once into named parts (KLTRowPart) from the style's and fonts' sizes;
// painting, hit-testing, the size hint and the UI probe all read the same parts.
#pragma once

#include <QStyledItemDelegate>

#include <functional>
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
    // Space the text needs (the style's size for a button); the rect is at least this big.
    QSize needed;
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
    // Whether the view shows a row's buttons (hovered or selected); a row has room for its
    // service buttons only then. The view lays the rows out again when that changes.
    void setShowsButtons(std::function<bool(const QModelIndex&)> showsButtons) { showsButtons_ = std::move(showsButtons); }
    // The progress bar's animation step (the view advances it while a host connects).
    void setProgressPhase(int phase) { phase_ = phase; }

    // The row's parts; hover and selection come from option.state.
    std::vector<KLTRowPart> parts(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    // Acts on a part of a row as a click would: true when the part exists and did something.
    bool press(const QModelIndex& index, const QString& part, QWidget* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The row's size: as wide as with every button shown (hovering never widens it), as tall as
    // what it shows (a connected host's service buttons only withButtons).
    QSize rowSize(const QStyleOptionViewItem& option, const QModelIndex& index, bool withButtons) const;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    KLTHostActions* actions_ = nullptr;
    std::function<bool(const QModelIndex&)> showsButtons_;
    int phase_ = 0;
};

}  // namespace kl
