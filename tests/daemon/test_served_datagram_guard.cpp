// Each datagram of a forward to the screen's input port goes only to the served user's screen
// service's own socket: the daemon holds that socket while the forward lives, so that when the
// service ends nobody can bind the port until the forward has stopped and what it sent has been
// delivered; each datagram is judged as it is sent; a forward to any other socket is refused.
// The service is a real process of the served user's, the attacker a real socket of nobody's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "daemon/PWServedScreen.h"
#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "support/SocketAsUser.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kServed = 4711, kNobody = 65534;

sockaddr_storage loopback(uint16_t port) {
    sockaddr_storage address = wildcardSocketAddress(AF_INET, port);
    reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any = loopback(0);
    socklen_t length = sizeof any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    ::close(fd);
    return socketAddressPort(any);
}

// nobody's loop that binds 127.0.0.1:port until it can (or is stopped); the socket it bound.
class BindLoop {
public:
    // whenBound runs on the loop's thread as it binds, before bound() says so.
    explicit BindLoop(uint16_t port, std::function<void()> whenBound = [] {})
        : whenBound_(std::move(whenBound)), thread_([this, port] {
              while (!stop_) {
                  const int fd = test::socketAsUser(AF_INET, SOCK_DGRAM, kNobody);
                  sockaddr_storage at = loopback(port);
                  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) == 0) {
                      whenBound_();
                      bound_ = fd;
                      return;
                  }
                  ::close(fd);
              }
          }) {}
    ~BindLoop() {
        stop_ = true;
        thread_.join();
        if (bound_ >= 0) ::close(bound_);
    }
    int bound() const { return bound_; }

private:
    const std::function<void()> whenBound_;
    std::atomic<bool> stop_{false};
    std::atomic<int> bound_{-1};
    std::thread thread_;  // last: starts once the rest is ready
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A process of user owner bound at 127.0.0.1:port (no SO_REUSEADDR, as the screen service binds)
// that counts what it receives. Told 'c' it closes its socket and lives on; told 'q' it reports its
// count and ends.
class ServiceProcess {
public:
    ServiceProcess(uid_t owner, uint16_t port) {
        int control[2], report[2];
        if (::pipe(control) != 0 || ::pipe(report) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(control[1]);
            ::close(report[0]);
            run(owner, port, control[0], report[1]);
        }
        ::close(control[0]);
        ::close(report[1]);
        control_ = control[1];
        report_ = report[0];
        char ready = 0;
        ready_ = ::read(report_, &ready, 1) == 1 && ready == 'r';
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(control_);
        ::close(report_);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    void letSocketGo() { tell('c'); }
    // Ends the process; what it received.
    long end() {
        tell('q');
        long count = -1;
        if (::read(report_, &count, sizeof count) != sizeof count) count = -1;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return count;
    }

private:
    [[noreturn]] static void run(uid_t owner, uint16_t port, int control, int report) {
        if (::setresgid(owner, owner, owner) != 0 || ::setresuid(owner, owner, owner) != 0) ::_exit(1);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage at = loopback(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) != 0) ::_exit(1);
        (void)!::write(report, "r", 1);
        long count = 0;
        for (;;) {
            pollfd fds[2] = {{control, POLLIN, 0}, {fd, POLLIN, 0}};
            ::poll(fds, fd >= 0 ? 2 : 1, -1);
            if (fds[0].revents) {
                char command = 'q';
                if (::read(control, &command, 1) == 1 && command == 'c') {
                    ::close(fd);
                    fd = -1;
                    continue;
                }
                // What arrived before the end counts, read or not.
                char byte;
                while (fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0) ++count;
                (void)!::write(report, &count, sizeof count);
                ::_exit(0);
            }
            char datagram;
            if (fd >= 0 && (fds[1].revents & POLLIN) && ::recv(fd, &datagram, 1, MSG_DONTWAIT) >= 0) ++count;
        }
    }
    void tell(char command) { (void)!::write(control_, &command, 1); }

    pid_t pid_ = -1;
    int control_ = -1, report_ = -1;
    bool ready_ = false;
};

// The daemon's side: its served screen (the served user and the screen service's processes as the
// test sets them) and a forward's socket connected to the port.
struct Forward {
    explicit Forward(uint16_t port) : to(loopback(port)) {
        PWServedScreen::Options options;
        options.servedUser = [this]() -> std::optional<uid_t> {
            const int64_t user = served;
            return user < 0 ? std::nullopt : std::optional<uid_t>(uid_t(user));
        };
        options.screenServiceProcesses = [this] { return std::vector<pid_t>{servicePid}; };
        screen = std::make_shared<PWServedScreen>(std::move(options));
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
        socklen_t length = sizeof from;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
    }
    ~Forward() { ::close(fd); }
    std::shared_ptr<TunnexDatagramGuard> guard() {
        return screen->guardDatagrams(from, to, [this] { ++closes; });
    }
    // Sends one datagram through the guard.
    TunnexDatagramGuard::Outcome send(TunnexDatagramGuard& guard) {
        return guard.send([this] {
            ++sends;
            const char byte = 'k';
            return ::send(fd, &byte, 1, 0) == 1;
        });
    }

    std::atomic<int64_t> served{kServed};
    pid_t servicePid = 0;
    sockaddr_storage to{}, from{};
    int fd = -1;
    std::shared_ptr<PWServedScreen> screen;
    std::atomic<int> closes{0}, sends{0};
};

// The served user's service at a free port and a forward to it, guarded.
struct GuardedService {
    GuardedService() : port(freeUdpPort()), service(kServed, port), forward(port) {
        forward.servicePid = service.pid();
        if (service.ready()) guard = forward.guard();
    }
    uint16_t port;
    ServiceProcess service;
    Forward forward;
    std::shared_ptr<TunnexDatagramGuard> guard;
};

// The service ends while the forward sends as fast as it can and nobody binds the port in a loop
// started before the end: nobody binds it only after the forward's last send (refused by its next
// judgement, or closed on the service's end), and receives none of its datagrams; the service
// received them until its end; the socket is let go.
TEST(ServedDatagramGuard, NobodyBindsTheServicesPortBeforeTheForwardStopsNorGetsItsDatagrams) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as another user, its socket is taken";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        GuardedService served;
        ASSERT_TRUE(served.guard);
        auto& [port, service, forward, guard] = served;
        EXPECT_EQ(forward.screen->heldSockets(), 1u);

        std::atomic<int> sendsWhenBound{-1};
        std::atomic<bool> refused{false}, stop{false};
        BindLoop nobody(port, [&] { sendsWhenBound = forward.sends.load(); });
        std::thread sender([&] {
            while (!stop && forward.send(*guard) != TunnexDatagramGuard::Outcome::Refused) {}
            refused = !stop;
        });
        // The service gets some of them first.
        ASSERT_TRUE(waitUntil([&] { return forward.sends >= 20; }));
        const long received = service.end();
        const bool bound = waitUntil([&] { return sendsWhenBound >= 0; });
        const bool stopped = waitUntil([&] { return forward.screen->heldSockets() == 0; });
        stop = true;
        sender.join();
        ASSERT_TRUE(bound) << "nobody never bound the port after the service ended";
        EXPECT_TRUE(stopped) << "the socket was never let go";
        EXPECT_TRUE(refused || forward.closes == 1) << "the forward never stopped";
        EXPECT_EQ(sendsWhenBound, forward.sends) << "the forward sent after the port was free";
        EXPECT_GT(received, 0);
        // Everything sent before the socket went was delivered before: nothing comes later either.
        int leaked = 0;
        pollfd readable{nobody.bound(), POLLIN, 0};
        char byte;
        while (::poll(&readable, 1, 100) > 0 && ::recv(nobody.bound(), &byte, 1, MSG_DONTWAIT) == 1) ++leaked;
        EXPECT_EQ(leaked, 0) << "of " << forward.sends << " sent, with " << received << " received by the service";
        EXPECT_EQ(forward.send(*guard), TunnexDatagramGuard::Outcome::Refused);
    }
}

// The worst timing, forced: the service ends and nobody's bind loop runs between a datagram's
// judgement and its send (as it could between the send and the loopback's delivery). The daemon's
// copy keeps the port bound meanwhile, so nobody cannot bind it and the datagram lands in the
// service's socket; nobody binds only once the forward has stopped.
TEST(ServedDatagramGuard, ADatagramJudgedBeforeTheServiceEndedLandsInTheServicesSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as another user, its socket is taken";
    GuardedService served;
    ASSERT_TRUE(served.guard);
    auto& [port, service, forward, guard] = served;
    BindLoop nobody(port);
    bool boundBeforeTheSend = true;
    const auto outcome = guard->send([&] {
        service.end();
        // Long enough for a bind loop that runs every few microseconds.
        boundBeforeTheSend = waitUntil([&] { return nobody.bound() >= 0; }, 200ms);
        const char byte = 'k';
        return ::send(forward.fd, &byte, 1, 0) == 1;
    });
    EXPECT_EQ(outcome, TunnexDatagramGuard::Outcome::Sent);
    EXPECT_FALSE(boundBeforeTheSend) << "nobody bound the port while the forward's datagram was on its way";
    // The forward stops on the service's end, and only then is the port free.
    EXPECT_TRUE(waitUntil([&] { return forward.closes == 1; }));
    EXPECT_TRUE(waitUntil([&] { return nobody.bound() >= 0; }));
    char byte;
    EXPECT_EQ(::recv(nobody.bound(), &byte, 1, MSG_DONTWAIT), -1) << "nobody received the forward's datagram";
    EXPECT_EQ(forward.send(*guard), TunnexDatagramGuard::Outcome::Refused);
}

// A forward is refused unless the socket its datagrams reach is the served user's screen
// service's own, held by the daemon.
TEST(ServedDatagramGuard, AForwardIsRefusedUnlessTheServedUsersServiceHoldsTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as another user, its socket is taken";
    struct Case {
        const char* what;
        std::optional<uid_t> service;  // the owner of the process bound at the port; none: nothing is
        bool listed;                   // the process is one the scan counts as the screen service
        int64_t served;
        const char* logged;  // nullptr: guarded
    };
    const Case cases[] = {
        {"the served user's service", kServed, true, kServed, nullptr},
        {"nobody's socket", kNobody, true, kServed, "user 65534 holds datagram port"},
        {"the served user's socket, not the screen service's", kServed, false, kServed, "cannot be held"},
        {"nothing bound", std::nullopt, true, kServed, "nothing holds datagram port"},
        {"no desktop user served", kServed, true, -1, "serves no desktop user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearMemoryLog();
        const uint16_t port = freeUdpPort();
        std::optional<ServiceProcess> service;
        if (c.service) {
            service.emplace(*c.service, port);
            ASSERT_TRUE(service->ready());
        }
        Forward forward(port);
        forward.served = c.served;
        forward.servicePid = service && c.listed ? service->pid() : ::getpid();
        auto guard = forward.guard();
        EXPECT_EQ(guard != nullptr, c.logged == nullptr);
        if (c.logged) {
            EXPECT_TRUE(memoryLogContains(c.logged));
            EXPECT_EQ(forward.screen->heldSockets(), 0u);
        }
    }
}

// Each datagram is judged as it is sent: once the served user changes, the service lets its
// socket go, or the forward closes, nothing more is sent, and the held socket is let go.
TEST(ServedDatagramGuard, EachDatagramIsJudgedAsItIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as another user, its socket is taken";
    enum Change { ServedUserChanges, ServiceLetsItsSocketGo, ForwardCloses };
    for (Change change : {ServedUserChanges, ServiceLetsItsSocketGo, ForwardCloses}) {
        SCOPED_TRACE(int(change));
        GuardedService served;
        ASSERT_TRUE(served.guard);
        auto& [port, service, forward, guard] = served;
        EXPECT_EQ(forward.send(*guard), TunnexDatagramGuard::Outcome::Sent);
        switch (change) {
            case ServedUserChanges: forward.served = kServed + 1; break;
            case ServiceLetsItsSocketGo:
                service.letSocketGo();
                // Until the process has closed it; the daemon's copy keeps it bound meanwhile.
                ASSERT_TRUE(waitUntil([&] {
                    return forward.send(*guard) == TunnexDatagramGuard::Outcome::Refused;
                }));
                break;
            case ForwardCloses: guard->close(); break;
        }
        const int sent = forward.sends;
        EXPECT_EQ(forward.send(*guard), TunnexDatagramGuard::Outcome::Refused);
        EXPECT_EQ(forward.sends, sent) << "a refused datagram was sent";
        EXPECT_TRUE(waitUntil([&] { return forward.screen->heldSockets() == 0; }));
        EXPECT_EQ(forward.closes, 0) << "the forward's own caller closes it on a refusal";
    }
}

}  // namespace
}  // namespace kl
