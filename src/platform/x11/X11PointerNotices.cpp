#include "platform/x11/X11PointerNotices.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <cerrno>

namespace kl {

bool X11PointerNotices::wait(X11Connection& connection, std::chrono::milliseconds timeout, int wake) {
    Display* d = static_cast<Display*>(connection.display());
    if (mDisplay != d) {
        mDisplay = d;
        mOpcode = -1;
        int opcode = 0, eventBase = 0, errorBase = 0;
        // 2.2: raw motion is told even while another client grabs the pointer.
        int major = 2, minor = 2;
        if (XQueryExtension(d, "XInputExtension", &opcode, &eventBase, &errorBase) &&
            XIQueryVersion(d, &major, &minor) == Success) {
            unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
            XISetMask(bits, XI_RawMotion);
            XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
            XISelectEvents(d, Window(connection.root()), &mask, 1);
            XFlush(d);
            mOpcode = opcode;
        }
    }
    if (mOpcode < 0) return false;
    if (takeNotices()) return true;
    pollfd fds[2] = {{wake, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    const int ready = ::poll(fds, 2, int(timeout.count()));
    if (ready > 0 && fds[1].revents) {
        XEventsQueued(d, QueuedAfterReading);
        takeNotices();
    }
    return true;
}

bool X11PointerNotices::takeNotices() {
    Display* d = static_cast<Display*>(mDisplay);
    bool news = false;
    XEvent event;
    // Only this extension's events are taken; other extensions' generic events stay queued.
    while (XCheckIfEvent(
        d, &event,
        [](Display*, XEvent* e, XPointer opcode) -> Bool {
            return e->type == GenericEvent && e->xcookie.extension == *reinterpret_cast<int*>(opcode);
        },
        reinterpret_cast<XPointer>(&mOpcode)))
        news = true;
    return news || QLength(d) > 0;
}

}  // namespace kl
