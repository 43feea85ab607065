// Runs a probe where the kernel's socket tables cannot be read: in a child process whose /proc is
// an empty file system holding a FIFO at each of net/tcp, tcp6, udp and udp6. Opening one for
// reading waits for a writer that never comes, so a probe that reads a table never answers. Needs
// root (a mount namespace). The probe is a child role (support/ChildProcess.h): it runs product
// code, so it cannot be a mere fork of the test process, which has threads.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace kl::test {

struct ProbeWithoutTables {
    bool setUp = false;                 // the child could hide the tables
    std::optional<std::string> answer;  // nothing: no answer within the time (it read a table)
};

// The body of a probe's child role: hides the tables from this process, says so, then writes what
// probe answers.
inline int answerWithoutSocketTables(const std::function<std::string()>& probe) {
    const bool hidden = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        ::mount("tables-hidden", "/proc", "tmpfs", 0, "mode=0755") == 0 &&
                        ::mkdir("/proc/net", 0755) == 0 && ::mkfifo("/proc/net/tcp", 0644) == 0 &&
                        ::mkfifo("/proc/net/tcp6", 0644) == 0 && ::mkfifo("/proc/net/udp", 0644) == 0 &&
                        ::mkfifo("/proc/net/udp6", 0644) == 0;
    // Written at once: a probe that reads a table never returns.
    (void)!::write(STDOUT_FILENO, hidden ? "y" : "n", 1);
    if (!hidden) return 1;
    const std::string answer = probe();
    (void)!::write(STDOUT_FILENO, answer.data(), answer.size());
    return 0;
}

// Runs the role (which answers through answerWithoutSocketTables) with the arguments given.
inline ProbeWithoutTables probeWithoutSocketTables(const std::string& role, const std::vector<std::string>& arguments,
                                                   std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const ChildRun run = runChildRole(role, arguments, patience);
    ProbeWithoutTables result;
    result.setUp = !run.output.empty() && run.output[0] == 'y';
    if (result.setUp && run.ended) result.answer = run.output.substr(1);
    return result;
}

}  // namespace kl::test
