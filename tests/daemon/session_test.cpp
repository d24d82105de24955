// The session over a scripted scan host, with one fake clock shared by the
// controller, the session and the host. Scans enter through onFrame with a
// recording connection, as a client's would.

#include "daemon/session.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/daemon_fakes/fake_clock.h"
#include "support/daemon_fakes/fake_scan_host.h"
#include "support/daemon_fakes/recording_connection.h"

namespace orvel::gui {
namespace {

using ipc::Command;
using ipc::DaemonState;
using ipc::Status;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private settings folder: the camera choice reads the settings file.
class ConfigHome : public ::testing::Environment {
public:
    // The folder name carries the pid, so concurrent test processes do not share it.
    // XDG_CONFIG_HOME is overwritten before any test runs, because global environments are set up
    // first.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orvel-daemon-session-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    // Removes the folder with everything in it, including the clip file ScanTable writes there.
    void TearDown() override { fs::remove_all(dir_); }
    static fs::path dir() { return dir_; }

private:
    static inline fs::path dir_;
};
// Registers the environment during static initialisation; gtest takes ownership, and the pointer
// is kept only so that the call runs.
const auto* const kConfigHome = ::testing::AddGlobalTestEnvironment(new ConfigHome);

// Each pass moves the fake clock by this much, so every timing below is measured in 100 ms steps.
constexpr auto kStep = 100ms;

// Members are built in declaration order. clock comes first because t0 and host read it, and
// session comes last, so it is built by start() after the others and destroyed first.
struct Rig {
    explicit Rig(testsupport::FakeScanHost::Script script = {}) : host(std::move(script), clock.fn()) {}

    // The session gets the host, the settings, an empty callback and the fake clock. The state is
    // then set to ready so scans are admitted without going through the start-up states.
    void start() {
        session = std::make_unique<DaemonSession>(host, settings, [] {}, clock.fn());
        session->controller().setState(DaemonState::ready);
    }
    // Sends a scan frame with req_id "req" on the recording connection, as a client would; giis,
    // timeout and file go into the frame unchanged.
    void scan(bool autoConfirm, bool giis = true, int timeoutMs = 30000, std::optional<std::string> file = {}) {
        session->controller().onFrame(*conn, testsupport::requestFrame(Command::scan, "req", timeoutMs, autoConfirm, giis,
                                                                std::move(file)));
    }
    // One main-loop pass, then time moves on.
    void pass() {
        // The host steps before the session ticks, so scripted host events are visible in the same
        // pass. Only afterwards does time advance, so an answer given in a pass is seen after a
        // further kStep.
        host.step();
        session->tick();
        clock.advance(kStep);
    }
    // Passes until the scan is answered (or `limit` has passed); `each` runs before every pass.
    std::optional<ipc::Response> run(std::chrono::nanoseconds limit, const std::function<void(Rig&)>& each = {}) {
        const SteadyTime end = clock.now() + limit;
        while (clock.now() < end) {
            if (each) each(*this);
            pass();
            if (auto r = conn->responses(); !r.empty()) return r.back();
        }
        return std::nullopt;
    }
    // Measured from t0, which ScanTable resets just before it sends the request.
    std::chrono::nanoseconds elapsed() const { return clock.now() - t0; }

    testsupport::FakeClock clock;
    SteadyTime t0 = clock.now();
    Config settings;
    testsupport::FakeScanHost host;
    // The connection that receives the scan's answers, with id 1; a cancel in another test comes
    // from id 2.
    std::shared_ptr<testsupport::RecordingConnection> conn = testsupport::RecordingConnection::make(1);
    std::unique_ptr<DaemonSession> session;
};

struct SessionCase {
    const char* name;
    // Runs after start(), so it may set session flags as well as host and settings values.
    std::function<void(Rig&)> setup;             // before the session starts
    std::function<void(Rig&)> request;           // sends the scan
    std::function<void(Rig&)> each;              // before every pass
    Status status;
    std::string uin;
    bool giisOk;
    // Passed to run as its limit; no answer within it fails the case.
    std::chrono::nanoseconds atMost;             // the answer comes within this
    std::function<void(Rig&, const ipc::Response&)> check;
};

// The UIN the cases expect when their script sets no UINs of its own.
const std::string kUin = "6431000000000017";

TEST(DaemonSessionTest, ScanTable) {
    // The file's content does not matter, because the scripted host decides whether a file opens;
    // only the absolute path is used.
    const fs::path clip = ConfigHome::dir() / "clip.avi";
    std::ofstream(clip) << "not really a clip";

    const SessionCase cases[] = {
        {"auto_confirm: ok with its card", {}, [](Rig& r) { r.scan(true); }, {}, Status::ok, kUin, true, 1s,
         [](Rig& r, const ipc::Response& resp) {
             // The card's item name is built from the confirmed UIN.
             EXPECT_EQ(resp.giis.item_name, "Кольцо " + kUin);
             EXPECT_FALSE(r.session->confirmRaiseRequested);
             EXPECT_EQ(r.host.count("confirm"), 1);
         }},
        {"window hidden: confirmation raise, the operator confirms",
         [](Rig& r) { r.session->windowActive = false; }, [](Rig& r) { r.scan(false); },
         [](Rig& r) {
             // Confirms only after 2 s, so the answer must arrive between 2 s and the case's 3 s
             // limit.
             if (r.host.isConfirmPending() && r.elapsed() > 2s) r.host.confirm();
         },
         Status::ok, kUin, true, 3s,
         [](Rig& r, const ipc::Response&) {
             EXPECT_TRUE(r.session->confirmRaiseRequested);
             EXPECT_FALSE(r.session->keyboardResultPending) << "the switch is off: nothing to hide again";
         }},
        {"window active: no raise; unconfirmed ends at the deadline without uin", {},
         [](Rig& r) { r.scan(false, true, 2000); }, {}, Status::timeout, "", false, 2100ms,
         [](Rig& r, const ipc::Response& resp) {
             // The deadline is 2000 ms and the case allows 2100 ms, one pass beyond it. With an
             // active window there is no raise, and the answer carries no card at all.
             EXPECT_FALSE(r.session->confirmRaiseRequested);
             EXPECT_FALSE(resp.has_giis);
             EXPECT_GE(r.elapsed(), 2s);
         }},
        {"a notice on screen raises even an active window",
         [](Rig& r) {
             // The window stays active, but a notice on screen with this setting off still leads
             // to a raise.
             r.session->noticeShown = true;
             r.settings.snap_background_enabled = false;
         },
         [](Rig& r) { r.scan(false, true, 1000); }, {}, Status::timeout, "", false, 1100ms,
         [](Rig& r, const ipc::Response&) { EXPECT_TRUE(r.session->confirmRaiseRequested); }},
        {"dismissed, then a second UIN is taken",
         [](Rig& r) { r.host.script().uins = {"1111111111111111", "2222222222222222"}; },
         [](Rig& r) { r.scan(false); },
         [](Rig& r) {
             // Runs before every pass: the first scripted UIN is dismissed and the second is
             // confirmed.
             if (r.host.currentUIN() == "1111111111111111") r.host.dismiss();
             else if (r.host.currentUIN() == "2222222222222222") r.host.confirm();
         },
         Status::ok, "2222222222222222", true, 2s, {}},
        {"dismissed and replaced within one pass: the UIN confirmed is the one answered",
         [](Rig& r) { r.host.script().uins = {"1111111111111111"}; }, [](Rig& r) { r.scan(false); },
         [](Rig& r) {
             // After 500 ms the shown UIN is replaced in one step without a dismissal, and the
             // replacement is confirmed after 1 s.
             if (r.host.currentUIN() == "1111111111111111" && r.elapsed() > 500ms) r.host.showUin("3333333333333333");
             if (r.host.currentUIN() == "3333333333333333" && r.elapsed() > 1s) r.host.confirm();
         },
         Status::ok, "3333333333333333", true, 2s, {}},
        {"giis false: ok at once with an empty card", {}, [](Rig& r) { r.scan(true, false); },
         [](Rig& r) { r.host.script().card_never = true; }, Status::ok, kUin, false, 1s,
         [](Rig& r, const ipc::Response& resp) {
             // card_never is set before each pass, yet the answer still comes within 1 s: with
             // giis off the scan does not wait for a card.
             EXPECT_TRUE(resp.has_giis);
             EXPECT_EQ(resp.giis, giis::GIISInfo{});
             EXPECT_TRUE(r.host.giisLookupEnabled) << "lookups are enabled again after the scan";
         }},
        {"a card never ready: giis_partial 5 s after the confirmation",
         [](Rig& r) { r.host.script().card_never = true; }, [](Rig& r) { r.scan(true); }, {}, Status::giis_partial,
         kUin, false, 6s, [](Rig& r, const ipc::Response&) { EXPECT_GE(r.elapsed(), 5s); }},
        {"a card ready after 3 s: ok", [](Rig& r) { r.host.script().card_delay = 3s; },
         [](Rig& r) { r.scan(true); }, {}, Status::ok, kUin, true, 4s,
         [](Rig& r, const ipc::Response&) { EXPECT_GE(r.elapsed(), 3s); }},
        {"a card that is not ok: giis_partial at once", [](Rig& r) { r.host.script().card_ok = false; },
         [](Rig& r) { r.scan(true); }, {}, Status::giis_partial, kUin, false, 1s,
         [](Rig&, const ipc::Response& resp) { EXPECT_EQ(resp.giis.error, "not found"); }},
        {"the deadline during the card wait: giis_partial, never timeout",
         [](Rig& r) { r.host.script().card_never = true; }, [](Rig& r) { r.scan(true, true, 2000); }, {},
         Status::giis_partial, kUin, false, 2100ms, {}},
        {"another UIN's card is never taken",
         [](Rig& r) {
             // The scan's card takes 3 s.
             r.host.script().card_delay = 3s;
             r.host.script().uins = {"4444444444444444"};
         },
         [](Rig& r) { r.scan(true); },
         [](Rig& r) {
             // After the confirmation the App shows another item, whose lookup
             // is ready sooner than the scan's own.
             if (r.host.confirmCount() == 1 && r.host.currentUIN().empty()) {
                 r.host.script().card_delay = 0ms;
                 r.host.showUin("5555555555555555");
             }
         },
         Status::ok, "4444444444444444", true, 4s,
         [](Rig&, const ipc::Response& resp) { EXPECT_EQ(resp.giis.item_name, "Кольцо 4444444444444444"); }},
        {"another UIN shown and the scan's card not ready: giis_partial at 5 s",
         [](Rig& r) {
             // The scan's card is never ready within the case, so after 5 s the answer has an
             // empty card rather than the other UIN's card.
             r.host.script().card_delay = 60s;
             r.host.script().uins = {"4444444444444444"};
         },
         [](Rig& r) { r.scan(true); },
         [](Rig& r) {
             if (r.host.confirmCount() == 1 && r.host.currentUIN().empty()) {
                 r.host.script().card_delay = 0ms;
                 r.host.showUin("5555555555555555");
             }
         },
         Status::giis_partial, "4444444444444444", false, 6s,
         [](Rig& r, const ipc::Response& resp) {
             EXPECT_EQ(resp.giis, giis::GIISInfo{});
             EXPECT_GE(r.elapsed(), 5s);
         }},
        // A camera_error carries its reason to the client.
        {"a camera still opening after 10 s: camera_error", [](Rig& r) { r.host.script().open_steps = -1; },
         [](Rig& r) { r.scan(true); }, {}, Status::camera_error, "", false, 10300ms,
         [](Rig& r, const ipc::Response& resp) {
             // Strictly more than 10 s, and within the 10.3 s limit.
             EXPECT_GT(r.elapsed(), 10s);
             EXPECT_EQ(resp.error, "camera did not open within 10 s");
         }},
        {"a failed open: camera_error", [](Rig& r) { r.host.script().open_fails = true; },
         [](Rig& r) { r.scan(true); }, {}, Status::camera_error, "", false, 1s,
         [](Rig&, const ipc::Response& resp) { EXPECT_EQ(resp.error, "camera could not be opened"); }},
        {"no cameras: camera_error", [](Rig& r) { r.host.setDevices({}); }, [](Rig& r) { r.scan(true); }, {},
         Status::camera_error, "", false, 1s,
         [](Rig&, const ipc::Response& resp) { EXPECT_EQ(resp.error, "no camera found"); }},
        {"a camera already open is used at once",
         [](Rig& r) {
             // The camera is opened and stepped before the scan, then the call log is cleared, so
             // count("openCamera") sees only calls made by the scan.
             r.host.openCamera(0, 1280, 720);
             r.host.step();
             r.host.calls.clear();
         },
         [](Rig& r) { r.scan(true); }, {}, Status::ok, kUin, true, 300ms,
         [](Rig& r, const ipc::Response&) { EXPECT_EQ(r.host.count("openCamera"), 0); }},
        {"a file instead of a camera, closed after the scan", {},
         [clip](Rig& r) { r.scan(true, true, 30000, clip.string()); }, {}, Status::ok, kUin, true, 1s,
         [clip](Rig& r, const ipc::Response& resp) {
             // The file is opened once by its path and closed once, and no camera is touched.
             EXPECT_EQ(r.host.count("openFile " + clip.string()), 1);
             EXPECT_EQ(r.host.count("closeFile"), 1);
             EXPECT_EQ(r.host.count("openCamera"), 0);
             EXPECT_FALSE(r.host.fileOpen());
             EXPECT_EQ(resp.error, "");
         }},
        {"a file that is no video or image: error at once, with the reason",
         [](Rig& r) { r.host.script().file_fails = true; },
         [clip](Rig& r) { r.scan(true, true, 30000, clip.string()); }, {}, Status::error, "", false, 300ms,
         [clip](Rig& r, const ipc::Response& resp) {
             // The reason names the path, and the scan leaves no active scan behind.
             EXPECT_EQ(resp.error, "scan file is not a video or image the scanner can open: " + clip.string());
             EXPECT_EQ(r.host.count("openCamera"), 0);
             EXPECT_FALSE(r.session->hasActiveScan());
         }},
        {"a stale confirmation is dropped before the scan",
         [](Rig& r) { r.host.showUin("9999999999999999"); }, [](Rig& r) { r.scan(true); }, {}, Status::ok, kUin,
         true, 1s, [](Rig& r, const ipc::Response&) { EXPECT_EQ(r.host.count("dismiss"), 1); }},
    };

    // Each case gets a fresh Rig, so fake time, the host's call log and the responses start empty.
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.setup) {
            // Setups that touch the session's flags need the session first.
            rig.start();
            c.setup(rig);
        } else {
            rig.start();
        }
        // Resets the start mark after setup, so elapsed() counts from the request.
        rig.t0 = rig.clock.now();
        c.request(rig);
        auto resp = rig.run(c.atMost, c.each);
        ASSERT_TRUE(resp) << "no answer";
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(resp->uin, c.uin);
        EXPECT_EQ(resp->giis_ok, c.giisOk);
        EXPECT_EQ(resp->req_id, "req");
        // Whatever the status, every case must end with the scan released and no controller work
        // left.
        EXPECT_FALSE(rig.session->hasActiveScan());
        EXPECT_FALSE(rig.session->controller().hasWorkInFlight());
        if (c.check) c.check(rig, *resp);
    }
}

TEST(DaemonSessionTest, CameraClosesAfterTheGracePeriod) {
    struct Case {
        int graceMs;
        std::chrono::nanoseconds closedBy;
    } cases[] = {{0, 0ms}, {-5, 0ms}, {3000, 3000ms + kStep}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.graceMs);
        Rig rig;
        rig.settings.daemon_camera_grace_ms = c.graceMs;
        rig.start();
        rig.scan(true);
        ASSERT_TRUE(rig.run(2s));
        // The pass that answered the scan was its first idle tick.
        const SteadyTime done = rig.clock.now() - kStep;
        if (c.graceMs > 0) {
            EXPECT_TRUE(rig.session->cameraHeld());
            EXPECT_EQ(rig.host.count("closeCamera"), 0);
        }
        while (rig.host.count("closeCamera") == 0 && rig.clock.now() - done < 10s) rig.pass();
        EXPECT_EQ(rig.host.count("closeCamera"), 1);
        EXPECT_LE(rig.clock.now() - done, c.closedBy + kStep);
        if (c.graceMs > 0) {
            EXPECT_GE(rig.clock.now() - done, std::chrono::milliseconds(c.graceMs));
        }
        EXPECT_FALSE(rig.session->cameraHeld());
    }
}

// With no scripted UINs the scan never ends by itself. After two passes it is active; a cancel
// from connection 2 naming "req" releases it within one pass, and connection 1 gets exactly one
// answer, cancelled.
TEST(DaemonSessionTest, ACancelledScanIsReleasedAndTheSourceClosed) {
    Rig rig;
    rig.host.script().uins.clear();
    rig.start();
    rig.scan(true);
    rig.pass();
    rig.pass();
    ASSERT_TRUE(rig.session->hasActiveScan());
    auto canceller = testsupport::RecordingConnection::make(2);
    rig.session->controller().onFrame(*canceller, testsupport::requestFrame(Command::cancel, "req"));
    rig.pass();
    EXPECT_FALSE(rig.session->hasActiveScan());
    ASSERT_EQ(rig.conn->responses().size(), 1u);
    EXPECT_EQ(rig.conn->responses()[0].status, Status::cancelled);
}

TEST(DaemonSessionTest, StopAnswersUpdatingAndGivesTheCameraBack) {
    Rig rig;
    rig.host.script().uins.clear();
    rig.start();
    EXPECT_TRUE(rig.host.daemonOwnsCamera);
    rig.scan(true);
    rig.pass();
    // The second stop() must add no answer: exactly one updating response is recorded.
    rig.session->stop();
    rig.session->stop();
    EXPECT_FALSE(rig.host.daemonOwnsCamera);
    EXPECT_TRUE(rig.host.captureEnabled);
    ASSERT_EQ(rig.conn->responses().size(), 1u);
    EXPECT_EQ(rig.conn->responses()[0].status, Status::updating);
    EXPECT_TRUE(rig.session->controller().shutdownRequested);
}

TEST(DaemonScanHostTest, OpenStateOutsideOneToThreeIsClosed) {
    // Pairs of (input, expected code): 1 to 3 map to themselves, and anything else, negatives and
    // very large values included, gives 0.
    const std::pair<int, int> cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {1 << 30, 0}};
    for (auto [app, host] : cases) EXPECT_EQ(cameraOpenStateCode(app), host) << app;
}

TEST(DaemonSessionTest, ForegroundRequestRaisesTheFlag) {
    Rig rig;
    rig.start();
    // The flag is checked right after onFrame, with no pass in between.
    rig.session->controller().onFrame(*rig.conn, testsupport::requestFrame(Command::foreground, "f"));
    EXPECT_TRUE(rig.session->foregroundRequested);
}

}  // namespace
}  // namespace orvel::gui
