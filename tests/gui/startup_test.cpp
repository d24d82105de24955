// Start-up task, splash loop and the two teardowns of an interrupted start.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "fake_renderer.h"
#include "gui/startup.h"

namespace orvel::gui {
namespace {

using test::FakeRenderer;

// Polls status() every millisecond until the worker leaves kRunning, so a later check sees a
// finished task instead of racing the worker thread.
void waitDone(const StartupTask& task) {
    while (task.status() == StartupTask::kRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One scripted start-up body, with the status it must end in, a text that error() must contain,
// and the text the log line must end with.
struct TaskCase {
    const char* name;
    std::function<bool()> body;
    int32_t status;
    // Matched with find, so an empty text accepts any error, including an empty one.
    const char* error;
    const char* logTail;  // what the log line ends with
};

// Each body runs to the end through join(). The table covers a true return, a false return, a std
// exception whose message becomes error(), a non-std throw reported as "non-std exception", and a
// null body reported as kThrew with "bad_function_call".
TEST(StartupTask, StatusErrorAndLogLine) {
    const std::vector<TaskCase> cases = {
        {"ok", [] { return true; }, StartupTask::kOk, "", "ok in "},
        {"failed", [] { return false; }, StartupTask::kFailed, "", "failed in "},
        {"threw std", []() -> bool { throw std::runtime_error("engine: bad model"); },
         StartupTask::kThrew, "engine: bad model", "THREW after "},
        {"threw other", []() -> bool { throw 42; }, StartupTask::kThrew, "non-std exception",
         "THREW after "},
        {"no body", nullptr, StartupTask::kThrew, "bad_function_call", "THREW after "},
    };
    for (const TaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts onDone calls. Every case expects exactly one, whether the body returned or threw.
        std::atomic<int> doneCalls{0};
        StartupTask task("app init", c.body, [&] { ++doneCalls; });
        task.join();
        EXPECT_EQ(task.status(), c.status);
        EXPECT_NE(task.error().find(c.error), std::string::npos) << task.error();
        EXPECT_GE(task.elapsedMs(), 0);
        EXPECT_EQ(doneCalls.load(), 1);
        // logStartupTask writes to stderr, so the gtest capture collects the single line to match.
        testing::internal::CaptureStderr();
        logStartupTask(task);
        const std::string line = testing::internal::GetCapturedStderr();
        // The line must contain the "] [startup] <name>: " prefix followed by the status text, for
        // example "ok in " for kOk.
        EXPECT_NE(line.find(std::string("] [startup] app init: ") + c.logTail), std::string::npos)
            << line;
        // Only a thrown task puts its error after the elapsed "ms: " and ends the line with it.
        if (c.status == StartupTask::kThrew) {
            EXPECT_NE(line.find("ms: " + task.error() + "\n"), std::string::npos) << line;
        }
    }
}

// An exception from onDone must not change the body's kOk result. A task that is still running
// logs "running in 0ms".
TEST(StartupTask, ThrowingOnDoneKeepsStatusAndRunningTaskLogsZero) {
    StartupTask task("app init", [] { return true; },
                     [] { throw std::runtime_error("wake failed"); });
    task.join();
    EXPECT_EQ(task.status(), StartupTask::kOk);

    // The body spins on this flag, so the task stays kRunning while it is logged.
    std::atomic<bool> release{false};
    StartupTask slow("slow", [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }, nullptr);
    testing::internal::CaptureStderr();
    logStartupTask(slow);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[startup] slow: running in 0ms\n"),
              std::string::npos);
    // The flag must be set before join. Only this thread sets it, so joining first would wait
    // forever.
    release = true;
    slow.join();
    slow.join();  // joining twice is harmless
}

// A window whose answers a test scripts; counts waits and frames.
struct FakeWindow final : ISplashWindow {
    // waitEvents calls this with -1, and drawSplashFrame calls it with the frame index before that
    // frame is counted. A script can react to either one, and can also read waits and frames.
    std::function<void(int)> onFrame;  // called with the frame number
    // The defaults describe an open, restored, visible window, so an unscripted loop only draws.
    bool close = false, iconic = false, shown = true;
    int frames = 0, waits = 0;
    double lastWait = 0;
    bool shouldClose() override { return close; }
    bool iconified() override { return iconic; }
    bool visible() override { return shown; }
    // Counts each wait and keeps the last timeout, in seconds, before running the script.
    void waitEvents(double s) override {
        ++waits;
        lastWait = s;
        if (onFrame) onFrame(-1);
    }
    // The script sees the index before it is counted, so onFrame(2) runs during the third frame.
    void drawSplashFrame() override {
        if (onFrame) onFrame(frames);
        ++frames;
    }
};

// Checks runSplashLoop's return code for a task that ends before the loop, a task that ends while
// frames are drawn, and each of the three interrupts.
TEST(SplashLoop, EndsForEachReason) {
    std::atomic<bool> release{false};
    // Blocks until release is set, keeping the task running for as long as the script wants.
    auto blocking = [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    };

    {  // a finished task: 0 at once, no frame drawn
        StartupTask task("done", [] { return true; }, nullptr);
        waitDone(task);
        FakeRenderer r;
        FakeWindow w;
        // The task has already finished, so the loop returns kSplashTaskDone without drawing. A
        // null update query is accepted.
        EXPECT_EQ(runSplashLoop(r, w, task, nullptr), kSplashTaskDone);
        EXPECT_EQ(w.frames, 0);
    }
    {  // frames until the task ends
        release = false;
        StartupTask task("app init", blocking, nullptr);
        FakeRenderer r;
        FakeWindow w;
        // At frame index 2 the script releases the body and waits for it to finish. The loop's
        // next check then sees the task done, after frames 0, 1 and 2: three frames.
        w.onFrame = [&](int f) {
            if (f == 2) {
                release = true;
                waitDone(task);
            }
        };
        EXPECT_EQ(runSplashLoop(r, w, task, nullptr), kSplashTaskDone);
        EXPECT_EQ(w.frames, 3);
    }
    // Each arm sets one condition: the window's close flag, the flag read by the update callback
    // passed to runSplashLoop, or the renderer's dead flag.
    struct Interrupt {
        const char* name;
        int expected;
        std::function<void(FakeRenderer&, FakeWindow&, bool&)> arm;
    };
    const std::vector<Interrupt> interrupts = {
        {"window closed", kSplashWindowClosed, [](FakeRenderer&, FakeWindow& w, bool&) { w.close = true; }},
        {"shutdown for update", kSplashShutdownForUpdate, [](FakeRenderer&, FakeWindow&, bool& u) { u = true; }},
        {"renderer dead", kSplashRendererDead, [](FakeRenderer& r, FakeWindow&, bool&) { r.dead = true; }},
    };
    for (const Interrupt& c : interrupts) {
        SCOPED_TRACE(c.name);
        release = false;
        StartupTask task("app init", blocking, nullptr);
        FakeRenderer r;
        FakeWindow w;
        bool update = false;
        // Hidden at first (waits), then occluded (waits), then drawn, then interrupted.
        w.shown = false;
        // Trace: the hidden window makes the loop wait (waits 1), and the script then shows it but
        // occludes the renderer. The loop waits again (waits 2) and the script clears the
        // occlusion. Frames 0 and 1 are drawn, and frame 1 arms the interrupt, giving 2 waits and
        // 2 frames.
        w.onFrame = [&](int f) {
            if (w.waits == 1) w.shown = true, r.occluded = true;
            if (w.waits == 2) r.occluded = false;
            if (f == 1) c.arm(r, w, update);
        };
        EXPECT_EQ(runSplashLoop(r, w, task, [&] { return update; }), c.expected);
        EXPECT_EQ(w.waits, 2);
        EXPECT_EQ(w.frames, 2);
        // splashInterruptName maps each code back to the case's name.
        EXPECT_STREQ(splashInterruptName(c.expected), c.name);
        // Lets the blocked body return. Without it, the task's thread would keep spinning on the
        // flag.
        release = true;
    }
}

// The entry point's objects, as fakes that record the order of teardown.
struct Objects {
    FakeRenderer renderer;
    // Every teardown case expects logo.id to end at 0, with deleteTexture among the renderer's
    // calls.
    DebugFrameTex logo{5, 10, 10, nullptr};
    e2e::ExitGate gate;
    // Each callback appends its tag here, so a test can compare the exact sequence of teardown
    // steps.
    std::vector<std::string> order;
    // The returned StartupObjects points into this Objects and captures this, so it must not
    // outlive it.
    StartupObjects make() {
        StartupObjects o;
        o.renderer = &renderer;
        o.logo = &logo;
        o.gate = &gate;
        o.windowVisible = [] { return true; };
        o.hideWindow = [this] { order.push_back("hide"); };
        o.cancelAppInit = [this] { order.push_back("cancel"); };
        o.destroyDaemonSession = [this] { order.push_back("session"); };
        o.appShutdown = [this] { order.push_back("app.shutdown"); };
        o.destroyImGuiContext = [this] { order.push_back("imgui"); };
        return o;
    }
};

// Runs both teardowns with and without an e2e run and with a live or dead renderer, then checks
// the exit code, the result file, and the order of the teardown steps.
TEST(Teardown, CodesOfBothTeardowns) {
    // The directory name includes the process id, so concurrent test processes do not share result
    // files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("gui_teardown_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        bool e2eRun;
        bool dead;
        bool initFailure;
        int code;
        bool resultFile;
    };
    // Exit codes: a close gives 0, or 12 in an e2e run. A dead renderer gives 1, or 13 and a
    // result file in an e2e run. An init failure gives 1, or 12 in an e2e run.
    const std::vector<Case> cases = {
        {"closed", false, false, false, 0, false},
        {"closed in e2e run", true, false, false, 12, false},
        {"renderer dead", false, true, false, 1, false},
        {"renderer dead in e2e run", true, true, false, 13, true},
        {"init failed", false, false, true, 1, false},
        {"init failed in e2e run", true, false, true, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Objects objects;
        objects.renderer.dead = c.dead;
        // Each case gets its own result path, so one case's file cannot satisfy another case's
        // exists() check.
        objects.gate.options.enabled = c.e2eRun;
        objects.gate.options.resultPath = (dir / (std::string(c.name) + ".txt")).string();
        StartupObjects o = objects.make();
        testing::internal::CaptureStderr();
        int code = 0;
        if (c.initFailure) {
            code = teardownAfterInitFailure(o);
        } else {
            // A finished task is passed, so earlyTeardown logs the task's line before its own done
            // line.
            StartupTask task("app init", [] { return true; }, nullptr);
            code = earlyTeardown(o, "early teardown (startup interrupted: model load)", &task);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(std::filesystem::exists(objects.gate.options.resultPath), c.resultFile);
        // Every path clears the logo and destroys the ImGui context last. The renderer sees the
        // texture deletion, the backend shutdown and the window destruction, in that order.
        EXPECT_EQ(objects.logo.id, 0u);
        EXPECT_EQ(objects.order.back(), "imgui");
        EXPECT_EQ(objects.renderer.calls,
                  (std::vector<std::string>{"deleteTexture", "shutdownImGuiBackend", "destroyWindow"}));
        // The init-failure teardown skips hide and cancel. Its stderr must start with the
        // init-failure message and must list the models that were not loaded.
        if (c.initFailure) {
            EXPECT_EQ(objects.order, (std::vector<std::string>{"session", "app.shutdown", "imgui"}));
            EXPECT_EQ(err.rfind("App init failed (check model files)\n", 0), 0u) << err;
            EXPECT_NE(err.find("[startup] models not loaded: aligned_detector, "
                               "aligned_constellation_rect, aligned_constellation_square, "
                               "aligned_square16, square, rect; source=models\n"),
                      std::string::npos);
            EXPECT_NE(err.find("[shutdown] early teardown (App::init failed) done: "), std::string::npos);
        } else {
            // earlyTeardown with a task hides the window and cancels app init before the steps
            // both teardowns share.
            EXPECT_EQ(objects.order,
                      (std::vector<std::string>{"hide", "cancel", "session", "app.shutdown", "imgui"}));
            EXPECT_NE(err.find("[startup] app init: ok in "), std::string::npos) << err;
            EXPECT_NE(err.find("[shutdown] early teardown (startup interrupted: model load) done: "),
                      std::string::npos);
            // The task's log line must come before the done line.
            EXPECT_LT(err.find("[startup] app init: ok in "), err.find("done: "));
        }
        // Only the e2e run with a dead renderer logs "exit 13", writes the result file and stores
        // 13 in the gate.
        if (c.resultFile) {
            EXPECT_NE(err.find("[scanner] renderer dead before main loop (early teardown (startup "
                               "interrupted: model load)) — exit 13\n"),
                      std::string::npos) << err;
            EXPECT_EQ(objects.gate.code, 13);
        }
    }
    std::filesystem::remove_all(dir);
}

// With a null task, earlyTeardown skips hide and cancel. It returns 0 for a live renderer outside
// an e2e run.
TEST(Teardown, WithoutTaskNothingIsHiddenOrCancelled) {
    Objects objects;
    StartupObjects o = objects.make();
    testing::internal::CaptureStderr();
    EXPECT_EQ(earlyTeardown(o, "early teardown (lost endpoint race)", nullptr), 0);
    // The output is discarded. Capturing it only keeps the teardown's logging off the test's
    // stderr.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(objects.order, (std::vector<std::string>{"session", "app.shutdown", "imgui"}));
}

}  // namespace
}  // namespace orvel::gui
