/*
 * Starts a program by its absolute path with posix_spawn and blocks until it ends, turning the
 * wait status into one int; openWithSystem is that call with the desktop opener and a single
 * target.
 */
#include "foundation/open_with_system.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace orvel::platform {

namespace {

constexpr const char* kOpener = "/usr/bin/xdg-open";

}  // namespace

namespace detail {

int runAndWait(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    const size_t slash = program.rfind('/');
    // argv[0] is the last path component of the program, so "/usr/bin/xdg-open" gives "xdg-open";
    // a name with no slash is used whole.
    owned.push_back(slash == std::string::npos ? program : program.substr(slash + 1));
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // posix_spawn, not posix_spawnp: the program is named by its absolute path,
    // so nothing on PATH can stand in for it.
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        std::fprintf(stderr, "[platform] posix_spawn(%s) failed: %d\n", program.c_str(), rc);
        return -1;
    }
    int status = 0;
    pid_t waited;
    // waitpid is retried when a signal interrupts it, so a handler that fires during the wait does
    // not lose the child's status.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by signal 15 gives 143, the shell's convention.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace detail

int openWithSystem(const std::string& target) { return detail::runAndWait(kOpener, {target}); }

}  // namespace orvel::platform
