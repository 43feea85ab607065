// PWTracingRightsAdvice: what an administrator changes when the kernel will not let the daemon
// look into another user's process (the services scan reads which program each process runs) or
// take a descriptor from it (a viewer's input forward holds the screen service's input socket).
// The daemon then offers no other user's service, or forwards no input, which is the safe
// outcome; these words say once in its log what is missing: the capability its unit must keep, or
// the kernel's Yama setting.
#pragma once

#include <string>

#include "platform/ProcessSocket.h"

namespace kl {

// What is missing and what to change, for the calling thread's rights.
std::string tracingRightsAdvice(const ProcessTracingRights& rights = processTracingRights());

}  // namespace kl
