// Running another program: by argument list only, never through a shell.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kl {

// Runs argv (argv[0] looked up in PATH unless it holds a "/") and waits for it; the raw wait
// status, or -1 when it could not be started.
int runProgram(const std::vector<std::string>& argv);
// runProgram with standardInput (a descriptor of ours, or -1 for ours) as the program's standard input.
int runProgramWithInput(const std::vector<std::string>& argv, int standardInput);

struct ProgramRun {
    int status = -1;     // the raw wait status, or -1 when the program could not be started
    std::string errors;  // the last bytes it wrote on its standard error
};

// As runProgram, keeping the last keptBytes of the program's standard error (a program that says
// why it failed says so last). Its other streams are this process's own. Reading stops when the
// program has ended, even while a program it started still holds the stream open.
ProgramRun runProgramReadingErrors(const std::vector<std::string>& argv, size_t keptBytes = 16 * 1024);

}  // namespace kl
