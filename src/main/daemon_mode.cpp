/*
 * Holds the daemon-mode logic the main loop drives. It covers the decision from arguments and
 * settings, and the guard wait that hands a request to a scanner still starting. SessionKeeper
 * owns the DaemonSession and uses SessionRetry's doubling backoff for failed starts. Small value
 * functions decide how the loop waits for events and whether the App ticks. Each loop pass calls
 * runDaemonPass, which applies the session's request flags, ticks it, delivers a keyboard result
 * and drains a shutdown for update.
 */
#include "main/daemon_mode.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "daemon/session.h"
#include "ipc/handoff.h"
#include "ipc/transport.h"
#include "source/camera_source.h"

namespace orvel::scanner {

namespace {

void say(const char* text) {
    // Flushes right away so the line reaches stderr even when the process ends just after.
    std::fputs(text, stderr);
    std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------- decision

bool daemonFlagFromArgs(int argc, const char* const* argv, const Config& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i] ? argv[i] : "";
        // The first of the two switches wins, so "--no-daemon --daemon" gives false. The settings
        // are read only when neither switch appears.
        if (a == "--daemon") return true;
        if (a == "--no-daemon") return false;
    }
    return settings.daemon_enabled;
}

bool daemonWanted(int argc, const char* const* argv, const Config& settings) {
    if (daemonFlagFromArgs(argc, argv, settings)) return true;
    // Without the flag, the fake camera backend together with snap_background_enabled still wants
    // a daemon.
    return source::fakeBackendSelected() && settings.snap_background_enabled;
}

int handoffExitCode(bool e2eRun) { return e2eRun ? 12 : 0; }

GuardWait::Outcome GuardWait::run(std::string& text) const {
    // The deadline is fixed once, so the whole wait is bounded by kLimit: 20 s with 200 ms pauses
    // is about 100 rounds.
    const DaemonTime end = now() + kLimit;
    for (;;) {
        switch (handoff(&text)) {
            case 1: return HandedOff;
            case 2: return Refused;  // served, but not by a scanner that takes the request
            default: break;          // nobody on the endpoint yet
        }
        switch (acquire()) {
            // Retrying the guard catches a holder that ended without ever binding the endpoint. 1
            // (still held) keeps waiting, and any code other than 0 or 1 refuses.
            case 0: return GuardTaken;  // the holder ended meanwhile
            case 1: break;
            default: return Refused;
        }
        // The deadline is checked only after both attempts, so a round that starts after the limit
        // still tries once more.
        if (now() >= end) return Refused;
        if (pause) pause(kPause);
        else std::this_thread::sleep_for(kPause);
    }
}

// ---------------------------------------------------------------- session

void wakeMainLoop() { glfwPostEmptyEvent(); }

std::unique_ptr<gui::DaemonSession> makeDaemonSession(gui::IScanHost& host, const Config& settings,
                                                      GLFWwindow* /*window*/) {
    // The window argument is unused; the wake callback posts to GLFW's global event queue.
    return std::make_unique<gui::DaemonSession>(host, settings, wakeMainLoop);
}

void SessionRetry::reset() {
    retryAt_.reset();
    backoff_ = kFirst;
}

void SessionRetry::failedAtStartup(DaemonTime at) {
    retryAt_ = at + kFirst;
    backoff_ = 2 * kFirst;
}

std::chrono::milliseconds SessionRetry::failedInLoop(DaemonTime now) {
    // Returns the backoff in force and then doubles it. After failedAtStartup the successive waits
    // are 4, 8, 16 and 32 s, then 60 s from then on, because 64 s is capped by kCeiling.
    const std::chrono::milliseconds wait = backoff_;
    retryAt_ = now + wait;
    backoff_ = std::min(2 * backoff_, kCeiling);
    return wait;
}

SessionKeeper::SessionKeeper(Factory factory, Handoff handoff)
    : factory_(std::move(factory)),
      handoff_(handoff ? std::move(handoff) : Handoff(gui::tryHandoffToRunningInstance)) {}

SessionKeeper::~SessionKeeper() { stop(); }

SessionKeeper::StartUp SessionKeeper::startAtStartup(DaemonTime now) {
    std::unique_ptr<gui::DaemonSession> session = factory_();
    std::string error;
    if (session->start(&error)) {
        // State "starting" at start-up, unlike the "ready" set by follow() once the App runs.
        session->controller().setState(ipc::DaemonState::starting);
        session_ = std::move(session);
        std::fprintf(stderr, "[scanner] daemon listening on %s\n", platform::ipcEndpointName().c_str());
        std::fflush(stderr);
        retry_.reset();
        return StartUp::Started;
    }
    // The failed session is destroyed before asking whoever holds the endpoint to take this
    // request. The hand-off's text is only logged.
    session.reset();
    std::string text;
    const int handoff = handoff_(&text);
    std::fprintf(stderr, "[scanner] daemon endpoint unavailable (%s); re-discovery: %s; retry in %lldms\n",
                 error.c_str(), text.c_str(), static_cast<long long>(SessionRetry::kFirst.count()));
    std::fflush(stderr);
    // 1 means another instance took the request, so this one can exit. Any other answer leaves the
    // start to the loop, 2 s later.
    if (handoff == 1) return StartUp::LostRace;
    retry_.failedAtStartup(now);
    return StartUp::Deferred;
}

void SessionKeeper::follow(bool ipc, bool snap, DaemonTime now) {
    if (!ipc && !snap) {
        // Dropping the pending retry means the next time IPC or snap is wanted, the start is tried
        // at once.
        retry_.reset();
        if (session_) {
            stop();
            say("[scanner] daemon session disabled dynamically\n");
        }
        return;
    }
    // Nothing to do while a session runs or before the retry time; with no retry pending, due() is
    // true.
    if (session_ || !retry_.due(now)) return;
    std::unique_ptr<gui::DaemonSession> session = factory_();
    std::string error;
    if (session->start(&error)) {
        // The App is initialised already.
        session->controller().setState(ipc::DaemonState::ready);
        session_ = std::move(session);
        std::fprintf(stderr, "[scanner] daemon session enabled dynamically (ipc=%d snap=%d)\n", ipc ? 1 : 0,
                     snap ? 1 : 0);
        std::fflush(stderr);
        retry_.reset();
        return;
    }
    const std::chrono::milliseconds wait = retry_.failedInLoop(now);
    std::fprintf(stderr, "[scanner] cannot enable daemon session: %s; retry in %lldms\n", error.c_str(),
                 static_cast<long long>(wait.count()));
    std::fflush(stderr);
}

void SessionKeeper::stop() {
    // A second call finds no session and returns, so the destructor may follow an explicit stop.
    if (!session_) return;
    session_->stop();
    session_.reset();
}

bool daemonWorkInFlight(gui::DaemonSession* session) {
    return session != nullptr && (session->hasActiveScan() || session->controller().hasWorkInFlight());
}

// ---------------------------------------------------------------- the loop

EventWait eventWait(bool e2eRun, bool windowActive, bool daemonWork, bool occluded) {
    // Idle waits up to 200 ms. Busy but occluded outside an end-to-end run waits 10 ms with daemon
    // work, else 33 ms. Every other busy case polls.
    const bool busy = windowActive || daemonWork;
    if (!busy) return {false, 0.2};
    if (!e2eRun && occluded) return {false, daemonWork ? 0.01 : 0.033};
    return {true, 0.0};
}

bool appTickRuns(bool noticeShown, bool hasSession, bool workBefore, bool workNow, bool windowActiveBefore) {
    // A shown notice stops ticks unless the session has work now. Without a session, or with work
    // before events, ticks run. Otherwise the window's earlier activity decides, so a session with
    // no work and an inactive window gives false.
    if (noticeShown && !workNow) return false;
    if (!hasSession || workBefore) return true;
    return windowActiveBefore;
}

bool ShutdownDrain::step(DaemonTime now, const std::function<bool()>& busy, const std::function<void()>& abort) {
    if (!start_) start_ = now;
    // Once 15 s have passed, abort is called on every step for as long as busy() stays true.
    if (now - *start_ >= kBudget && busy()) {
        say("[scanner] shutdown drain budget exceeded — aborting active scan\n");
        abort();
    }
    // busy() is checked again after a possible abort, so an abort that ends the work lets the loop
    // exit in the same step.
    if (busy()) return false;
    say("[scanner] shutdown for update — exiting\n");
    return true;
}

bool drainForUpdate(ShutdownDrain& drain, gui::DaemonSession& session, DaemonTime now) {
    return drain.step(
        now, [&session] { return daemonWorkInFlight(&session); },
        [&session] {
            session.controller().abortInFlight(ipc::Status::updating);
            // Controller requests end with status "updating"; an active scan is also released.
            if (session.hasActiveScan()) session.releaseAfterScan();
        });
}

// ---------------------------------------------------------------- keyboard

void clearKeyboardNotice(gui::KeyboardInputNotice& notice) {
    notice.text.clear();
    notice.partial = false;
    notice.hint = 0;
}

void clearKeyboardNoticeAndHide(gui::KeyboardInputNotice& notice, GLFWwindow* window) {
    clearKeyboardNotice(notice);
    if (window) glfwHideWindow(window);
}

KeyboardDelivery keyboardDeliveryFor(const std::string& text, const gui::KeystrokeOutcome& outcome) {
    using Status = gui::KeystrokeOutcome::Status;
    KeyboardDelivery d;
    // Empty text or AllTyped gives the default delivery, with no notice, which the caller turns
    // into hiding the window.
    if (text.empty() || outcome.status == Status::AllTyped) return d;
    d.showNotice = true;
    d.notice.text = text;
    switch (outcome.status) {
        case Status::NotTyped: d.notice.hint = 0; break;
        case Status::Partial:
            d.notice.partial = true;
            d.notice.hint = 1;
            break;
        case Status::Unavailable:
        // AllTyped has already returned above; it sits here only so that every status has a case.
        case Status::AllTyped: d.notice.hint = 2; break;
    }
    return d;
}

KeyboardDelivery deliverKeyboardResult(const std::string& text, gui::IKeystrokeSink& sink, unsigned long ownWindow) {
    // Empty text leaves typed false and never calls the sink.
    if (text.empty()) return {};
    KeyboardDelivery d = keyboardDeliveryFor(text, sink.typeDigits(text, ownWindow));
    d.typed = true;
    return d;
}

void showWindowKeepingFocus(GLFWwindow* window) {
    if (!window) return;
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
    // Focus-on-show is turned off only around this show, so later shows through raiseWindow take
    // focus as usual.
    glfwSetWindowAttrib(window, GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    glfwShowWindow(window);
    glfwSetWindowAttrib(window, GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
}

void raiseWindow(GLFWwindow* window) {
    if (!window) return;
    // A maximised window stays maximised: only an iconified one is restored.
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
    glfwShowWindow(window);
    glfwFocusWindow(window);
}

bool runDaemonPass(gui::DaemonSession& session, bool windowActive, const DaemonPass& pass, DaemonTime now) {
    // pass.notice must be set; pass.sink and pass.drain are dereferenced below as well when their
    // step is reached.
    gui::KeyboardInputNotice& notice = *pass.notice;
    session.windowActive = windowActive;
    session.noticeShown = !notice.text.empty();
    // exchange(false) reads and clears each request flag in one step, so a flag set after this
    // point is handled in the next pass rather than lost.
    if (session.foregroundRequested.exchange(false)) {
        clearKeyboardNotice(notice);
        raiseWindow(pass.window);
        session.clearRaisedForScan();
        session.windowActive = true;
        std::fprintf(stderr, "[scanner] window raised by foreground request (active=%d)\n", 1);
        std::fflush(stderr);
    }
    const bool scanBefore = session.hasActiveScan();
    session.tick();
    // scanBegun fires only when this tick turns "no scan" into "scan".
    if (!scanBefore && session.hasActiveScan() && pass.scanBegun) pass.scanBegun();
    if (session.noticeClearRequested.exchange(false)) clearKeyboardNotice(notice);
    if (session.confirmRaiseRequested.exchange(false)) {
        raiseWindow(pass.window);
        std::fprintf(stderr, "[scanner] IPC confirmation — scan window shown (active=%d)\n", 1);
        std::fflush(stderr);
    }
    if (session.snapRaiseRequested.exchange(false)) {
        // Shown, but the keyboard focus stays where the operator left it: the
        // UIN is typed into that program once the scan ends.
        showWindowKeepingFocus(pass.window);
        const bool focused = pass.window && glfwGetWindowAttrib(pass.window, GLFW_FOCUSED) != 0;
        std::fprintf(stderr, "[scanner] hardware Snap — scan window shown%s (active=%d)\n", "", focused ? 1 : 0);
        std::fflush(stderr);
    }
    // The pending flag is cleared even when the text is empty. Pending with empty text yields no
    // notice, so the notice is cleared and the window hidden.
    const bool pending = session.keyboardResultPending.exchange(false);
    const std::string text = session.takeKeyboardResult();
    if (pending || !text.empty()) {
        // Our own native window id is passed so that the sink types into the focused window other
        // than ours.
        const KeyboardDelivery d = deliverKeyboardResult(text, *pass.sink, nativeWindowId(pass.window));
        if (d.showNotice) {
            notice = d.notice;
            raiseWindow(pass.window);
        } else {
            clearKeyboardNoticeAndHide(notice, pass.window);
        }
    }
    // Once a shutdown is requested, every pass goes through the drain; its true ends the loop.
    if (session.controller().shutdownRequested.load()) return drainForUpdate(*pass.drain, session, now);
    return false;
}

}  // namespace orvel::scanner
