#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "foundation/KLTLogging.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace kl::test {
namespace {

constexpr const char* kRoleArgument = "--kl-child-role";

std::map<std::string, ChildRoleMain>& roles() {
    static std::map<std::string, ChildRoleMain> registered;
    return registered;
}

pid_t gRoleParent = 0;

}  // namespace

ExecList& ExecList::add(std::string item) {
    items_.push_back(std::move(item));
    return *this;
}

ExecList& ExecList::set(std::string_view name, std::string_view value) {
    std::string item = std::string(name) + "=" + std::string(value);
    for (auto& each : items_)
        if (each.size() > name.size() && each.compare(0, name.size(), name) == 0 && each[name.size()] == '=') {
            each = std::move(item);
            return *this;
        }
    return add(std::move(item));
}

char* const* ExecList::data() {
    pointers_.clear();
    for (auto& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
}

ExecList currentEnvironment() {
    ExecList list;
    for (char** each = environ; each && *each; ++each) list.add(*each);
    return list;
}

ChildRoleRegistration::ChildRoleRegistration(const char* name, ChildRoleMain main) { roles()[name] = main; }

ChildRun runChildRole(const std::string& role, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit, ExecList environment) {
    ExecList argv{"/proc/self/exe", kRoleArgument, role};
    for (const auto& argument : arguments) argv.add(argument);
    char* const* args = argv.data();
    char* const* envp = environment.data();
    ChildRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        endWithParent(parent);
        if (::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(126);
        ::execve("/proc/self/exe", args, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::max(0L, long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count()));
    };
    for (;;) {
        pollfd readable{out[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(left()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, size_t(n));
    }
    ::close(out[0]);
    // Its output has ended (or the time is up): the process ends too, or is ended.
    run.ended = waitFor([&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; }, std::chrono::milliseconds(left()));
    if (!run.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
    }
    return run;
}

void roleEndsWithTest() { endWithParent(gRoleParent); }

std::optional<int> runChildRoleIfAsked(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], kRoleArgument) != 0) return std::nullopt;
    gRoleParent = ::getppid();
    const auto found = roles().find(argv[2]);
    if (found == roles().end()) {
        std::fprintf(stderr, "this test binary has no child role %s\n", argv[2]);
        return 126;
    }
    setLogSink(LogSink::Memory);
    const int status = found->second(std::vector<std::string>(argv + 3, argv + argc));
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

}  // namespace kl::test
