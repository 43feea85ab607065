#include "daemon/model/PWTracingRightsAdvice.h"

#include "platform/InstalledPaths.h"

namespace kl {

std::string tracingRightsAdvice(const ProcessTracingRights& rights) {
    std::string advice;
    if (!rights.traceCapability)
        advice = std::string("the daemon lacks the capability CAP_SYS_PTRACE: let its unit ") +
                 installed::kDaemonServiceUnit + " keep it (a CapabilityBoundingSet= or AmbientCapabilities= line in " +
                 installed::kSystemdUnitDir + "/" + installed::kDaemonServiceUnit +
                 " or a drop-in beside it must name it) and restart the daemon";
    if (rights.yamaScope && *rights.yamaScope >= 3) {
        if (!advice.empty()) advice += "; and ";
        advice += "kernel.yama.ptrace_scope is " + std::to_string(*rights.yamaScope) +
                  ", which forbids it to every process, root's included, until the next boot: set it to 2 or lower "
                  "(a file in /etc/sysctl.d) and restart the machine";
    }
    if (advice.empty())
        advice = "the kernel refused it, though the daemon has CAP_SYS_PTRACE and Yama allows it: a security module "
                 "(AppArmor, SELinux) may forbid the daemon to trace other processes";
    return advice;
}

}  // namespace kl
