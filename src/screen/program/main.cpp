// The screen service: one instance per session, published on this machine by DNS-SD, serving one
// viewer at a time on its port until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/KLTLogging.h"
#include "platform/Executors.h"
#include "platform/ProgramUsage.h"
#include "platform/NotifyBus.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11ScreenPower.h"
#include "screen/KLTDisplayConfiguration.h"
#include "screen/input/ScreenInputDispatcher.h"
#include "screen/server/LocalScreenCaptureAppDelegate.h"
#include "screen/server/ScreenServer.h"
#include "screen/startup/ConnectionRequestFile.h"
#include "screen/startup/ScreenPowerState.h"
#include "screen/program/ScreenServiceApplications.h"
#include "screen/program/ScreenServicePublication.h"
#include "platform/SingleInstanceLock.h"

namespace {

constexpr const char* kServiceProgramName = "com.kelvaro.portweaver.service.deskgate";

// The display sizes shipped beside the program (build tree), or in the bundle's resources.
std::vector<kl::SupportedResolution> shippedResolutions() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    for (const auto& file : {program.parent_path() / "SupportedResolutions.plist",
                             program.parent_path().parent_path() / "share" / "SupportedResolutions.plist"}) {
        if (auto list = kl::loadSupportedResolutions(file)) return *list;
    }
    KLLog(kKLTLoggingLevelError, "SupportedResolutions not found: sizes fall back to 1024x768");
    return {};
}

// Pointer positions from the viewer are relative to the streamed display set.
kl::PointerEventInjector::Geometry inputGeometry(kl::ScreenServer& server) {
    kl::PointerEventInjector::Geometry geometry;
    if (auto set = server.settledScreen()) {
        geometry.scale = set->scale();
        geometry.origin = set->scaleCorrectedDisplayBounds().origin;
    }
    return geometry;
}

// Why the service cannot start: in the log, and on standard error for whoever started it by hand
// (the log is the system's, where such a person would not look).
void refuseToStart(const std::string& reason) {
    KLLog(kKLTLoggingLevelError, "deskgate: %s", reason.c_str());
    if (kl::logSink() != kl::LogSink::StandardError) std::fprintf(stderr, "%s: %s\n", kServiceProgramName, reason.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const kl::ProgramUsage usage{
        std::string(kServiceProgramName) + " [--help]",
        "The remote-screen service of this desktop session: publishes the screen on this machine by\n"
        "DNS-SD, serves one viewer at a time on 127.0.0.1 and ::1 port 7001 (JPEG tiles of the changed\n"
        "regions) and types and points what the viewer sends. One runs per X session (DISPLAY); the\n"
        "control app starts it. It takes no arguments.",
        "  -h, --help  print this text",
        "the system log (journalctl -t " + std::string(kServiceProgramName) +
            "); standard error when KL_LOG_STDERR=1."};
    if (auto status = kl::answerCommandLine(argc, argv, usage)) return *status;
    const char* toStderr = std::getenv("KL_LOG_STDERR");
    kl::setLogSink(toStderr && std::string(toStderr) == "1" ? kl::LogSink::StandardError : kl::LogSink::Syslog);
    kl::setAssertAborts(true);
    ::signal(SIGPIPE, SIG_IGN);

    // Said first: started by hand outside a session, that is what the person needs to hear.
    if (!kl::X11Connection::forThisThread()) {
        const char* display = std::getenv("DISPLAY");
        refuseToStart(display && *display ? "cannot open X display \"" + std::string(display) +
                                                "\"; start it from a desktop session"
                                          : std::string("needs an X11 session: DISPLAY is not set; start it from a "
                                                        "desktop session"));
        return 1;
    }
    // Held until the process ends: a second launch in this session finds it taken.
    auto lockFolder = kl::SingleInstanceLock::sessionFolder();
    if (!lockFolder) {
        KLLog(kKLTLoggingLevelError, "deskgate: no lock of this session's own: %s; exiting",
              lockFolder.error().description().c_str());
        return 1;
    }
    const std::string lockName = std::string(kServiceProgramName) + ".lock";
    bool heldElsewhere = false;
    auto instance = kl::SingleInstanceLock::acquire(*lockFolder, lockName, &heldElsewhere);
    if (!instance && heldElsewhere) {
        KLLog(kKLTLoggingLevelInfo, "deskgate already running, we should simply exit.");
        return 0;
    }
    if (!instance) {
        KLLog(kKLTLoggingLevelError, "deskgate: cannot lock %s; exiting", (lockFolder->path / lockName).c_str());
        return 1;
    }
    KLLog(kKLTLoggingLevelInfo, "Server reported version %d.%d.%d", 2, 0, 0);

    kl::MainLoop& loop = kl::mainLoop();
    auto& displays = kl::KLTDisplayConfiguration::displayConfigurationManager();
    auto ports = kl::LocalScreenCaptureAppDelegate::portsFromEnvironment();
    auto delegate = std::make_shared<kl::LocalScreenCaptureAppDelegate>(ports);

    std::weak_ptr<kl::ScreenServer> weakServer;
    auto power = std::make_shared<kl::ScreenPowerState>(kl::makeX11DisplayPower(), [&weakServer] {
        auto server = weakServer.lock();
        return server && server->viewerConnected();
    });
    delegate->setScreenPower(power);
    auto screenState = kl::X11ScreenStateWatcher::create(
        loop, {[power](bool running) {
                   KLLog(kKLTLoggingLevelInfo, "Screen saver %s", running ? "started" : "stopped");
                   power->screenSaverChanged(running);
               },
               [power](bool asleep) {
                   KLLog(kKLTLoggingLevelInfo, "Display %s", asleep ? "went to sleep" : "woke");
                   if (asleep)
                       power->displayWentToSleep();
                   else
                       power->displayWoke();
               }});

    auto server = kl::ScreenServer::initOnPort(ports.mainDataTraffic, delegate, loop, displays);
    weakServer = server;
    server->setSupportedResolutions(shippedResolutions());
    auto applications = kl::ScreenServiceApplications::attach(server, *delegate);
    if (!applications) KLLog(kKLTLoggingLevelError, "deskgate: applications cannot be described");

    kl::ScreenInputDispatcher::Dependencies input;
    input.mainLoop = &loop;
    input.geometry = [&weakServer] {
        auto server = weakServer.lock();
        return server ? inputGeometry(*server) : kl::PointerEventInjector::Geometry{};
    };
    if (applications) input.menus = applications->menuPresser();
    input.sendToViewer = [&weakServer](std::span<const uint8_t> datagram) {
        if (auto server = weakServer.lock()) server->sendSidebandDatagram(datagram);
    };
    auto inputDispatcher = std::make_shared<kl::ScreenInputDispatcher>(std::move(input));
    server->setInputDatagramSink(inputDispatcher);

    auto letGo = [&] {
        if (applications) applications->stop();
        server.reset();
        // After the server (whose input thread it served) and before this thread's X connection ends.
        inputDispatcher.reset();
        applications.reset();
        screenState.reset();
        kl::globalQueue().shutdown(std::chrono::seconds(5));
    };

    server->setConnectedAddress("127.0.0.1");
    server->setMirroringOnly(true);
    server->setState(kl::ScreenServerState::WaitingForViewer);
    if (!server->start()) {
        // Another program holds one of the ports: serving would hand it the viewer or its input.
        // The exit is the daemon's news too: its scan no longer lists the service, so it offers
        // no viewer a way here.
        refuseToStart("another program holds port " + std::to_string(ports.mainDataTraffic) + " or " +
                      std::to_string(ports.serverSideband) + "; refusing to serve");
        letGo();
        return 3;
    }
    auto publication = kl::ScreenServicePublication::publish(loop, ports.mainDataTraffic);
    displays.startListeningForDevice(std::nullopt);

    kl::NotifyBus::Observer connectionRequests(
        kl::kConnectionRequestNotification, kl::NotifyBus::Scope::System, [&loop](kl::Task task) { loop.post(std::move(task)); },
        [&weakServer] {
            KLLog(kKLTLoggingLevelInfo, "Got notification from Portweaver Daemon that server sent a request for connection");
            std::string request = kl::readConnectionRequest(kl::connectionRequestFile());
            if (auto server = weakServer.lock()) server->portweaverReceivedConnectionRequest(request);
        });
    if (!connectionRequests.watching()) KLLog(kKLTLoggingLevelError, "deskgate: the daemon's connection requests cannot be watched");

    // Stops on the loop, so the viewer's threads are joined and the sockets closed before exit.
    asio::signal_set signals(loop.context(), SIGTERM, SIGINT);
    signals.async_wait([&](const asio::error_code& error, int number) {
        if (error) return;
        KLLog(kKLTLoggingLevelInfo, "deskgate: signal %d, stopping", number);
        server->stop();
        displays.stopListening();
        loop.stop();
    });
    loop.run();
    publication.reset();
    letGo();
    KLLog(kKLTLoggingLevelInfo, "Exiting (deskgate).");
    return 0;
}
