// The UI probe of test builds: a local socket server on the GUI thread through which a test
// drives the running app. One JSON object per line in each direction:
//   {"op":"tree"}                         -> {"ok":true,"windows":[...]}   (KLTWindowTrees)
//   {"op":"click","name":N}               clicks the widget of object (or accessible) name N, else
//                                         the host list's first row part N that is enabled (its
//                                         row gets selected), else the menu item of object name N
//   {"op":"click","name":N,"text":T}      clicks the button titled T inside it
//   {"op":"leave","name":N}               tells it the pointer left it
//   {"op":"type","name":N,"text":T}       types T into it ("replace":true: in place of a field's text)
//   {"op":"grab","name":N,"path":P}       saves a PNG of it (of its window when N is absent)
//   {"op":"geometry","name":N}            where it is on the screen: a widget's frame, or a menu
//                                         item's place in its open menu ([x, y, w, h])
//   {"op":"layout","name":N}              the texts of N's window (the menulet window when N is
//                                         absent): geometry, size hint, whether each fits
//   {"op":"deselect"}                     clears the host list's selection
//   {"op":"status"}                       the menulet window's state, the tray icon's geometry,
//                                         the screen that holds the icon, which widget has the
//                                         keyboard and whether the app's launch has finished
//   {"op":"startAtLogin","value":B}       turns starting at login on or off, as the app's menu does
// A request that is not such an object, or a line longer than kMaxLine, is refused; an overlong
// line also closes the connection.
#pragma once

#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace kl {

class KLTUIProbe {
public:
    static constexpr qsizetype kMaxLine = 64 * 1024;

    KLTUIProbe();
    ~KLTUIProbe();
    // Listens at path (a stale socket there is replaced); false when it cannot.
    bool listen(const QString& path);
    // The reply to one request line (exposed for tests).
    static QByteArray handle(const QByteArray& line);
    // A dark palette (light text on dark grounds) for the whole application.
    static void useDarkPalette();
    // What "startAtLogin" calls (the app delegate's changeStartAtLoginState); refused while unset.
    static void setStartAtLogin(std::function<void(bool)> change);
    // Reported by "status" from then on.
    static void markLaunchFinished();

private:
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace kl
