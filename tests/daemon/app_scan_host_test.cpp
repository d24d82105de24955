// The scan host over a real App without a window: a private HOME and
// settings, a scripted pipeline over grey clips written at test time (the
// level picks the answer), a fake registry, and the development camera
// (ORVEL_CAM_BACKEND=fake playing a clip) for the camera operations. Each case
// runs init and ends with shutdown, which joins the App's threads; camera
// opens held on a latch are released before that.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/detail/media_access.h"
#include "daemon/app_scan_host.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "support/app_harness/app_harness.h"

namespace orvel::gui {
namespace {

using app::detail::MediaTestAccess;
using testsupport::AppEnvironment;
using testsupport::AppRig;
using testsupport::FakeRegistry;
using testsupport::Latch;
using testsupport::tickUntil;
using testsupport::waitFor;
using Action = testsupport::ScriptedPipeline::Action;
using namespace std::chrono_literals;

constexpr const char* kUinA = "1111222233334444";
constexpr const char* kUinB = "5555666677778888";

Action answer(const std::string& code) {
    Action a;
    a.code = code;
    return a;
}

class DaemonAppScanHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.writeSettings();
        shared_ = rig_.installScripted();
        {
            std::lock_guard<std::mutex> lock(shared_->mu);
            shared_->actions = {{80, answer(kUinA)}, {160, answer(kUinB)}};
        }
        camClip_ = env_.file("cam.avi");
        testsupport::writeGreyClip(camClip_, {120, 120, 120, 120});
        snapFile_ = env_.file("snap.trigger");
        ::setenv("ORVEL_CAM_BACKEND", "fake", 1);
        ::setenv("ORVEL_CAM_FAKE_VIDEO", camClip_.c_str(), 1);
        ::setenv("ORVEL_CAM_FAKE_FPS", "60", 1);
        ::setenv("ORVEL_CAM_FAKE_SNAP_FILE", snapFile_.c_str(), 1);
        ASSERT_TRUE(app().init());
    }
    void TearDown() override {
        latch_.release();
        EXPECT_EQ(runUnderDeadline([&] { app().shutdown(); }, 15s, 10ms).status, DeadlineStatus::Done);
        for (const char* name : {"ORVEL_CAM_BACKEND", "ORVEL_CAM_FAKE_VIDEO", "ORVEL_CAM_FAKE_FPS",
                                 "ORVEL_CAM_FAKE_SNAP_FILE"})
            ::unsetenv(name);
    }

    App& app() { return rig_.app; }
    // Opens a clip of grey levels through the host: 80 reads as kUinA, 160 as kUinB.
    void openClip(const std::vector<int>& greys) {
        const std::string clip = env_.file("scan.avi");
        testsupport::writeGreyClip(clip, greys);
        host_.openFile(clip);
        ASSERT_TRUE(app().isFileOpen());
    }
    bool reachConfirm() { return tickUntil(app(), [&] { return host_.isConfirmPending(); }, 20); }
    bool openersSettled() {
        return waitFor([&] { return MediaTestAccess::runningOpeners(app()) == 0; }, 10s);
    }

    AppEnvironment env_;
    AppRig rig_;
    AppScanHost host_{rig_.app};
    std::shared_ptr<testsupport::ScriptedPipeline::Shared> shared_;
    std::string camClip_;
    std::string snapFile_;
    Latch latch_;
};

// Confirm through the host is the operator's confirmation: the count, the
// history row and the card; dismiss leaves Confirm and records nothing.
TEST_F(DaemonAppScanHostTest, ConfirmAndDismissActAsTheOperator) {
    openClip({80, 160, 160, 160, 160, 160});
    EXPECT_FALSE(host_.isConfirmPending());
    EXPECT_EQ(host_.currentUIN(), "");
    ASSERT_TRUE(reachConfirm());
    EXPECT_EQ(host_.currentUIN(), kUinA);
    ASSERT_TRUE(waitFor([&] { return host_.isGiisReady(); }, 5s));
    EXPECT_EQ(host_.giisInfo(), FakeRegistry::defaultCard(kUinA));
    EXPECT_EQ(host_.confirmCount(), 0u);

    host_.confirm();
    EXPECT_FALSE(host_.isConfirmPending());
    EXPECT_EQ(host_.currentUIN(), "");
    EXPECT_EQ(host_.confirmCount(), 1u);
    const App::ConfirmedGiis last = host_.lastConfirmedGiis();
    EXPECT_EQ(last.uin, kUinA);
    EXPECT_TRUE(last.ready);
    EXPECT_EQ(last.card, FakeRegistry::defaultCard(kUinA));
    ASSERT_EQ(app().logEntries().size(), 1u);
    EXPECT_EQ(app().logEntries()[0].uin, kUinA);

    ASSERT_TRUE(reachConfirm());
    EXPECT_EQ(host_.currentUIN(), kUinB);
    host_.dismiss();
    EXPECT_FALSE(host_.isConfirmPending());
    EXPECT_EQ(host_.confirmCount(), 1u);
    EXPECT_EQ(app().logEntries().size(), 1u);
    EXPECT_EQ(host_.lastConfirmedGiis().uin, kUinA);  // the dismissed UIN is not the last confirmed
}

// Lookups switched off through the host: no registry call for the UIN that
// comes up, the empty card is its answer and the row says so; switched on
// again, the next UIN is looked up.
TEST_F(DaemonAppScanHostTest, LookupsOffSkipTheRegistryUntilSwitchedOnAgain) {
    host_.setGiisLookupEnabled(false);
    EXPECT_FALSE(app().giisLookupsEnabled.load());
    openClip({80, 160, 160, 160, 160, 160});
    ASSERT_TRUE(reachConfirm());
    EXPECT_TRUE(host_.isGiisReady());
    EXPECT_EQ(host_.giisInfo(), giis::GIISInfo{});
    host_.confirm();
    EXPECT_EQ(rig_.registry.calls(), 0);
    ASSERT_EQ(app().logEntries().size(), 1u);
    EXPECT_TRUE(app().logEntries()[0].lookup_skipped);
    EXPECT_EQ(host_.lastConfirmedGiis().card, giis::GIISInfo{});

    host_.setGiisLookupEnabled(true);
    EXPECT_TRUE(app().giisLookupsEnabled.load());
    ASSERT_TRUE(reachConfirm());
    EXPECT_EQ(host_.currentUIN(), kUinB);
    ASSERT_TRUE(rig_.registry.waitStarted(kUinB, 1, 5s));
    ASSERT_TRUE(waitFor([&] { return host_.isGiisReady(); }, 5s));
    EXPECT_EQ(host_.giisInfo(), FakeRegistry::defaultCard(kUinB));
    host_.confirm();
    EXPECT_EQ(rig_.registry.calls(), 1);
    EXPECT_FALSE(app().logEntries().back().lookup_skipped);
    EXPECT_EQ(host_.lastConfirmedGiis().card, FakeRegistry::defaultCard(kUinB));
}

// The daemon's camera is remembered, but never as the operator's own choice,
// whatever the operator had chosen before.
TEST_F(DaemonAppScanHostTest, RememberedCameraIsNeverTheOperatorsChoice) {
    struct Case {
        const char* name;
        nlohmann::json before;  // settings overrides before the call
    };
    const Case cases[] = {
        {"nothing remembered", nlohmann::json::object()},
        {"daemon's earlier choice",
         {{"camera", 1}, {"camera_id", "usb-old"}, {"camera_name", "Old"}, {"camera_user_selected", false}}},
        {"operator chose another",
         {{"camera", 1}, {"camera_id", "usb-old"}, {"camera_name", "Old"}, {"camera_user_selected", true}}},
        {"operator chose another by name",
         {{"camera", 1}, {"camera_id", ""}, {"camera_name", "Scope"}, {"camera_user_selected", true}}},
    };
    source::CameraInfo scope;
    scope.index = 2;
    scope.unique_id = "usb-scope-7";
    scope.name = "Scope";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.writeSettings(c.before);
        host_.rememberCameraSelection(scope);
        const Config cfg = Config::load();
        EXPECT_EQ(cfg.camera, 2);
        EXPECT_EQ(cfg.camera_id, "usb-scope-7");
        EXPECT_EQ(cfg.camera_name, "Scope");
        EXPECT_FALSE(cfg.camera_user_selected);
        const App::CameraChoice choice = app().operatorCameraChoice();
        EXPECT_EQ(choice.unique_id, "");
        EXPECT_EQ(choice.name, "");
    }
}

// The open states through the host: Closed, Opening while the device opens on
// its own thread, Open, Closed again; Failed when the device cannot open.
TEST_F(DaemonAppScanHostTest, CameraOperationsAndOpenStates) {
    EXPECT_EQ(host_.cameraOpenState(), kCameraClosed);
    const std::vector<source::CameraInfo> devices = host_.listCamerasFast();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].unique_id, "fake://orvel/snap-camera-0");

    MediaTestAccess::setCameraOpenHook(app(), [this](int) { latch_.wait(); });
    host_.openCamera(0, 640, 480);  // returns while the device opens
    ASSERT_TRUE(latch_.waitEntered(1));
    EXPECT_EQ(host_.cameraOpenState(), kCameraOpening);
    EXPECT_FALSE(host_.isCameraOpen());
    latch_.release();
    ASSERT_TRUE(openersSettled());
    EXPECT_EQ(host_.cameraOpenState(), kCameraOpen);
    EXPECT_TRUE(host_.isCameraOpen());

    // The development camera has a snap button: one press, one poll.
    EXPECT_TRUE(host_.hasHardwareSnap());
    EXPECT_FALSE(host_.pollHardwareSnap());
    { std::ofstream(snapFile_) << "press"; }
    EXPECT_TRUE(host_.pollHardwareSnap());
    EXPECT_FALSE(host_.pollHardwareSnap());

    // Frames held back reach no tick; let through, they do again.
    host_.setCameraFrameCaptureEnabled(false);
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) app().tick();
    const uint32_t held = MediaTestAccess::framesHandled(app());
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        app().tick();
    }
    EXPECT_EQ(MediaTestAccess::framesHandled(app()), held);
    host_.setCameraFrameCaptureEnabled(true);
    EXPECT_TRUE(waitFor(
        [&] {
            app().tick();
            std::this_thread::sleep_for(2ms);
            return MediaTestAccess::framesHandled(app()) > held;
        },
        10s));

    host_.closeCamera();
    EXPECT_EQ(host_.cameraOpenState(), kCameraClosed);
    EXPECT_FALSE(host_.isCameraOpen());
    EXPECT_FALSE(host_.hasHardwareSnap());

    MediaTestAccess::setCameraOpenHook(app(), nullptr);
    ::unsetenv("ORVEL_CAM_FAKE_VIDEO");
    host_.openCamera(0, 640, 480);
    ASSERT_TRUE(openersSettled());
    EXPECT_EQ(host_.cameraOpenState(), kCameraFailed);
    EXPECT_FALSE(host_.isCameraOpen());
}

TEST_F(DaemonAppScanHostTest, DaemonOwnershipAndFileSource) {
    host_.setDaemonOwnsCamera(true);
    EXPECT_TRUE(app().daemonOwnsCamera.load());
    host_.setDaemonOwnsCamera(false);
    EXPECT_FALSE(app().daemonOwnsCamera.load());

    // A file closed before its first frame is read leaves nothing to recognise.
    openClip({80, 80});
    host_.closeFile();
    EXPECT_FALSE(app().isFileOpen());
    for (int i = 0; i < 5; ++i) {
        app().tick();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(host_.isConfirmPending());
    EXPECT_EQ(app().processedFrames(), 0u);
}

}  // namespace
}  // namespace orvel::gui
