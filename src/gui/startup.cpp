/*
 * Runs start-up work on a background thread, waits for it with a splash loop, and tears down a
 * start that cannot go on. StartupTask publishes its result through a shared State whose atomic
 * status is written last with release order, so a reader whose acquire load sees a final status
 * also sees the error and elapsed time. runSplashLoop polls that status and draws until it leaves
 * kRunning, or until the renderer, the window or an update request interrupts. The two teardowns
 * release the entry point's objects in a fixed order and map the outcome to an exit code.
 */
#include "gui/startup.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "e2e/e2e.h"
#include "foundation/log.h"
#include "gui/renderer.h"
#include "gui/shutdown.h"

namespace orvel::gui {

StartupTask::StartupTask(std::string name, std::function<bool()> body,
                         std::function<void()> onDone)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->started = std::chrono::steady_clock::now();
    // The lambda holds its own shared_ptr to State, so the worker's writes do not depend on the
    // StartupTask object staying alive.
    worker_ = std::thread([state = state_, body = std::move(body), onDone = std::move(onDone)] {
        // Starts as kThrew, so any exception leaves that status; only a normal return sets kOk or
        // kFailed.
        int32_t status = kThrew;
        try {
            if (!body) throw std::bad_function_call();
            status = body() ? kOk : kFailed;
        } catch (const std::exception& e) {
            state->error = e.what();
        } catch (...) {
            state->error = "non-std exception";
        }
        state->elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - state->started)
                               .count();
        // Published after error and elapsedMs are written. Storing it earlier would let a reader
        // see a final status together with a stale error or time.
        state->status.store(status, std::memory_order_release);
        if (onDone) {
            // Exceptions from onDone are swallowed so they cannot escape the thread function and
            // reach std::terminate.
            try {
                onDone();
            } catch (...) {
            }
        }
    });
}

StartupTask::~StartupTask() { join(); }

void StartupTask::join() {
    // The mutex serialises joins, such as earlyTeardown joining while the destructor also joins. A
    // second call finds the thread no longer joinable and returns.
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (worker_.joinable()) worker_.join();
}

const char* startupTaskStatusName(int32_t status) {
    switch (status) {
        case StartupTask::kRunning: return "running";
        case StartupTask::kOk: return "ok";
        case StartupTask::kFailed: return "failed";
        case StartupTask::kThrew: return "threw";
        default: return "?";
    }
}

void logStartupTask(const StartupTask& task) {
    const int32_t status = task.status();
    if (status == StartupTask::kThrew) {
        slog("[startup] %s: THREW after %lldms: %s\n", task.name().c_str(),
             static_cast<long long>(task.elapsedMs()), task.error().c_str());
    } else {
        // elapsedMs is only written before the status is published, so a running task reports 0
        // rather than reading it.
        const long long ms = status == StartupTask::kRunning ? 0 : task.elapsedMs();
        slog("[startup] %s: %s in %lldms\n", task.name().c_str(), startupTaskStatusName(status),
             ms);
    }
}

const char* splashInterruptName(int result) {
    switch (result) {
        case kSplashWindowClosed: return "window closed";
        case kSplashShutdownForUpdate: return "shutdown for update";
        case kSplashRendererDead: return "renderer dead";
        default: return "?";
    }
}

int runSplashLoop(IRenderer& renderer, ISplashWindow& window, const StartupTask& task,
                  const std::function<bool()>& shutdownRequested) {
    // A task that has already finished returns done without drawing a single frame.
    if (task.status() != StartupTask::kRunning) return kSplashTaskDone;
    while (task.status() == StartupTask::kRunning) {
        // The checks run in this order on each pass: a dead renderer wins over a closed window,
        // which wins over an update request.
        if (renderer.isDead()) return kSplashRendererDead;
        if (window.shouldClose()) return kSplashWindowClosed;
        if (shutdownRequested && shutdownRequested()) return kSplashShutdownForUpdate;
        // A hidden or minimised window waits up to 0.2 s for events without drawing. An occluded
        // one waits 0.033 s, about 30 checks a second.
        if (window.iconified() || !window.visible())
            window.waitEvents(0.2);
        else if (renderer.isOccluded())
            window.waitEvents(0.033);
        else
            window.drawSplashFrame();
    }
    return kSplashTaskDone;
}

namespace {

bool e2eRun(const StartupObjects& o) { return o.gate && o.gate->options.enabled; }

void call(const std::function<void()>& hook) {
    if (hook) hook();
}

// Textures, ImGui backends, the ImGui context and the window, in that order.
void releaseWindow(StartupObjects& o) {
    // The logo texture is deleted first, while the renderer's backend and window still exist.
    if (o.renderer && o.logo) o.renderer->deleteTexture(*o.logo);
    if (o.renderer) o.renderer->shutdownImGuiBackend();
    call(o.destroyImGuiContext);
    if (o.renderer) o.renderer->destroyWindow();
}

}  // namespace

int earlyTeardown(StartupObjects& o, const std::string& stepName, StartupTask* task) {
    // Both are sampled before hideWindow and releaseWindow change the window.
    const bool dead = o.renderer && o.renderer->isDead();
    const bool visible = o.windowVisible ? o.windowVisible() : false;
    if (task) {
        // Only with a task: the window is hidden and init cancelled so the join below can finish
        // sooner.
        call(o.hideWindow);
        call(o.cancelAppInit);
    }
    call(o.destroyDaemonSession);
    runShutdownStep(
        stepName,
        [&] {
            if (task) {
                // Joining inside the step puts a stuck task under the deadline, which ends the
                // process with 5 instead of hanging.
                task->join();
                logStartupTask(*task);
            }
            call(o.appShutdown);
        },
        o.stepDeadline);
    // Runs after the step, so App::shutdown still has the window and the ImGui context.
    releaseWindow(o);
    if (dead) {
        if (o.renderer) reportRendererDeadDialog(*o.renderer, visible, e2eRun(o));
        if (e2eRun(o)) {
            slog("[scanner] renderer dead before main loop (%s) — exit %d\n", stepName.c_str(),
                 static_cast<int>(e2e::kRendererDead));
            o.gate->markRendererDead("рендерер потерян на заставке запуска");
            e2e::writeE2eResultFile(*o.gate);
            // The result file is written before the gate's code is returned; the code is set by
            // markRendererDead.
            return o.gate->code;
        }
        return 1;
    }
    // An end-to-end run that never reached its first frame has no result to
    // report: it did not start.
    return e2eRun(o) ? e2e::kNotStarted : 0;
}

int teardownAfterInitFailure(StartupObjects& o) {
    std::fprintf(stderr, "App init failed (check model files)\n");
    slog("[startup] models not loaded: aligned_detector, aligned_constellation_rect, "
         "aligned_constellation_square, aligned_square16, square, rect; source=%s\n",
         "models");
    call(o.destroyDaemonSession);
    // Unlike earlyTeardown, there is no task to join and the window is not hidden first.
    runShutdownStep("early teardown (App::init failed)", [&] { call(o.appShutdown); },
                    o.stepDeadline);
    releaseWindow(o);
    return e2eRun(o) ? e2e::kNotStarted : 1;
}

}  // namespace orvel::gui
