#pragma once
// Runs a program as a real child process, as a calling script would, and
// collects its exit status and output.

#include <string>
#include <vector>

namespace orvel::cli::test {

struct ProcessOptions {
    std::vector<std::string> env;  // "NAME=value" overrides, "NAME" alone removes it
    std::string stdoutPath;        // when set, standard output goes to this file instead of a pipe
    std::string cwd;               // working directory, when set
    int killAfterMs = 20000;       // a hung child is killed (and the result says so)
};

struct ProcessResult {
    int exitCode = -1;       // -signal when killed by a signal
    bool killed = false;     // killAfterMs ran out
    std::string out;
    std::string err;
    double seconds = 0;      // until both pipes reached end of file and the child was reaped
    double exitSeconds = 0;  // until the child itself ended
    int pid = -1;
};

// This process's environment with `overrides` ("NAME=value" replaces,
// "NAME" alone removes), one "NAME=value" each.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides);

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace orvel::cli::test
