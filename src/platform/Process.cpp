#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kl {

namespace {

std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Waits for pid; the raw status, or -1.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

void keepTail(std::string& kept, const char* data, size_t size, size_t keptBytes) {
    kept.append(data, size);
    if (kept.size() > keptBytes) kept.erase(0, kept.size() - keptBytes);
}

}  // namespace

int runProgram(const std::vector<std::string>& argv) { return runProgramWithInput(argv, -1); }

int runProgramWithInput(const std::vector<std::string>& argv, int standardInput) {
    if (argv.empty()) return -1;
    auto args = argumentVector(argv);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (standardInput >= 0 && ::posix_spawn_file_actions_adddup2(&actions, standardInput, 0) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    return waitFor(pid);
}

ProgramRun runProgramReadingErrors(const std::vector<std::string>& argv, size_t keptBytes) {
    ProgramRun run;
    if (argv.empty()) return run;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    auto args = argumentVector(argv);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        return run;
    }
    // Read until the stream ends or the program has ended: a daemon it started may keep the
    // stream open for as long as it lives.
    const int reading = pipeEnds[0];
    bool ended = false;
    char buffer[4096];
    for (;;) {
        pollfd wanted{reading, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, ended ? 0 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t got = ::read(reading, buffer, sizeof buffer);
            if (got > 0) {
                keepTail(run.errors, buffer, size_t(got), keptBytes);
                continue;
            }
            if (got == 0 || errno != EINTR) break;  // the end of the stream, or an error
            continue;
        }
        if (ended) break;  // nothing more waiting once it ended
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.status = status;
            pid = -1;
            ended = true;
        } else if (done < 0 && errno != EINTR) {
            break;
        }
    }
    ::close(reading);
    if (pid > 0) run.status = waitFor(pid);
    return run;
}

}  // namespace kl
