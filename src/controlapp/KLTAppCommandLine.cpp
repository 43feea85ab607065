#include "controlapp/KLTAppCommandLine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QLibraryInfo>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::optional<std::string> x11Problem(int argc, const char* const* argv) {
    std::string display = qtOption(argc, argv, "display").value_or(environment("DISPLAY"));
    const std::string remedy = "; start it from a desktop session";
    if (display.empty()) return "needs an X11 session: DISPLAY is not set" + remedy;
    if (!X11Connection::open(display.c_str()))
        return "needs an X11 session: cannot open display \"" + display + "\"" + remedy;
    return std::nullopt;
}

// Whether a compositor accepts connections on the socket, as a Wayland client finds it.
std::optional<std::string> waylandDisplayProblem() {
    if (!environment("WAYLAND_SOCKET").empty()) return std::nullopt;  // handed over ready-made
    std::string name = environment("WAYLAND_DISPLAY");
    if (name.empty()) name = "wayland-0";
    std::string path = name;
    if (!name.starts_with("/")) {
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty()) return std::string("XDG_RUNTIME_DIR is not set");
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return "the Wayland socket path is too long: " + path;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) ::close(fd);
    if (!answers) return "no Wayland display answers at " + path;
    return std::nullopt;
}

// Qt's Wayland platform is a package of its own: without it Qt aborts as without a display.
bool waylandPluginInstalled() {
    QStringList folders = QString::fromStdString(environment("QT_PLUGIN_PATH")).split(':', Qt::SkipEmptyParts);
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    for (const QString& folder : folders)
        if (!QDir(folder + "/platforms").entryList({"libqwayland*.so"}, QDir::Files).isEmpty()) return true;
    return false;
}

// Why the platform named cannot show the app, or nothing; platforms other than X11's and
// Wayland's (offscreen, vnc, ...) are left to Qt.
std::optional<std::string> platformProblem(int argc, const char* const* argv, const std::string& platform,
                                           const std::string& chosenBy) {
    if (platform.starts_with("xcb")) return x11Problem(argc, argv);
    if (!platform.starts_with("wayland")) return std::nullopt;
    const std::string chosen = "the Wayland platform was chosen (" + chosenBy + ") but ";
    const std::string remedy = chosenBy.starts_with("-") ? "" : "; unset QT_QPA_PLATFORM to use X11";
    if (auto problem = waylandDisplayProblem()) return chosen + *problem + remedy;
    if (!waylandPluginInstalled()) return chosen + "Qt's Wayland plugin is not installed" + remedy;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> displayProblem(int argc, const char* const* argv) {
    const auto fromArguments = qtOption(argc, argv, "platform");
    const std::string list = fromArguments.value_or(environment("QT_QPA_PLATFORM"));
    if (list.empty()) return x11Problem(argc, argv);
    const std::string chosenBy = (fromArguments ? "-platform " : "QT_QPA_PLATFORM=") + list;
    // Qt tries the platforms of a list ("wayland;xcb") in turn: one that can show the app is enough.
    std::vector<std::string> problems;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        start = end + 1;
        const std::string platform = entry.substr(0, entry.find(':'));  // "xcb:option=value"
        if (platform.empty()) continue;
        auto problem = platformProblem(argc, argv, platform, chosenBy);
        if (!problem) return std::nullopt;
        problems.push_back(*problem);
    }
    if (problems.empty()) return x11Problem(argc, argv);
    std::string joined = problems.front();
    for (size_t i = 1; i < problems.size(); ++i) joined += "; " + problems[i];
    return joined;
}

}  // namespace kl
