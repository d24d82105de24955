#pragma once
// Daemon mode in the scanner program: the decision whether it is wanted, the
// session that the main loop keeps running (with its retry), the loop's
// waiting and ticking rules with a session, the shutdown-for-update drain and
// the delivery of a snap-button UIN to the program that has the keyboard
// focus, with the notice shown when that fails.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config.h"
#include "gui/keystroke.h"
#include "gui/screen.h"

struct GLFWwindow;

namespace orvel::gui {
class DaemonSession;
class IScanHost;
}  // namespace orvel::gui

namespace orvel::scanner {

using DaemonTime = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------- decision

// The first of "--daemon" (true) and "--no-daemon" (false); without either,
// the settings' "daemon_enabled".
bool daemonFlagFromArgs(int argc, const char* const* argv, const Config& settings);
// daemonFlagFromArgs, or the development camera with "snap_background_enabled".
bool daemonWanted(int argc, const char* const* argv, const Config& settings);

// The exit code after the request went to a running instance: 0, but 12 in an
// end-to-end run, whose 0 means "the expected UIN was read".
int handoffExitCode(bool e2eRun);

// A scanner started for daemon mode finds the machine guard taken. The holder
// may be a scanner started at the same moment (two clients autostarting at
// once) that has not bound the daemon endpoint yet: the hand-off is tried
// until it answers, the guard is freed, or the wait runs out.
struct GuardWait {
    // How long a starting scanner may take from its guard to its endpoint.
    static constexpr std::chrono::milliseconds kLimit{20000};
    static constexpr std::chrono::milliseconds kPause{200};

    std::function<int(std::string*)> handoff;  // tryHandoffToRunningInstance
    std::function<int()> acquire;              // the guard again: 0 taken, 1 in use, 2 failed
    std::function<DaemonTime()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> pause;  // a real sleep when empty

    enum Outcome { HandedOff, GuardTaken, Refused };
    // `text` gets the last hand-off's diagnostic.
    Outcome run(std::string& text) const;
};

// ---------------------------------------------------------------- session

// Posts an empty window event, so that a waiting loop returns at once.
void wakeMainLoop();
// A session over the scan host with the wake callback and the steady clock.
std::unique_ptr<gui::DaemonSession> makeDaemonSession(gui::IScanHost& host, const Config& settings,
                                                      GLFWwindow* window);

// When the next start of a session that could not start is due.
class SessionRetry {
public:
    static constexpr std::chrono::milliseconds kFirst{2000};
    static constexpr std::chrono::milliseconds kCeiling{60000};

    // A session runs, or none is wanted: 2 s, nothing pending.
    void reset();
    // The start-up attempt failed at `at`: the loop tries 2 s later, and a
    // failure then waits 4 s.
    void failedAtStartup(DaemonTime at);
    // A loop attempt failed at `now`: returns the wait before the next one
    // and doubles the wait after that, up to 60 s.
    std::chrono::milliseconds failedInLoop(DaemonTime now);
    bool due(DaemonTime now) const { return !retryAt_ || now >= *retryAt_; }
    std::chrono::milliseconds backoff() const { return backoff_; }

private:
    std::optional<DaemonTime> retryAt_;
    std::chrono::milliseconds backoff_ = kFirst;
};

// The daemon session of the running program, started at start-up or later
// by the loop, and stopped by the loop when nobody wants it.
class SessionKeeper {
public:
    using Factory = std::function<std::unique_ptr<gui::DaemonSession>()>;
    using Handoff = std::function<int(std::string*)>;

    // `handoff` defaults to asking the running instance over the socket.
    explicit SessionKeeper(Factory factory, Handoff handoff = {});
    ~SessionKeeper();

    enum class StartUp { Started, LostRace, Deferred };
    // Start-up: the session in state "starting"; when the socket is taken,
    // LostRace if another instance now took the request, else Deferred to
    // the loop.
    StartUp startAtStartup(DaemonTime now);

    // One loop pass: start a wanted session when due (state "ready"), stop
    // one nobody wants.
    void follow(bool ipc, bool snap, DaemonTime now);

    gui::DaemonSession* session() const { return session_.get(); }
    // Stops and destroys the session, if any.
    void stop();
    const SessionRetry& retry() const { return retry_; }

private:
    Factory factory_;
    Handoff handoff_;
    std::unique_ptr<gui::DaemonSession> session_;
    SessionRetry retry_;
};

// Whether the session has work: an active scan or one in the controller.
bool daemonWorkInFlight(gui::DaemonSession* session);

// ---------------------------------------------------------------- the loop

// How the loop waits for window events.
struct EventWait {
    bool poll = true;      // return at once
    double seconds = 0.0;  // otherwise wait up to this long
    bool operator==(const EventWait&) const = default;
};
EventWait eventWait(bool e2eRun, bool windowActive, bool daemonWork, bool occluded);

// Whether this pass ticks the App. `workBefore` is the daemon work seen
// before the events were handled, `workNow` after the session's tick.
bool appTickRuns(bool noticeShown, bool hasSession, bool workBefore, bool workNow, bool windowActiveBefore);

// A "shutdown-for-update" waits for the scan in flight; after 15 s the scan
// is aborted.
class ShutdownDrain {
public:
    static constexpr std::chrono::nanoseconds kBudget{15'000'000'000};
    // Called while the shutdown is requested; true when the loop may end.
    bool step(DaemonTime now, const std::function<bool()>& busy, const std::function<void()>& abort);
    bool started() const { return start_.has_value(); }

private:
    std::optional<DaemonTime> start_;
};
// The drain over a session: aborts with "updating".
bool drainForUpdate(ShutdownDrain& drain, gui::DaemonSession& session, DaemonTime now);

// ---------------------------------------------------------------- keyboard

void clearKeyboardNotice(gui::KeyboardInputNotice& notice);
void clearKeyboardNoticeAndHide(gui::KeyboardInputNotice& notice, GLFWwindow* window);

// What typing a UIN came to: hide the window, or show and raise it with the notice.
struct KeyboardDelivery {
    bool typed = false;  // something was handed to the sink
    bool showNotice = false;
    gui::KeyboardInputNotice notice;
};
// The notice for a typing outcome: nothing (hide) when all was typed;
// otherwise the UIN with hint 0 (the focus was ours or nowhere), partial with
// hint 1, or hint 2 when nothing can type at all.
KeyboardDelivery keyboardDeliveryFor(const std::string& text, const gui::KeystrokeOutcome& outcome);
// Types `text` (nothing when empty) into the focused window other than ours.
KeyboardDelivery deliverKeyboardResult(const std::string& text, gui::IKeystrokeSink& sink,
                                       unsigned long ownWindow);

// What the daemon step of a loop pass works on.
struct DaemonPass {
    GLFWwindow* window = nullptr;
    gui::KeyboardInputNotice* notice = nullptr;
    gui::IKeystrokeSink* sink = nullptr;
    ShutdownDrain* drain = nullptr;
    // Called when the session begins a scan (asked for on the socket or by
    // the snap button), before the App's next tick; may be empty.
    std::function<void()> scanBegun;
};
// The session's part of a loop pass: its window requests, its tick, the
// keyboard result, and the drain of a shutdown-for-update. True when the
// drain is over and the loop ends.
bool runDaemonPass(gui::DaemonSession& session, bool windowActive, const DaemonPass& pass, DaemonTime now);

// The X window of `window`; 0 when it has none.
unsigned long nativeWindowId(GLFWwindow* window);
// Restores, shows and focuses the window.
void raiseWindow(GLFWwindow* window);
// Restores and shows the window without taking the keyboard focus.
void showWindowKeepingFocus(GLFWwindow* window);

}  // namespace orvel::scanner
