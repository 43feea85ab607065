// The top-level client windows, read from the server again only after it told of a change that
// can alter them: the root's children coming, going, moving, mapping or restacking, the window
// manager's client list, and the listed windows' (and their frames') own moves, maps, reparenting
// and the properties a window's entry is made of. While nothing changed, asking costs one
// non-blocking read, so a caller may ask as often as it likes (the screen service asks on every
// update request).
//
// It takes over its connection's events: nothing else may select or read events there. One
// caller at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/x11/X11Applications.h"

namespace kl {

class X11ClientWindowList {
public:
    struct Listing {
        std::vector<X11ClientWindow> windows;  // front to back; windows that vanished while read are left out
        bool managed = false;                  // a window manager lists them
    };

    explicit X11ClientWindowList(X11Connection& connection);

    // The windows as they are now (read again when a notice came since the last read).
    const Listing& current();
    // How often the windows were read from the server.
    uint64_t reads() const { return reads_; }

private:
    void takeNotices();
    void read();
    // The windows between w and the root, nearest first (asked once per window and kept).
    const std::vector<unsigned long>& framesOf(unsigned long w);

    X11Connection& connection_;
    Listing listing_;
    bool stale_ = true;
    uint64_t reads_ = 0;
    unsigned long stackingList_ = 0;        // atom of the window manager's list
    std::set<unsigned long> properties_;    // atoms a window's entry is made of
    std::map<unsigned long, long> selected_;  // window -> event mask selected on it (never the root)
    std::map<unsigned long, std::vector<unsigned long>> frames_;  // listed window -> its frames
};

}  // namespace kl
