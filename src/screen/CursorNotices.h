// Whether the displayed cursor changed, from the X server's cursor-change notices on one connection
// rather than by fetching the image to compare. One per thread: the connection's events are read
// only by the thread that owns it.
#pragma once

#include "platform/x11/X11Connection.h"

namespace kl {

class CursorNotices {
public:
    // True when a change arrived since the previous look. The first look on a connection asks for
    // the notices and counts as a change (the caller has seen no image yet).
    bool changedSinceLastLook(X11Connection& connection);

private:
    void* mDisplay = nullptr;  // the connection whose notices are selected
    int mEventBase = -1;
};

}  // namespace kl
