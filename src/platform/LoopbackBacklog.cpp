#include "platform/LoopbackBacklog.h"

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace kl {
namespace {

// How many flows (a fresh sender port each) a CPU is tried with before it is given up on.
constexpr int kFlows = 4;

struct Descriptor {
    int fd;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A UDP socket on 127.0.0.1 at a free port, its address in bound.
int boundSocket(sockaddr_in& bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bound = loopback();
    socklen_t length = sizeof bound;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Puts the calling thread back on the CPUs it had.
struct AffinityRestorer {
    cpu_set_t original;
    bool saved;
    AffinityRestorer() { saved = ::sched_getaffinity(0, sizeof original, &original) == 0; }
    ~AffinityRestorer() {
        if (saved) ::sched_setaffinity(0, sizeof original, &original);
    }
};

}  // namespace

bool loopbackBacklogsWorkedOff(std::chrono::milliseconds patience) {
    AffinityRestorer affinity;
    if (!affinity.saved) return false;
    std::set<int> unseen;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &affinity.original)) unseen.insert(cpu);
    sockaddr_in receiverAddress{};
    Descriptor receiver(boundSocket(receiverAddress));
    if (receiver.fd < 0) return false;
    for (int flow = 0; flow < kFlows && !unseen.empty(); ++flow) {
        sockaddr_in senderAddress{};
        Descriptor sender(boundSocket(senderAddress));
        // Connected both ways: the receiver takes the sender's datagrams only, and notes the CPU
        // that delivered each (the kernel does so for connected sockets).
        if (sender.fd < 0 ||
            ::connect(sender.fd, reinterpret_cast<sockaddr*>(&receiverAddress), sizeof receiverAddress) != 0 ||
            ::connect(receiver.fd, reinterpret_cast<sockaddr*>(&senderAddress), sizeof senderAddress) != 0)
            return false;
        const std::set<int> trying = unseen;
        for (int cpu : trying) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            // A CPU gone offline meanwhile has handed its backlog to one that is still on.
            if (::sched_setaffinity(0, sizeof one, &one) != 0) {
                unseen.erase(cpu);
                continue;
            }
            const char marker = 'm';
            if (::send(sender.fd, &marker, 1, 0) != 1) return false;
            const auto deadline = std::chrono::steady_clock::now() + patience;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd ready{receiver.fd, POLLIN, 0};
                const int polled = ::poll(&ready, 1, int(std::max<int64_t>(left.count(), 0)));
                if (polled < 0 && errno == EINTR) continue;
                if (polled <= 0) return false;
                break;
            }
            char byte = 0;
            if (::recv(receiver.fd, &byte, 1, MSG_DONTWAIT) != 1) return false;
            int delivered = -1;
            socklen_t length = sizeof delivered;
            if (::getsockopt(receiver.fd, SOL_SOCKET, SO_INCOMING_CPU, &delivered, &length) != 0) return false;
            unseen.erase(delivered);
        }
    }
    return unseen.empty();
}

}  // namespace kl
