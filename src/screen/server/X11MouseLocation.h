// Where the pointer is, asked of the X server on the calling thread's connection, and the wait
// for news of it there.
#pragma once

#include <chrono>
#include <optional>

#include "screen/KLGeometry.h"

namespace kl {

// Global coordinates (origin at the primary display's top-left corner); nothing without a server.
std::optional<Point> x11MouseLocation();
// Waits on the calling thread's connection for the server's news of the pointer (see
// X11PointerNotices); false at once when it sends none.
bool x11WaitForPointerNews(std::chrono::milliseconds timeout, int wake);

}  // namespace kl
