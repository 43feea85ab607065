#include "controlapp/KLTDaemonBlessing.h"

#include <sys/wait.h>
#include <unistd.h>

#include "foundation/KLTLogging.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace kl {

std::vector<std::string> rootHelperCommand(const std::filesystem::path& bundlePath, bool asRoot) {
    std::string helper = (bundlePath / "libexec" / kRootHelperName).string();
    std::vector<std::string> argv;
    if (!asRoot) argv.push_back("pkexec");
    argv.insert(argv.end(), {helper, "install-daemon", bundlePath.string()});
    return argv;
}

KLTRootHelperResult blessDaemonWithRootHelper(const std::string& bundlePath) {
    const bool asRoot = ::geteuid() == 0;
    const ProgramRun run = runProgramReadingErrors(rootHelperCommand(bundlePath, asRoot));
    // What pkexec or the helper said stays in the app's log as it was said.
    if (!run.errors.empty())
        KLLog(kKLTLoggingLevelInfo, "Installing the daemon, %s said: %s", asRoot ? kRootHelperName : "pkexec",
              run.errors.c_str());
    KLTRootHelperResult result = rootHelperResult(run.status, run.errors, !asRoot);
    if (result.outcome == KLTRootHelperOutcome::NotStarted)
        KLLog(kKLTLoggingLevelError, "Couldn't start %s", asRoot ? kRootHelperName : "pkexec");
    if (!result.done()) {
        KLLog(kKLTLoggingLevelError, "%s install-daemon: %s (status %d): %s", kRootHelperName,
              rootHelperOutcomeName(result.outcome), result.helperStatus, result.reason.c_str());
        return result;
    }
    // Without systemd nothing listens on the control socket for the daemon: it has to be
    // started, listening on its own.
    std::error_code error;
    if (!std::filesystem::is_directory(paths::system("/run/systemd/system"), error)) {
        auto start = rootHelperCommand(bundlePath, asRoot);
        start.resize(start.size() - 2);
        start.push_back("start-daemon");
        int started = runProgram(start);
        if (!WIFEXITED(started) || WEXITSTATUS(started) != 0)
            KLLog(kKLTLoggingLevelError, "%s couldn't start the daemon", kRootHelperName);
    }
    return result;
}

}  // namespace kl
