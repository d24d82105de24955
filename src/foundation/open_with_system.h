#pragma once
// Handing a file or a web address to the desktop: the system "open" command,
// run directly by its absolute path (no shell, no search path).

#include <string>
#include <vector>

namespace orvel::platform {

// Runs the system opener ("/usr/bin/xdg-open" here) with `target` as its one
// argument and waits for it; its exit status, 128 + the signal number when a
// signal ended it, or -1 when it could not be started (logged).
int openWithSystem(const std::string& target);

namespace detail {

// Runs `program` (an absolute path) with `args` as argv[1..] and the process's
// environment, without a shell, and waits for it; the status as openWithSystem.
int runAndWait(const std::string& program, const std::vector<std::string>& args);

}  // namespace detail

}  // namespace orvel::platform
