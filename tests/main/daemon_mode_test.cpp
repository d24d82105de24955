// Daemon mode inside the scanner program, without a window: the decision,
// the session kept by the loop (real sessions on a socket in a private
// runtime folder, so a start fails for real when the endpoint is taken), the
// loop's waiting and ticking rules, the shutdown-for-update drain and the
// notice that follows a typing outcome.

#include "main/daemon_mode.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/session.h"
#include "ipc/ipc_test_env.h"
#include "support/daemon_fakes/fake_clock.h"
#include "support/daemon_fakes/fake_scan_host.h"
#include "support/daemon_fakes/recording_connection.h"

namespace orvel::scanner {
namespace {

using namespace std::chrono_literals;
using Status = gui::KeystrokeOutcome::Status;

// Puts a program name in front of the switches, so that rows list only the switches while the
// decision functions still get the full argc/argv.
std::vector<const char*> argv(std::vector<const char*> args) {
    args.insert(args.begin(), "zavelscan");
    return args;
}

// Sets or removes an environment variable for one scope.
class EnvVar {
public:
    // Remembers the old value before changing it; a null value removes the variable instead of
    // setting it.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    // Puts the old value back, or removes the variable if it was not set before.
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A private settings folder: the session's camera choice reads the settings file.
class ConfigHome : public testing::Environment {
public:
    // Points XDG_CONFIG_HOME at a per-process temporary folder for the whole test program, so
    // sessions read settings from there and not from the user's own.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("orvel-daemon-mode-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

private:
    std::filesystem::path dir_;
};
// Registered once, at static initialisation; Google Test takes ownership of the environment
// object.
const auto* const kConfigHome = testing::AddGlobalTestEnvironment(new ConfigHome);

// daemonFlagFromArgs gives the last of --daemon and --no-daemon, or the setting when neither
// appears. daemonWanted is also true when snap typing is on and ORVEL_CAM_BACKEND is exactly
// "fake" or "FAKE". --no-daemon does not block that second route.
TEST(DaemonDecision, FlagsSettingsAndTheDevelopmentCamera) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        bool daemonEnabled;
        bool snapBackground;
        const char* backend;  // ORVEL_CAM_BACKEND; null: unset
        bool flag;
        bool wanted;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false, false, nullptr, false, false},
        {"--daemon", {"--daemon"}, false, false, nullptr, true, true},
        {"--no-daemon beats the setting", {"--no-daemon"}, true, false, nullptr, false, false},
        {"the setting", {}, true, false, nullptr, true, true},
        {"--no-daemon before --daemon", {"--no-daemon", "--daemon"}, false, false, nullptr, false, false},
        {"--daemon before --no-daemon", {"--daemon", "--no-daemon"}, false, false, nullptr, true, true},
        {"near misses are not flags", {"--daemon=1", "--Daemon"}, false, false, nullptr, false, false},
        {"snap typing on the development camera", {}, false, true, "fake", false, true},
        {"upper-case FAKE", {}, false, true, "FAKE", false, true},
        {"Fake is not the development camera", {}, false, true, "Fake", false, false},
        {"fake without snap typing", {}, false, false, "fake", false, false},
        {"snap typing on a real camera", {}, false, true, nullptr, false, false},
        {"--no-daemon does not stop snap typing", {"--no-daemon"}, false, true, "fake", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar backend("ORVEL_CAM_BACKEND", c.backend);
        Config settings;
        settings.daemon_enabled = c.daemonEnabled;
        settings.snap_background_enabled = c.snapBackground;
        const auto a = argv(c.args);
        // Both functions get the same arguments and settings; the rows show where the flag and the
        // wish differ.
        EXPECT_EQ(daemonFlagFromArgs(static_cast<int>(a.size()), a.data(), settings), c.flag);
        EXPECT_EQ(daemonWanted(static_cast<int>(a.size()), a.data(), settings), c.wanted);
    }
}

// Handing off to a running daemon ends a normal start with 0, but an end-to-end run with 12, so a
// hand-off is never mistaken for a read.
TEST(DaemonDecision, AHandOffInAnEndToEndRunIsNotASuccessfulRead) {
    EXPECT_EQ(handoffExitCode(false), 0);
    EXPECT_EQ(handoffExitCode(true), 12);
}

// A scanner started for daemon mode beside a guard holder waits for that one
// to serve the endpoint (it may be starting at the same moment), takes the
// guard when the holder ends, and gives up when the endpoint is someone
// else's or the wait runs out.
TEST(DaemonDecision, AGuardHolderIsWaitedForUntilItsEndpointAnswers) {
    // As the rows use them: a hand-off answer of 1 ends in HandedOff, 2 in Refused, and 0 goes on
    // to the guard. An acquire answer of 0 takes the guard, 1 keeps waiting, and 2 refuses.
    struct Row {
        const char* name;
        std::vector<int> handoffs;  // answers in turn; the last one repeats
        std::vector<int> acquires;
        GuardWait::Outcome outcome;
        size_t handoffCalls;
    };
    // The number of hand-off calls when the wait runs out: one before the first pause, then one
    // after each of kLimit/kPause pauses.
    const size_t untilTheLimit = GuardWait::kLimit / GuardWait::kPause + 1;
    const Row rows[] = {
        {"the other daemon binds its endpoint a moment later", {0, 0, 0, 1}, {1}, GuardWait::HandedOff, 4},
        {"the holder ends meanwhile", {0, 0}, {1, 0}, GuardWait::GuardTaken, 2},
        {"the endpoint is served, but no hand-off", {2}, {1}, GuardWait::Refused, 1},
        {"the guard fails otherwise", {0}, {2}, GuardWait::Refused, 1},
        {"a holder that never serves the endpoint", {0}, {1}, GuardWait::Refused, untilTheLimit},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::FakeClock clock;
        size_t handoffs = 0, acquires = 0;
        // Hands out the answers in order and then repeats the last one. It also counts each call
        // in `i`, so `handoffs` ends up as the number of hand-off calls made.
        auto next = [](const std::vector<int>& answers, size_t& i) { return answers[std::min(i++, answers.size() - 1)]; };
        GuardWait wait;
        wait.handoff = [&](std::string* text) {
            *text = "answer " + std::to_string(handoffs);
            return next(row.handoffs, handoffs);
        };
        wait.acquire = [&] { return next(row.acquires, acquires); };
        // Both the time and the pause go through the fake clock, so a run up to the limit takes no
        // real time.
        wait.now = clock.fn();
        wait.pause = [&](std::chrono::milliseconds ms) { clock.advance(ms); };
        std::string text;
        EXPECT_EQ(wait.run(text), row.outcome);
        EXPECT_EQ(handoffs, row.handoffCalls);
        EXPECT_EQ(text, "answer " + std::to_string(row.handoffCalls - 1));
    }
}

// ---------------------------------------------------------------- session

// Real sessions over a scripted host in a private runtime folder; `blocker`
// holds the endpoint while a test wants starts to fail.
class Keeper : public testing::Test {
protected:
    Keeper() : host({}, clock.fn()) {}

    // The factory builds real DaemonSessions over the scripted host. The hand-off stub counts its
    // calls and returns `handoffAnswer`: with the default 2 a blocked start is deferred, and with
    // 1 it is a lost race.
    SessionKeeper make(int handoffAnswer = 2) {
        return SessionKeeper([this] { return std::make_unique<gui::DaemonSession>(host, settings, [] {}); },
                             [this, handoffAnswer](std::string* text) {
                                 ++handoffs;
                                 if (text) *text = "test hand-off";
                                 return handoffAnswer;
                             });
    }
    // A started controller holds the endpoint, so the keeper's own starts fail with "endpoint
    // busy" until `blocker` is reset.
    void block() {
        blocker = std::make_unique<gui::DaemonController>();
        std::string error;
        ASSERT_TRUE(blocker->start(&error)) << error;
    }

    testsupport::RuntimeDir dir;
    testsupport::FakeClock clock;
    testsupport::FakeScanHost host;
    Config settings;
    std::unique_ptr<gui::DaemonController> blocker;
    int handoffs = 0;
};

// After a deferred start the next try comes 2 s later. Each failure after that doubles the wait
// (4, 8, 16 and 32 s), and it stays at 60 s once doubling would pass a minute.
TEST_F(Keeper, AFailedStartRetriesWithADoublingWaitUpToAMinute) {
    block();
    SessionKeeper keeper = make();
    const DaemonTime t0 = clock.now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(keeper.startAtStartup(t0), SessionKeeper::StartUp::Deferred);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[scanner] daemon endpoint unavailable (endpoint busy"), std::string::npos) << log;
    EXPECT_NE(log.find("re-discovery: test hand-off; retry in 2000ms"), std::string::npos) << log;
    EXPECT_EQ(keeper.session(), nullptr);
    EXPECT_EQ(handoffs, 1);

    // The loop tries when each wait is over, never before.
    const std::vector<long long> waits = {4000, 8000, 16000, 32000, 60000, 60000};
    // `due` follows the next allowed attempt. Each round checks that a pass 1 ms early logs
    // nothing and that a pass at `due` tries again and logs the next wait.
    DaemonTime due = t0 + 2s;
    for (long long wait : waits) {
        SCOPED_TRACE(wait);
        testing::internal::CaptureStderr();
        // The first two arguments are the two reasons to want a session; this one is logged as
        // ipc=1 snap=0.
        keeper.follow(true, false, due - 1ms);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        testing::internal::CaptureStderr();
        keeper.follow(true, false, due);
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[scanner] cannot enable daemon session: endpoint busy"), std::string::npos) << log;
        EXPECT_NE(log.find("; retry in " + std::to_string(wait) + "ms\n"), std::string::npos) << log;
        due += std::chrono::milliseconds(wait);
    }

    // Once the endpoint is free the next due attempt starts a ready session.
    blocker.reset();
    // The success resets the backoff to kFirst, so a later failure starts again from 2 s.
    testing::internal::CaptureStderr();
    keeper.follow(true, false, due);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[scanner] daemon session enabled dynamically (ipc=1 snap=0)\n");
    ASSERT_NE(keeper.session(), nullptr);
    EXPECT_EQ(keeper.session()->controller().state(), ipc::DaemonState::ready);
    EXPECT_EQ(keeper.retry().backoff(), SessionRetry::kFirst);
}

// Snap typing alone starts a session that takes the camera; switching it off ends the session and
// gives the camera back to the host.
TEST_F(Keeper, SnapTypingAloneStartsASessionAndTurningItOffStopsIt) {
    SessionKeeper keeper = make();
    const DaemonTime t = clock.now();
    testing::internal::CaptureStderr();
    keeper.follow(false, true, t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[scanner] daemon session enabled dynamically (ipc=0 snap=1)\n");
    ASSERT_NE(keeper.session(), nullptr);
    EXPECT_TRUE(host.daemonOwnsCamera);

    testing::internal::CaptureStderr();
    keeper.follow(false, false, t + 1s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[scanner] daemon session disabled dynamically\n");
    EXPECT_EQ(keeper.session(), nullptr);
    EXPECT_FALSE(host.daemonOwnsCamera);

    // A first attempt made inside the loop that fails waits 2 s.
    block();
    // A failure of a first attempt inside the loop waits the first 2 s; it does not go on from any
    // earlier sequence.
    testing::internal::CaptureStderr();
    keeper.follow(false, true, t + 2s);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("; retry in 2000ms\n"), std::string::npos) << log;
    // Not wanted any more: the wait goes back to 2 s and nothing is pending.
    keeper.follow(false, false, t + 3s);
    EXPECT_TRUE(keeper.retry().due(t + 3s));
    EXPECT_EQ(keeper.retry().backoff(), SessionRetry::kFirst);
}

// Without a rival, the start listens at once in state "starting" and never asks for a hand-off.
// Against a held endpoint whose holder takes the request (answer 1), the keeper reports LostRace
// and keeps no session.
TEST_F(Keeper, StartUpStatesAndTheLostRace) {
    {
        SessionKeeper keeper = make();
        testing::internal::CaptureStderr();
        EXPECT_EQ(keeper.startAtStartup(clock.now()), SessionKeeper::StartUp::Started);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "[scanner] daemon listening on " + platform::ipcEndpointName() + "\n");
        ASSERT_NE(keeper.session(), nullptr);
        EXPECT_EQ(keeper.session()->controller().state(), ipc::DaemonState::starting);
        EXPECT_EQ(handoffs, 0);
    }
    // Another instance took the endpoint first and took our request.
    block();
    SessionKeeper keeper = make(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(keeper.startAtStartup(clock.now()), SessionKeeper::StartUp::LostRace);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(keeper.session(), nullptr);
}

TEST_F(Keeper, StoppingWithASilentClientConnectedReturnsPromptly) {
    SessionKeeper keeper = make();
    testing::internal::CaptureStderr();
    ASSERT_EQ(keeper.startAtStartup(clock.now()), SessionKeeper::StartUp::Started);
    testing::internal::GetCapturedStderr();
    // Connected, sends nothing, never closes.
    const int silent = testsupport::rawConnect();
    ASSERT_GE(silent, 0);
    // Gives the server thread time to accept the connection, so stop() really meets a connected
    // client.
    std::this_thread::sleep_for(100ms);  // let the server take the connection
    const auto before = std::chrono::steady_clock::now();
    keeper.stop();
    // Far below the transport's idle limit, which would otherwise end it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    // The endpoint is free again.
    EXPECT_LT(testsupport::rawConnect(), 0);
    ::close(silent);
}

// ---------------------------------------------------------------- the loop

class RecordingSink : public gui::IKeystrokeSink {
public:
    // Returns the outcome it was built with, and records every string it was asked to type and the
    // window passed as the scanner's own.
    explicit RecordingSink(gui::KeystrokeOutcome outcome) : outcome_(outcome) {}
    gui::KeystrokeOutcome typeDigits(std::string_view digits, unsigned long ownWindow) override {
        typed.emplace_back(digits);
        window = ownWindow;
        return outcome_;
    }
    std::vector<std::string> typed;
    unsigned long window = 0;

private:
    gui::KeystrokeOutcome outcome_;
};


// In an end-to-end run, activity or pending work gives {true, 0.0} even when occluded. Otherwise
// occlusion turns that into 0.033 for an active window or 0.01 with work, and an idle hidden
// window gets 0.2.
TEST(DaemonLoop, EventWaits) {
    struct Case {
        bool e2e, active, work, occluded;
        EventWait wait;
    };
    const std::vector<Case> cases = {
        {false, true, false, false, {true, 0.0}},
        {false, true, false, true, {false, 0.033}},
        {false, true, true, true, {false, 0.01}},
        {false, false, true, false, {true, 0.0}},
        {false, false, true, true, {false, 0.01}},
        {false, false, false, false, {false, 0.2}},
        {false, false, false, true, {false, 0.2}},
        // An end-to-end run never waits on occlusion.
        {true, true, false, true, {true, 0.0}},
        {true, false, true, true, {true, 0.0}},
        {true, false, false, false, {false, 0.2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "e2e=" << c.e2e << " active=" << c.active << " work=" << c.work
                                        << " occluded=" << c.occluded);
        EXPECT_EQ(eventWait(c.e2e, c.active, c.work, c.occluded), c.wait);
    }
}

// Ticks run without a session, with an active window, while a scan is in flight or just ended, and
// when a pending notice comes with a scan that began this pass. A hidden idle session, or a
// pending notice with nothing in flight, skips the tick.
TEST(DaemonLoop, TickGating) {
    struct Case {
        const char* name;
        bool notice, session, workBefore, workNow, activeBefore;
        bool ticks;
    };
    const std::vector<Case> cases = {
        {"no session, window hidden", false, false, false, false, false, true},
        {"notice pending, nothing in flight", true, false, false, false, true, false},
        {"notice pending, a scan began this pass", true, true, false, true, true, true},
        {"notice pending, a scan began, window hidden", true, true, false, true, false, false},
        {"session, window active", false, true, false, false, true, true},
        {"session, hidden, idle", false, true, false, false, false, false},
        {"session, hidden, scan in flight", false, true, true, true, false, true},
        {"session, hidden, scan ended this pass", false, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appTickRuns(c.notice, c.session, c.workBefore, c.workNow, c.activeBefore), c.ticks);
    }
}

// The drain is stepped every 100 ms. It ends as soon as nothing is busy, or after a 15 s budget.
// At that point it calls the abort and logs "budget exceeded". The exit line is logged in every
// case.
TEST(DaemonLoop, ShutdownDrainWaitsForTheScanAndAbortsItAfterFifteenSeconds) {
    struct Case {
        const char* name;
        std::chrono::milliseconds busyFor;  // the scan ends by itself after this
        std::chrono::milliseconds endsAt;   // the drain lets the loop end here
        bool aborted;
    };
    const std::vector<Case> cases = {
        {"nothing in flight", 0ms, 0ms, false},
        {"the scan ends in time", 3000ms, 3000ms, false},
        {"the scan would outlive the budget", 60000ms, 15000ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An hour after the clock's zero, so the drain's arithmetic never starts from a zero time.
        const DaemonTime t0{std::chrono::hours(1)};
        DaemonTime now = t0;
        bool aborted = false;
        // Aborting makes the scan stop being busy; without this the over-budget row would never
        // end.
        auto busy = [&] { return !aborted && now - t0 < c.busyFor; };
        ShutdownDrain drain;
        testing::internal::CaptureStderr();
        while (!drain.step(now, busy, [&] { aborted = true; })) now += 100ms;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(now - t0, c.endsAt);
        EXPECT_EQ(aborted, c.aborted);
        EXPECT_EQ(log.find("budget exceeded") != std::string::npos, c.aborted) << log;
        EXPECT_NE(log.find("[scanner] shutdown for update — exiting\n"), std::string::npos) << log;
    }
}

TEST(DaemonLoop, TheDrainAnswersTheHeldScanUpdating) {
    testsupport::FakeClock clock;
    testsupport::FakeScanHost::Script script;
    // With no UINs scripted, nothing is ever decoded, so the scan stays in flight until the drain
    // ends it.
    script.uins.clear();  // nothing is recognised: the scan stays in flight
    testsupport::FakeScanHost host(script, clock.fn());
    Config settings;
    gui::DaemonSession session(host, settings, [] {}, clock.fn());
    session.controller().setState(ipc::DaemonState::ready);
    auto conn = testsupport::RecordingConnection::make(1);
    session.controller().onFrame(*conn, testsupport::requestFrame(ipc::Command::scan, "req", 60000, true, false, {}));
    ShutdownDrain drain;
    gui::KeyboardInputNotice notice;
    RecordingSink sink({Status::AllTyped, 16});
    const DaemonPass pass{nullptr, &notice, &sink, &drain, {}};

    testing::internal::CaptureStderr();
    // The first pass takes the scan request and keeps the loop going; a true result would mean the
    // loop should end.
    ASSERT_FALSE(runDaemonPass(session, false, pass, clock.now()));
    ASSERT_TRUE(session.hasActiveScan());
    session.controller().onFrame(*conn, testsupport::requestFrame(ipc::Command::shutdown_for_update, "upd", 0, false,
                                                                   false, {}));
    const DaemonTime start = clock.now();
    bool ended = false;
    // Passes 500 ms apart; the 20 s cap keeps the loop from running forever if the drain never
    // ends.
    while (!ended && clock.now() - start < 20s) {
        host.step();
        ended = runDaemonPass(session, false, pass, clock.now());
        clock.advance(500ms);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_GE(clock.now() - start, 15s);
    EXPECT_FALSE(session.hasActiveScan());
    EXPECT_NE(log.find("budget exceeded — aborting active scan"), std::string::npos) << log;
    bool updating = false;
    // Ends with the status of the last response sent for "req": a scan held during the drain must
    // be answered "updating".
    for (const ipc::Response& r : conn->responses())
        if (r.req_id == "req") updating = r.status == ipc::Status::updating;
    EXPECT_TRUE(updating);
}

// `n` loop passes 100 ms apart, the host stepped before each, the window inactive.
void runPasses(testsupport::FakeScanHost& host, gui::DaemonSession& session, const DaemonPass& pass,
               testsupport::FakeClock& clock, int n) {
    // Each pass steps the host first, so its scripted camera and button events reach the session;
    // the clock moves 100 ms after each.
    for (int i = 0; i < n; ++i) {
        host.step();
        runDaemonPass(session, false, pass, clock.now());
        clock.advance(100ms);
    }
}

// A scan asked for on the socket or by the snap button is announced once, when
// it begins, so the App offers the item that lies there even if the operator
// has just decided on it; passes while it runs announce nothing more.
TEST(DaemonLoop, EachScanAskedForFromOutsideIsAnnouncedOnceAsItBegins) {
    // The same check runs for a socket request and for a snap press. Five idle passes announce
    // nothing; after the request, five more passes announce it exactly once, though the scan is
    // still running.
    for (const bool snap : {false, true}) {
        SCOPED_TRACE(snap ? "snap button" : "socket");
        testsupport::FakeClock clock;
        testsupport::FakeScanHost::Script script;
        script.devices = {{0, "Scope", "id-scope", false, false}};
        script.has_snap = snap;
        script.uins.clear();  // nothing is recognised: the scan stays in flight
        testsupport::FakeScanHost host(script, clock.fn());
        Config settings;
        settings.snap_background_enabled = snap;
        gui::DaemonSession session(host, settings, [] {}, clock.fn());
        session.controller().setState(ipc::DaemonState::ready);
        auto conn = testsupport::RecordingConnection::make(1);
        ShutdownDrain drain;
        gui::KeyboardInputNotice notice;
        RecordingSink sink({Status::AllTyped, 16});
        int begun = 0;
        // The last member is called when a scan begins; here it counts the announcements.
        const DaemonPass pass{nullptr, &notice, &sink, &drain, [&begun] { ++begun; }};
        testing::internal::CaptureStderr();
        auto passes = [&](int n) { runPasses(host, session, pass, clock, n); };
        passes(5);
        EXPECT_EQ(begun, 0);
        if (snap) {
            host.press();
        } else {
            session.controller().onFrame(*conn, testsupport::requestFrame(ipc::Command::scan, "req", 60000, true,
                                                                           false, {}));
        }
        passes(5);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(session.hasActiveScan());
        EXPECT_EQ(begun, 1);
    }
}

// ---------------------------------------------------------------- keyboard

TEST(KeyboardDelivery, OutcomesAndTheirNotices) {
    const std::string uin = "6431000000000017";
    struct Case {
        const char* name;
        std::string text;
        gui::KeystrokeOutcome outcome;
        bool typed;       // handed to the sink
        bool showNotice;  // false: hide the window
        bool partial;
        int hint;
    };
    // Empty text is never handed to the sink and hides the window. All sixteen typed also hides
    // it. NotTyped shows the notice without a hint, Partial shows it marked partial with hint 1
    // whatever the count, and Unavailable shows it with hint 2.
    const std::vector<Case> cases = {
        {"empty text types nothing and hides", "", {Status::AllTyped, 16}, false, false, false, 0},
        {"all sixteen typed hides", uin, {Status::AllTyped, 16}, true, false, false, 0},
        {"focus ours or none", uin, {Status::NotTyped, 0}, true, true, false, 0},
        {"one digit typed", uin, {Status::Partial, 1}, true, true, true, 1},
        {"fifteen typed", uin, {Status::Partial, 15}, true, true, true, 1},
        {"no display or no XTEST", uin, {Status::Unavailable, 0}, true, true, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink(c.outcome);
        // 0x2a stands for the scanner's own window and must reach the sink unchanged.
        const KeyboardDelivery d = deliverKeyboardResult(c.text, sink, 0x2a);
        EXPECT_EQ(d.typed, c.typed);
        EXPECT_EQ(sink.typed.size(), c.typed ? 1u : 0u);
        if (c.typed) {
            EXPECT_EQ(sink.typed[0], c.text);
            EXPECT_EQ(sink.window, 0x2au);
        }
        EXPECT_EQ(d.showNotice, c.showNotice);
        // The notice carries the text only when it is shown; a hidden window leaves it empty.
        EXPECT_EQ(d.notice.text, c.showNotice ? c.text : "");
        EXPECT_EQ(d.notice.partial, c.partial);
        EXPECT_EQ(d.notice.hint, c.hint);
    }
}

// The whole road of a snap-button UIN through the loop's daemon step: the
// press while the window is hidden, the scan, the hand-over and the typing.
TEST(KeyboardDelivery, ASnapUinIsTypedOrShownInTheNotice) {
    // Runs the whole snap route. The sink always gets the UIN once, and the notice is empty only
    // when all digits were typed; it is marked partial only for a Partial outcome.
    struct Case {
        const char* name;
        gui::KeystrokeOutcome outcome;
        std::string noticeText;
        int hint;
    };
    const std::string uin = "6431000000000017";
    const std::vector<Case> cases = {
        {"typed: no notice", {Status::AllTyped, 16}, "", 0},
        {"our window had the focus", {Status::NotTyped, 0}, uin, 0},
        {"cut short", {Status::Partial, 7}, uin, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeClock clock;
        testsupport::FakeScanHost::Script script;
        script.devices = {{0, "Scope", "id-scope", false, false}};
        script.has_snap = true;
        testsupport::FakeScanHost host(script, clock.fn());
        Config settings;
        settings.snap_background_enabled = true;
        gui::DaemonSession session(host, settings, [] {}, clock.fn());
        session.controller().setState(ipc::DaemonState::ready);
        RecordingSink sink(c.outcome);
        ShutdownDrain drain;
        gui::KeyboardInputNotice notice;
        const DaemonPass pass{nullptr, &notice, &sink, &drain, {}};
        testing::internal::CaptureStderr();
        auto passes = [&](int n) { runPasses(host, session, pass, clock, n); };
        passes(5);  // the listener opens the camera
        host.press();
        // Six passes are enough for the press to lead to a scan, a decode and the typing.
        passes(6);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(sink.typed, std::vector<std::string>{uin});
        EXPECT_EQ(notice.text, c.noticeText);
        EXPECT_EQ(notice.hint, c.hint);
        EXPECT_EQ(notice.partial, c.outcome.status == Status::Partial);
    }
}

TEST(KeyboardDelivery, ClearingTheNotice) {
    gui::KeyboardInputNotice n{"6431000000000017", true, 2};
    // A null second argument is accepted; the notice is still reset to empty text, not partial,
    // and hint 0.
    clearKeyboardNoticeAndHide(n, nullptr);
    EXPECT_TRUE(n.text.empty());
    EXPECT_FALSE(n.partial);
    EXPECT_EQ(n.hint, 0);
}

}  // namespace
}  // namespace orvel::scanner
