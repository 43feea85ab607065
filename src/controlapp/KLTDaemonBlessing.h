// Installing the bundle's daemon needs root: the root helper does it, run directly when the app
// is root and through pkexec otherwise (which asks for an administrator's credentials).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "controlapp/KLTRootHelperResult.h"

namespace kl {

inline constexpr const char* kRootHelperName = "portweaver-root-helper";

// The helper's argument list (argv[0] included) for installing bundlePath's daemon.
std::vector<std::string> rootHelperCommand(const std::filesystem::path& bundlePath, bool asRoot);
// Runs the helper's install-daemon (and, where no systemd runs, start-daemon): how it ended, with
// the reason pkexec or the helper gave.
KLTRootHelperResult blessDaemonWithRootHelper(const std::string& bundlePath);

}  // namespace kl
