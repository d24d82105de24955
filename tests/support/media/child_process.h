#pragma once
// Runs one test case of the current test binary in a child process (fork and
// exec of /proc/self/exe), so cases that change the environment or process
// limits never touch the parent's. The case is named DISABLED_... so it runs
// only when asked for.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::testsupport {

struct ChildOutcome {
    bool passed = false;   // exit code 0 and the one case ran and passed
    int exit_code = -1;    // -1 when ended by a signal
    std::string output;    // the child's standard output and error
};

using EnvChange = std::pair<std::string, std::optional<std::string>>;  // nullopt = unset

// `test` is "Suite.DISABLED_Case". `before_exec` runs in the child between
// fork and exec (async-signal-safe calls only: setrlimit, signal).
ChildOutcome runCaseInChild(const std::string& test, const std::vector<EnvChange>& env,
                            void (*before_exec)() = nullptr);

}  // namespace orvel::testsupport
