// The App over the development camera (ORVEL_CAM_BACKEND=fake playing a clip
// written at test time). Each case is its own process (ctest runs them one by
// one), sets the camera environment before opening, and stops the App's
// threads with shutdown. Open threads held on a latch are always released
// before shutdown joins them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include "app/detail/media_access.h"
#include "foundation/log.h"
#include "support/banding/banding_frames.h"
#include "support/media/media_fixtures.h"
#include "support/app_harness/app_harness.h"

namespace orvel {
namespace {

using app::detail::MediaTestAccess;
using testsupport::AppEnvironment;
using testsupport::AppRig;
using testsupport::Latch;
using testsupport::waitFor;
using Action = testsupport::ScriptedPipeline::Action;
using namespace std::chrono_literals;

// Drives the App over the fake camera backend, which the environment variables select and which
// plays a grey clip written in SetUp, and checks opening, closing, loss and the tick's per-frame
// camera checks. The fixture installs a scripted pipeline and can park the App's camera-open
// thread on a latch through the open hook. Tests then read cameraOpenState, the opening flag and
// the MediaTestAccess counters while that thread waits. Frames reach the pipeline only when the
// test calls tick. TearDown releases the latch before shutdown so a parked opener can return, and
// shutdownInTime gives the join 15 s, polling every 10 ms.
bool shutdownInTime(App& app) {
    return runUnderDeadline([&] { app.shutdown(); }, 15s, 10ms).status == DeadlineStatus::Done;
}

// SetUp writes the clip before setting the variables that point the fake backend at it. The
// variables must be in place before openCamera runs, so subclasses that change them do so before
// opening.
class AppCamera : public ::testing::Test {
protected:
    void SetUp() override {
        env_.writeSettings();
        // The scripted pipeline stands in for the model engine, so these cases need no model store
        // contents.
        shared_ = rig_.installScripted();
        clip_ = env_.file("cam.avi");
        // Eight uniform frames at grey level 120 give the fake camera a short clip to play.
        testsupport::writeGreyClip(clip_, {120, 120, 120, 120, 120, 120, 120, 120});
        ::setenv("ORVEL_CAM_BACKEND", "fake", 1);
        ::setenv("ORVEL_CAM_FAKE_VIDEO", clip_.c_str(), 1);
        ::setenv("ORVEL_CAM_FAKE_FPS", "60", 1);
    }
    // Releasing first matters when a case fails before its own release: an opener still blocked in
    // latch_.wait would keep shutdown from joining it within the deadline.
    void TearDown() override {
        latch_.release();
        EXPECT_TRUE(shutdownInTime(rig_.app));
    }
    // The hook runs on the open thread with the camera index, which is ignored here. It blocks
    // there until latch_ is released, so the test can observe the App while an open is in
    // progress.
    void holdOpens() {
        MediaTestAccess::setCameraOpenHook(rig_.app, [this](int) { latch_.wait(); });
    }
    // Polls for up to 10 s until no camera-open thread is running. Use it after releasing the
    // latch, or after an unhooked open, to wait for the open's result.
    bool settled() {
        return waitFor([&] { return MediaTestAccess::runningOpeners(rig_.app) == 0; }, 10s);
    }
    // Ticks until the pipeline has handled `n` frames in all.
    bool tickFrames(uint64_t n) {
        return waitFor(
            [&] {
                rig_.app.tick();
                // The short sleep gives the camera thread time to deliver the next frame between
                // ticks. The wait gives up after 20 s.
                std::this_thread::sleep_for(2ms);
                return rig_.app.processedFrames() >= n;
            },
            20s);
    }

    AppEnvironment env_;
    AppRig rig_;
    // Shared state of the scripted pipeline, as returned by installScripted.
    std::shared_ptr<testsupport::ScriptedPipeline::Shared> shared_;
    // AppCameraChecks rewrites this same path, so the variable set in SetUp still points at its
    // clip.
    std::string clip_;
    // Counts the threads that entered wait (entered) and holds them until release.
    Latch latch_;
};

TEST_F(AppCamera, OpensOnItsThreadAndFramesReachTheTick) {
    ASSERT_TRUE(rig_.app.init());
    holdOpens();
    ::testing::internal::CaptureStderr();
    rig_.app.openCamera(0, 1280, 720);
    // The second call arrives while the first opener is parked. startedOpeners and entered both
    // staying at 1 show that it started no second thread.
    rig_.app.openCamera(0, 1280, 720);  // ignored while the first open runs
    // Waiting until the opener is inside the hook makes the Opening state deterministic for the
    // next two checks.
    ASSERT_TRUE(latch_.waitEntered(1));
    EXPECT_EQ(rig_.app.cameraOpenState(), App::CameraOpenState::Opening);
    EXPECT_TRUE(rig_.app.cameraOpening.load());
    latch_.release();
    ASSERT_TRUE(settled());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(MediaTestAccess::startedOpeners(rig_.app), 1);
    EXPECT_EQ(latch_.entered, 1);
    EXPECT_EQ(rig_.app.cameraOpenState(), App::CameraOpenState::Open);
    EXPECT_TRUE(rig_.app.isCameraOpen());
    // The line reports the requested size and the size the fake camera actually delivers as
    // separate fields, and the two differ here.
    EXPECT_NE(err.find("[App] camera opened: index=0 requested=1280x720 actual=320x240"), std::string::npos) << err;
    EXPECT_TRUE(tickFrames(3));
}

// With no clip variable, the fake backend has nothing to play, so the open fails and the App
// reports privacy value 0.
TEST_F(AppCamera, NoVideoFailsWithThePrivacyVerdict) {
    ::unsetenv("ORVEL_CAM_FAKE_VIDEO");
    ASSERT_TRUE(rig_.app.init());
    ::testing::internal::CaptureStderr();
    rig_.app.openCamera(0, 1280, 720);
    // No hook is installed here, so the test waits for the opening flag to drop rather than for a
    // latch.
    ASSERT_TRUE(waitFor([&] { return !rig_.app.cameraOpening.load(); }, 10s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig_.app.cameraOpenState(), App::CameraOpenState::Failed);
    EXPECT_FALSE(rig_.app.isCameraOpen());
    EXPECT_EQ(rig_.app.cameraPrivacy(), 0);
    EXPECT_NE(err.find("[App] camera open FAILED: index=0 privacy=0\n"), std::string::npos) << err;
}

TEST_F(AppCamera, CloseDuringAnOpenReturnsAtOnceAndStaysClosed) {
    ASSERT_TRUE(rig_.app.init());
    holdOpens();
    rig_.app.openCamera(0, 1280, 720);
    ASSERT_TRUE(latch_.waitEntered(1));
    // closeCamera must not wait for the parked opener. Bounding it at 2 s, polled every 1 ms,
    // catches a close that would block until the latch is released.
    const DeadlineResult closed = runUnderDeadline([&] { rig_.app.closeCamera(); }, 2s, 1ms);
    ASSERT_EQ(closed.status, DeadlineStatus::Done) << "closeCamera waited for the open";
    EXPECT_EQ(rig_.app.cameraOpenState(), App::CameraOpenState::Closed);
    latch_.release();
    // The released opener finishes after the close. Its result must be discarded, leaving the
    // state Closed rather than Open.
    ASSERT_TRUE(settled());
    EXPECT_EQ(rig_.app.cameraOpenState(), App::CameraOpenState::Closed);
    EXPECT_FALSE(rig_.app.isCameraOpen());
    // Nothing was published that the 5 s loss rule could later trip over.
    rig_.app.tick();
    EXPECT_FALSE(rig_.app.isCameraLost());
    // A new open works after the retired one.
    MediaTestAccess::setCameraOpenHook(rig_.app, nullptr);
    rig_.app.openCamera(0, 1280, 720);
    ASSERT_TRUE(settled());
    EXPECT_EQ(rig_.app.cameraOpenState(), App::CameraOpenState::Open);
}

TEST_F(AppCamera, OpenFileDuringAnOpenLeavesOnlyTheFile) {
    ASSERT_TRUE(rig_.app.init());
    holdOpens();
    rig_.app.openCamera(0, 1280, 720);
    ASSERT_TRUE(latch_.waitEntered(1));
    const std::string file = env_.file("file.avi");
    testsupport::writeGreyClip(file, {40, 40, 40, 40});
    // openFile is bounded like closeCamera above: it must not wait for the parked camera open.
    const DeadlineResult opened = runUnderDeadline([&] { rig_.app.openFile(file); }, 2s, 1ms);
    ASSERT_EQ(opened.status, DeadlineStatus::Done);
    latch_.release();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(rig_.app.isFileOpen());
    EXPECT_FALSE(rig_.app.isCameraOpen());
    EXPECT_FALSE(rig_.app.cameraOpening.load());
    // Frames still arrive after the opener finishes, and the camera stays closed through those
    // ticks, so the file is what feeds the pipeline.
    EXPECT_TRUE(tickFrames(2));
    EXPECT_FALSE(rig_.app.isCameraOpen());
}

TEST_F(AppCamera, MarkCameraLostKeepsPrivacyAndClosesOnlyAnOpenCamera) {
    ASSERT_TRUE(rig_.app.init());
    // With nothing open, markCameraLost must leave the generation untouched and must not set the
    // lost flag.
    const uint64_t g0 = app::detail::AppTestAccess::generation(rig_.app);
    rig_.app.markCameraLost();  // nothing open: nothing happens
    EXPECT_EQ(app::detail::AppTestAccess::generation(rig_.app), g0);
    EXPECT_FALSE(rig_.app.isCameraLost());
    rig_.app.openCamera(0, 640, 480);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(rig_.app.isCameraOpen());
    const uint64_t g1 = app::detail::AppTestAccess::generation(rig_.app);
    rig_.app.markCameraLost();
    EXPECT_TRUE(rig_.app.isCameraLost());
    EXPECT_FALSE(rig_.app.isCameraOpen());
    EXPECT_EQ(rig_.app.cameraOpenState(), App::CameraOpenState::Failed);
    // Losing an open camera closes it, leaves the state Failed and advances the generation by
    // exactly one.
    EXPECT_EQ(app::detail::AppTestAccess::generation(rig_.app), g1 + 1);
    // An explicit close moves the state from Failed to Closed and clears the lost flag.
    rig_.app.closeCamera();
    EXPECT_EQ(rig_.app.cameraOpenState(), App::CameraOpenState::Closed);
    EXPECT_FALSE(rig_.app.isCameraLost());
}

// The stopped camera: with the clock seam, lost after 5 s without frames, but
// never while the App itself has capture off.
TEST_F(AppCamera, StoppedCameraIsLostAfterFiveSecondsOnlyWithCaptureOn) {
    // The fake clock starts at 1 s in nanoseconds. The lambda and the test share the atomic, so
    // the test moves time forward by adding to it.
    auto now = std::make_shared<std::atomic<int64_t>>(1000000000LL);
    rig_.seams().steadyNowNs = [now] { return now->load(); };
    ASSERT_TRUE(rig_.app.init());
    rig_.app.openCamera(0, 640, 480);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(tickFrames(2));

    // The 50 ms sleep lets the camera thread see capture switched off. The five ticks then drain
    // any frame already taken, so no frame arrives during the 20 s jump.
    rig_.app.setCameraFrameCaptureEnabled(false);
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 5; ++i) rig_.app.tick();  // the last frame is taken
    *now += 20000000000LL;
    for (int i = 0; i < 5; ++i) rig_.app.tick();
    EXPECT_TRUE(rig_.app.isCameraOpen()) << "lost while capture was off";

    // Re-enabling restarts the 5 s count, and pauseDevice stops frames. Elapsed fake time then
    // reaches 4.9 s, still under 5 s, and the camera stays open. Adding 0.2 s brings it to 5.1 s,
    // and the camera is lost.
    rig_.app.setCameraFrameCaptureEnabled(true);  // the 5 s start afresh here
    MediaTestAccess::pauseDevice(rig_.app, true);
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 5; ++i) rig_.app.tick();
    *now += 4900000000LL;
    rig_.app.tick();
    EXPECT_TRUE(rig_.app.isCameraOpen());
    const uint64_t g = app::detail::AppTestAccess::generation(rig_.app);
    ::testing::internal::CaptureStderr();
    *now += 200000000LL;
    // Two ticks past the limit must still produce only one loss: one generation step and one log
    // line.
    rig_.app.tick();
    rig_.app.tick();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rig_.app.isCameraOpen());
    EXPECT_TRUE(rig_.app.isCameraLost());
    EXPECT_EQ(app::detail::AppTestAccess::generation(rig_.app), g + 1);
    size_t lines = 0;
    for (size_t p = err.find("[App] camera lost"); p != std::string::npos; p = err.find("[App] camera lost", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
}


// Counts occurrences of what in text, resuming the search one character after each match, so
// overlapping matches count. For example, "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The tick's camera checks on frames from the development camera, one frame
// per tick (the camera plays slower than the test ticks).
class AppCameraChecks : public AppCamera {
protected:
    // The clip is rewritten as MJPG at 10 fps and the fake camera rate is lowered to 40,
    // overriding the 60 from SetUp. Both happen before init and the open, which read them.
    void startWith(const std::vector<cv::Mat>& frames) {
        testsupport::writeMjpgClip(clip_, frames, 10.0);
        ::setenv("ORVEL_CAM_FAKE_FPS", "40", 1);
        ASSERT_TRUE(rig_.app.init());
        rig_.app.openCamera(0, 320, 240);
        ASSERT_TRUE(settled());
        ASSERT_TRUE(rig_.app.isCameraOpen());
    }
    bool nextFrame() {
        // The target is one past the current handled-frame count, so each call waits for at least
        // one more frame the camera checks have seen.
        const uint32_t target = MediaTestAccess::framesHandled(rig_.app) + 1;
        return waitFor(
            [&] {
                rig_.app.tick();
                std::this_thread::sleep_for(1ms);
                return MediaTestAccess::framesHandled(rig_.app) >= target;
            },
            10s);
    }
};

std::vector<cv::Mat> solid(int grey, int count) {
    // Produces count frames of 240 rows by 320 columns, 3 channels, every pixel at grey. cv::Mat
    // copies are shallow, so all copies share one pixel buffer.
    return std::vector<cv::Mat>(static_cast<size_t>(count), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(grey)));
}

TEST_F(AppCameraChecks, BlackFramesBlockAfterFiveChecksThenRecover) {
    // Sixty black frames followed by sixty grey ones: the black part triggers the block and the
    // grey part lets it recover.
    std::vector<cv::Mat> frames = solid(0, 60);
    for (const cv::Mat& f : solid(120, 60)) frames.push_back(f);
    startWith(frames);
    ::testing::internal::CaptureStderr();
    // Checks run at frames 0, 6, 12, 18 and 24: blocked after the fifth.
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(nextFrame());
        ASSERT_FALSE(rig_.app.isCameraBlocked()) << "frame " << i;
    }
    // Frame 24 carries the fifth check on black frames, so the block must appear on this frame and
    // not before.
    ASSERT_TRUE(nextFrame());
    EXPECT_TRUE(rig_.app.isCameraBlocked());
    EXPECT_EQ(rig_.app.cameraPrivacy(), 0);
    bool recovered = false;
    // The loop gives up after 200 frames. Grey frames begin after the first 60 in the clip.
    for (int i = 0; i < 200 && !recovered; ++i) {
        ASSERT_TRUE(nextFrame());
        recovered = !rig_.app.isCameraBlocked();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(recovered);
    // The block and the recovery must each be logged exactly once, not on every check.
    EXPECT_EQ(countOf(err, "[cam] BLOCKED: zero-filled frames"), 1u) << err;
    EXPECT_EQ(countOf(err, "[cam] recovered: frames flowing again"), 1u) << err;
    EXPECT_TRUE(rig_.app.isCameraOpen());
}

TEST_F(AppCameraChecks, NearlyBlackFramesAreReportedButNotBlocked) {
    // Frames at grey level 1 have mean 1.00, which the check logs as black without blocking the
    // camera.
    startWith(solid(1, 40));
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(nextFrame());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rig_.app.isCameraBlocked());
    EXPECT_NE(err.find("[cam] frame=0 mean=1.00/255  <-- FRAME IS BLACK"), std::string::npos) << err;
    EXPECT_EQ(countOf(err, "[cam] BLOCKED"), 0u);
}

TEST_F(AppCameraChecks, BandingSwitchesTheDestriperOnOnce) {
    std::vector<cv::Mat> frames;
    // Twenty frames, each with its own seed, carry the same band layout at the camera's 240 by 320
    // size.
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        testsupport::BandingSpec stripes;
        stripes.rows = 240;
        stripes.cols = 320;
        stripes.rowBands = {{0.05, 8.0}};
        stripes.seed = seed;
        frames.push_back(testsupport::makeBandingFrame(stripes));
    }
    startWith(frames);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(nextFrame());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The destriper must switch on once and stay on across all 60 frames.
    EXPECT_EQ(countOf(err, "[destripe] stripe ON: "), 1u) << err;
    EXPECT_EQ(countOf(err, "[destripe] stripe OFF"), 0u) << err;
}

// The whole scan through the camera: shipped models, a rendered scene.
TEST(AppCameraScene, ReadsAndConfirmsThroughTheCamera) {
    // A standalone case with its own environment and rig. It loads the shipped models instead of
    // the scripted pipeline so a real scan runs.
    AppEnvironment env;
    env.writeSettings();
    AppRig rig;
    testsupport::fillShippedModels(rig.store);
    const std::string clip = env.file("scene.avi");
    const std::string uin = "1234567890123456";
    testsupport::writeSceneClip(clip, false, uin, 11, 2, 6);
    ::setenv("ORVEL_CAM_BACKEND", "fake", 1);
    ::setenv("ORVEL_CAM_FAKE_VIDEO", clip.c_str(), 1);
    ::setenv("ORVEL_CAM_FAKE_FPS", "15", 1);
    ASSERT_TRUE(rig.app.init());
    rig.app.openCamera(0, 1280, 720);
    // The clip variable is set here, so the open should succeed. The test waits for the opening
    // flag to drop, then requires the camera to be open.
    ASSERT_TRUE(waitFor([&] { return !rig.app.cameraOpening.load(); }, 10s));
    ASSERT_TRUE(rig.app.isCameraOpen());
    ASSERT_TRUE(waitFor(
        [&] {
            rig.app.tick();
            std::this_thread::sleep_for(5ms);
            return rig.app.state() == App::State::Confirm;
        },
        40s))
        << "no Confirm through the camera";
    EXPECT_EQ(rig.app.currentUIN(), uin);
    // confirm is called only once the registry lookup reports ready, as in the headless file test.
    ASSERT_TRUE(waitFor([&] { return rig.app.giisReady.load(); }, 5s));
    rig.app.confirm();
    const diag::ScanCounters counters = rig.app.scanCounters();
    // Unlike a decode from a file, a camera decode counts as a scan: decoded and confirmed are
    // each 1 and file_decoded stays 0.
    EXPECT_EQ(counters.decoded, 1u);
    EXPECT_EQ(counters.confirmed, 1u);
    EXPECT_EQ(counters.file_decoded, 0u);
    EXPECT_EQ(rig.beeps->load(), 1);
    EXPECT_TRUE(shutdownInTime(rig.app));
}

}  // namespace
}  // namespace orvel
