/*
 * Tests the logging and timing helpers. slog writes a time-stamped line to stderr without mixing
 * lines from concurrent threads. runUnderDeadline runs a function on another thread and reports
 * Done, Threw or TimedOut, with the elapsed time and any captured exception. hardExit ends the
 * process with a code and skips atexit handlers. StderrCapture gathers what slog writes so the
 * text can be matched against a pattern.
 */
#include "foundation/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using orvel::DeadlineStatus;
using orvel::runUnderDeadline;

// ---- slog ------------------------------------------------------------------------

TEST(Slog, PrefixesTimeAndKeepsCallersText) {
    orvel::testsupport::StderrCapture capture;
    orvel::slog("camera %d opened: %s\n", 2, "usb");
    const std::string text = capture.text();
    // The prefix is the time as HH:MM:SS.mmm in brackets, followed by the caller's formatted text
    // with its own newline.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] camera 2 opened: usb\n)")))
        << text;
}

TEST(Slog, LinesFromTwoThreadsNeverInterleave) {
    constexpr int kLines = 300;
    orvel::testsupport::StderrCapture capture;
    // Both writers wait on the latch, so their loops start together and really overlap.
    std::latch start(2);
    auto writer = [&](const char* tag) {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) orvel::slog("%s line %d of a fairly long text\n", tag, i);
    };
    std::thread a(writer, "alpha");
    std::thread b(writer, "beta");
    a.join();
    b.join();

    std::istringstream lines(capture.text());
    const std::regex whole(R"(\[\d\d:\d\d:\d\d\.\d{3}\] (alpha|beta) line \d+ of a fairly long text)");
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // Every line must match whole and none may be lost: 2 × 300 = 600 lines.
    EXPECT_EQ(count, 2 * kLines);
}

// ---- runUnderDeadline -------------------------------------------------------------

TEST(RunUnderDeadline, FunctionThatReturnsIsDone) {
    bool ran = false;
    // A generous deadline with a 10 ms poll, so a quick function must report an elapsed time below
    // the deadline.
    const auto r = runUnderDeadline([&] { ran = true; }, 10000ms, 10ms);
    EXPECT_EQ(r.status, DeadlineStatus::Done);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(r.error);
    EXPECT_GE(r.elapsed_ms, 0);
    EXPECT_LT(r.elapsed_ms, 10000);
}

TEST(RunUnderDeadline, FunctionThatThrowsIsReportedNotRethrown) {
    const auto r = runUnderDeadline([] { throw std::runtime_error("camera wedged"); }, 10000ms, 10ms);
    ASSERT_EQ(r.status, DeadlineStatus::Threw);
    ASSERT_TRUE(r.error);
    try {
        std::rethrow_exception(r.error);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "camera wedged");
    }
}

TEST(RunUnderDeadline, EmptyFunctionCountsAsThrown) {
    // Calling an empty std::function throws bad_function_call, which is captured and reported as
    // Threw rather than Done.
    const auto r = runUnderDeadline(std::function<void()>(), 10000ms, 10ms);
    ASSERT_EQ(r.status, DeadlineStatus::Threw);
    EXPECT_THROW(std::rethrow_exception(r.error), std::bad_function_call);
}

// A function blocked past the deadline times out; it is released afterwards and
// must still finish cleanly on its detached thread (the sanitizer build checks
// that it touches no freed memory).
struct Gate {
    std::latch release{1};
    std::latch finished{1};
};

void expectTimesOutThenFinishes(std::chrono::milliseconds deadline, std::chrono::milliseconds poll) {
    // The gate is shared, so the function still owns it after this frame returns and the function
    // runs on alone.
    auto gate = std::make_shared<Gate>();
    const auto r = runUnderDeadline(
        [gate] {
            gate->release.wait();
            gate->finished.count_down();
            throw std::runtime_error("late failure goes nowhere");
        },
        deadline, poll);
    EXPECT_EQ(r.status, DeadlineStatus::TimedOut);
    EXPECT_FALSE(r.error);
    // Elapsed time is at least the deadline, so a timeout is never reported early.
    EXPECT_GE(r.elapsed_ms, deadline.count());
    // The function is released, and the test waits until it has passed its count-down before the
    // test ends. The exception it throws afterwards is reported nowhere.
    gate->release.count_down();
    gate->finished.wait();
}

TEST(RunUnderDeadline, BlockedFunctionTimesOutAndFinishesLater) {
    expectTimesOutThenFinishes(100ms, 10ms);
}

// A zero deadline or a zero poll must still return TimedOut instead of waiting on the blocked
// function.
TEST(RunUnderDeadline, ZeroDeadlineOrZeroPollNeverWaitsForABlockedFunction) {
    expectTimesOutThenFinishes(0ms, 10ms);
    expectTimesOutThenFinishes(0ms, 0ms);
    expectTimesOutThenFinishes(20ms, 0ms);  // spinning wait
}

// With no pause between checks, completion is still noticed well before the 10 s deadline.
TEST(RunUnderDeadline, SpinningWaitStillSeesCompletion) {
    std::latch started(1);
    const auto r = runUnderDeadline([&] { started.count_down(); }, 10000ms, 0ms);
    EXPECT_EQ(r.status, DeadlineStatus::Done);
    started.wait();
}

// ---- hardExit --------------------------------------------------------------------

TEST(HardExitDeathTest, EndsWithCodeAndSkipsExitHandlers) {
    // The child registers an exit handler that prints a line. hardExit must end with code 5
    // without running the handler, so its text must be absent from stderr.
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("exit handler ran\n", stderr); });
            std::fputs("before exit\n", stderr);
            orvel::hardExit(5);
        },
        testing::ExitedWithCode(5), testing::Not(testing::HasSubstr("exit handler ran")));
}

}  // namespace
