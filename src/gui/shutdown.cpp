/*
 * Runs named shutdown steps under a deadline, turns each outcome into a log line and, on failure,
 * a process exit, and also holds the terminate handler and the renderer-loss log. runShutdownStep
 * hands the body to runUnderDeadline and then either returns or calls hardExit: 4 for a throw, 5
 * for a timeout. Every line goes straight to stderr and is flushed at once, so it is written
 * before any exit that follows.
 */
#include "gui/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "foundation/log.h"
#include "gui/renderer.h"

namespace orvel::gui {
namespace {

// The rethrow is the only way to reach the message. A null pointer skips the rethrow and, like a
// non-standard exception, yields "non-std exception".
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "non-std exception";
}

}  // namespace

void runShutdownStep(const std::string& name, const std::function<void()>& body,
                     std::chrono::milliseconds deadline) {
    const DeadlineResult r = runUnderDeadline(body, deadline, std::chrono::milliseconds(10));
    switch (r.status) {
        case DeadlineStatus::Done:
            std::fprintf(stderr, "[shutdown] %s done: %ldms\n", name.c_str(),
                         static_cast<long>(r.elapsed_ms));
            std::fflush(stderr);
            return;
        case DeadlineStatus::Threw:
            std::fprintf(stderr, "[shutdown] %s FAILED after %ldms: %s\n", name.c_str(),
                         static_cast<long>(r.elapsed_ms), describe(r.error).c_str());
            std::fflush(stderr);
            // Both streams are flushed before hardExit so buffered output is not lost if the exit
            // skips normal flushing.
            std::fflush(stdout);
            hardExit(4);
        case DeadlineStatus::TimedOut:
            std::fprintf(stderr,
                         "[shutdown] %s TIMED OUT after %ldms (network or camera driver wedged) "
                         "— terminating process\n",
                         name.c_str(), static_cast<long>(r.elapsed_ms));
            std::fflush(stderr);
            std::fflush(stdout);
            hardExit(5);
    }
}

void logShutdownStep(const char* text) {
    std::fprintf(stderr, "[shutdown] %s\n", text);
    std::fflush(stderr);
}

void reportRendererDeadDialog(const IRenderer& renderer, bool windowVisible, bool e2eRun) {
    // No renderer of this platform has a dialog text; were there one, an
    // end-to-end run or a hidden window would skip it.
    if (renderer.deadDialogText().empty()) return;
    // An end-to-end run takes precedence: it is logged as such even when the window is also
    // hidden.
    if (e2eRun)
        slog("[scanner] renderer dead — e2e mode, dialog skipped\n");
    else if (!windowVisible)
        slog("[scanner] renderer dead — window hidden, dialog skipped\n");
}

void onTerminate() {
    // This is null when terminate was reached without an exception in flight, for example by a
    // direct call.
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        std::fprintf(stderr, "[FATAL] terminate: no active exception\n");
    } else {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[FATAL] terminate: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[FATAL] terminate: non-std exception\n");
        }
    }
    std::fflush(stderr);
    // abort ends the process without running atexit handlers or static destructors, which is why
    // stderr is flushed first.
    std::abort();
}

}  // namespace orvel::gui
