#include "main/scanner.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app/app.h"
#include "daemon/app_scan_host.h"
#include "daemon/session.h"
#include "diag/diag.h"
#include "e2e/e2e.h"
#include "foundation/config.h"
#include "foundation/instance_guard.h"
#include "foundation/log.h"
#include "gui/debug_textures.h"
#include "gui/frame_timing.h"
#include "foundation/product.h"
#include "gui/renderer.h"
#include "gui/screen.h"
#include "gui/shutdown.h"
#include "gui/startup.h"
#include "gui/telemetry.h"
#include "gui/window.h"
#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "ipc/handoff.h"
#include "main/args.h"
#include "main/daemon_mode.h"
#include "main/scanner_steps.h"
#include "models/model_store.h"
#include "source/video_file.h"
#include "ui/kit.h"
#include "ui/splash.h"

namespace orvel::scanner {
namespace {

using Clock = std::chrono::steady_clock;
using gui::logShutdownStep;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

int64_t msSince(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

void say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Posted from any thread to wake a waiting loop.
void wake() { glfwPostEmptyEvent(); }

// The one model store of the process, made on first use.
ModelStore& modelStore() {
    static ModelStore store;
    return store;
}

using gui::KeyboardInputNotice;

// How the main loop ended.
enum class LoopEnd { Normal, WindowClosed, RendererDead };

// Everything the entry point keeps for the life of the process.
struct Scanner {
    Clock::time_point processStart;
    e2e::Options e2eOptions;
    e2e::ExitGate gate;
    Switches switches;
    bool ipc = false;  // the daemon preference, kept for the loop
    bool daemonAtStart = false;
    SessionKeeper* daemon = nullptr;  // lives in run(), next to the App
    std::unique_ptr<gui::IRenderer> renderer;
    GLFWwindow* window = nullptr;
    Config settings;
    ui::StartupSplash splash;
    gui::DebugFrameTex logo;
    gui::StartupTimings timings;

    bool e2eRun() const { return e2eOptions.enabled; }

    gui::StartupObjects startupObjects(App& app) {
        gui::StartupObjects o;
        o.renderer = renderer.get();
        o.logo = &logo;
        o.gate = &gate;
        o.windowVisible = [this] { return glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0; };
        o.hideWindow = [this] { glfwHideWindow(window); };
        o.cancelAppInit = [&app] { app.initCancel.store(true); };
        o.destroyDaemonSession = [this] {
            if (daemon) daemon->stop();
        };
        o.appShutdown = [&app] { app.shutdown(); };
        o.destroyImGuiContext = [] { ImGui::DestroyContext(); };
        return o;
    }
};

Config loadSettings() {
    try {
        return Config::load();
    } catch (const std::exception& e) {
        // Only saving a new device id throws; the values on disk still count.
        std::fprintf(stderr, "[scanner] settings: %s\n", e.what());
        return Config::load(Config::default_path());
    }
}

// Steps 1 to 3: options, the one-instance guard, the greeting.
bool parseOptions(Scanner& s, int argc, char** argv, int& code) {
    std::string error;
    if (!e2e::parseArgs(argc, argv, s.e2eOptions, error)) {
        std::fprintf(stderr, "[scanner] неверные e2e-аргументы: %s\n", error.c_str());
        std::fflush(stderr);
        code = e2e::kNotStarted;
        return false;
    }
    // Relative paths mean the starting directory, which is left below.
    s.switches = scanSwitches(argc, argv);
    return true;
}

bool openWindow(Scanner& s) {
    gui::installGlfwErrorCallback();
    setMacProcessDisplayName();
    gui::IRenderer::Start start;
    s.renderer = gui::startRenderer({1280, 720, kProductTitle}, start);
    if (start.result != 0) return false;
    s.window = s.renderer->window();
    gui::showMainWindow(*s.renderer);
    s.timings.window = msSince(s.processStart);
    slog("[startup] window shown: %lldms since process start\n",
         static_cast<long long>(s.timings.window));
    return true;
}

bool initImGui(Scanner& s) {
    say("[scanner] ImGui init...\n");
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // The screens place every window themselves each frame, so there is no
    // layout to keep; Dear ImGui would otherwise write imgui.ini into the
    // working folder, which is the installed program's Resources folder.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ui::applyBaseStyle();
    ui::Fonts fonts;
    ui::loadFonts(fonts);
    gui::refreshUiScale(s.window);
    if (!s.renderer->initImGuiBackend()) {
        say("[scanner] ImGui renderer backend init failed — exiting\n");
        ImGui::DestroyContext();
        s.renderer->destroyWindow();
        return false;
    }
    say("[scanner] ImGui backends ready\n");
    s.timings.imgui = msSince(s.processStart) - s.timings.window;
    slog("[startup] imgui ready: %lldms\n", static_cast<long long>(s.timings.imgui));
    return true;
}

void applySwitches(Scanner& s, App& app) {
    const Switches& sw = s.switches;
    if (!sw.file.empty()) {
        std::fprintf(stderr, "[scanner] opening file: %s\n", sw.file.c_str());
        std::fflush(stderr);
        app.openFile(sw.file);
        if (s.e2eRun() && !app.isFileOpen())
            s.gate.markNotStarted("не открылся файл-источник: " + sw.file);
    }
    if (s.e2eRun() || sw.autoConfirm) {
        app.setAutoConfirm(true);
        std::fprintf(stderr, "[scanner] auto-confirm mode enabled\n");
    }
    applyDebugSwitches(app, sw);
}

// ---------------------------------------------------------------- main loop

struct Loop {
    int iteration = 0;
    Clock::time_point start = Clock::now();
    int64_t startNs = nowNs();
    gui::DebugFrameTex preview;
    gui::DebugTextures debug;
    gui::DebugFrameTex locmap;
    int maxPreviewSide = 0;
    KeyboardInputNotice notice;
    gui::LoopTimePoints points;
    std::unique_ptr<gui::IKeystrokeSink> keys = gui::makeXTestKeystrokeSink();
    ShutdownDrain drain;
    int drawnFrames = 0;
    gui::TimingLogSchedule timingLog;
    gui::PerfSampleSets samples;
    gui::LoopTelemetry telemetry{startNs, diag::makeSessionId()};
};

gui::TickTimes tickTimes(const App::TickStats& t) {
    return {t.total, t.lock_wait, t.capture, t.camera_checks, t.recording,
            t.results, t.submit, t.burst, t.other};
}

void recordFrame(Scanner& s, App& app, Loop& l, const App::TickStats& tick, int fbW, int fbH) {
    const gui::FrameTimings f = gui::computeFrameTimings(l.points);
    const gui::TickTimes k = tickTimes(tick);
    const auto values = gui::perfSampleValues(f, k);
    for (size_t i = 0; i < values.size(); ++i) l.samples[i].add(values[i]);
    if (l.timingLog.due(l.drawnFrames, l.points.t[13])) {
        const App::PipelinePerf perf = app.pipelinePerf();
        const std::string gui =
            gui::perfGuiLine(l.drawnFrames, f, fbW, fbH, l.preview.width, l.preview.height);
        const std::string tk = gui::perfTickLine(
            l.drawnFrames, k, {perf.last_processing_ms, perf.busy, perf.jobs_done});
        std::fputs(gui.c_str(), stderr);
        std::fputs(tk.c_str(), stderr);
        std::fflush(stderr);
    }
    ++l.drawnFrames;
}

LoopEnd runMainLoop(Scanner& s, App& app, Loop& l) {
    s.gate.runStartMs = msSince(l.start);
    l.maxPreviewSide = s.renderer->info().maxPreviewSide;
    l.points.p = nowNs();
    for (;; ++l.iteration) {
        if (s.gate.done || app.exitRequested.load()) return LoopEnd::Normal;
        gui::traceLoopPhase(l.iteration, "begin");
        const bool backgroundTyping = app.backgroundTyping.load();
        if (!glfwGetWindowAttrib(s.window, GLFW_VISIBLE) || !backgroundTyping)
            clearKeyboardNotice(l.notice);
        s.settings.daemon_enabled = s.ipc;
        s.settings.snap_background_enabled = backgroundTyping;
        s.daemon->follow(s.ipc, backgroundTyping, Clock::now());
        if (s.renderer->isDead()) return LoopEnd::RendererDead;
        if (glfwWindowShouldClose(s.window)) {
            gui::DaemonSession* session = s.daemon->session();
            if (!backgroundTyping || !session) {
                clearKeyboardNotice(l.notice);
                return LoopEnd::WindowClosed;
            }
            // The scanner keeps typing in the background: closing only hides it.
            glfwSetWindowShouldClose(s.window, GLFW_FALSE);
            session->cancelHardwareScan();
            clearKeyboardNoticeAndHide(l.notice, s.window);
            say("[scanner] window hidden; daemon remains active\n");
        }

        l.points.t.fill(0);
        l.points.t[1] = nowNs();
        const bool iconified = glfwGetWindowAttrib(s.window, GLFW_ICONIFIED) != 0;
        const bool visible = glfwGetWindowAttrib(s.window, GLFW_VISIBLE) != 0;
        const bool active = visible && !iconified;
        const bool workBefore = daemonWorkInFlight(s.daemon->session());
        const bool occluded = !s.e2eRun() && s.renderer->isOccluded();
        const EventWait wait = eventWait(s.e2eRun(), active, workBefore, occluded);
        if (wait.poll) glfwPollEvents(); else glfwWaitEventsTimeout(wait.seconds);
        if (gui::DaemonSession* session = s.daemon->session()) {
            // A scan asked for from outside may want the item that the
            // operator has just decided on and that still lies there.
            const DaemonPass pass{s.window, &l.notice, l.keys.get(), &l.drain, [&app] { app.forgetDecidedUin(); }};
            if (runDaemonPass(*session, active, pass, Clock::now())) return LoopEnd::Normal;
        }

        l.points.t[2] = nowNs();
        gui::refreshUiScale(s.window);
        gui::ensureLogoTexture(*s.renderer, s.logo);
        s.renderer->newFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        l.points.t[3] = nowNs();
        gui::traceLoopPhase(l.iteration, "tick");

        App::TickStats tick;
        if (appTickRuns(!l.notice.text.empty(), s.daemon->session() != nullptr, workBefore,
                        daemonWorkInFlight(s.daemon->session()), active))
            tick = app.tick();
        l.points.t[4] = nowNs();

        if (s.e2eRun()) {
            const std::vector<std::string> uins = app.uinLog();
            if (s.gate.poll(uins.empty() ? std::string() : uins.front(), app.processedFrames(),
                            msSince(l.start))) {
                std::fprintf(stderr, "[e2e] выход: code=%d %s\n", s.gate.code,
                             s.gate.reason.c_str());
                std::fflush(stderr);
                return LoopEnd::Normal;
            }
        }

        const cv::Mat frame = occluded ? cv::Mat() : app.currentFrame();
        l.points.t[5] = nowNs();
        if (!frame.empty()) s.renderer->uploadTexture(l.preview, frame, l.maxPreviewSide);
        l.points.t[6] = nowNs();
        const std::vector<gui::DebugFrameTex> thumbnails =
            app.debugFramesEnabled()
                ? gui::updateDebugTextures(*s.renderer, l.debug, app.debugFrames(), occluded)
                : std::vector<gui::DebugFrameTex>();
        l.points.t[7] = nowNs();
        const gui::DebugFrameTex locmap = updateLocalizerMap(*s.renderer, app, l.locmap, occluded);
        l.points.t[8] = nowNs();

        gui::traceLoopPhase(l.iteration, "renderUI");
        if (gui::renderUI(app, l.preview.id, l.preview.width, l.preview.height, thumbnails,
                          locmap, l.notice)) {
            if (app.backgroundTyping.load()) clearKeyboardNoticeAndHide(l.notice, s.window);
            else clearKeyboardNotice(l.notice);
        }
        s.splash.drawReveal(ImGui::GetTime());
        l.points.t[9] = nowNs();

        gui::traceLoopPhase(l.iteration, "ImGui::Render");
        ImGui::Render();
        l.points.t[10] = nowNs();
        int fbW = 0, fbH = 0;
        glfwGetFramebufferSize(s.window, &fbW, &fbH);
        const float clear[4] = {0.047f, 0.051f, 0.063f, 1.0f};
        if (!occluded) s.renderer->beginFrame(fbW, fbH, clear);
        l.points.t[11] = nowNs();
        gui::traceLoopPhase(l.iteration, "RenderDrawData");
        if (!occluded) s.renderer->renderDrawData(ImGui::GetDrawData());
        l.points.t[12] = nowNs();
        gui::traceLoopPhase(l.iteration, "swap");
        if (!occluded) s.renderer->present();
        l.points.t[13] = nowNs();

        if (s.timings.firstFrame < 0 && !occluded) {
            s.timings.firstFrame = msSince(s.processStart);
            s.timings.splashShown = s.splash.shown;
            slog("[startup] first UI frame: %lldms since process start (window=%lld imgui=%lld "
                 "app_init=%lld splash=%d)\n",
                 static_cast<long long>(s.timings.firstFrame),
                 static_cast<long long>(s.timings.window), static_cast<long long>(s.timings.imgui),
                 static_cast<long long>(s.timings.appInit), s.timings.splashShown ? 1 : 0);
        }
        gui::traceLoopPhase(l.iteration, "end");
        if (!occluded) recordFrame(s, app, l, tick, fbW, fbH);
        sendLoopTelemetry(l.telemetry, app, *s.renderer,
                          {l.points.t[13], l.drawnFrames, fbW, fbH, &s.timings, &l.samples});
        l.points.p = l.points.t[13];
    }
}

// ---------------------------------------------------------------- shutdown

int shutdownAfterLoop(Scanner& s, App& app, Loop& l, LoopEnd end) {
    const bool dead = end == LoopEnd::RendererDead;
    bool visibleAtDeath = false;
    if (dead) {
        const int code = s.e2eRun() ? e2e::kRendererDead : 1;
        slog("[scanner] renderer dead — shutting down (exit %d)\n", code);
        s.gate.markRendererDead("рендерер потерян в главном цикле");
        visibleAtDeath = glfwGetWindowAttrib(s.window, GLFW_VISIBLE) != 0;
    }
    logShutdownStep("main loop exited");
    logShutdownStep("glfwHideWindow...");
    glfwHideWindow(s.window);
    logShutdownStep("glfwHideWindow done");
    stopRecordingForShutdown(app);
    logShutdownStep("closeFile...");
    app.closeFile();
    logShutdownStep("closeFile done");
    if (s.daemon->session()) {
        logShutdownStep("daemon.stop...");
        s.daemon->stop();
        logShutdownStep("daemon.stop done");
    }
    gui::runShutdownStep("teardown", [&app] {
        logShutdownStep("app.shutdown...");
        app.shutdown();
        logShutdownStep("app.shutdown done");
    });
    logShutdownStep("ImGui cleanup...");
    s.renderer->shutdownImGuiBackend();
    ImGui::DestroyContext();
    logShutdownStep("ImGui cleanup done");
    s.renderer->deleteTexture(l.preview);
    s.renderer->deleteTexture(s.logo);
    for (gui::DebugFrameTex& slot : l.debug.slots) s.renderer->deleteTexture(slot);
    s.renderer->deleteTexture(l.locmap);
    s.renderer->destroyWindow();
    if (dead) gui::reportRendererDeadDialog(*s.renderer, visibleAtDeath, s.e2eRun());
    logShutdownStep("main cleanup complete");
    if (s.e2eRun()) {
        e2e::writeE2eResultFile(s.gate);
        return s.gate.code;
    }
    return dead ? 1 : 0;
}

}  // namespace

int run(int argc, char** argv) {
    Scanner s;
    s.processStart = Clock::now();
    // Video files are played through FFmpeg: local files only, never a URL
    // inside a playlist. Set before any thread starts.
    source::restrictVideoProtocols();
    int code = 0;
    if (!parseOptions(s, argc, argv, code)) return code;
    // Read once: the daemon decision and the App's start see the same values.
    s.settings = loadSettings();

    platform::MachineInstance guard;
    const bool guardTaken = guardWanted(argc, argv, s.e2eOptions.enabled);
    if (guardTaken) {
        std::string error;
        int held = guard.acquire(&error);
        if (held == platform::kGuardInUse && daemonWanted(argc, argv, s.settings)) {
            GuardWait wait;
            wait.handoff = gui::tryHandoffToRunningInstance;
            wait.acquire = [&] { return guard.acquire(&error); };
            std::string text;
            const GuardWait::Outcome outcome = wait.run(text);
            std::fprintf(stderr, "[scanner] daemon discovery: %s\n", text.c_str());
            std::fflush(stderr);
            if (outcome == GuardWait::HandedOff) return handoffExitCode(s.e2eRun());
            if (outcome == GuardWait::GuardTaken) held = platform::kGuardAcquired;
        }
        if (held != platform::kGuardAcquired) {
            std::fprintf(stderr, "[scanner] machine instance refused: %s\n", error.c_str());
            return 1;
        }
    }

    std::fprintf(stderr, "[scanner] starting...\n");
    std::fprintf(stderr, "[scanner] version %s\n", kProductVersion);
    std::fflush(stderr);
    std::set_terminate(gui::onTerminate);

    setWorkingDirectory();
    s.gate.options = s.e2eOptions;

    if (guardTaken) {
        s.ipc = daemonFlagFromArgs(argc, argv, s.settings);
        if (daemonWanted(argc, argv, s.settings)) {
            std::string text;
            const int handoff = gui::tryHandoffToRunningInstance(&text);
            std::fprintf(stderr, "[scanner] daemon discovery: %s\n", text.c_str());
            std::fflush(stderr);
            if (handoff == 1) return handoffExitCode(s.e2eRun());
            s.daemonAtStart = true;
        }
    }

    if (!openWindow(s)) return 1;
    if (!initImGui(s)) return 1;

    App app;
    app.mu16SquareEnabled = s.switches.mu16Square;
    app.mu16SquareSetByFlag = s.switches.mu16SetByFlag;
    gui::AppScanHost host(app);
    SessionKeeper daemon([&] { return makeDaemonSession(host, s.settings, s.window); });
    s.daemon = &daemon;
    if (s.daemonAtStart && daemon.startAtStartup(Clock::now()) == SessionKeeper::StartUp::LostRace) {
        gui::runShutdownStep("early teardown (lost endpoint race)", [&app] { app.shutdown(); });
        s.renderer->shutdownImGuiBackend();
        ImGui::DestroyContext();
        s.renderer->destroyWindow();
        return handoffExitCode(s.e2eRun());
    }

    s.splash.startedAt = ImGui::GetTime();
    s.splash.loading = true;
    s.splash.revealing = false;

    loadModelFiles(modelStore());
    app.modelStore = &modelStore();

    if (gui::DaemonSession* session = daemon.session())
        session->controller().setState(ipc::DaemonState::warming);
    say("[scanner] loading models...\n");
    s.splash.caption = "Загрузка моделей…";

    {
        gui::StartupTask task("app init", [&app] { return app.init(); }, wake);
        const int splash =
            gui::runSplashUntilDone(*s.renderer, task, s.splash, s.logo, [&daemon] {
                gui::DaemonSession* session = daemon.session();
                return session && session->controller().shutdownRequested.load();
            });
        if (splash != gui::kSplashTaskDone) {
            slog("[startup] %s while loading models — exiting\n", gui::splashInterruptName(splash));
            gui::StartupObjects objects = s.startupObjects(app);
            return gui::earlyTeardown(objects, "early teardown (startup interrupted: model load)",
                                      &task);
        }
        task.join();
        gui::logStartupTask(task);
        s.timings.appInit = task.elapsedMs();
        if (task.status() != gui::StartupTask::kOk) {
            gui::StartupObjects objects = s.startupObjects(app);
            return gui::teardownAfterInitFailure(objects);
        }
    }
    s.splash.finish(ImGui::GetTime());
    applySwitches(s, app);
    if (gui::DaemonSession* session = daemon.session()) {
        session->controller().setState(ipc::DaemonState::ready);
        say("[scanner] daemon ready\n");
    }

    Loop loop;
    const LoopEnd end = runMainLoop(s, app, loop);
    return shutdownAfterLoop(s, app, loop, end);
}

}  // namespace orvel::scanner
