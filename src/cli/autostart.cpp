#include "cli/autostart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ipc/transport.h"

extern char** environ;

namespace orvel::cli {

namespace {

constexpr int kFirstConnectMs = 300;
constexpr int kRetryConnectMs = 500;
constexpr int kRetryPauseMs = 300;

bool nameExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Starts `exe --daemon` as the leader of a new session with stdin, stdout and
// stderr on /dev/null, no other descriptor, an empty signal mask and default
// signal handling, so it neither holds the caller's pipes open (a caller
// reading zavelctl's output would wait for the daemon to end) nor writes its
// log into them. posix_spawn, not the PATH-searching form: the path is used
// as it is. 0 on success, else the error number.
int spawnDaemon(const std::string& exe, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0) return err;
    if (int err = posix_spawnattr_init(&attr); err != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return err;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (err == 0) {
        err = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0) {
        std::string arg0 = exe;
        std::string arg1 = "--daemon";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        err = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

// What the started program's exit code says about it, as " (...)", or "".
// 1 is the scanner's own start failure: the machine guard held by another
// scanner, or no window (no display). 127 and 126 come before the scanner
// runs at all: the dynamic loader ends with 127 when a library is missing,
// and a wrapper script's shell ends with 127 or 126 when the program it
// runs is missing or may not be executed.
const char* exitMeaning(int code) {
    switch (code) {
    case 1:
        return " (another scanner holds this machine, or it could not open its window)";
    case 126:
        return " (the scanner program could not be started: it is not executable, or not a program "
               "this machine can run)";
    case 127:
        return " (the scanner program could not be started: a file or library it needs is missing)";
    default:
        return "";
    }
}

// The started daemon has ended: with code 0 it handed off to a daemon that
// was already starting (another client autostarted at the same moment), so
// waiting for the endpoint goes on; any other end is final. False while the
// child still runs or after a clean hand-off. The daemon's own log went to
// /dev/null, so the line says what the end means and where the client
// looked: a daemon of another XDG_RUNTIME_DIR holds the machine but is not
// found there.
bool daemonFailed(pid_t pid, bool& reaped) {
    if (reaped) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != pid) return false;
    reaped = true;
    const std::string endpoint = platform::ipcEndpointName();
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return false;
        std::fprintf(stderr, "daemon exited with code %d%s; nothing answers at %s\n", code,
                     exitMeaning(code), endpoint.c_str());
    } else if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "daemon killed by signal %d; nothing answers at %s\n", WTERMSIG(status),
                     endpoint.c_str());
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string findDaemonExecutable() {
    if (const char* env = std::getenv("ORVEL_DAEMON_EXE"); env != nullptr && env[0] != '\0') {
        return env;
    }
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // A full buffer may hold a cut path: treat it as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    const std::string self(buf, static_cast<std::size_t>(n));
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    const std::string dir = self.substr(0, slash + 1);
    for (const char* name : {"zavelscan", "ОрвелZEZ_Сканер"}) {
        if (nameExists(dir + name)) return dir + name;
    }
    return {};
}

bool nothingListening(const std::string& connectError) {
    return connectError == std::string("connect: ") + std::strerror(ENOENT) ||
           connectError == std::string("connect: ") + std::strerror(ECONNREFUSED);
}

std::unique_ptr<platform::IIpcClient> connectOrAutostart(const CliArgs& args,
                                                         Clock::time_point deadline,
                                                         int& exitCode) {
    auto client = platform::makeIpcClient();
    if (client->connect(kFirstConnectMs)) return client;
    exitCode = 4;
    if (const std::string error = client->lastError(); !nothingListening(error)) {
        // An endpoint we may not use: a daemon started now could not use it either.
        std::fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }
    if (args.no_autostart) {
        std::fprintf(stderr, "daemon not running (--no-autostart)\n");
        return nullptr;
    }
    const std::string exe = findDaemonExecutable();
    pid_t pid = -1;
    if (exe.empty() || spawnDaemon(exe, pid) != 0) {
        std::fprintf(stderr, "cannot find/start daemon exe\n");
        return nullptr;
    }
    // Two clients starting daemons at once: the second daemon finds the first
    // and hands off to it (which raises the first daemon's window), then ends
    // with code 0; its client goes on waiting and connects to the first.
    // Neither the connect nor the pause runs past the command's deadline.
    const auto leftMs = [deadline](long long cap) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, cap));
    };
    bool reaped = false;
    while (Clock::now() < deadline) {
        if (daemonFailed(pid, reaped)) return nullptr;
        client = platform::makeIpcClient();
        if (client->connect(leftMs(kRetryConnectMs))) return client;
        if (daemonFailed(pid, reaped)) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(leftMs(kRetryPauseMs)));
    }
    std::fprintf(stderr, "daemon did not come up within %d s\n", args.timeout);
    return nullptr;
}

int runDaemonCommand() {
    if (auto probe = platform::makeIpcClient(); !probe->connect(0) && !nothingListening(probe->lastError())) {
        std::fprintf(stderr, "%s\n", probe->lastError().c_str());
        return 4;
    }
    const std::string exe = findDaemonExecutable();
    if (exe.empty()) {
        std::fprintf(stderr, "cannot find daemon exe (set ORVEL_DAEMON_EXE)\n");
        return 4;
    }
    std::string arg0 = exe;
    std::string arg1 = "--daemon";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    ::execv(exe.c_str(), argv);
    std::fprintf(stderr, "exec daemon failed\n");
    return 4;
}

}  // namespace orvel::cli
