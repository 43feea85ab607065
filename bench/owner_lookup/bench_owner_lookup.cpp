// What it costs to learn who owns a socket on this machine while another user holds many sockets
// of its kind, side by side with the way each was learned before:
// - the UDP socket a datagram reaches: the whole-table read (both /proc/net/udp tables read and
//   parsed to find the socket, as the daemon and the screen service did) against the kernel's
//   exact lookup by the datagram's two ends;
// - the TCP listener a loopback connection reaches: the kernel's dump of every listener of both
//   families (sock_diag, searched for the port, as the daemon did) against the exact lookup of
//   the one listener a connection to the port reaches (platform/SocketTable.h);
// with 0, 1,000, 10,000 and 100,000 sockets of user nobody bound to (and for TCP listening on)
// port 0 on 127.0.x.y (held by child processes of up to 19,000 each, within the usual limit of
// descriptors). Runs as root in a network namespace of its own, so the machine's other sockets do
// not count. A row whose sockets could not all be held, or in which a look-up gave a wrong
// answer, is not printed: the bench says so and ends with status 1.
//
//   bench_owner_lookup [MAX_SOCKETS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketTable.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kNobody = 65534;
constexpr long kPerHolder = 19000;

sockaddr_in loopback(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// The whole-table way: both tables read and parsed; the owner of the line bound at local.
std::optional<uid_t> ownerFromTables(const sockaddr_in& local) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", local.sin_addr.s_addr, ntohs(local.sin_port));
    std::optional<uid_t> owner;
    for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the titles
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state, queues, timer, retransmits;
            uid_t uid = 0;
            if (fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid &&
                address == wanted && !owner)
                owner = uid;
        }
    }
    return owner;
}

// 127.0.0.1, ::1, ::ffff:127.0.0.1 or a wildcard: where a connection to 127.0.0.1 or ::1 lands.
bool reachedFromLoopback(int family, const uint32_t (&address)[4]) {
    uint8_t a[16];
    std::memcpy(a, address, sizeof a);
    if (family == AF_INET) return (a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1) || (a[0] | a[1] | a[2] | a[3]) == 0;
    static const uint8_t any[16] = {}, one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                         mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return !std::memcmp(a, any, 16) || !std::memcmp(a, one, 16) || !std::memcmp(a, mapped, 16);
}

// The dump way: every TCP listener of both families from the kernel, searched for the ones at
// port on a loopback address or a wildcard; their owners, nothing when the kernel cannot be asked.
std::optional<std::vector<uid_t>> listenerOwnersFromDump(uint16_t port) {
    std::vector<uid_t> owners;
    for (int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = uint8_t(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1u << kl::kTcpStateListen;
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (fd < 0 || ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
                          ssize_t(sizeof message)) {
            if (fd >= 0) ::close(fd);
            return std::nullopt;
        }
        bool done = false, failed = false;
        alignas(nlmsghdr) char reply[32768];
        while (!done && !failed) {
            const ssize_t length = ::recv(fd, reply, sizeof reply, 0);
            if (length <= 0) failed = true;
            int remaining = int(std::max<ssize_t>(length, 0));
            for (auto* header = reinterpret_cast<nlmsghdr*>(reply); !done && NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_type == NLMSG_DONE) done = true;
                else if (header->nlmsg_type == NLMSG_ERROR) failed = true;
                else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                    const auto& diag = *reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                    if (ntohs(diag.id.idiag_sport) == port && reachedFromLoopback(family, diag.id.idiag_src))
                        owners.push_back(diag.idiag_uid);
                }
            }
        }
        ::close(fd);
        if (failed) return std::nullopt;
    }
    return owners;
}

long socketsInUse(const char* protocol) {
    std::ifstream sockstat("/proc/net/sockstat");
    std::string word;
    long inUse = -1;
    while (sockstat >> word)
        if (word == protocol) {
            sockstat >> word >> inUse;
            break;
        }
    return inUse;
}

// Children of nobody's that hold sockets of type on 127.0.x.y (port 0) until their pipe closes.
class ForeignSockets {
public:
    explicit ForeignSockets(int type) : type_(type) {}
    ~ForeignSockets() {
        for (auto [child, pipe] : holders_) {
            ::close(pipe);
            ::waitpid(child, nullptr, 0);
        }
    }
    // Until wanted are held (or false when a child cannot be made or could not bind its share).
    bool hold(long wanted) {
        while (held_ < wanted) {
            const long count = std::min(wanted - held_, kPerHolder);
            int pipe[2];
            if (::pipe(pipe) != 0) return false;
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(pipe[1]);
                for (const auto& holder : holders_) ::close(holder.second);  // others' ends: theirs to close
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(1);
                for (long i = held_; i < held_ + count; ++i) {
                    char address[32];
                    std::snprintf(address, sizeof address, "127.0.%ld.%ld", 1 + i / 20000, 1 + i % 250);
                    const int fd = ::socket(AF_INET, type_ | SOCK_CLOEXEC, 0);
                    sockaddr_in any = loopback(address, 0);
                    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                        (type_ == SOCK_STREAM && ::listen(fd, 1) != 0))
                        std::_Exit(1);
                }
                char byte;
                std::_Exit(::read(pipe[0], &byte, 1) < 0);
            }
            ::close(pipe[0]);
            holders_.emplace_back(child, pipe[1]);
            held_ += count;
        }
        // Until every holder has bound its share (a holder that could not has ended).
        while (socketsInUse(type_ == SOCK_STREAM ? "TCP:" : "UDP:") < wanted + 1) {
            for (auto [child, pipe] : holders_)
                if (::waitpid(child, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    const int type_;
    std::vector<std::pair<pid_t, int>> holders_;
    long held_ = 0;
};

template <typename Work>
double medianMicroseconds(int runs, Work work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Ends a run that went wrong: nothing measured after it is printed.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_owner_lookup: %s; no further figures\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const long most = argc > 1 ? std::atol(argv[1]) : 100000;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "run as root: the bench takes a network namespace of its own\n");
        return 1;
    }
    const long counts[] = {0L, 1000L, 10000L, 100000L};
    {
        // The socket looked up: root's, on 127.0.0.1; a datagram from 127.0.0.1:9 reaches it.
        const int target = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = loopback("127.0.0.1", 0);
        socklen_t length = sizeof at;
        ::bind(target, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::getsockname(target, reinterpret_cast<sockaddr*>(&at), &length);
        sockaddr_storage to{}, from{};
        std::memcpy(&to, &at, sizeof at);
        const sockaddr_in sender = loopback("127.0.0.1", 9);
        std::memcpy(&from, &sender, sizeof sender);

        std::printf("%-22s %22s %22s %10s\n", "foreign UDP sockets", "whole tables (us)", "exact lookup (us)", "ratio");
        ForeignSockets foreign(SOCK_DGRAM);
        for (long wanted : counts) {
            if (wanted > most) break;
            if (!foreign.hold(wanted)) fail("could not hold " + std::to_string(wanted) + " UDP sockets");
            bool agree = true;
            const double tables =
                medianMicroseconds(wanted >= 100000 ? 3 : 9, [&] { agree = agree && ownerFromTables(at) == 0u; });
            const double exact = medianMicroseconds(2001, [&] {
                const kl::SocketLookup lookup = kl::udpSocketReceiving(from, to);
                agree = agree && lookup.found() && lookup.socket.uid == 0;
            });
            if (!agree) fail("with " + std::to_string(wanted) + " foreign UDP sockets a look-up gave a wrong owner");
            std::printf("%-22ld %22.1f %22.1f %10.0f\n", wanted, tables, exact, tables / exact);
            std::fflush(stdout);
        }
        ::close(target);
    }
    {
        // The listener looked up: root's, on 127.0.0.1.
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = loopback("127.0.0.1", 0);
        socklen_t length = sizeof at;
        ::bind(target, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(target, 4);
        ::getsockname(target, reinterpret_cast<sockaddr*>(&at), &length);
        sockaddr_storage to{};
        std::memcpy(&to, &at, sizeof at);

        std::printf("\n%-22s %22s %22s %10s\n", "foreign TCP listeners", "listener dump (us)", "exact lookup (us)", "ratio");
        ForeignSockets foreign(SOCK_STREAM);
        for (long wanted : counts) {
            if (wanted > most) break;
            if (!foreign.hold(wanted)) fail("could not hold " + std::to_string(wanted) + " TCP listeners");
            bool agree = true;
            const double dump = medianMicroseconds(wanted >= 100000 ? 5 : 21, [&] {
                const auto owners = listenerOwnersFromDump(ntohs(at.sin_port));
                agree = agree && owners && *owners == std::vector<uid_t>{0};
            });
            const double exact = medianMicroseconds(2001, [&] {
                const kl::SocketLookup lookup = kl::tcpListenerReached(to);
                agree = agree && lookup.found() && lookup.socket.uid == 0;
            });
            if (!agree) fail("with " + std::to_string(wanted) + " foreign TCP listeners a look-up gave a wrong owner");
            std::printf("%-22ld %22.1f %22.1f %10.0f\n", wanted, dump, exact, dump / exact);
            std::fflush(stdout);
        }
        ::close(target);
    }
    return 0;
}
