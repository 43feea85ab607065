#include "controlapp/KLTInstallProblem.h"

#include <sys/stat.h>

#include <filesystem>

#include "controlapp/KLTDaemonBlessing.h"

namespace kl {

namespace {

// The systemd socket whose connections start the daemon.
constexpr const char* kDaemonSocketUnit = "com.kelvaro.portweaver.daemon.socket";
// The helper's status for a bundle it would not take (its own ExitStatus).
constexpr int kHelperRefusedBundle = 4;

// The architecture in Debian's words, as the package's file is named.
constexpr const char* debianArchitecture() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "armhf";
#else
    return "*";
#endif
}

std::string withReason(const std::string& what, const std::string& reason) {
    return reason.empty() ? what + "." : what + ": " + reason;
}

std::string reasonFor(const KLTRootHelperResult& result) {
    switch (result.outcome) {
    case KLTRootHelperOutcome::Done: return {};
    case KLTRootHelperOutcome::Dismissed:
        return "The request for an administrator's password was dismissed.";
    case KLTRootHelperOutcome::NoAgent:
        return "No authentication agent runs in this session, so nobody could be asked for an administrator's "
               "password.";
    case KLTRootHelperOutcome::NotAuthorized:
        return "This account may not install it: an administrator must install it.";
    case KLTRootHelperOutcome::PkexecFailed:
        return withReason("pkexec could not ask for an administrator's permission", result.reason);
    case KLTRootHelperOutcome::NotStarted:
        return "pkexec, which asks for an administrator's permission, could not be started.";
    case KLTRootHelperOutcome::HelperFailed:
        if (result.helperStatus == kHelperRefusedBundle)
            return withReason("The installer refused this copy of Port Weaver", result.reason);
        if (result.helperStatus < 0)
            return withReason("The installer was ended by signal " + std::to_string(-result.helperStatus),
                              result.reason);
        return withReason("The installer failed with status " + std::to_string(result.helperStatus), result.reason);
    }
    return {};
}

}  // namespace

KLTInstallProblem describeInstallProblem(const KLTRootHelperResult& result, const std::string& bundlePath,
                                         bool rootsBundle, const std::string& appVersion) {
    KLTInstallProblem problem;
    problem.title = "The Port Weaver service could not be installed";
    problem.reason = reasonFor(result);
    // A copy that root owns the helper takes as it is; any other only through the package, which
    // puts a copy of root's in place.
    if (rootsBundle) {
        const std::filesystem::path bundle(bundlePath);
        problem.command = "sudo " + (bundle / "libexec" / kRootHelperName).string() + " install-daemon " + bundle.string();
    } else {
        problem.command = "sudo apt install ./portweaver_" + (appVersion.empty() ? std::string("*") : appVersion) + "_" +
                          debianArchitecture() + ".deb";
    }
    const std::string administrator =
        rootsBundle ? "an administrator can install it from a terminal"
                    : "an administrator can install the Port Weaver package for every user of this computer, "
                      "in the folder that holds the package";
    if (result.outcome == KLTRootHelperOutcome::Dismissed)
        problem.advice = "Choose Try Again to be asked for the password again. Or " + administrator +
                         ", then choose Try Again:";
    else if (result.outcome == KLTRootHelperOutcome::NoAgent)
        problem.advice = "Start Port Weaver in a desktop session, whose authentication agent asks for the password, "
                         "and choose Try Again. Or " + administrator + ", then choose Try Again:";
    else
        problem.advice = "To go on, " + administrator + ", then choose Try Again:";
    return problem;
}

KLTInstallProblem describeDaemonNotRunning() {
    KLTInstallProblem problem;
    problem.title = "The Port Weaver service is not running";
    problem.reason = "Port Weaver cannot reach its service on this computer, so it can neither sign in nor reach "
                     "your computers. The service stopped, or it did not start.";
    problem.advice = "An administrator can start it from a terminal. Port Weaver goes on by itself as soon as the "
                     "service answers:";
    // The daemon starts with its socket: starting the socket brings it up at once.
    problem.command = std::string("sudo systemctl start ") + kDaemonSocketUnit;
    return problem;
}

bool isRootsBundle(const std::string& bundlePath) {
    for (const auto& path : {std::filesystem::path(bundlePath),
                             std::filesystem::path(bundlePath) / "libexec" / kRootHelperName}) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)))
            return false;
    }
    return true;
}

}  // namespace kl
