#include "controlapp/KLTAppCommandLine.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/x11/X11Connection.h"

namespace kl {

namespace {

// Qt's own options (QGuiApplication, QApplication and the X11 platform), without their dash.
constexpr std::array<std::string_view, 16> kQtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin",  "qmljsdebugger", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style",  "stylesheet", "name",
    "title", "visual"};
constexpr std::array<std::string_view, 5> kQtFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The value of Qt's option (one dash or two, "-name value" or "-name=value"), or nothing.
std::optional<std::string> qtOption(int argc, const char* const* argv, std::string_view option) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.size() < 2 || argument[0] != '-') continue;
        std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
        if (name == option && i + 1 < argc) return std::string(argv[i + 1]);
        if (name.starts_with(option) && name.substr(option.size()).starts_with("="))
            return std::string(name.substr(option.size() + 1));
    }
    return std::nullopt;
}

}  // namespace

ProgramUsage controlAppUsage(std::string_view programName) {
    return {std::string(programName) + " [--help] [QT-OPTION...]",
            "The control app of this desktop session: signs this computer in to its account, lists the\n"
            "account's computers and their services, and opens tunnels to them through the system daemon\n"
            "(com.kelvaro.portweaver.daemon), which it installs when missing. It lives in the tray (or a\n"
            "window where no tray runs) and starts the session's remote-screen service. It needs an X11\n"
            "display (DISPLAY; XWayland under Wayland) and takes no arguments of its own.",
            "  -h, --help           print this text\n"
            "  -platform NAME       Qt's options are accepted, with one dash or two: -platform, -display,\n"
            "  -style NAME          -style, -stylesheet, -geometry, -session, -reverse, ... (see Qt's\n"
            "                       QApplication documentation)",
            "standard error, which the desktop session keeps (the user journal or ~/.xsession-errors).\n"
            "The level follows the preference \"loggingLevel\"."};
}

std::function<bool(std::string_view)> qtArgumentFilter() {
    auto valueExpected = std::make_shared<bool>(false);
    return [valueExpected](std::string_view argument) {
        if (*valueExpected) {
            *valueExpected = false;
            return true;
        }
        if (argument.size() < 2 || argument[0] != '-') return false;
        std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
        if (auto equals = name.find('='); equals != std::string_view::npos)
            return listed(kQtOptionsWithValue, name.substr(0, equals));
        if (listed(kQtFlags, name)) return true;
        if (!listed(kQtOptionsWithValue, name)) return false;
        *valueExpected = true;
        return true;
    };
}

std::optional<std::string> displayProblem(int argc, const char* const* argv) {
    const char* chosenByEnvironment = std::getenv("QT_QPA_PLATFORM");
    std::string platform = qtOption(argc, argv, "platform").value_or(chosenByEnvironment ? chosenByEnvironment : "");
    if (!platform.empty() && !platform.starts_with("xcb")) return std::nullopt;
    const char* displayVariable = std::getenv("DISPLAY");
    std::string display = qtOption(argc, argv, "display").value_or(displayVariable ? displayVariable : "");
    const std::string remedy = "; start it from a desktop session";
    if (display.empty()) return "needs an X11 session: DISPLAY is not set" + remedy;
    if (!X11Connection::open(display.c_str()))
        return "needs an X11 session: cannot open display \"" + display + "\"" + remedy;
    return std::nullopt;
}

}  // namespace kl
