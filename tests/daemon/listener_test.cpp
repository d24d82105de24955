// The snap-button listener over a scripted scan host: camera choice with
// rejections, presses and their debounce, and the hardware scan's hand-over.

#include "daemon/session.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/daemon_fakes/fake_clock.h"
#include "support/daemon_fakes/fake_scan_host.h"
#include "support/daemon_fakes/recording_connection.h"

namespace orvel::gui {
namespace {

using ipc::Command;
using ipc::DaemonState;
using ipc::Status;
using source::CameraInfo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A global environment that points XDG_CONFIG_HOME at a temporary directory named by process id
// for the whole run and deletes it at the end, so anything resolved through that variable lands in
// a throwaway directory.
class ConfigHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orvel-daemon-listener-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

private:
    fs::path dir_;
};
// Registers the environment during static initialisation; gtest takes ownership of the pointer.
const auto* const kConfigHome = ::testing::AddGlobalTestEnvironment(new ConfigHome);

// Fake time added after each pass; ten passes are one second.
constexpr auto kStep = 100ms;
const CameraInfo kScope{0, "Scope", "id-scope", false, false};
const CameraInfo kOther{1, "Other", "id-other", false, false};

class DaemonListenerTest : public ::testing::Test {
protected:
    // The host follows the scripted single-camera setup with a snap button. Settings enable
    // background snap and a 300 ms debounce before any session reads them.
    DaemonListenerTest() : host(script(), clock.fn()) {
        settings.snap_background_enabled = true;
        settings.trigger.debounce_ms = 300;
    }
    static testsupport::FakeScanHost::Script script() {
        testsupport::FakeScanHost::Script s;
        s.devices = {kScope};
        s.has_snap = true;
        return s;
    }
    // The session is built only in start(), so a test can change the script or settings first.
    // Setting the state to ready lets scans be admitted.
    void start() {
        session = std::make_unique<DaemonSession>(host, settings, [] {}, clock.fn());
        session->controller().setState(DaemonState::ready);
    }
    // One pass runs the host step, then the session tick, then advances the clock, so each tick
    // sees the time from before its own step.
    void pass(int n = 1) {
        for (int i = 0; i < n; ++i) {
            host.step();
            session->tick();
            clock.advance(kStep);
        }
    }
    // Passes until the listener holds an open camera.
    void listenOn() {
        // Gives up after 10 passes (one second of fake time); the assertion then reports a camera
        // that never opened.
        for (int i = 0; i < 10 && !(host.isCameraOpen() && session->cameraHeld()); ++i) pass();
        ASSERT_TRUE(host.isCameraOpen());
    }

    testsupport::FakeClock clock;
    Config settings;
    testsupport::FakeScanHost host;
    std::unique_ptr<DaemonSession> session;
};

// The listener opens index 0 and remembers it once by id, without starting a scan.
TEST_F(DaemonListenerTest, OpensTheCameraAndRemembersItAsNotTheOperatorsChoice) {
    start();
    listenOn();
    pass();
    ASSERT_EQ(host.remembered.size(), 1u);
    EXPECT_EQ(host.remembered[0].unique_id, "id-scope");
    EXPECT_EQ(host.opened, std::vector<int>{0});
    EXPECT_FALSE(session->hasActiveScan());
}

// With the window hidden, a press starts a snap scan, asks for the window to be raised and turns
// off the registry lookup. The UIN comes from the host's script, is handed to the keyboard path
// and is confirmed once.
TEST_F(DaemonListenerTest, APressWithTheWindowHiddenTypesTheUin) {
    start();
    session->windowActive = false;
    listenOn();
    host.press();
    pass();
    ASSERT_TRUE(session->hasActiveScan());
    EXPECT_TRUE(session->snapRaiseRequested);
    EXPECT_FALSE(host.giisLookupEnabled) << "a snap scan asks no registry";
    pass(3);
    EXPECT_FALSE(session->hasActiveScan());
    EXPECT_TRUE(session->keyboardResultPending);
    EXPECT_EQ(session->takeKeyboardResult(), "6431000000000017");
    EXPECT_EQ(host.confirmCount(), 1u);
    EXPECT_EQ(session->controller().state(), DaemonState::ready);
    EXPECT_FALSE(host.captureEnabled) << "frames reach the App only while the window is visible";
}

// With no UINs scripted, the scan outlives ten minutes. A client cancel naming "hardware-snap"
// does not end it; only cancelHardwareScan does, and only once.
TEST_F(DaemonListenerTest, AHardwareScanNeverTimesOutAndEndsByCancellation) {
    host.script().uins.clear();
    start();
    session->windowActive = false;
    listenOn();
    host.press();
    pass();
    ASSERT_TRUE(session->hasActiveScan());
    clock.advance(10min);
    pass(5);
    EXPECT_TRUE(session->hasActiveScan());
    auto client = testsupport::RecordingConnection::make(7);
    session->controller().onFrame(*client, testsupport::requestFrame(Command::cancel, "hardware-snap"));
    pass();
    EXPECT_TRUE(session->hasActiveScan()) << "no client cancels the snap scan";
    EXPECT_TRUE(session->cancelHardwareScan());
    EXPECT_FALSE(session->hasActiveScan());
    EXPECT_FALSE(session->cancelHardwareScan());
    EXPECT_FALSE(session->keyboardResultPending);
    EXPECT_EQ(session->controller().state(), DaemonState::ready);
}

// Turning the setting off mid-scan ends the scan, turns capture back on and releases the camera
// within one pass.
TEST_F(DaemonListenerTest, SwitchingOffCancelsTheHardwareScanAndReleasesTheCamera) {
    host.script().uins.clear();
    start();
    session->windowActive = false;
    listenOn();
    host.press();
    pass();
    ASSERT_TRUE(session->hasActiveScan());
    settings.snap_background_enabled = false;
    pass();
    EXPECT_FALSE(session->hasActiveScan());
    EXPECT_TRUE(host.captureEnabled);
    EXPECT_EQ(session->controller().state(), DaemonState::ready);
    EXPECT_FALSE(host.isCameraOpen()) << "the session's camera is released with the switch";
    EXPECT_FALSE(session->cameraHeld());
}

struct PressCase {
    const char* name;
    int debounceMs;
    std::chrono::milliseconds gap;  // between the two presses
    int scans;                      // snap scans started
};

// Each row gets its own clock, config, host and session. Five warm-up ticks open the camera. Rows
// with 0 or negative debounce count both presses.
TEST_F(DaemonListenerTest, DebounceTable) {
    const PressCase cases[] = {
        {"two presses within the debounce start one scan", 300, 100ms, 1},
        {"two presses past the debounce start two", 300, 400ms, 2},
        {"debounce 0: every press counts", 0, 0ms, 2},
        {"negative debounce: every press counts", -50, 0ms, 2},
    };
    for (const PressCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeClock clk;
        Config cfg;
        cfg.snap_background_enabled = true;
        cfg.trigger.debounce_ms = c.debounceMs;
        testsupport::FakeScanHost h(script(), clk.fn());
        DaemonSession s(h, cfg, [] {}, clk.fn());
        s.controller().setState(DaemonState::ready);
        s.windowActive = false;
        auto tickOnce = [&] {
            h.step();
            s.tick();
        };
        for (int i = 0; i < 5; ++i) {
            tickOnce();
            clk.advance(kStep);
        }
        ASSERT_TRUE(h.isCameraOpen());
        int scans = 0;
        for (int press = 0; press < 2; ++press) {
            h.press();
            tickOnce();
            if (s.hasActiveScan()) {
                ++scans;
                while (s.hasActiveScan()) tickOnce();  // the hand-over takes no time
                // Takes the keyboard result so the next press starts from a clean state.
                s.takeKeyboardResult();
            }
            // tickOnce never advances the clock, so the gap is the only time between the two
            // presses: 100 ms falls within a 300 ms debounce and 400 ms falls outside it.
            clk.advance(c.gap);
        }
        EXPECT_EQ(scans, c.scans);
    }
}

// With the window active, a press while a UIN is shown confirms it without a scan or a raise. A
// second press one second later, past the debounce, adds no confirm.
TEST_F(DaemonListenerTest, APressInTheActiveWindowConfirmsAndStartsNoScan) {
    host.script().uins.clear();
    start();
    listenOn();
    host.showUin("1234567890123456");
    host.press();
    pass();
    EXPECT_FALSE(session->hasActiveScan());
    EXPECT_EQ(host.confirmCount(), 1u);
    EXPECT_FALSE(session->snapRaiseRequested);
    // Without a UIN on screen the press does nothing at all.
    clock.advance(1s);
    host.press();
    pass();
    EXPECT_FALSE(session->hasActiveScan());
    EXPECT_EQ(host.count("confirm"), 1);
}

// A press during a client scan starts nothing at first. It is held until the client's 5000 ms scan
// times out, then starts a hardware scan and asks for a raise.
TEST_F(DaemonListenerTest, APressDuringAnIpcScanStartsNothing) {
    host.script().uins.clear();
    start();
    session->windowActive = false;
    listenOn();
    auto client = testsupport::RecordingConnection::make(3);
    session->controller().onFrame(*client, testsupport::requestFrame(Command::scan, "ipc", 5000, true));
    pass();
    ASSERT_TRUE(session->hasActiveScan());
    host.press();
    pass(3);
    EXPECT_FALSE(session->snapRaiseRequested);
    while (client->responses().empty()) pass();
    EXPECT_EQ(client->responses()[0].status, Status::timeout);
    // The press was left for after the scan, which it now starts.
    pass();
    EXPECT_TRUE(session->hasActiveScan());
    EXPECT_TRUE(session->snapRaiseRequested);
}

// A camera without a snap button is opened and closed once, then never reopened over 50 passes.
// After the device set changes, Scope (index 0) is tried before Other (index 1).
TEST_F(DaemonListenerTest, ACameraWithoutSnapButtonIsSkippedUntilTheDeviceSetChanges) {
    host.script().has_snap = false;
    start();
    pass(3);
    EXPECT_EQ(host.count("openCamera"), 1);
    EXPECT_EQ(host.count("closeCamera"), 1);
    pass(50);
    EXPECT_EQ(host.count("openCamera"), 1) << "rejected for good: never tried again";
    // Another device arrives: both are tried again, the remembered order first.
    host.setDevices({kScope, kOther});
    pass(30);
    EXPECT_GE(host.count("openCamera"), 3);
    EXPECT_EQ(host.opened[1], 0);
    EXPECT_EQ(host.opened[2], 1);
}

// A failed open is retried once 30 s have passed; the loop stops at 60 s of fake time so a missing
// retry fails instead of hanging.
TEST_F(DaemonListenerTest, ACameraThatFailsToOpenIsRetriedAfterThirtySeconds) {
    host.script().open_fails = true;
    start();
    pass(3);
    EXPECT_EQ(host.count("openCamera"), 1);
    const SteadyTime failedAt = clock.now();
    while (host.count("openCamera") < 2 && clock.now() - failedAt < 60s) pass();
    EXPECT_EQ(host.count("openCamera"), 2);
    EXPECT_GE(clock.now() - failedAt, 29s);
}

// Unplugging closes the camera and releases it; plugging it back in opens it a second time.
TEST_F(DaemonListenerTest, AnUnpluggedCameraIsClosedAndWaitedFor) {
    start();
    listenOn();
    pass(12);
    host.setDevices({});
    pass(12);
    EXPECT_FALSE(host.isCameraOpen());
    EXPECT_FALSE(session->cameraHeld());
    host.setDevices({kScope});
    pass(25);
    EXPECT_TRUE(host.isCameraOpen());
    EXPECT_EQ(host.count("openCamera"), 2);
}

// With only a virtual device present, no open is ever attempted over 30 passes.
TEST_F(DaemonListenerTest, AVirtualDeviceIsNeverChosen) {
    host.setDevices({CameraInfo{0, "Virtual", "v", false, true}});
    start();
    pass(30);
    EXPECT_EQ(host.count("openCamera"), 0);
}

}  // namespace
}  // namespace orvel::gui
