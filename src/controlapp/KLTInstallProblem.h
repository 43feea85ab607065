// What the user is told when the daemon could not be installed (what failed, why: pkexec's or the
// root helper's own words) or does not answer, and the way on, with the command an administrator
// can run.
#pragma once

#include <string>

#include "controlapp/KLTRootHelperResult.h"

namespace kl {

struct KLTInstallProblem {
    std::string title;    // what failed
    std::string reason;   // why, in the words of whoever refused
    std::string advice;   // the way on
    std::string command;  // what an administrator runs in a terminal
};

// rootsBundle: the bundle belongs to root and only root may change it, so the helper takes it as
// it stands (a copy from the package); else only the package can install it. appVersion names the
// package's file ("portweaver_<version>_<architecture>.deb").
KLTInstallProblem describeInstallProblem(const KLTRootHelperResult& result, const std::string& bundlePath,
                                         bool rootsBundle, const std::string& appVersion);
// No daemon answers though one is installed (it stopped, or an install that reported success
// started none): what to run to start it; the app goes on by itself once it answers.
KLTInstallProblem describeDaemonNotRunning();
// Whether bundlePath and its root helper belong to root and no one else may write to them.
bool isRootsBundle(const std::string& bundlePath);

}  // namespace kl
