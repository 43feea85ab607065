// The daemon: signs this computer in, registers its services and serves the control apps.
#include <syslog.h>

#include <cstdlib>

#include "DaemonBuildValues.h"
#include "daemon/PWControlProtocol.h"
#include "daemon/PWDaemon.h"
#include "foundation/KLTLogging.h"
#include "platform/ProgramUsage.h"

// The program's information property list (cmake/KlInfoPlist.cmake).
extern "C" const char kl_info_plist[];

int main(int argc, char** argv) {
    const kl::ProgramUsage usage{
        "com.kelvaro.portweaver.daemon [--help]",
        "The system daemon: signs this computer in to its account, registers its services and\n"
        "builds the tunnels to the account's other computers, publishing their services as local\n"
        "ports. It runs as root, started by systemd (com.kelvaro.portweaver.daemon.socket), and\n"
        "answers the control apps on the socket /var/run/com.kelvaro.portweaver.controlapp (the folder\n"
        "KLIPC_SOCKET_DIR names, when set). It takes no arguments.",
        "  -h, --help  print this text",
        "the system log (journalctl -t com.kelvaro.portweaver.daemon); standard error when KL_LOG_STDERR\n"
        "is set. The level follows the preference \"loggingLevel\"."};
    if (auto status = kl::answerCommandLine(argc, argv, usage)) return *status;
    // KL_LOG_STDERR lets a hand run or a test watch the log without the system log.
    kl::setLogSink(std::getenv("KL_LOG_STDERR") ? kl::LogSink::StandardError : kl::LogSink::Syslog);
    // The journal knows its lines by this identifier (journalctl -t) however the program was
    // started: by systemd's unit, by the root helper where no systemd runs, or by hand.
    ::openlog(kl::kPWDaemonJobLabel, 0, LOG_USER);
    // The embedded list is what the control app reads from this program's file.
    kl::PWDaemonBuildInfo build = kl::buildInfoFromInfoPlist(
        kl_info_plist, {KL_DAEMON_VERSION, KL_DAEMON_REVISION, double(KL_DAEMON_BUILD_DATE)});
    return kl::runDaemon(argc, argv, build);
}
