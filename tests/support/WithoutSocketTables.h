// Runs a probe where the kernel's socket tables cannot be read: in a child process whose /proc is
// an empty file system holding a FIFO at each of net/tcp, tcp6, udp and udp6. Opening one for
// reading waits for a writer that never comes, so a probe that reads a table never answers. Needs
// root (a mount namespace).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kl::test {

struct ProbeWithoutTables {
    bool setUp = false;                 // the child could hide the tables
    std::optional<std::string> answer;  // nothing: no answer within the time (it read a table)
};

inline ProbeWithoutTables probeWithoutSocketTables(const std::function<std::string()>& probe,
                                                   std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        char status = 'n';  // not set up
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tables-hidden", "/proc", "tmpfs", 0, "mode=0755") == 0 && ::mkdir("/proc/net", 0755) == 0 &&
            ::mkfifo("/proc/net/tcp", 0644) == 0 && ::mkfifo("/proc/net/tcp6", 0644) == 0 &&
            ::mkfifo("/proc/net/udp", 0644) == 0 && ::mkfifo("/proc/net/udp6", 0644) == 0)
            status = 'y';
        (void)!::write(pipe[1], &status, 1);
        if (status == 'y') {
            const std::string answer = probe();
            (void)!::write(pipe[1], answer.data(), answer.size());
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    ProbeWithoutTables result;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{pipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0) ended = true;
        else received.append(buffer, size_t(n));
    }
    ::close(pipe[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    result.setUp = !received.empty() && received[0] == 'y';
    if (result.setUp && ended) result.answer = received.substr(1);
    return result;
}

}  // namespace kl::test
