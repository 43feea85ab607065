// Waiting for news of the pointer on one connection instead of asking the server where it is: the
// server's raw motion notices tell of every device's motion (synthetic input included), and any
// other event that arrives there (the cursor-change notices) ends a wait too. A pointer moved by a
// warp sends no raw motion, so a caller still looks now and then. The connection's other events
// stay queued for their own readers. One per thread, as its connection.
#pragma once

#include <chrono>

#include "platform/x11/X11Connection.h"

namespace kl {

class X11PointerNotices {
public:
    // Waits until a notice arrived, wake became readable or timeout passed; the first wait on a
    // connection asks for the notices. False at once when the server sends none (no input
    // extension 2): the caller then looks at the pointer at its own pace.
    bool wait(X11Connection& connection, std::chrono::milliseconds timeout, int wake);

private:
    // Takes the raw motion notices queued; true when there was one or another event waits.
    bool takeNotices();

    void* mDisplay = nullptr;  // the connection whose notices are selected
    int mOpcode = -1;          // the input extension's, -1 when it sends no notices
};

}  // namespace kl
