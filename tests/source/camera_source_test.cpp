// CameraSource without a camera: the device walk over a fake sysfs tree, the
// pure helpers of negotiation and exposure, the closed source, and the
// development camera through ORVEL_CAM_BACKEND (in a child process).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "source/camera_source.h"
#include "source/detail/app_data_dir.h"
#include "source/detail/capture_values.h"
#include "source/detail/linuxcam.h"
#include "support/media/child_process.h"
#include "support/media/media_fixtures.h"

namespace orvel::source {

// Holds the device mutex from outside, as a camera-open thread does.
struct CameraSourceTestAccess {
    // Hands out a reference to the source's private device mutex, so a test thread can lock it for
    // exactly as long as the test needs.
    static std::mutex& deviceMutex(CameraSource& s) { return s.device_mutex_; }
};

namespace {

namespace fs = std::filesystem;

// envFlagValue trims the text and lowers its case before judging it. Only unset, empty, "0", "no"
// and "false" count as off. So "  no \t" trims to "no" and is off, "   " trims to empty and is
// off, while "00", "2" and "off" are all on.
TEST(CameraEnvFlag, TrimmedLowerCasedValues) {
    const struct {
        const char* value;
        bool set;
    } cases[] = {
        {nullptr, false}, {"", false},    {"0", false},     {"no", false},  {"  no \t", false},
        {"FALSE", false}, {" False", false}, {"1", true},  {"yes", true},  {" YES ", true},
        {"2", true},      {"off", true},  {"00", true},     {"   ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::envFlagValue(c.value), c.set) << (c.value ? c.value : "(unset)");
    }
}

TEST(CameraNegotiation, UnprintableFourccIsShownAsQuestionMarks) {
    // A FOURCC of zero prints as four question marks with the raw hex and a note. In the second
    // call, 29.97 fps prints as 30, and the true flag appends the ORVEL_CAM_NO_MJPG note.
    EXPECT_EQ(detail::negotiatedLine(1280, 720, 0, 30, false),
              "[cam] negotiated 1280x720 FOURCC=???? (0x00000000, not printable — driver reports garbage) 30 fps\n");
    // The first letter sits in the lowest byte, which is why the hex form below reads the letters
    // backwards (0x4D is 'M' at the right-hand end).
    const uint32_t mjpg = 'M' | ('J' << 8) | ('P' << 16) | ('G' << 24);
    EXPECT_EQ(detail::negotiatedLine(640, 480, mjpg, 29.97, true),
              "[cam] negotiated 640x480 FOURCC=MJPG (0x47504A4D) 30 fps [ORVEL_CAM_NO_MJPG: format left as-is]\n");
    // The text is built from the lowest byte up: 0x4D, 0x0A, 0x4A, 0x7F give M, ?, J, ?.
    EXPECT_EQ(detail::fourccText(0x7F4A0A4D), "M?J?");  // 0x0A and 0x7F are not printable
}

// These rows show the three conversions. captureInt keeps the whole part only inside int32, so
// 1280.9 becomes 1280 and 2147483648 becomes 0. captureFourcc takes the same value up to the
// uint32 limit, so 2147483648 passes and 4294967296 becomes 0. captureFps keeps any finite value
// that is not negative. Negatives, NaN and both infinities give 0 from all three.
TEST(CameraNegotiation, CaptureValuesConvertOnlyWhatFits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double v;
        int32_t asInt;
        uint32_t asFourcc;
        double asFps;
    } cases[] = {
        {1280.9, 1280, 1280, 1280.9},  {-9.223372036854776e18, 0, 0, 0}, {nan, 0, 0, 0},
        {inf, 0, 0, 0},                {-inf, 0, 0, 0},                  {-1, 0, 0, 0},
        {2147483647.0, 2147483647, 2147483647u, 2147483647.0},          {2147483648.0, 0, 2147483648u, 2147483648.0},
        {4294967296.0, 0, 0, 4294967296.0}, {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::captureInt(c.v), c.asInt) << c.v;
        EXPECT_EQ(detail::captureFourcc(c.v), c.asFourcc) << c.v;
        EXPECT_EQ(detail::captureFps(c.v), c.asFps) << c.v;
    }
}

// The input is log2 of seconds and the output is in 100 µs steps. For example, -5 is 1/32 s, which
// is 312.5 steps and comes out as 312. The result is kept at 1 or more, NaN also gives 1, and a
// huge input still yields a finite number.
TEST(CameraExposure, LogSecondsBecomeV4l2Units) {
    EXPECT_EQ(detail::v4l2Exposure(-5.0), 312.0);  // 1/32 s
    EXPECT_EQ(detail::v4l2Exposure(0.0), 10000.0);  // 1 s
    EXPECT_EQ(detail::v4l2Exposure(-13.0), 1.0);   // below one step: the shortest the device has
    EXPECT_EQ(detail::v4l2Exposure(std::numeric_limits<double>::quiet_NaN()), 1.0);
    EXPECT_TRUE(std::isfinite(detail::v4l2Exposure(1e300)));
}

// An environment rate of 0, a negative rate or text that is not a number is passed over, so the
// file's rate is used ("-3" with 60 gives 60). A positive environment rate above the range gives
// 30 even when the file says 25. A file rate of 0, 1e6 or NaN also ends at 30.
TEST(CameraDevPlayback, RateFallsBackTo30OutsideItsRange) {
    const struct {
        const char* env;
        double file;
        double fps;
    } cases[] = {
        {nullptr, 25, 25}, {"500", 25, 30}, {"0", 0, 30},   {nullptr, 0, 30}, {"12.5", 25, 12.5},
        {"-3", 60, 60},    {"abc", 0, 30},  {nullptr, 1e6, 30}, {"240", 0, 240}, {nullptr, std::nan(""), 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::playbackFps(c.env, c.file), c.fps) << (c.env ? c.env : "(unset)") << " " << c.file;
    }
}

// A sysfs class folder, device folders and by-id links built in a scratch folder.
class FakeSysfs {
public:
    FakeSysfs() {
        fs::create_directories(root() / "class");
        fs::create_directories(root() / "dev");
        fs::create_directories(root() / "by-id");
    }
    // Node n gets a device folder, a class entry with a name file and a "device" link, and an
    // empty dev file. The by-id link is relative ("../dev/videoN"), so it resolves from the by-id
    // folder to that dev file. The capture flag only feeds the probe in enumerate.
    void addNode(int n, const std::string& name, bool capture, const std::string& byId = {}) {
        const fs::path device = root() / "devices" / ("usb-port" + std::to_string(n));
        fs::create_directories(device);
        const fs::path entry = root() / "class" / ("video" + std::to_string(n));
        fs::create_directories(entry);
        std::ofstream(entry / "name", std::ios::binary) << name << "\n";
        fs::create_directory_symlink(device, entry / "device");
        std::ofstream(root() / "dev" / ("video" + std::to_string(n))) << "";
        if (capture) captures_.push_back((root() / "dev" / ("video" + std::to_string(n))).string());
        if (!byId.empty()) fs::create_symlink("../dev/video" + std::to_string(n), root() / "by-id" / byId);
    }
    // Points the walk at the scratch folders. The probe answers "is this a capture node" by
    // membership in captures_, so no ioctl is made.
    std::vector<linuxcam::Device> enumerate() const {
        linuxcam::detail::DeviceTree tree;
        tree.sysfs_class = (root() / "class").string();
        tree.by_id = (root() / "by-id").string();
        tree.dev = (root() / "dev").string();
        auto probe = [this](const std::string& node) {
            return std::find(captures_.begin(), captures_.end(), node) != captures_.end();
        };
        return linuxcam::detail::enumerate(tree, probe);
    }
    fs::path root() const { return dir_.path(); }

private:
    testsupport::ScratchDir dir_;
    std::vector<std::string> captures_;
};

// Node 0 is not a capture node and drops out. Node 5 has no by-id link, so its id is its resolved
// device folder plus ":5". The list is sorted by unique id, and each entry keeps its own node
// number (5, 3, 2, 6) rather than its position in the list.
TEST(LinuxCamEnumerate, CaptureNodesSortedByIdWithTheirOwnNumbers) {
    FakeSysfs sys;
    sys.addNode(0, "Metadata of B", false, "usb-B-video-index1");  // metadata node: left out
    sys.addNode(2, "Scope B", true, "B");
    sys.addNode(3, "Scope A", true, "A");
    sys.addNode(5, std::string("Cam\xff\xfe") + "ra", true);  // no by-id link, broken UTF-8
    sys.addNode(6, "", true, "C");
    const auto devices = sys.enumerate();
    ASSERT_EQ(devices.size(), 4u);
    // The sysfs id begins with "/", which sorts before the by-id names.
    EXPECT_EQ(devices[0].index, 5);
    // Each of the two invalid bytes becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(devices[0].name, "Cam\xEF\xBF\xBD\xEF\xBF\xBDra");
    // fs::canonical resolves the "device" link, so the expected id names the real folder under
    // devices/.
    EXPECT_EQ(devices[0].unique_id, fs::canonical(sys.root() / "devices" / "usb-port5").string() + ":5");
    EXPECT_EQ(devices[1].unique_id, "A");
    EXPECT_EQ(devices[1].index, 3);
    EXPECT_EQ(devices[1].name, "Scope A");
    EXPECT_EQ(devices[2].unique_id, "B");
    EXPECT_EQ(devices[2].index, 2);
    // A node with an empty name is listed as "Camera".
    EXPECT_EQ(devices[3].name, "Camera");
    EXPECT_EQ(devices[3].index, 6);
}

// The probe accepts everything, so the empty list here comes only from the missing folders.
TEST(LinuxCamEnumerate, MissingTreeListsNothing) {
    linuxcam::detail::DeviceTree tree;
    tree.sysfs_class = "/nonexistent/video4linux";
    tree.by_id = "/nonexistent/by-id";
    EXPECT_TRUE(linuxcam::detail::enumerate(tree, [](const std::string&) { return true; }).empty());
    EXPECT_FALSE(linuxcam::detail::queryCaptureCaps("/nonexistent/video0"));
    // /dev/null exists but answers no capture query, so it fails just as the missing path does.
    EXPECT_FALSE(linuxcam::detail::queryCaptureCaps("/dev/null"));
}

TEST(CameraSourceClosed, NothingOpensWithoutADevice) {
    // With a real camera attached, open(0) could succeed, and the closed-state checks below would
    // no longer hold.
    if (fs::exists("/dev/video0")) GTEST_SKIP() << "a video device is attached";
    // A source that was never opened reports index -1, a zero size, no polled read and no hardware
    // snap. Reads keep failing and leave the frame empty, open(-1) is refused, and close() is
    // harmless.
    CameraSource cam;
    EXPECT_FALSE(cam.open(0, 1280, 720));
    EXPECT_EQ(cam.deviceIndex(), -1);
    EXPECT_EQ(cam.width(), 0);
    EXPECT_EQ(cam.height(), 0);
    EXPECT_FALSE(cam.usesPolledRead());
    cv::Mat frame;
    EXPECT_FALSE(cam.read(frame));
    EXPECT_FALSE(cam.read(frame));
    EXPECT_TRUE(frame.empty());
    EXPECT_FALSE(cam.hasHardwareSnap());
    EXPECT_FALSE(cam.pollHardwareSnap());
    EXPECT_FALSE(cam.open(-1, 1280, 720));
    cam.close();
    EXPECT_EQ(cam.deviceIndex(), -1);
}

// The holder locks the mutex and only then fulfils "held", so setExposure runs while the lock is
// taken. "release" is set only after setExposure returns. If setExposure waited for the mutex, the
// test would hang here instead of failing.
TEST(CameraSourceClosed, ExposureIsStoredWhileTheDeviceIsBusy) {
    CameraSource cam;
    EXPECT_EQ(cam.exposure(), -5.0);
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard lock(CameraSourceTestAccess::deviceMutex(cam));
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    cam.setExposure(-7.5);  // must not wait for the mutex
    EXPECT_EQ(cam.exposure(), -7.5);
    release.set_value();
    holder.join();
}

// XDG_DATA_HOME is used only when it is set, non-empty and absolute. Otherwise HOME/.local/share
// is used, and only when HOME is absolute. Any other case gives an empty path.
TEST(AppDataDir, XdgThenHomeAbsoluteOnly) {
    const struct {
        const char* xdg;
        const char* home;
        std::string dir;
    } cases[] = {
        {"/x/data", "/home/u", "/x/data/radirudu-scanner"},
        {nullptr, "/home/u", "/home/u/.local/share/radirudu-scanner"},
        {"", "/home/u", "/home/u/.local/share/radirudu-scanner"},
        {"rel/data", "/home/u", "/home/u/.local/share/radirudu-scanner"},
        {nullptr, "", ""},
        {nullptr, "relative", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::detail::appDataDirFrom(c.xdg, c.home), c.dir)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(CameraPrivacy, FixedAnswersOnThisPlatform) {
    EXPECT_EQ(platform::queryCameraPrivacy(), 0);
    EXPECT_FALSE(platform::cameraPrivacySettingsAvailable());
    EXPECT_FALSE(platform::openCameraPrivacySettings());
}

// Child: ORVEL_CAM_BACKEND=fake and a clip in ORVEL_CAM_FAKE_VIDEO.
TEST(CameraSourceChild, DISABLED_FakeBackendListsOpensReads) {
    // These steps run only inside the child started by BackendSelectedByEnvironment, where the
    // environment names the fake backend.
    const auto list = CameraSource::listDevicesFast();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].unique_id, "fake://orvel/snap-camera-0");

    CameraSource cam;
    // The size comes from the 64x48 clip, not from the 1280x720 that was requested.
    ASSERT_TRUE(cam.open(0, 1280, 720));
    EXPECT_EQ(cam.deviceIndex(), 0);
    EXPECT_EQ(cam.width(), 64);
    EXPECT_EQ(cam.height(), 48);
    EXPECT_TRUE(cam.usesPolledRead());
    EXPECT_TRUE(cam.hasHardwareSnap());
    cv::Mat frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A polled read returns false between frames, so the loop retries every 2 ms for up to 5 s.
    while (!cam.read(frame) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(frame.empty());
    // The tolerance of ±3 on the grey level of 60 absorbs MJPG compression error.
    EXPECT_NEAR(cv::mean(frame)[0], 60, 3);
    cam.close();
    EXPECT_EQ(cam.deviceIndex(), -1);
    EXPECT_FALSE(cam.usesPolledRead());
    EXPECT_FALSE(cam.read(frame));
}

// Child: the fake backend with nothing to play.
TEST(CameraSourceChild, DISABLED_FakeBackendWithoutVideoFails) {
    CameraSource cam;
    EXPECT_FALSE(cam.open(0, 1280, 720));
    EXPECT_EQ(cam.deviceIndex(), -1);
    EXPECT_FALSE(cam.usesPolledRead());
}

// The parent writes the clip and runs the child case twice, once with "fake" and once with "FAKE",
// so both spellings must select the fake backend.
TEST(CameraSourceFake, BackendSelectedByEnvironment) {
    testsupport::ScratchDir dir;
    const std::string clip = dir.file("grey.avi");
    testsupport::writeMjpgClip(clip, testsupport::solidFrames({60, 60, 60}, {64, 48}), 30);
    for (const char* backend : {"fake", "FAKE"}) {
        const auto run = testsupport::runCaseInChild(
            "CameraSourceChild.DISABLED_FakeBackendListsOpensReads",
            {{"ORVEL_CAM_BACKEND", backend}, {"ORVEL_CAM_FAKE_VIDEO", clip},
             {"ORVEL_CAM_FAKE_SNAP_FILE", dir.file("trigger")}});
        EXPECT_TRUE(run.passed) << run.output;
    }
    // An empty ORVEL_CAM_FAKE_VIDEO must make open fail. The child passes by expecting that
    // failure, and the parent also checks for the logged reason.
    const auto none = testsupport::runCaseInChild("CameraSourceChild.DISABLED_FakeBackendWithoutVideoFails",
                                                  {{"ORVEL_CAM_BACKEND", "fake"}, {"ORVEL_CAM_FAKE_VIDEO", ""}});
    EXPECT_TRUE(none.passed) << none.output;
    EXPECT_NE(none.output.find("[cam:fake] ORVEL_CAM_FAKE_VIDEO is not set — nothing to play\n"), std::string::npos);
}

}  // namespace
}  // namespace orvel::source
