#include "controlapp/KLTRelaunch.h"

#include <spawn.h>
#include <stdlib.h>

#include <string>

#include "foundation/KLTLogging.h"
#include "platform/Paths.h"

extern char** environ;

namespace kl {

std::optional<std::filesystem::path> startRelaunchTool(const std::filesystem::path& bundle, pid_t pid) {
    // mkdtemp gives a folder nobody else can have prepared: a fixed name in a shared folder could
    // be taken over before the copy lands there.
    // The runtime folder must be this user's alone: whoever could change it could swap the copy
    // between its copying and its start.
    auto runtime = paths::ensureRuntimeDir();
    if (!runtime) {
        KLLog(kKLTLoggingLevelError, "Relaunch: %s", runtime.error().description().c_str());
        return std::nullopt;
    }
    std::string pattern = (*runtime / "portweaver-relaunch-XXXXXX").string();
    std::error_code error;
    if (!::mkdtemp(pattern.data())) {
        KLLog(kKLTLoggingLevelError, "Relaunch: cannot make a folder in %s", runtime->c_str());
        return std::nullopt;
    }
    const std::filesystem::path copy = std::filesystem::path(pattern) / kRelaunchToolName;
    std::filesystem::copy_file(bundle / "libexec" / kRelaunchToolName, copy, error);
    if (error) {
        KLLog(kKLTLoggingLevelError, "Relaunch: cannot copy the tool: %s", error.message().c_str());
        return std::nullopt;
    }
    std::string tool = copy.string(), bundleArg = bundle.string(), pidArg = std::to_string(pid);
    char* args[] = {tool.data(), bundleArg.data(), pidArg.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, tool.c_str(), nullptr, nullptr, args, environ) != 0) {
        KLLog(kKLTLoggingLevelError, "Relaunch: cannot start the tool");
        return std::nullopt;
    }
    return copy;
}

}  // namespace kl
