#include "platform/x11/X11ClientWindowList.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace kl {

namespace {

Display* dpy(X11Connection& c) { return static_cast<Display*>(c.display()); }

constexpr long kListedMask = PropertyChangeMask | StructureNotifyMask;
constexpr long kFrameMask = StructureNotifyMask;

}  // namespace

X11ClientWindowList::X11ClientWindowList(X11Connection& connection) : connection_(connection) {
    Display* d = dpy(connection_);
    stackingList_ = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    for (const char* name : x11ClientWindowProperties()) properties_.insert(XInternAtom(d, name, False));
    // Selected before the first read, so no change after it goes unheard.
    XSelectInput(d, connection_.root(), SubstructureNotifyMask | PropertyChangeMask);
}

const X11ClientWindowList::Listing& X11ClientWindowList::current() {
    takeNotices();
    if (stale_) read();
    return listing_;
}

void X11ClientWindowList::takeNotices() {
    Display* d = dpy(connection_);
    // What the socket holds is read without waiting; what arrives later is for the next look.
    XEventsQueued(d, QueuedAfterReading);
    while (QLength(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        switch (event.type) {
        case PropertyNotify:
            if (event.xproperty.window == connection_.root() ? event.xproperty.atom == stackingList_
                                                              : properties_.count(event.xproperty.atom) != 0)
                stale_ = true;
            break;
        case ReparentNotify:
        case DestroyNotify:
            frames_.clear();  // the frames of any listed window may be others now: asked again
            stale_ = true;
            break;
        case ConfigureNotify:
        case MapNotify:
        case UnmapNotify:
        case CreateNotify:
        case GravityNotify:
        case CirculateNotify:
            stale_ = true;
            break;
        default:
            break;
        }
    }
}

const std::vector<unsigned long>& X11ClientWindowList::framesOf(unsigned long window) {
    if (auto known = frames_.find(window); known != frames_.end()) return known->second;
    Display* d = dpy(connection_);
    std::vector<unsigned long> frames;
    unsigned long w = window;
    // A window deeper than this is no client window of any window manager; the bound keeps a
    // broken answer from looping.
    for (int depth = 0; depth < 16; ++depth) {
        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        const bool ok = XQueryTree(d, Window(w), &rootReturn, &parent, &children, &count);
        if (children) XFree(children);
        if (!ok || parent == 0 || parent == connection_.root()) break;
        frames.push_back(parent);
        w = parent;
    }
    return frames_.emplace(window, std::move(frames)).first->second;
}

void X11ClientWindowList::read() {
    Display* d = dpy(connection_);
    stale_ = false;
    ++reads_;
    bool managed = false;
    const std::vector<unsigned long> ids = x11ClientWindowIds(connection_, &managed);

    // The notices of every listed window and of its frames are selected before the windows are
    // read, so a change made while they are read makes the next look read them again.
    std::map<unsigned long, long> wanted;
    for (unsigned long id : ids) {
        wanted[id] |= kListedMask;
        for (unsigned long frame : framesOf(id)) wanted[frame] |= kFrameMask;
    }
    for (const auto& [window, mask] : wanted) {
        auto had = selected_.find(window);
        if (had == selected_.end() || had->second != mask) XSelectInput(d, Window(window), mask);
    }
    for (const auto& [window, mask] : selected_)
        if (!wanted.count(window)) XSelectInput(d, Window(window), NoEventMask);  // no longer listed
    selected_ = std::move(wanted);
    std::erase_if(frames_, [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });

    listing_.managed = managed;
    listing_.windows.clear();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)  // both lists run bottom to top
        if (auto window = x11ClientWindow(connection_, *it)) listing_.windows.push_back(std::move(*window));
    connection_.syncAndTakeError();  // windows may vanish while they are read
}

}  // namespace kl
