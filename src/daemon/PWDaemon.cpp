#include "daemon/PWDaemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "daemon/KLTDaemonManager.h"
#include "daemon/registrar/KLTServiceRegistrar.h"
#include "daemon/PWControlAccess.h"
#include "daemon/PWControlAppConnections.h"
#include "daemon/PWControlListener.h"
#include "platform/NotifyBus.h"
#include "daemon/PWControlProtocol.h"
#include "daemon/PWConstants.h"
#include "daemon/PWDaemonAccount.h"
#include "daemon/PWRegistrar.h"
#include "daemon/PWRemoteServices.h"
#include "daemon/PWScannedServices.h"
#include "daemon/PWOfferedForwards.h"
#include "daemon/PWServedUserWatch.h"
#include "daemon/model/PWServicesManager.h"
#include "foundation/TunnelEndVouchers.h"
#include "tunnel/manager/TunnexRemoteManager.h"
#include "foundation/KLDevice.h"
#include "foundation/KLTLogging.h"
#include "foundation/KLTSystemInformation.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "platform/Executors.h"
#include "platform/Preferences.h"

namespace kl {

namespace {

void seedRandom() {
    unsigned seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed)) seed = unsigned(::time(nullptr)) ^ unsigned(::getpid());
    ::srandom(seed);
}

void assignLoggingLevel() {
    Preferences preferences(kPWControlServiceName);
    if (auto level = preferences.integer("loggingLevel"); level && *level >= INT32_MIN && *level <= INT32_MAX) {
        KLLog(kKLTLoggingLevelInfo, "Assigning logging level to: %ld", long(*level));
        setLoggingLevel(int32_t(*level));
    } else {
        // Without the preference (a fresh installation) the default level is what was meant: only
        // a preference that is there and unusable is an error someone must look at.
        bool present = preferences.value("loggingLevel").has_value();
        KLLog(present ? kKLTLoggingLevelError : kKLTLoggingLevelInfo, "Could not assign logging level from preferences");
    }
}

// "Dec 10, 2026, 8:06:38 PM": the medium date and time styles of the en_US locale, in UTC.
std::string mediumDateTime(double secondsSince1970) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = time_t(secondsSince1970);
    struct tm parts{};
    ::gmtime_r(&t, &parts);
    int hour = parts.tm_hour % 12 == 0 ? 12 : parts.tm_hour % 12;
    char text[64];
    std::snprintf(text, sizeof text, "%s %d, %d, %d:%02d:%02d %s", kMonths[parts.tm_mon], parts.tm_mday,
                  parts.tm_year + 1900, hour, parts.tm_min, parts.tm_sec, parts.tm_hour < 12 ? "AM" : "PM");
    return text;
}

std::optional<long> environmentNumber(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end || value < 0) return std::nullopt;
    return value;
}

// Run by hand, the log goes to the system log: the person who started the daemon reads standard
// error.
void tellWhoStartedIt(const std::string& text) {
    if (logSink() != LogSink::StandardError) std::fprintf(stderr, "%s: %s\n", kPWDaemonJobLabel, text.c_str());
}

// A daemon that binds its own socket (run by hand, not by the service manager) makes sure it is
// the only one: the lock beside the socket is held for the process's life.
bool holdInstanceLock() {
    const std::string path = ipc::instanceLockPathForService(kPWControlServiceName).string();
    // The listener makes a missing socket folder later; the lock needs it now.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Where the lock cannot be made the socket beside it cannot be either: one line says why,
        // and the daemon stops before it starts anything.
        const int error = errno;
        std::string why = std::string("cannot open its instance lock ") + path + ": " + std::strerror(error) + ".";
        if ((error == EACCES || error == EPERM || error == EROFS) && ::geteuid() != 0)
            why += std::string(" The daemon runs as root (systemd starts it with ") + kPWDaemonJobLabel +
                   ".socket); run by hand as another user, it needs a folder of that user's for its socket, "
                   "named by " + ipc::kSocketDirEnvironment + ".";
        KLLog(kKLTLoggingLevelError, "%s", why.c_str());
        tellWhoStartedIt(why);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        KLLog(kKLTLoggingLevelError, "Another daemon is running (%s is locked)", path.c_str());
        tellWhoStartedIt(std::string("another daemon is running (") + path + " is locked); exiting.\n" +
                         "Stop it first (systemctl stop " + kPWDaemonJobLabel + ".service " + kPWDaemonJobLabel +
                         ".socket), or name another folder for this one's socket with " +
                         ipc::kSocketDirEnvironment + ".");
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock lasts until exit
}

}  // namespace

int runDaemon(int argc, char** argv, const PWDaemonBuildInfo& build) {
    // 1.
    std::signal(SIGPIPE, SIG_IGN);
    seedRandom();
    // 2.
    assignLoggingLevel();
    bool activated = std::getenv("LISTEN_FDS") != nullptr;
    if (!activated && !holdInstanceLock()) return 1;
    // 3. and 4.
    PWConstants::forceInitialization();
    PWDaemonAccount account;
    KLLog(kKLTLoggingLevelInfo, "%s", kPWDaemonJobLabel);
    KLLog(kKLTLoggingLevelInfo, "Executable path = %s", argc > 0 ? argv[0] : "");
    // 5.
    if (build.buildDate && !build.revision.empty()) {
        KLLog(kKLTLoggingLevelInfo, "Version = %s", build.revision.c_str());
        KLLog(kKLTLoggingLevelInfo, "Build date = %s", mediumDateTime(*build.buildDate).c_str());
        uint32_t v = TunnexRemoteManager::tunnelVersion();
        KLLog(kKLTLoggingLevelInfo, "Tunnex reported version %d.%d.%d", int((v >> 16) & 0xff), int((v >> 8) & 0xff),
              int(v & 0xff));
    }
    // 6.
    KLLog(kKLTLoggingLevelDebug, "Machine UUID: %s", KLDevice::machineUniqueID().value_or("").c_str());
    // The distribution and version as /etc/os-release gives them ("System version: Debian GNU/Linux 12").
    KLLog(kKLTLoggingLevelDebug, "Detected %s", KLTSystemInformation::systemVersionString().c_str());
    KLLog(kKLTLoggingLevelDebug, "Starting up Registrar notifications...");
    // 7.
    // The services manager loads its archive when made; the account client registers what its
    // scan finds and reconciles each host list into the remote service records.
    // What the scan finds is reached by every remote of the account: only programs root installed,
    // run by the desktop user this machine serves.
    // Asked for every forwarded datagram: kept current by a watch on the files it comes from.
    auto servedUser = std::make_shared<PWServedUserWatch>();
    const auto servedUserNow = [servedUser] { return servedUser->current(); };
    PWServicesManager::Options servicesOptions;
    servicesOptions.rootInstalledProgramsOnly = true;
    servicesOptions.servedUser = servedUserNow;
    // Tests point the scan at a process table of their own, not the host's.
    if (const char* procRoot = std::getenv("KL_PROC_ROOT"); procRoot && *procRoot) servicesOptions.procRoot = procRoot;
    auto servicesManager = PWServicesManager::create(std::move(servicesOptions));
    // Before any tunnel: a remote of the account reaches only what this machine offers.
    auto tunnelEnds = std::make_shared<TunnelEndVoucherWriter>();
    // A viewer goes only to the screen service of the desktop user this machine serves.
    PWServedScreen::Options screenOptions;
    screenOptions.servedUser = servedUserNow;
    // The input socket is looked for among the descriptors of the screen service's processes that
    // the scan counts (the installed program, run by the served user).
    findScreenServiceThrough(screenOptions, servicesManager);
    auto servedScreen = std::make_shared<PWServedScreen>(std::move(screenOptions));
    TunnexRemoteManager::sharedInstance()->setForwardPolicy(
        offeredForwardPolicy([servicesManager] { return servicesManager->offeredServiceNames(); }, servedScreen,
                             [tunnelEnds](const sockaddr_storage& end) { tunnelEnds->vouch(end); },
                             [offeredNow = std::make_shared<PWOfferedTypesNow>(servicesManager)] {
                                 return (*offeredNow)();
                             }));
    auto remoteServices = PWRemoteServices::create();
    PWRegistrar::Options registrarOptions;
    registrarOptions.baseURL = PWConstants::registrarBaseURL();
    registrarOptions.fallbackRendezvousServer = PWConstants::fallbackRendezvousServer();
    registrarOptions.offeredServices = std::make_shared<PWScannedServices>(servicesManager);
    registrarOptions.reconciler = remoteServices;
    auto registrar = PWRegistrar::create(std::move(registrarOptions));
    remoteServices->setAccountClient(registrar);
    account.start(registrar);
    MainLoop& loop = mainLoop();
    KLTDaemonManager::Environment environment;
    environment.build = build;
    environment.accountClient = account.client();
    environment.servicesManager = servicesManager;
    // Remote services on local ports: installed as the tunnel's registrar on creation.
    auto serviceRegistrar = KLTServiceRegistrar::sharedInstance();
    if (auto client = account.client()) serviceRegistrar->followSignOuts(*client);
    environment.follower = serviceRegistrar;
    environment.stopRelays = [&account] { account.stop(); };
    environment.loop = &loop;
    KLTDaemonManager::setEnvironment(std::move(environment));
    // 8.
    KLLog(kKLTLoggingLevelInfo, "Starting up services scanner...");
    servicesManager->beginReportingServicesAvailability(loop);
    // 9.
    PWControlListenerOptions options;
    if (auto seconds = environmentNumber("KL_DAEMON_WATCHDOG_SECONDS"); seconds && *seconds > 0)
        options.watchdogSeconds = unsigned(*seconds);
    if (auto stall = environmentNumber("KL_DAEMON_TEST_STALL_COMMAND")) options.stallCommand = uint64_t(*stall);
    PWControlListener listener(loop, options);
    if (listener.start()) {
        // Control apps whose link dropped check in again when they see this.
        NotifyBus::post("com.kelvaro.portweaver.daemon.started", NotifyBus::Scope::System);
    }

    // SIGTERM (the service manager's stop) and SIGINT end the main loop, and with it the daemon.
    asio::signal_set stopSignals(loop.context(), SIGTERM, SIGINT);
    stopSignals.async_wait([&loop](const std::error_code& error, int) {
        if (!error) loop.stop();
    });
    // 10.
    loop.run();
    // 11.
    stopSignals.cancel();
    listener.stop();
    account.stop();
    servicesManager->endReportingServicesAvailability();
    KLLog(kKLTLoggingLevelInfo, "Exiting (main).");
    return listener.lost() ? 1 : 0;
}

}  // namespace kl
