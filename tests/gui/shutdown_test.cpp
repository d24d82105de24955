// Shutdown steps and the terminate handler, each in a child process: they end
// the process on failure, and the exit code and the lines are what a user sees.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/shutdown.h"

namespace orvel::gui {
namespace {

// What the parent learns about a child: code stays -1 unless the child exited normally, signal
// stays 0 unless a signal ended it, and err holds everything the child wrote to standard error.
struct ChildResult {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string err;
};

// Forks, runs `body` with standard error on a pipe, and exits 0 when it returns.
ChildResult inChild(const std::function<void()>& body) {
    int fds[2];
    // With no pipe the function forks nothing and returns the default result, so a case's
    // expectations fail instead of running.
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The child's standard error now goes into the pipe, which is how the parent sees the
        // lines the code under test prints.
        dup2(fds[1], STDERR_FILENO);
        body();
        std::fflush(stderr);
        // The flush comes first because _exit does not flush stdio buffers; _exit also skips the
        // test process's atexit handlers and static destructors, which the child inherited.
        _exit(0);
    }
    // The parent drops its write end so that read reaches end-of-file once the child is gone.
    close(fds[1]);
    ChildResult r;
    char buf[4096];
    // The pipe is drained before waitpid, so a child that writes more than the pipe holds cannot
    // block on a reader that is only waiting.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
}

TEST(RunShutdownStep, OutcomesEndTheProcessWithTheirCodes) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void()> body;
        int code;
        const char* line;  // a regular expression for the whole output
    };
    // The hanging body sleeps 10 s against a 200 ms limit; the pattern accepts a reported 200 to
    // 399 ms.
    const std::vector<Case> cases = {
        {"returns", [] {}, 0, R"(\[shutdown\] teardown done: \d+ms\n)"},
        {"std exception", [] { throw std::runtime_error("camera busy"); }, 4,
         R"(\[shutdown\] teardown FAILED after \d+ms: camera busy\n)"},
        {"other exception", [] { throw 7; }, 4,
         R"(\[shutdown\] teardown FAILED after \d+ms: non-std exception\n)"},
        {"hangs", [] { std::this_thread::sleep_for(10s); }, 5,
         R"(\[shutdown\] teardown TIMED OUT after (2\d\d|3\d\d)ms \(network or camera driver wedged\) — terminating process\n)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = inChild([&] { runShutdownStep("teardown", c.body, 200ms); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.line))) << r.err;
    }
}

TEST(LogShutdownStep, WritesOneLine) {
    const ChildResult r = inChild([] { logShutdownStep("main loop exited"); });
    EXPECT_EQ(r.err, "[shutdown] main loop exited\n");
}

TEST(OnTerminate, NamesTheExceptionAndAborts) {
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no exception", [] { std::terminate(); }, "[FATAL] terminate: no active exception\n"},
        {"std exception",
         [] { std::thread([] { throw std::logic_error("worker lost"); }).join(); },
         "[FATAL] terminate: worker lost\n"},
        {"other exception", [] { std::thread([] { throw 3.5; }).join(); },
         "[FATAL] terminate: non-std exception\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = inChild([&] {
            std::set_terminate(onTerminate);
            c.body();
        });
        // An abort means the child did not exit normally, so code and exited are not checked here.
        EXPECT_EQ(r.signal, SIGABRT);
        EXPECT_EQ(r.err, c.line);
    }
}

}  // namespace
}  // namespace orvel::gui
