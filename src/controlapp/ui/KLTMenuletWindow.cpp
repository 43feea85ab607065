#include "controlapp/ui/KLTMenuletWindow.h"

#include <QEvent>
#include <QKeyEvent>

#include "controlapp/ui/KLTOutletName.h"

namespace kl {

KLTMenuletWindow::KLTMenuletWindow() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint) {
    outlet(this, "KLTMenuletWindow");
    setWindowTitle(QStringLiteral("Port Weaver"));
    setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void KLTMenuletWindow::setPlainWindow(bool plain) {
    if (plain == plain_) return;
    plain_ = plain;
    const bool visible = isVisible();
    setWindowFlags(plain ? Qt::Window : Qt::Tool | Qt::FramelessWindowHint);
    if (visible) show();
}

bool KLTMenuletWindow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowActivate: didBecomeMain.emit(); break;
    case QEvent::Close: willClose.emit(); break;
    case QEvent::Resize: didResize.emit(); break;
    default: break;
    }
    return QWidget::event(event);
}

void KLTMenuletWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        cancelOperation.emit();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace kl
