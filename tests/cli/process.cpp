/*
 * Runs a program as a child with a merged environment and captured output, and returns its exit
 * code, output and timings to the tests. mergedEnvironment builds the child's environment from
 * this process's own plus overrides. runProcess spawns with stdin on /dev/null, and stderr (and
 * stdout, unless a path is given) on pipes. It drains the pipes with poll until end of file, sends
 * SIGKILL once killAfterMs has passed, and reaps the child. exitSeconds is when the child was
 * reaped; seconds covers the whole call.
 */
#include "cli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

extern char** environ;

namespace orvel::cli::test {

// Overrides are either "KEY=VALUE" to set or a bare "KEY" to remove, and a later override wins.
// Inherited entries without '=' are dropped, and the output is sorted by key. Example: with
// HOME=/h inherited and overrides {"HOME=/t","X"}, the result holds HOME=/t and no X.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const std::size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const std::string& kv : overrides) {
        const std::size_t eq = kv.find('=');
        if (eq == std::string::npos) env.erase(kv);
        else env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    std::vector<std::string> envStrings = mergedEnvironment(options.env);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // O_CLOEXEC keeps the original pipe descriptors out of the child; the dup2 copies on 1 and 2
    // do not carry the flag.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return result;
    if (options.stdoutPath.empty() && ::pipe2(outPipe, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdoutPath.empty()) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    } else {
        // No O_CREAT is given, so stdoutPath must already exist.
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    const int err = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed, or read would never see end of file while the parent
    // itself still holds a writer.
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (err != 0) {
        if (outPipe[0] >= 0) ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.err = std::string("spawn failed: ") + std::strerror(err);
        return result;
    }
    result.pid = pid;

    struct Stream {
        int fd;
        std::string* text;
    };
    std::vector<Stream> open;
    if (outPipe[0] >= 0) open.push_back({outPipe[0], &result.out});
    open.push_back({errPipe[0], &result.err});
    const auto killAt = start + std::chrono::milliseconds(options.killAfterMs);
    int status = 0;
    bool reaped = false;
    const auto secondsSinceStart = [start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // The loop runs until every pipe reaches end of file. The child is reaped along the way with
    // WNOHANG, so exitSeconds records when it ended even while another process keeps a pipe open.
    while (!open.empty()) {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            result.exitSeconds = secondsSinceStart();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              killAt - std::chrono::steady_clock::now())
                              .count();
        // Past the deadline the child gets SIGKILL. The pipes still open are closed below, and the
        // blocking waitpid reaps the child.
        if (left <= 0) {
            result.killed = true;
            ::kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds;
        for (const Stream& s : open) fds.push_back({s.fd, POLLIN, 0});
        // Each poll waits at most 100 ms, so waitpid and the deadline are checked again; with 250
        // ms left it waits 100.
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100))) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The walk goes backwards so erasing entry i does not shift the entries still to visit;
        // fds and open share indices.
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            char buf[4096];
            // A hangup also wakes poll; read then returns 0 and the stream is closed. An EINTR is
            // retried on the next round.
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                open[i].text->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    for (const Stream& s : open) ::close(s.fd);

    if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitSeconds = secondsSinceStart();
    }
    result.seconds = secondsSinceStart();
    // A child killed by a signal gets a negative code: SIGKILL gives -9.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitCode = -WTERMSIG(status);
    return result;
}

}  // namespace orvel::cli::test
