/*
 * Runs zavelscan as a child process for the tests. ScannerRun's constructor makes a temporary
 * root, points this process's HOME, XDG folders and TMPDIR into it and writes the settings file
 * there. start spawns the program in root/start with standard error and output sent to one file,
 * which errSoFar reads while the program runs. wait reaps the child and kills it on time-out.
 * testGuardPort exports the guard port once, so every environment that childEnvironment copies
 * carries it.
 */
#include "main/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "foundation/instance_guard.h"
#include "support/paths/paths.h"

extern char** environ;

namespace orvel::scanner::test {
namespace fs = std::filesystem;

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
// socket is then closed, so nothing listens there.
int closedLocalPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The lambda runs once per process. A port other than the product's is kept as chosen. Otherwise a
// closed local port is picked and written to ORVEL_GUARD_TEST_PORT, overwriting any value, so
// every child that inherits environ guards that port.
uint16_t testGuardPort() {
    static const uint16_t port = [] {
        const uint16_t chosen = platform::machineGuardPort();
        if (chosen != platform::kMachineGuardPort) return chosen;
        const uint16_t own = static_cast<uint16_t>(closedLocalPort());
        setenv("ORVEL_GUARD_TEST_PORT", std::to_string(own).c_str(), 1);
        return own;
    }();
    return port;
}

std::vector<std::string> childEnvironment(const std::string& display,
                                          const std::vector<std::string>& drop) {
    // Called only for its side effect: on the first call it puts ORVEL_GUARD_TEST_PORT into
    // environ before the loop below copies it.
    testGuardPort();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // The name is the text before the first '='. DISPLAY is always dropped here and added back
        // only when `display` is not empty, so an empty `display` leaves the child with no DISPLAY
        // at all.
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
        env.push_back(entry);
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

std::vector<char*> execArray(std::vector<std::string>& strings) {
    std::vector<char*> array;
    for (std::string& s : strings) array.push_back(s.data());
    array.push_back(nullptr);
    return array;
}

// The variables are set on this test process, so every later childEnvironment hands them on. The
// settings are written only after HOME and the XDG folders point into root_.
ScannerRun::ScannerRun() {
    char tmpl[] = "/tmp/zavelscan_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    start_ = root_ + "/start";
    fs::create_directories(start_);
    errPath_ = root_ + "/stderr.txt";
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    setenv("TMPDIR", root_.c_str(), 1);
    writeTestSettings(Config::default_path());
}

// Each call asks for a fresh closed port, so registry lookups fail at once instead of reaching a
// real host.
void writeTestSettings(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    const nlohmann::json j = {
        {"device_id", "d-00c0ffee"},
        {"auto_update_check", false},
        {"upload_consent", false},
        {"daemon_enabled", false},
        {"registry_host", "127.0.0.1:" + std::to_string(closedLocalPort())},
        {"pipeline_params", {{"presence_gate_enabled", false}}},
    };
    std::ofstream(path) << j.dump(2);
}

// A child that was started but never waited for is killed and reaped here. remove_all takes an
// error_code so the destructor cannot throw.
ScannerRun::~ScannerRun() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

namespace {

// Under AddressSanitizer: libasan (it must come first) and Mesa's software
// driver, preloaded into the program. GLFW unloads the GL libraries when it
// terminates, and the driver goes with them; the leak check at exit then sees
// the driver's still-referenced state as leaks from an unknown module that no
// suppression by library name can match. Kept loaded, it is neither.
std::string sanitizerPreload() {
#if defined(__SANITIZE_ADDRESS__)
    // Only the line that maps libasan counts. Its path, from the first '/' to the end, goes first
    // in the result, as "libasan-path:driver". The result is empty when the driver is absent, when
    // libasan is not mapped, or in a build without AddressSanitizer.
    const char* driver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find('/');
        if (at == std::string::npos || line.find("/libasan.so") == std::string::npos) continue;
        if (!fs::exists(driver)) return {};
        return line.substr(at) + ":" + driver;
    }
#endif
    return {};
}

}  // namespace

pid_t ScannerRun::start(const std::vector<std::string>& args, const std::string& display,
                        const std::string& exe) {
    const std::string program = exe.empty() ? testsupport::builtFile(ZAVELSCAN_EXE) : exe;
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv = execArray(argStrings);

    // The program must restrict FFmpeg itself, not inherit the test's setting.
    std::vector<std::string> envStrings =
        childEnvironment(display, {"LD_PRELOAD", "OPENCV_FFMPEG_CAPTURE_OPTIONS"});
    envStrings.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    if (const std::string preload = sanitizerPreload(); !preload.empty())
        envStrings.push_back("LD_PRELOAD=" + preload);
    std::vector<char*> envp = execArray(envStrings);

    // The file actions run in order in the child: change into start_, open errPath_ as fd 2
    // (truncated), then copy fd 2 onto fd 1. Doing the copy before the open would leave stdout on
    // the old stream.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, start_.c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    // posix_spawn, not posix_spawnp: `program` is used as a path and PATH is not searched. On
    // failure pid_ becomes -1, so wait returns its default result at once.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_;
}

std::string ScannerRun::errSoFar() const {
    std::ifstream in(errPath_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls with WNOHANG every 20 ms. Past the deadline it sends SIGKILL and blocks until the child is
// reaped, so the code is then -1. pid_ is reset so the destructor does not kill the pid again. The
// error text is read after the exit, so it is complete.
RunResult ScannerRun::wait(std::chrono::seconds timeout) {
    RunResult r;
    r.pid = pid_;
    if (pid_ <= 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = errSoFar();
    return r;
}

// A missing file gives nullopt and an empty file an empty map. Lines without '=' are skipped. The
// value runs from after the first '=' to the end, so "a=b=c" maps a to "b=c". A repeated key keeps
// its last value.
std::optional<std::map<std::string, std::string>> readResultFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

}  // namespace orvel::scanner::test
