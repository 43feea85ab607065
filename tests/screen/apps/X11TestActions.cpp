#include "X11TestActions.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kl::test {

bool focusWindow(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

bool setActiveWindowProperty(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    Atom property = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    if (window) {
        Window active = window;
        XChangeProperty(d, DefaultRootWindow(d), property, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&active), 1);
    } else {
        XDeleteProperty(d, DefaultRootWindow(d), property);
    }
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

WindowActions::WindowActions() : display_(XOpenDisplay(nullptr)) {}

WindowActions::~WindowActions() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void WindowActions::sync() { XSync(static_cast<Display*>(display_), False); }

void WindowActions::move(unsigned long window, int x, int y) {
    XMoveWindow(static_cast<Display*>(display_), window, x, y);
    sync();
}

void WindowActions::raise(unsigned long window) {
    XRaiseWindow(static_cast<Display*>(display_), window);
    sync();
}

void WindowActions::map(unsigned long window) {
    XMapWindow(static_cast<Display*>(display_), window);
    sync();
}

void WindowActions::unmap(unsigned long window) {
    XUnmapWindow(static_cast<Display*>(display_), window);
    sync();
}

void WindowActions::setTitle(unsigned long window, const std::string& title) {
    auto* d = static_cast<Display*>(display_);
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    sync();
}

void WindowActions::setCardinal(unsigned long window, const char* property, unsigned long value) {
    auto* d = static_cast<Display*>(display_);
    long data = long(value);
    XChangeProperty(d, window, XInternAtom(d, property, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&data), 1);
    sync();
}

unsigned long WindowActions::createFrame(unsigned long parent, int x, int y, int width, int height) {
    auto* d = static_cast<Display*>(display_);
    Window frame = XCreateSimpleWindow(d, parent ? parent : DefaultRootWindow(d), x, y, unsigned(width),
                                       unsigned(height), 0, 0, 0x202020);
    XMapWindow(d, frame);
    sync();
    return frame;
}

void WindowActions::reparent(unsigned long window, unsigned long parent, int x, int y) {
    XReparentWindow(static_cast<Display*>(display_), window, parent, x, y);
    sync();
}

void WindowActions::setClientList(const std::vector<unsigned long>& bottomToTop) {
    auto* d = static_cast<Display*>(display_);
    std::vector<Window> ids(bottomToTop.begin(), bottomToTop.end());
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()), int(ids.size()));
    sync();
}

}  // namespace kl::test
