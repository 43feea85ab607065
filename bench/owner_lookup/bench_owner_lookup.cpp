// What it costs to learn who owns a UDP socket on this machine while another user holds many UDP
// sockets: side by side, the whole-table read (both /proc/net/udp tables read and parsed to find
// the socket, as the daemon and the screen service did before) and the kernel's exact lookup by the
// datagram's two ends (sock_diag, platform/SocketTable.h), with 0, 1,000, 10,000 and 100,000
// sockets of user nobody bound to port 0 on 127.0.x.y (held by child processes of up to 19,000
// each, within the usual limit of descriptors). Runs as root in a network namespace of its own,
// so the machine's other sockets do not count.
//
//   bench_owner_lookup [MAX_SOCKETS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <grp.h>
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

}  // namespace

int main(int argc, char** argv) {
    const long most = argc > 1 ? std::atol(argv[1]) : 100000;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "run as root: the bench takes a network namespace of its own\n");
        return 1;
    }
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

    std::printf("%-16s %22s %22s %10s\n", "foreign sockets", "whole tables (us)", "exact lookup (us)", "ratio");
    // Children of nobody's that hold the foreign sockets until their pipe closes.
    std::vector<std::pair<pid_t, int>> holders;
    long held = 0;
    for (long wanted : {0L, 1000L, 10000L, 100000L}) {
        if (wanted > most) break;
        while (held < wanted) {
            const long count = std::min(wanted - held, kPerHolder);
            int pipe[2];
            if (::pipe(pipe) != 0) return 1;
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(pipe[1]);
                for (const auto& holder : holders) ::close(holder.second);  // others' ends: theirs to close
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(1);
                for (long i = held; i < held + count; ++i) {
                    char address[32];
                    std::snprintf(address, sizeof address, "127.0.%ld.%ld", 1 + i / 20000, 1 + i % 250);
                    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    sockaddr_in any = loopback(address, 0);
                    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) std::_Exit(1);
                }
                char byte;
                std::_Exit(::read(pipe[0], &byte, 1) < 0);
            }
            ::close(pipe[0]);
            holders.emplace_back(child, pipe[1]);
            held += count;
        }
        // Until every holder has bound its share.
        for (;;) {
            std::ifstream sockstat("/proc/net/sockstat");
            std::string word;
            long inUse = -1;
            while (sockstat >> word)
                if (word == "UDP:") {
                    sockstat >> word >> inUse;
                    break;
                }
            if (inUse >= wanted + 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        bool agree = true;
        const double tables = medianMicroseconds(wanted >= 100000 ? 3 : 9, [&] { agree = agree && ownerFromTables(at) == 0u; });
        const double exact = medianMicroseconds(2001, [&] {
            const kl::SocketLookup lookup = kl::udpSocketReceiving(from, to);
            agree = agree && lookup.found() && lookup.socket.uid == 0;
        });
        std::printf("%-16ld %22.1f %22.1f %10.0f%s\n", wanted, tables, exact, tables / exact,
                    agree ? "" : "  (an answer was wrong)");
        std::fflush(stdout);
    }
    for (auto [child, pipe] : holders) {
        ::close(pipe);
        ::waitpid(child, nullptr, 0);
    }
    ::close(target);
    return 0;
}
