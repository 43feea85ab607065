// Where the daemon finds the screen service's input socket, as the daemon wires it: the screen
// service is a real process of the served user's (root's installed copy of a program, told by its
// information list to offer the screen), found by the daemon's real services scan, holding a real
// socket on loopback. A viewer who comes back right after the service restarted gets its input
// forward at once, not after the next scan; and where the kernel will not let the daemon look into
// or take from another user's process, the daemon says once what to change.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "daemon/PWOfferedForwards.h"
#include "daemon/PWScannedServices.h"
#include "daemon/PWServedScreen.h"
#include "daemon/model/PWServicesManager.h"
#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "support/ChildProcess.h"
#include "support/RootProgramFolder.h"
#include "support/SocketAsUser.h"
#include "support/TestEnvironment.h"
#include "tunnel/HolePunchTestSupport.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A uid of this run's own: the scan reads every process of the machine, and another copy of this
// test running at once must not count as this one's served user.
const uid_t kServed = 4711 + uid_t(::getpid() % 4000);

sockaddr_storage loopback(uint16_t port) {
    sockaddr_storage address = wildcardSocketAddress(AF_INET, port);
    reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A UDP socket of the served user's bound at 127.0.0.1:port (port 0: any free port), as the screen
// service binds its input socket (no SO_REUSEADDR); -1 when the port is taken.
int boundInputSocket(uint16_t port) {
    const int fd = test::socketAsUser(AF_INET, SOCK_DGRAM, kServed);
    sockaddr_storage at = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return socketAddressPort(at);
}

// The served user's screen service: program run as kServed, holding socket (a copy; the caller
// keeps or closes its own). Returned once the process runs program (what the scan reads).
class ServiceProcess {
public:
    ServiceProcess(const fs::path& program, int socket) {
        int started[2];
        if (::pipe2(started, O_CLOEXEC) != 0) return;
        // Made here: between fork and exec the child of this process (it has threads) only makes
        // system calls.
        std::string path = program.string(), seconds = "600";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(started[0]);
            // Kept open across exec.
            if (::fcntl(socket, F_SETFD, 0) == 0 && ::setgroups(0, nullptr) == 0 &&
                ::setresgid(kServed, kServed, kServed) == 0 &&
                ::setresuid(kServed, kServed, kServed) == 0) {
                test::endWithParent(parent);  // should the test process end first (set after the change of user)
                ::execv(argv[0], argv);
            }
            (void)!::write(started[1], "x", 1);
            ::_exit(127);
        }
        ::close(started[1]);
        char failed = 0;
        // Nothing comes once exec has closed the pipe's other end.
        running_ = pid_ > 0 && ::read(started[0], &failed, 1) == 0;
        ::close(started[0]);
    }
    ~ServiceProcess() { end(); }
    bool running() const { return running_; }
    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

// The installed screen service program, the daemon's scan and served screen, and a viewer's input
// forward (a socket of root's connected to the service's input port).
struct ServedMachine {
    test::RootProgramFolder programs;
    fs::path program;
    std::shared_ptr<PWServicesManager> manager;
    std::shared_ptr<PWServedScreen> screen;

    ServedMachine() {
        if (!programs.unusable().empty()) return;
        program = programs.copy("", std::string(kPWServiceProgramPrefix) + "screen");
        test::writeInfoList(program, Value(Dictionary{{"PortweaverServices", kPWScreenServiceType}}));
        PWServicesManager::Options options;
        options.archivePath = test::makeTempDir("archive") / kPWHostItemArchiveFileName;
        options.machineID = "own";
        options.rootInstalledProgramsOnly = true;
        options.servedUser = [] { return std::optional<uid_t>(kServed); };
        manager = PWServicesManager::create(options);
        PWServedScreen::Options screenOptions;
        screenOptions.servedUser = [] { return std::optional<uid_t>(kServed); };
        findScreenServiceThrough(screenOptions, manager);
        screen = std::make_shared<PWServedScreen>(std::move(screenOptions));
    }
    std::vector<pid_t> scannedServices() const { return screenServiceProcesses(manager->availableServices()); }
};

struct InputForward {
    explicit InputForward(uint16_t port) : to(loopback(port)) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
        socklen_t length = sizeof from;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
    }
    ~InputForward() { ::close(fd); }
    std::shared_ptr<TunnexDatagramGuard> guard(PWServedScreen& screen) {
        return screen.guardDatagrams(from, to, [this] { ++closes; });
    }
    TunnexDatagramGuard::Outcome send(TunnexDatagramGuard& guard, char byte) {
        return guard.send([&] { return ::send(fd, &byte, 1, 0) == 1; });
    }
    sockaddr_storage to{}, from{};
    int fd = -1;
    std::atomic<int> closes{0};
};

size_t logLinesWith(const std::string& text) {
    const auto lines = memoryLogLines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The screen service restarts (a new process binds the input port once the old one's socket is
// free) while the last scan still names the old process. A viewer who asks for its input forward
// at once gets it, held on the new service's socket, and its input lands there.
TEST(ScreenServiceProcesses, AViewerWhoComesBackRightAfterTheServiceRestartedGetsItsInput) {
    ServedMachine machine;
    if (auto why = machine.programs.unusable(); !why.empty()) GTEST_SKIP() << why;
    const int firstSocket = boundInputSocket(0);
    ASSERT_GE(firstSocket, 0);
    const uint16_t port = boundPort(firstSocket);
    ServiceProcess first(machine.program, firstSocket);
    ::close(firstSocket);
    ASSERT_TRUE(first.running());
    machine.manager->servicesUpdateTimerFired();
    const pid_t firstPid = first.pid();
    ASSERT_EQ(machine.scannedServices(), std::vector<pid_t>{firstPid});

    // The viewer's forward, while the first service runs; it ends with the service.
    InputForward before(port);
    auto firstGuard = before.guard(*machine.screen);
    ASSERT_TRUE(firstGuard) << ::testing::PrintToString(memoryLogLines());
    EXPECT_EQ(before.send(*firstGuard, 'a'), TunnexDatagramGuard::Outcome::Sent);
    first.end();
    ASSERT_TRUE(test::waitFor([&] { return before.closes == 1 && machine.screen->heldSockets() == 0; }));

    // The restart: the new service binds the port the daemon has let go. No scan runs meanwhile.
    const int restartedSocket = boundInputSocket(port);
    ASSERT_GE(restartedSocket, 0) << "the port stayed taken after the daemon let the old socket go";
    ServiceProcess restarted(machine.program, restartedSocket);
    ASSERT_TRUE(restarted.running());
    ASSERT_EQ(machine.scannedServices(), std::vector<pid_t>{firstPid}) << "a scan ran: nothing would be shown";

    clearMemoryLog();
    InputForward after(port);
    auto guard = after.guard(*machine.screen);
    ASSERT_TRUE(guard) << "the viewer's input forward was refused: " << ::testing::PrintToString(memoryLogLines());
    EXPECT_EQ(machine.screen->heldSockets(), 1u);
    EXPECT_EQ(after.send(*guard, 'b'), TunnexDatagramGuard::Outcome::Sent);
    // It landed in the restarted service's socket (the test's copy of it reads it).
    pollfd readable{restartedSocket, POLLIN, 0};
    char byte = 0;
    ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the input never reached the restarted service's socket";
    EXPECT_EQ(::recv(restartedSocket, &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(byte, 'b');
    guard->close();
    ::close(restartedSocket);
}

// The service restarted across the last scan: that scan ran while it was gone, so the screen is
// not among the types it found. A viewer who asks right after the restart is let through all the
// same (a scan made then finds the service), and its input forward is held on the new service's
// socket. In a network namespace of its own, where the screen's input port is free.
TEST(ScreenServiceProcesses, AViewerIsLetThroughWhenTheLastScanRanWhileTheServiceRestarted) {
    ServedMachine machine;
    if (auto why = machine.programs.unusable(); !why.empty()) GTEST_SKIP() << why;
    machine.manager->servicesUpdateTimerFired();
    const auto scanned = machine.manager->offeredServiceNames();
    ASSERT_EQ(std::count(scanned.begin(), scanned.end(), kPWScreenServiceType), 0);
    const TunnexForwardPolicy policy =
        offeredForwardPolicy([&] { return machine.manager->offeredServiceNames(); }, machine.screen, {},
                             [now = std::make_shared<PWOfferedTypesNow>(machine.manager)] { return (*now)(); });
    const TunnexForwardDestination input{TunnexForwardKind::LocalDatagram, "127.0.0.1", kPWScreenInputSidebandPort};
    bool entered = false, allowed = false, guarded = false;
    std::thread([&] {
        // Sockets made on this thread, and processes it starts, live there.
        if (!(entered = test::enterNewNetworkNamespace())) return;
        const int socket = boundInputSocket(kPWScreenInputSidebandPort);
        ServiceProcess restarted(machine.program, socket);
        ::close(socket);
        if (!restarted.running()) return;
        clearMemoryLog();
        allowed = policy.allows(input);
        InputForward forward(kPWScreenInputSidebandPort);
        auto guard = policy.guardDatagrams(input, forward.from, forward.to, [] {});
        guarded = guard != nullptr;
        if (guard) guard->close();
    }).join();
    if (!entered) GTEST_SKIP() << "no network namespace of its own";
    EXPECT_TRUE(allowed) << "the input forward was refused: " << ::testing::PrintToString(memoryLogLines());
    EXPECT_TRUE(guarded) << ::testing::PrintToString(memoryLogLines());
}

// Runs work on a thread of its own whose effective capabilities lack CAP_SYS_PTRACE (capabilities
// belong to threads: the test's others keep theirs), as a daemon whose unit dropped it.
bool withoutTracing(const std::function<void()>& work) {
    bool dropped = false;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
        if (::syscall(SYS_capset, &header, data) != 0) return;
        dropped = true;
        work();
    }).join();
    return dropped;
}

// Without the right to trace another user's process, the scan cannot see which program the
// served user's service runs, and its socket cannot be taken: the screen is not offered and no
// input goes to it (the safe outcome), and each is said once however often it is tried, with what
// to change.
TEST(ScreenServiceProcesses, WithoutTheRightToTraceProcessesTheDaemonSaysOnceWhatToChange) {
    ServedMachine machine;
    if (auto why = machine.programs.unusable(); !why.empty()) GTEST_SKIP() << why;
    const int socket = boundInputSocket(0);
    ASSERT_GE(socket, 0);
    ServiceProcess service(machine.program, socket);
    ASSERT_TRUE(service.running());
    // Scanned while the daemon could still look.
    machine.manager->servicesUpdateTimerFired();
    ASSERT_EQ(machine.scannedServices(), std::vector<pid_t>{service.pid()});

    clearMemoryLog();
    InputForward forward(boundPort(socket));
    std::vector<bool> guarded, counted;
    ASSERT_TRUE(withoutTracing([&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            guarded.push_back(forward.guard(*machine.screen) != nullptr);
            const auto now = screenServiceProcesses(machine.manager->runningServices());
            counted.push_back(std::find(now.begin(), now.end(), service.pid()) != now.end());
        }
    })) << "CAP_SYS_PTRACE could not be dropped";
    EXPECT_EQ(guarded, std::vector<bool>(3, false));
    EXPECT_EQ(counted, std::vector<bool>(3, false));
    EXPECT_EQ(machine.screen->heldSockets(), 0u);
    EXPECT_EQ(logLinesWith("Viewers' input cannot reach the screen service: the daemon may not take its input socket "
                           "from the service's process; the daemon lacks the capability CAP_SYS_PTRACE: let its unit "
                           "com.kelvaro.portweaver.daemon.service keep it"),
              1u)
        << ::testing::PrintToString(memoryLogLines());
    EXPECT_EQ(logLinesWith("the screen service among them, are not offered: the daemon may not see which program "
                           "another user's process runs; the daemon lacks the capability CAP_SYS_PTRACE"),
              1u)
        << ::testing::PrintToString(memoryLogLines());
    ::close(socket);
}

}  // namespace
}  // namespace kl
