/*
 * Runs one gtest case of this binary in a child process and reports how it went. The child's
 * environment is the parent's plus the requested changes, all built before fork. The child gets
 * stdout and stderr redirected to a file in a scratch folder and execs /proc/self/exe with a
 * filter naming that case. The parent waits, reads the file and decides pass or fail.
 */
#include "support/media/child_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "support/media/media_fixtures.h"

extern char** environ;

namespace orvel::testsupport {

ChildOutcome runCaseInChild(const std::string& test, const std::vector<EnvChange>& env,
                            void (*before_exec)()) {
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A nullopt value removes the variable. A later change to the same name overrides an earlier
    // one, and the map hands the child its variables sorted by name.
    for (const auto& [name, value] : env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> envText;
    for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {exe.data(), filter.data(), disabled.data(), nullptr};

    ScratchDir dir;
    const std::string outPath = dir.file("child.txt");
    // The file is close-on-exec, but the dup2 copies onto fds 1 and 2 lack that flag, so the
    // child's output survives exec while the original fd closes.
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildOutcome outcome;
    if (fd < 0) return outcome;

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // Runs after the redirection, so anything it writes also lands in child.txt.
        if (before_exec) before_exec();
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fd);
    if (pid < 0) return outcome;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.output = test::readFile(outPath);
    // A signal gives -1. An exec failure shows up as exit code 127 from _exit.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A filter that matches nothing also exits 0: insist on the one passed case.
    outcome.passed = outcome.exit_code == 0 && outcome.output.find("[  PASSED  ] 1 test.") != std::string::npos;
    return outcome;
}

}  // namespace orvel::testsupport
