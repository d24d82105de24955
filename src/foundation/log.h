#pragma once
// Process-wide diagnostics: the time-stamped log line, running a step under a
// deadline, and ending the process at once.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

namespace orvel {

// How a runUnderDeadline call ended.
enum class DeadlineStatus : int {
    Done = 0,      // the function returned
    Threw = 1,     // the function threw; DeadlineResult::error holds what
    TimedOut = 2,  // the deadline passed first; the function's thread keeps running, detached
};

// Outcome of one runUnderDeadline call.
struct DeadlineResult {
    DeadlineStatus status = DeadlineStatus::Done;
    std::exception_ptr error;  // set only with Threw
    int64_t elapsed_ms = 0;    // whole milliseconds from the call's start to the end of the wait
};

// Writes "[HH:MM:SS.mmm] " and the printf-style text to standard error under one
// process-wide mutex, then flushes; the caller ends the format with its own "\n".
void slog(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Runs `function` on a thread of its own and waits at most `deadline`, checking
// every `poll` (a poll below 1 ms spins). Never rethrows the function's exception.
DeadlineResult runUnderDeadline(std::function<void()> function, std::chrono::milliseconds deadline,
                                std::chrono::milliseconds poll);

// Ends the process now with `code`: no static destructors, no exit handlers, no
// flushing of stdio buffers (callers flush what they need first).
[[noreturn]] void hardExit(int code) noexcept;

}  // namespace orvel
