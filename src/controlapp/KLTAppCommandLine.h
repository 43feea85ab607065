// What the control app says on --help, and which arguments it lets through to Qt: the app takes
// none of its own, but Qt's (-platform NAME, -style=NAME, --display HOST:0, ...) stay accepted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ProgramUsage.h"

namespace kl {

ProgramUsage controlAppUsage(std::string_view programName);

// A predicate for answerCommandLine, fed the arguments in order: it remembers that an option of
// Qt's takes the next argument as its value.
std::function<bool(std::string_view)> qtArgumentFilter();

// Why the app cannot show itself here, or nothing. Qt aborts without a display it can open, so
// this is asked first: the app needs an X11 display ($DISPLAY or -display NAME) unless another
// platform was chosen (-platform NAME or QT_QPA_PLATFORM, e.g. the tests' "offscreen"); a chosen
// Wayland platform needs a compositor's socket and Qt's Wayland plugin. Of a list ("wayland;xcb")
// one usable platform is enough.
std::optional<std::string> displayProblem(int argc, const char* const* argv);

}  // namespace kl
