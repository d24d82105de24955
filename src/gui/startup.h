#pragma once
// Start-up of the window program: the background task that initialises the
// App while the splash is drawn, the splash loop that waits for it, and the
// two teardowns of a start that cannot go on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvel::ui {
struct StartupSplash;
}
namespace orvel::e2e {
struct ExitGate;
}

namespace orvel::gui {

class IRenderer;
struct DebugFrameTex;

// One piece of start-up work on a thread of its own.
class StartupTask {
public:
    enum Status : int32_t { kRunning = 0, kOk = 1, kFailed = 2, kThrew = 3 };

    // Shared with the worker thread; the status is published last.
    struct State {
        std::string name;
        std::chrono::steady_clock::time_point started;
        std::atomic<int32_t> status{kRunning};
        std::string error;
        int64_t elapsedMs = 0;
    };

    // Starts `body` at once; `onDone` runs after the status is published.
    // A missing body counts as a thrown standard exception.
    StartupTask(std::string name, std::function<bool()> body, std::function<void()> onDone);
    // Joins the worker.
    ~StartupTask();
    StartupTask(const StartupTask&) = delete;
    StartupTask& operator=(const StartupTask&) = delete;

    void join();
    const std::string& name() const { return state_->name; }
    int32_t status() const { return state_->status.load(std::memory_order_acquire); }
    // Valid once a final status was seen or after join.
    const std::string& error() const { return state_->error; }
    int64_t elapsedMs() const { return state_->elapsedMs; }

private:
    std::shared_ptr<State> state_;
    std::mutex joinMutex_;
    std::thread worker_;
};

// "running", "ok", "failed", "threw"; "?" otherwise.
const char* startupTaskStatusName(int32_t status);
// Logs the task's outcome (slog).
void logStartupTask(const StartupTask& task);

// How the splash loop ended.
enum SplashResult : int {
    kSplashTaskDone = 0,
    kSplashWindowClosed = 1,
    kSplashShutdownForUpdate = 2,
    kSplashRendererDead = 3,
};
// "window closed", "shutdown for update", "renderer dead" (the log's words).
const char* splashInterruptName(int result);

// What the splash loop needs of the window besides the renderer; the GLFW
// form is the program's, tests give their own.
class ISplashWindow {
public:
    virtual ~ISplashWindow() = default;
    virtual bool shouldClose() = 0;
    virtual bool iconified() = 0;
    virtual bool visible() = 0;
    virtual void waitEvents(double seconds) = 0;
    // Polls events and draws one frame of the loading splash.
    virtual void drawSplashFrame() = 0;
};

// Draws the splash until the task ends or the start is interrupted.
int runSplashLoop(IRenderer& renderer, ISplashWindow& window, const StartupTask& task,
                  const std::function<bool()>& shutdownRequested);
// The same on the renderer's GLFW window, drawing `splash` with the logo.
int runSplashUntilDone(IRenderer& renderer, StartupTask& task, ui::StartupSplash& splash,
                       DebugFrameTex& logo, const std::function<bool()>& shutdownRequested);

// The entry point's objects a teardown releases. Hooks may be empty.
struct StartupObjects {
    IRenderer* renderer = nullptr;
    DebugFrameTex* logo = nullptr;
    e2e::ExitGate* gate = nullptr;  // an end-to-end run when its options are enabled
    std::function<bool()> windowVisible;
    std::function<void()> hideWindow;
    std::function<void()> cancelAppInit;         // the App's init-cancel flag
    std::function<void()> destroyDaemonSession;
    std::function<void()> appShutdown;           // App::shutdown
    std::function<void()> destroyImGuiContext;
    std::chrono::milliseconds stepDeadline{15000};
};

// Ends a start interrupted during the splash; returns the exit code: 0 (12 in
// an end-to-end run, which then has no result), or 1 (13 with a result file)
// when the renderer was lost.
int earlyTeardown(StartupObjects& objects, const std::string& stepName, StartupTask* task);
// Ends a start whose App initialisation failed; 1, or 12 in an end-to-end run.
int teardownAfterInitFailure(StartupObjects& objects);

}  // namespace orvel::gui
