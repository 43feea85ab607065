// Child processes of a test process, which has threads (the global queue's, IPC sessions', a
// stand-in server's): a lock one of them holds at a fork stays held in the child for good. So a
// forked child makes system calls only until it execs: its arguments and environment are made
// before the fork (ExecList), and code that needs more runs in a process of its own started
// afresh from the test binary (a child role), which begins with one thread.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::test {

// Strings and the null-terminated array of them that execve takes, made before a fork.
class ExecList {
public:
    ExecList() = default;
    ExecList(std::initializer_list<std::string> items) : items_(items) {}
    explicit ExecList(std::vector<std::string> items) : items_(std::move(items)) {}
    ExecList& add(std::string item);
    // name=value, in place of any earlier value of name.
    ExecList& set(std::string_view name, std::string_view value);
    // The array; it allocates, so take it before the fork. Valid until the list changes.
    char* const* data();

private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

// This process's environment now, to change and hand to execve.
ExecList currentEnvironment();

// For a forked child, between fork and exec or after it changed its user (which clears the
// signal): it is killed when the thread that forked it ends, and ends at once if that has already
// happened. parent: the forking process's pid, taken before the fork. Async-signal-safe.
inline void endWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
}

// A child role: a function of the test binary run as the whole of a fresh process of it, with
// the strings it was given; it returns the process's exit status. Declared at namespace scope:
//     KL_CHILD_ROLE(name) { ... return 0; }   (its arguments: `arguments`)
// It runs with the test process's environment (root, home and session folders), logs into the
// memory sink, and its standard output comes back to the test.
using ChildRoleMain = int (*)(const std::vector<std::string>& arguments);
struct ChildRoleRegistration {
    ChildRoleRegistration(const char* name, ChildRoleMain main);
};
#define KL_CHILD_ROLE(name)                                                                                     \
    static int klChildRole_##name(const std::vector<std::string>& arguments);                                    \
    static const ::kl::test::ChildRoleRegistration klChildRoleRegistration_##name(#name, klChildRole_##name);   \
    static int klChildRole_##name([[maybe_unused]] const std::vector<std::string>& arguments)

struct ChildRun {
    bool ended = false;  // false: it was still running at the time limit and was killed
    int status = -1;     // the raw wait status
    std::string output;  // what it wrote on its standard output
};

// Runs the role in a fresh process of this test binary and waits for it to end, killing it at
// the limit. Its standard error is this process's. Call it from the thread that waits (a child
// dies with the thread that started it).
ChildRun runChildRole(const std::string& role, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      ExecList environment = currentEnvironment());

// In a child role that changed its user: ends with the test process again.
void roleEndsWithTest();

// For the test binary's main, before anything else: the exit status of the role the arguments
// ask for (its output flushed), or nothing when they ask for none.
std::optional<int> runChildRoleIfAsked(int argc, char** argv);

}  // namespace kl::test
