#include "foundation/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace orvel {

namespace {

// Innermost lock of the program: held only while one line is written. Never
// destroyed, so that threads still logging during process exit find it intact.
std::mutex& logMutex() {
    static auto* mu = new std::mutex;
    return *mu;
}

// Shared by the caller and the worker thread; the last of the two frees it, so a
// worker that outlives its deadline never touches freed memory.
struct DeadlineState {
    std::function<void()> function;
    std::atomic<bool> done{false};  // released after error is stored
    std::exception_ptr error;
};

}  // namespace

void slog(const char* format, ...) noexcept {
    // The clock is read before the lock: under contention two lines may come out
    // with their times in the opposite order, which is accepted.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[16] = {0};
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);

    std::lock_guard<std::mutex> lock(logMutex());
    std::fprintf(stderr, "[%s.%03d] ", stamp, ms);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

DeadlineResult runUnderDeadline(std::function<void()> function, std::chrono::milliseconds deadline,
                                std::chrono::milliseconds poll) {
    using Clock = std::chrono::steady_clock;
    auto state = std::make_shared<DeadlineState>();
    state->function = std::move(function);
    const auto start = Clock::now();
    const auto until = start + deadline;

    std::thread worker([state] {
        try {
            // An empty function throws std::bad_function_call and counts as Threw.
            state->function();
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done.store(true, std::memory_order_release);
    });

    if (!state->done.load(std::memory_order_acquire)) {
        if (poll >= std::chrono::milliseconds(1)) {
            // The deadline is tested only before each sleep, so the wait may
            // overrun it by up to one poll interval.
            for (;;) {
                if (Clock::now() >= until) break;
                std::this_thread::sleep_for(poll);
                if (state->done.load(std::memory_order_acquire)) break;
            }
        } else {
            while (Clock::now() < until && !state->done.load(std::memory_order_acquire)) {
            }
        }
    }

    DeadlineResult result;
    const bool done = state->done.load(std::memory_order_acquire);
    result.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (done) {
        worker.join();
        if (state->error) {
            result.status = DeadlineStatus::Threw;
            result.error = state->error;
        } else {
            result.status = DeadlineStatus::Done;
        }
    } else {
        worker.detach();
        result.status = DeadlineStatus::TimedOut;
    }
    return result;
}

void hardExit(int code) noexcept { _exit(code); }

}  // namespace orvel
