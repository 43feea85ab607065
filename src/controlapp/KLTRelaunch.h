// Restarting the control app (the daemon's message 5): a private copy of the bundle's relaunch
// tool, made in a fresh folder of the session's runtime directory and started from the file it
// wrote, waits for this process to end and starts the app again. The caller then terminates.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kl {

inline constexpr const char* kRelaunchToolName = "portweaver-relaunch";

// Starts the copied tool with [bundle, pid]; whether it started. The copy and its folder are
// removed once it runs (or failed to).
bool startRelaunchTool(const std::filesystem::path& bundle, pid_t pid);

}  // namespace kl
