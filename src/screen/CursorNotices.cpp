#include "screen/CursorNotices.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kl {

bool CursorNotices::changedSinceLastLook(X11Connection& connection) {
    Display* d = static_cast<Display*>(connection.display());
    if (mDisplay != d) {
        int eventBase = -1, errorBase = -1;
        if (!XFixesQueryExtension(d, &eventBase, &errorBase)) return false;
        XFixesSelectCursorInput(d, Window(connection.root()), XFixesDisplayCursorNotifyMask);
        XFlush(d);
        mDisplay = d;
        mEventBase = eventBase;
        return true;
    }
    // Reads what the socket holds without waiting, then drains every notice queued.
    bool changed = false;
    XEvent event;
    while (XCheckTypedEvent(d, mEventBase + XFixesCursorNotify, &event)) changed = true;
    return changed;
}

}  // namespace kl
