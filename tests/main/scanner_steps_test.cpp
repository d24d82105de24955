// The scanner's App-facing steps over a real App, without a window: the
// debug switches of the command line, the localizer-map texture handed to the
// screen, and stopping a recording at shutdown (fake camera, a grey clip
// written here). Settings live in a private HOME (AppEnvironment).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/detail/media_access.h"
#include "app/detail/seams.h"
#include "gui/fake_renderer.h"
#include "main/scanner_steps.h"
#include "support/app_harness/app_harness.h"

namespace orvel::scanner {
namespace {

using app::detail::AppTestAccess;
using app::detail::MediaTestAccess;
using testsupport::AppEnvironment;
using testsupport::AppRig;
using testsupport::waitFor;
using namespace std::chrono_literals;

// scanSwitches takes argc and argv, so the program name is put in front as argv[0].
Switches switchesOf(std::vector<const char*> args) {
    args.insert(args.begin(), "zavelscan");
    return scanSwitches(static_cast<int>(args.size()), args.data());
}

// One command line, the exact standard error applyDebugSwitches must print for it, the flags the
// App must then report, and the registration peak threshold it must hold.
struct SwitchCase {
    const char* name;
    std::vector<const char*> args;
    const char* lines;
    bool frames, detector, maps, overlay;
    float peakThr;
};

// Makes gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class DebugSwitches : public ::testing::TestWithParam<SwitchCase> {};

// The settings are written before the App is built, and stderr is captured only around
// applyDebugSwitches. The detector flag counts only when the pipeline config is an object holding
// det_debug true.
TEST_P(DebugSwitches, ReachTheAppWithTheirLines) {
    const SwitchCase& c = GetParam();
    AppEnvironment env;
    env.writeSettings();
    App app;
    ::testing::internal::CaptureStderr();
    applyDebugSwitches(app, switchesOf(c.args));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
    EXPECT_EQ(app.debugFramesEnabled(), c.frames);
    const nlohmann::json& cfg = AppTestAccess::pipelineConfig(app);
    EXPECT_EQ(cfg.is_object() && cfg.value("det_debug", false), c.detector);
    EXPECT_EQ(app.localizerMaps(), c.maps);
    EXPECT_EQ(app.localizerOverlay(), c.overlay);
    EXPECT_FLOAT_EQ(app.regPeakThr(), c.peakThr);
}

constexpr const char* kOverlayLine =
    "[scanner] localizer overlay enabled (preview runs at inference rate)\n";

// The cases show that --loc-maps also turns on the overlay, and that either localizer switch
// lowers the threshold from 0.3 to 0.15. In the last case the lines come as frames, detector,
// overlay whatever the argument order, with one overlay line for two localizer switches.
INSTANTIATE_TEST_SUITE_P(
    Scanner, DebugSwitches,
    ::testing::Values(
        SwitchCase{"none", {"--auto-confirm"}, "", false, false, false, false, 0.3f},
        SwitchCase{"debug_frames", {"--debug-frames"}, "[scanner] debug frames enabled\n", true, false, false,
                   false, 0.3f},
        SwitchCase{"det_debug", {"--det-debug"}, "[scanner] detector debug overlay enabled\n", false, true,
                   false, false, 0.3f},
        SwitchCase{"loc_maps_turns_on_the_overlay", {"--loc-maps"}, kOverlayLine, false, false, true, true,
                   0.15f},
        SwitchCase{"loc_overlay_alone", {"--loc-overlay"}, kOverlayLine, false, false, false, true, 0.15f},
        SwitchCase{"all_in_their_order",
                   {"--loc-overlay", "--det-debug", "--loc-maps", "--debug-frames"},
                   "[scanner] debug frames enabled\n[scanner] detector debug overlay enabled\n"
                   "[scanner] localizer overlay enabled (preview runs at inference rate)\n",
                   true, true, true, true, 0.15f}),
    [](const auto& info) { return std::string(info.param.name); });

// The map image is 2500 by 1500, wider than any preview, so a size cap on the upload would show in
// the texture's width.
TEST(LocalizerMap, HandedOnOnlyWithMapsOnAndAMapImage) {
    AppEnvironment env;
    env.writeSettings();
    App app;
    gui::test::FakeRenderer renderer;
    gui::DebugFrameTex slot;
    auto record = std::make_shared<LocalizerDebug>();
    record->overlay = cv::Mat(1500, 2500, CV_8UC3, cv::Scalar(0, 0, 255));
    app.setLocalizerOverlay(true);  // keeps the record below
    MediaTestAccess::keepLocalizerRecord(app, record, 100, true);

    // Maps off: nothing uploaded, the empty texture.
    EXPECT_EQ(updateLocalizerMap(renderer, app, slot, false).id, 0u);
    EXPECT_EQ(renderer.uploads, 0);

    app.setLocalizerMaps(true);
    const gui::DebugFrameTex tex = updateLocalizerMap(renderer, app, slot, false);
    EXPECT_NE(tex.id, 0u);
    EXPECT_EQ(tex.width, 2500);  // no preview limit on the map
    EXPECT_EQ(renderer.lastMaxSide, 0);

    // A record without a map image: the empty texture though the slot holds one.
    MediaTestAccess::keepLocalizerRecord(app, std::make_shared<LocalizerDebug>(), 200, true);
    EXPECT_EQ(updateLocalizerMap(renderer, app, slot, false).id, 0u);
    EXPECT_NE(slot.id, 0u);
    // No record at all.
    app.setLocalizerOverlay(false);
    EXPECT_EQ(updateLocalizerMap(renderer, app, slot, false).id, 0u);
    EXPECT_EQ(renderer.uploads, 1);
}

// The camera variables are set before AppRig is built, so the fake backend plays the grey clip
// written here at 60 frames a second.
TEST(ShutdownRecording, StoppedWithItsLinesOnlyWhenRunning) {
    AppEnvironment env;
    env.writeSettings();
    const std::string clip = env.file("cam.avi");
    testsupport::writeGreyClip(clip, std::vector<int>(8, 40));
    ::setenv("ORVEL_CAM_BACKEND", "fake", 1);
    ::setenv("ORVEL_CAM_FAKE_VIDEO", clip.c_str(), 1);
    ::setenv("ORVEL_CAM_FAKE_FPS", "60", 1);
    AppRig rig;
    rig.installScripted();
    ASSERT_TRUE(rig.app.init());
    rig.app.openCamera(0, 320, 240);
    // openCamera returns while the camera is still opening; this waits up to 10 s for
    // cameraOpening to clear.
    ASSERT_TRUE(waitFor([&] { return !rig.app.cameraOpening.load(); }, 10s));
    ASSERT_TRUE(rig.app.isCameraOpen());

    // Nothing recording: no lines.
    ::testing::internal::CaptureStderr();
    stopRecordingForShutdown(rig.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Drives the App by hand: tick, sleep 2 ms, until framesHandled has grown by `more`; false
    // after 10 s without that.
    const auto tickFrames = [&](uint32_t more) {
        const uint32_t target = MediaTestAccess::framesHandled(rig.app) + more;
        return waitFor(
            [&] {
                rig.app.tick();
                std::this_thread::sleep_for(2ms);
                return MediaTestAccess::framesHandled(rig.app) >= target;
            },
            10s);
    };
    ASSERT_TRUE(tickFrames(2));  // the clip takes the preview's size
    const std::string path = env.file("rec_20260101_101010.avi");
    // Recording starts only after two frames, once the preview has the clip's size.
    rig.app.startRecording(path);
    ASSERT_TRUE(rig.app.isRecording());
    ASSERT_TRUE(tickFrames(4));
    ::testing::internal::CaptureStderr();
    stopRecordingForShutdown(rig.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[shutdown] stopRecording...\n[shutdown] stopRecording done\n");
    EXPECT_FALSE(rig.app.isRecording());
    // shutdown comes after the stop, and the file is checked after it.
    rig.app.shutdown();
    EXPECT_TRUE(std::filesystem::exists(path));
    ::unsetenv("ORVEL_CAM_BACKEND");
    ::unsetenv("ORVEL_CAM_FAKE_VIDEO");
    ::unsetenv("ORVEL_CAM_FAKE_FPS");
}

}  // namespace
}  // namespace orvel::scanner
