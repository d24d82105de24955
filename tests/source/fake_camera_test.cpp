// The development camera. Every case that sets its environment runs in a child
// process (runCaseInChild): the parent writes the fixtures and names them in
// the child's environment; the child case reads them back from there.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "source/fake_camera.h"
#include "support/media/child_process.h"
#include "support/media/media_fixtures.h"

namespace orvel::source {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns "" when the variable is unset, so the callers never handle a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Creates the file or overwrites it with one byte. Touching it twice still leaves one file.
void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// Waits for the next frame, polling faster than any playback rate.
bool nextFrame(FakeCamera& cam, cv::Mat& frame, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    // Polls every 300 µs until the limit, which defaults to 3 s. At 100 fps a frame comes every 10
    // ms, so a frame is seen many polls before the next one replaces it.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cam.read(frame)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return false;
}

// ---------------------------------------------------------------- children

TEST(FakeCameraChild, DISABLED_PlaysAtThirty) {
    // The parent gives an out-of-range or unusable rate, so the child expects the fallback of 30.
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    EXPECT_EQ(cam.fps(), 30.0);
    EXPECT_EQ(cam.frameWidth(), 64);
    EXPECT_EQ(cam.frameHeight(), 48);
}

// Timing-free: each playback round is one readLooping call (its wrap is tested
// frame by frame in the file source's tests); here the thread must keep the
// order at 100 fps. A poll that comes late (a loaded machine) may miss a frame,
// so the order is judged over all steps, not each.
TEST(FakeCameraChild, DISABLED_PlaysCyclically) {
    // 45 frames give 44 steps. At least 5 wraps from level 2 to level 0 are needed, and at least
    // 70% of the steps must be one level up modulo 3.
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    ASSERT_EQ(cam.fps(), 100.0);
    int previous = -1;
    int steps = 0, inOrder = 0, wraps = 0;
    for (int i = 0; i < 45; ++i) {
        cv::Mat frame;
        ASSERT_TRUE(nextFrame(cam, frame)) << "frame " << i;
        // mean/60 - 1 maps grey 60, 120 and 180 to levels 0, 1 and 2. A mean of 118 gives
        // lround(1.97) - 1 = 1.
        const int level = static_cast<int>(std::lround(cv::mean(frame)[0] / 60.0)) - 1;  // 60, 120, 180
        ASSERT_GE(level, 0);
        ASSERT_LE(level, 2);
        if (previous >= 0) {
            ++steps;
            // The % 3 makes 2 → 0 count as in order, so a wrap is not a miss.
            if (level == (previous + 1) % 3) ++inOrder;
            if (level == 0 && previous == 2) ++wraps;
        }
        previous = level;
    }
    EXPECT_GE(wraps, 5);
    // For example, 44 steps need at least 31 in order, because 310 ≥ 308.
    EXPECT_GE(inOrder * 10, steps * 7) << inOrder << " of " << steps << " steps in order";
}

// The parent asks for 5 fps, so frames are 200 ms apart. A read made right after a frame finds
// nothing and leaves the Mat empty.
TEST(FakeCameraChild, DISABLED_ReadBetweenFramesIsFalse) {
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    cv::Mat frame;
    ASSERT_TRUE(nextFrame(cam, frame));
    cv::Mat again;
    EXPECT_FALSE(cam.read(again));  // 5 fps: the next frame is 200 ms away
    EXPECT_TRUE(again.empty());
    cam.setCaptureEnabled(false);
    // After pausing, a round that has already started may still deliver. This read takes that
    // frame off, so the later check sees only what arrives during the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cam.read(again);  // a round already under way when capture stopped may still land
    // 450 ms covers more than two frame periods at 5 fps, so a frame would have arrived if capture
    // were still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_FALSE(cam.read(again));  // paused: nothing new
    cam.setCaptureEnabled(true);
    EXPECT_TRUE(nextFrame(cam, again));
}

// The parent supplies a PNG at 50 fps. Each read must keep returning the same grey-90 image.
TEST(FakeCameraChild, DISABLED_StillImageKeepsPlaying) {
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    for (int i = 0; i < 4; ++i) {
        cv::Mat frame;
        ASSERT_TRUE(nextFrame(cam, frame)) << "frame " << i;
        EXPECT_NEAR(cv::mean(frame)[0], 90, 3);
    }
}

// Two touches before one poll fire once. The poll deletes the file, so the next poll is false
// until the file appears again. A file made while the camera is closed is removed by open()
// without firing.
TEST(FakeCameraChild, DISABLED_TriggerFiresOncePerAppearance) {
    const std::string trigger = env("ORVEL_CAM_FAKE_SNAP_FILE");
    touch(trigger);  // made while closed: deleted at open, never fires
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    EXPECT_FALSE(fs::exists(trigger));
    EXPECT_FALSE(cam.pollSnap());
    touch(trigger);
    touch(trigger);
    EXPECT_TRUE(cam.pollSnap());
    EXPECT_FALSE(cam.pollSnap());
    EXPECT_FALSE(fs::exists(trigger));
    touch(trigger);
    EXPECT_TRUE(cam.pollSnap());
    cam.close();
    touch(trigger);  // made while closed again: the next open deletes it
    ASSERT_TRUE(cam.open());
    EXPECT_FALSE(cam.pollSnap());
}

// Here the trigger path is a folder. Polling must not fire, and the folder and its contents must
// stay.
TEST(FakeCameraChild, DISABLED_TriggerThatIsNotAFileStays) {
    const std::string trigger = env("ORVEL_CAM_FAKE_SNAP_FILE");
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    EXPECT_FALSE(cam.pollSnap());
    EXPECT_TRUE(fs::is_directory(trigger));
    EXPECT_TRUE(fs::exists(fs::path(trigger) / "keep"));
}

// An empty ORVEL_CAM_FAKE_SNAP_FILE gives the default path under XDG_DATA_HOME, and open() creates
// that folder.
TEST(FakeCameraChild, DISABLED_DefaultTriggerInTheDataFolder) {
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    const std::string expected = env("XDG_DATA_HOME") + "/radirudu-scanner/fake_snap.trigger";
    EXPECT_EQ(cam.triggerPath(), expected);
    EXPECT_TRUE(fs::is_directory(env("XDG_DATA_HOME") + "/radirudu-scanner"));
    touch(expected);
    EXPECT_TRUE(cam.pollSnap());
}

// With no trigger variable and no data folder, the trigger path is empty and polling always
// reports false.
TEST(FakeCameraChild, DISABLED_NoDataFolderNoTrigger) {
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    EXPECT_EQ(cam.triggerPath(), "");
    EXPECT_FALSE(cam.pollSnap());
}

TEST(FakeCameraChild, DISABLED_RefusesWhatIsNotARegularFile) {
    FakeCamera cam;
    EXPECT_FALSE(cam.open());
    cv::Mat frame;
    EXPECT_FALSE(cam.read(frame));
}

// ----------------------------------------------------------------- parents

class FakeCameraTest : public ::testing::Test {
protected:
    // The counter gives each clip its own file name, so several clips made in one test do not
    // overwrite each other.
    std::string clip(const std::vector<int>& greys, double fps) {
        const std::string path = dir_.file("clip" + std::to_string(n_++) + ".avi");
        testsupport::writeMjpgClip(path, testsupport::solidFrames(greys, {64, 48}), fps);
        return path;
    }
    // The defaults clear ORVEL_CAM_FAKE_FPS (nullopt) and point the trigger and the data folder
    // into the scratch folder. The extra entries come after the defaults, and the cases below that
    // repeat a name expect the child to see the later value.
    testsupport::ChildOutcome run(const char* test, std::vector<testsupport::EnvChange> extra) {
        std::vector<testsupport::EnvChange> env = {
            {"ORVEL_CAM_FAKE_FPS", std::nullopt},
            {"ORVEL_CAM_FAKE_SNAP_FILE", dir_.file("trigger")},
            {"XDG_DATA_HOME", dir_.file("data")},
        };
        for (auto& e : extra) env.push_back(std::move(e));
        return testsupport::runCaseInChild(std::string("FakeCameraChild.") + test, env);
    }
    testsupport::ScratchDir dir_;
    int n_ = 0;
};

// 500 fps is outside the range, so the 25 fps clip plays at 30. The log line must show the path,
// the size, "@30.0 fps" and the trigger path.
TEST_F(FakeCameraTest, RateOutsideItsRangePlaysAtThirty) {
    const std::string normal = clip({60, 60, 60}, 25);
    auto r = run("DISABLED_PlaysAtThirty", {{"ORVEL_CAM_FAKE_VIDEO", normal}, {"ORVEL_CAM_FAKE_FPS", "500"}});
    EXPECT_TRUE(r.passed) << r.output;
    EXPECT_NE(r.output.find("[cam:fake] opened " + normal + " 64x48 @30.0 fps; snap trigger: " + dir_.file("trigger")),
              std::string::npos)
        << r.output;
    // FFmpeg reports no AVI as 0 fps (it substitutes 25); a file claiming 1e6 fps
    // with ORVEL_CAM_FAKE_FPS=0 takes the same fallback.
    const std::string fast = dir_.file("fast.avi");
    testsupport::writeMjpgClip(fast, testsupport::solidFrames({60, 60, 60}, {64, 48}), 7);
    std::string bytes = test::readFile(fast);
    const size_t avih = bytes.find("avih");
    ASSERT_NE(avih, std::string::npos);
    const size_t strh = bytes.find("strh");
    const uint32_t one = 1, zero = 0;
    // In the AVI main header, the first field after the chunk id and size is microseconds per
    // frame. Setting it to 1 means a million frames per second.
    std::memcpy(&bytes[avih + 8], &one, 4);        // 1 µs per frame
    // In the stream header, offsets 20 and 24 of the data are the scale and the rate, so zeroing
    // both removes the stream's own rate.
    std::memcpy(&bytes[strh + 8 + 20], &zero, 4);  // no stream rate
    std::memcpy(&bytes[strh + 8 + 24], &zero, 4);
    std::ofstream(fast, std::ios::binary | std::ios::trunc) << bytes;
    // A setting of "0" is passed over, and the file's rate is unusable, so the child must see 30.
    r = run("DISABLED_PlaysAtThirty", {{"ORVEL_CAM_FAKE_VIDEO", fast}, {"ORVEL_CAM_FAKE_FPS", "0"}});
    EXPECT_TRUE(r.passed) << r.output;
}

// Three grey levels at 100 fps give about 33 wraps per second, so the child's 45 frames cross the
// end many times.
TEST_F(FakeCameraTest, ThreeColoursPlayInOrderAcrossTheWrap) {
    const auto r = run("DISABLED_PlaysCyclically",
                       {{"ORVEL_CAM_FAKE_VIDEO", clip({60, 120, 180}, 25)}, {"ORVEL_CAM_FAKE_FPS", "100"}});
    EXPECT_TRUE(r.passed) << r.output;
}

// Two frames at 5 fps leave 200 ms between frames for the child's between-frames read.
TEST_F(FakeCameraTest, ReadFasterThanPlaybackMisses) {
    const auto r = run("DISABLED_ReadBetweenFramesIsFalse",
                       {{"ORVEL_CAM_FAKE_VIDEO", clip({60, 120}, 25)}, {"ORVEL_CAM_FAKE_FPS", "5"}});
    EXPECT_TRUE(r.passed) << r.output;
}

TEST_F(FakeCameraTest, StillImageKeepsPlaying) {
    const std::string png = dir_.file("still.png");
    ASSERT_TRUE(cv::imwrite(png, cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90))));
    const auto r = run("DISABLED_StillImageKeepsPlaying", {{"ORVEL_CAM_FAKE_VIDEO", png}, {"ORVEL_CAM_FAKE_FPS", "50"}});
    EXPECT_TRUE(r.passed) << r.output;
}

// Four children run in turn: the normal trigger (its log line is checked too), a folder as the
// trigger, the default trigger under XDG_DATA_HOME, and no trigger at all.
TEST_F(FakeCameraTest, SnapTrigger) {
    const std::string video = clip({60}, 25);
    auto r = run("DISABLED_TriggerFiresOncePerAppearance", {{"ORVEL_CAM_FAKE_VIDEO", video}});
    EXPECT_TRUE(r.passed) << r.output;
    EXPECT_NE(r.output.find("[cam:fake] snap trigger fired\n"), std::string::npos);

    fs::create_directories(dir_.path() / "trigger-dir" / "keep");
    r = run("DISABLED_TriggerThatIsNotAFileStays",
            {{"ORVEL_CAM_FAKE_VIDEO", video}, {"ORVEL_CAM_FAKE_SNAP_FILE", dir_.file("trigger-dir")}});
    EXPECT_TRUE(r.passed) << r.output;
    // This check runs in the parent after the child has exited, so a deletion the child made would
    // show here.
    EXPECT_TRUE(fs::exists(dir_.path() / "trigger-dir" / "keep"));

    r = run("DISABLED_DefaultTriggerInTheDataFolder",
            {{"ORVEL_CAM_FAKE_VIDEO", video}, {"ORVEL_CAM_FAKE_SNAP_FILE", ""}});
    EXPECT_TRUE(r.passed) << r.output;

    // HOME is unset as well, so no fallback data folder can be built and the log must say
    // "<unavailable>".
    r = run("DISABLED_NoDataFolderNoTrigger", {{"ORVEL_CAM_FAKE_VIDEO", video},
                                               {"ORVEL_CAM_FAKE_SNAP_FILE", std::nullopt},
                                               {"XDG_DATA_HOME", std::nullopt},
                                               {"HOME", std::nullopt}});
    EXPECT_TRUE(r.passed) << r.output;
    EXPECT_NE(r.output.find("; snap trigger: <unavailable>\n"), std::string::npos) << r.output;
}

TEST_F(FakeCameraTest, OnlyRegularFilesPlay) {
    fs::create_directories(dir_.path() / "folder");
    for (const std::string& video : {dir_.file("missing.avi"), dir_.file("folder"), "file://" + clip({60}, 25)}) {
        const auto r = run("DISABLED_RefusesWhatIsNotARegularFile", {{"ORVEL_CAM_FAKE_VIDEO", video}});
        EXPECT_TRUE(r.passed) << r.output;
        EXPECT_NE(r.output.find("[cam:fake] cannot open video " + video + "\n"), std::string::npos) << r.output;
    }
}

// Listing devices needs no environment, so this case runs in the parent process.
TEST(FakeCameraDevices, OneSnapCamera) {
    const auto list = FakeCamera::devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].index, 0);
    EXPECT_EQ(list[0].name, "ORVEL Fake Camera (Snap)");
    EXPECT_EQ(list[0].unique_id, "fake://orvel/snap-camera-0");
    EXPECT_FALSE(list[0].likely_webcam);
    EXPECT_FALSE(list[0].likely_virtual);
}

}  // namespace
}  // namespace orvel::source
