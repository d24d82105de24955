#pragma once
// zavelscan as a real process for the window tests.
//
// Each test gets a fresh temporary root: HOME and the XDG folders point into
// it, the settings file turns off the update check, uploads and the daemon
// and sends registry lookups to a closed local port; the program starts in
// root/start (so relative paths are tested) under the private Xvfb of the
// test process, and is killed by its pid when it outlives its time-out.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::scanner::test {

struct RunResult {
    int code = -1;        // exit code; -1 when killed or signalled
    pid_t pid = -1;
    std::string err;      // standard error and output
};

class ScannerRun {
public:
    ScannerRun();
    ~ScannerRun();
    ScannerRun(const ScannerRun&) = delete;
    ScannerRun& operator=(const ScannerRun&) = delete;

    const std::string& root() const { return root_; }
    const std::string& startDir() const { return start_; }
    std::string inStart(const std::string& name) const { return start_ + "/" + name; }

    // Starts the program (the build's binary unless `exe`) with `args`;
    // `display` empty: no DISPLAY at all.
    pid_t start(const std::vector<std::string>& args, const std::string& display,
                const std::string& exe = "");
    // Waits for the started program, killing it after `timeout`.
    RunResult wait(std::chrono::seconds timeout = std::chrono::seconds(90));
    RunResult run(const std::vector<std::string>& args, const std::string& display,
                  const std::string& exe = "") {
        start(args, display, exe);
        return wait();
    }
    // Standard error so far.
    std::string errSoFar() const;

private:
    std::string root_;
    std::string start_;
    std::string errPath_;
    pid_t pid_ = -1;
};

// The machine guard port of the scanners this test process starts: a loopback
// port of their own (ORVEL_GUARD_TEST_PORT, chosen once per process unless the
// environment already names one), so they run beside a scanner that holds the
// product's port.
uint16_t testGuardPort();

// This process's environment for a child: DISPLAY set to `display` (none when
// empty), ORVEL_GUARD_TEST_PORT set to testGuardPort(), and the variables named
// in `drop` left out.
std::vector<std::string> childEnvironment(const std::string& display,
                                          const std::vector<std::string>& drop = {});
// `strings` as the null-terminated array exec and posix_spawn take; points into
// `strings`, which must outlive it.
std::vector<char*> execArray(std::vector<std::string>& strings);

// The settings file of a test run at `path` (its folder made): no update
// check, no uploads, the daemon off unless asked for with --daemon, registry
// lookups sent to a closed local port, the presence gate off.
void writeTestSettings(const std::string& path);

// A closed TCP port on 127.0.0.1.
int closedLocalPort();
// The result file as key -> value.
std::optional<std::map<std::string, std::string>> readResultFile(const std::string& path);

}  // namespace orvel::scanner::test
