// OpenCvSink through the RecorderWorker, on real files: complete clips, refused
// frames, stills, and a full disk (a file-size limit in a child process).

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "foundation/test_env.h"
#include "record/opencv_sink.h"
#include "support/media/child_process.h"
#include "support/media/media_fixtures.h"

namespace orvel::record {
namespace {

namespace fs = std::filesystem;

// One finished command as the worker's callback reported it: the path it carried and whether the
// file came out complete.
struct Report {
    std::string path;
    bool ok;
};

// A worker over the real sink that collects its reports.
class Recorder {
public:
    // The callback runs on the worker's thread, so it takes the lock. The worker starts at once,
    // so every command below goes to a running worker.
    Recorder()
        : worker_(makeOpenCvSink(), [this](const std::string& p, const UploadMeta&, bool ok) {
              std::lock_guard lock(m_);
              reports_.push_back({p, ok});
          }) {
        worker_.start();
    }
    RecorderWorker& operator*() { return worker_; }
    RecorderWorker* operator->() { return &worker_; }
    // Stops first, so that all the callbacks for queued commands have arrived before the reports
    // are copied out.
    std::vector<Report> finish() {
        worker_.stop();
        std::lock_guard lock(m_);
        return reports_;
    }

private:
    std::mutex m_;
    std::vector<Report> reports_;
    // Declared after the mutex and the vector, so it is built after them and destroyed before
    // them. Its callback therefore never touches a destroyed member.
    RecorderWorker worker_;
};

// Decodes with OpenCV's built-in MJPEG reader and counts the frames. A clip that will not open
// gives -1, which is kept apart from a clip with 0 frames.
int64_t framesIn(const std::string& path) {
    cv::VideoCapture cap(path, cv::CAP_OPENCV_MJPEG);
    if (!cap.isOpened()) return -1;
    int64_t n = 0;
    cv::Mat f;
    while (cap.read(f)) ++n;
    return n;
}

// Returns false if any entry directly in dir has ".tmp" in its name, the marker that tempClipPath
// inserts. Subdirectories are not searched.
bool noTemporaries(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().find(".tmp") != std::string::npos) return false;
    }
    return true;
}

// The search resumes one past each hit, so overlapping hits count. For example, "aa" in "aaa"
// gives 2.
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ".tmp" goes before the last extension, so a temporary clip still ends in ".avi".
TEST(OpenCvSinkTest, TempNameKeepsTheExtension) {
    EXPECT_EQ(OpenCvSink::tempClipPath("/out/rec_20250101_120000.avi"), "/out/rec_20250101_120000.tmp.avi");
    EXPECT_EQ(OpenCvSink::tempClipPath("clip.avi"), "clip.tmp.avi");
}

// One frame is the smallest clip, and six is an ordinary one. Each clip gets a fresh Recorder, so
// finish returns just that clip's single report.
TEST(OpenCvSinkTest, ClipReopensWithEveryFrame) {
    testsupport::ScratchDir dir;
    const auto frames = testsupport::sceneFrames(6, {320, 240}, 3);
    for (const int n : {1, 6}) {
        const std::string path = dir.file("clip" + std::to_string(n) + ".avi");
        Recorder rec;
        rec->openVideo(1, path, {320, 240}, 15.0);
        for (int i = 0; i < n; ++i) rec->writeFrame(frames[i]);
        rec->closeVideo(path, {}, false);
        const auto r = rec.finish();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_TRUE(r[0].ok);
        EXPECT_EQ(framesIn(path), n);
    }
    EXPECT_TRUE(noTemporaries(dir.path()));
}

// "only" gets nothing but 160x120 frames for a 320x240 clip, so no frame is written, the clip
// fails and no file stays. In "mixed", the grey frame has the right size but the wrong type and is
// refused, which leaves 2 frames.
TEST(OpenCvSinkTest, FramesOfAnotherSizeAreRefused) {
    testsupport::ScratchDir dir;
    const std::string only = dir.file("only_wrong.avi");
    const std::string mixed = dir.file("mixed.avi");
    test::StderrCapture err;
    {
        Recorder rec;
        rec->openVideo(1, only, {320, 240}, 15.0);
        for (int i = 0; i < 3; ++i) rec->writeFrame(cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(90)));
        rec->closeVideo(only, {}, false);
        rec->openVideo(2, mixed, {320, 240}, 15.0);
        rec->writeFrame(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(90)));
        rec->writeFrame(cv::Mat(240, 320, CV_8UC1, cv::Scalar::all(90)));  // grey: another type
        rec->writeFrame(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(120)));
        rec->closeVideo(mixed, {}, false);
        const auto r = rec.finish();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_FALSE(r[0].ok);  // nothing written
        EXPECT_TRUE(r[1].ok);
    }
    const std::string text = err.text();
    // In OpenCV's type codes, 16 is CV_8UC3 and 0 is CV_8UC1. Each refused frame logs exactly one
    // line.
    EXPECT_EQ(countOf(text, "[recorder] frame refused: 160x120 type 16, clip is 320x240 8-bit BGR: " + only), 1) << text;
    EXPECT_EQ(countOf(text, "[recorder] frame refused: 320x240 type 0"), 1) << text;
    EXPECT_EQ(countOf(text, "[recorder] clip failed: " + only + " (no frame written)"), 1) << text;
    EXPECT_FALSE(fs::exists(only));
    EXPECT_EQ(framesIn(mixed), 2);
    EXPECT_TRUE(noTemporaries(dir.path()));
}

// No closeVideo is sent, so finish stops with the clip still open. The file is completed with all
// 4 frames, but no report comes back for it.
TEST(OpenCvSinkTest, ClipOpenAtStopIsFinished) {
    testsupport::ScratchDir dir;
    const std::string path = dir.file("cut.avi");
    Recorder rec;
    rec->openVideo(1, path, {160, 120}, 15.0);
    for (int i = 0; i < 4; ++i) rec->writeFrame(cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(40 * i)));
    EXPECT_TRUE(rec.finish().empty());
    EXPECT_EQ(framesIn(path), 4);
    EXPECT_TRUE(noTemporaries(dir.path()));
}

// The format follows the extension regardless of case (.JPEG, .Jpg). An unknown extension reports
// failure and leaves no file behind.
TEST(OpenCvSinkTest, StillsByExtension) {
    testsupport::ScratchDir dir;
    const cv::Mat image = testsupport::sceneFrames(1, {320, 240}, 5)[0];
    Recorder rec;
    for (const char* name : {"shot.png", "still.jpg", "still.JPEG", "mixed.Jpg", "unknown.xyz"}) {
        rec->saveImage(dir.file(name), image, {});
    }
    const auto r = rec.finish();
    ASSERT_EQ(r.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r[i].ok) << r[i].path;
    EXPECT_FALSE(r[4].ok);
    EXPECT_FALSE(fs::exists(dir.file("unknown.xyz")));
    // A NORM_INF of 0 means no pixel of the reread PNG differs from the source.
    EXPECT_EQ(cv::norm(cv::imread(dir.file("shot.png")), image, cv::NORM_INF), 0.0);  // lossless
    std::vector<uchar> q95;
    // The written JPEG must match OpenCV's own encoding at quality 95 byte for byte.
    cv::imencode(".jpg", image, q95, {cv::IMWRITE_JPEG_QUALITY, 95});
    EXPECT_EQ(test::readFile(dir.file("still.jpg")), std::string(q95.begin(), q95.end()));
    EXPECT_TRUE(noTemporaries(dir.path()));
}

// Child: the file-size limit is below what the clip and the still need.
TEST(OpenCvSinkChild, DISABLED_FullDiskFailsCleanly) {
    // The DISABLED_ prefix keeps gtest from running this case directly.
    // FullDiskLeavesEarlierFilesAlone launches it in a child that has ORVEL_TEST_DIR set and the
    // file-size limit applied.
    const std::string dir = std::getenv("ORVEL_TEST_DIR");
    const std::string clip = dir + "/clip.avi";
    const std::string still = dir + "/shot.png";
    const std::string oldClip = test::readFile(clip);
    const std::string oldStill = test::readFile(still);
    cv::Mat noise(480, 640, CV_8UC3);
    // The fixed seed makes the noise repeatable. Uniform noise barely compresses, so the twelve
    // 640x480 frames and the still outgrow the child's limit.
    cv::RNG rng(1);
    Recorder rec;
    rec->openVideo(1, clip, noise.size(), 15.0);
    for (int i = 0; i < 12; ++i) {
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        rec->writeFrame(noise);
    }
    rec->closeVideo(clip, {}, false);
    rec->saveImage(still, noise, {});
    const auto r = rec.finish();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[0].ok);
    EXPECT_FALSE(r[1].ok);
    // Both targets keep their earlier bytes, which shows that a failed file never replaces the one
    // already there.
    EXPECT_EQ(test::readFile(clip), oldClip);
    EXPECT_EQ(test::readFile(still), oldStill);
    EXPECT_TRUE(noTemporaries(dir));
}

// Runs in the child before the case. The soft and hard limits are both 256 KiB, that is 262144
// bytes.
void limitFileSize() {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of killing
    rlimit lim{256 * 1024, 256 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

// The placeholders are written first, so that after the child's failures they can be checked to be
// unchanged.
TEST(OpenCvSinkTest, FullDiskLeavesEarlierFilesAlone) {
    testsupport::ScratchDir dir;
    test::writeFile(dir.file("clip.avi"), "earlier clip");
    test::writeFile(dir.file("shot.png"), "earlier still");
    const auto run = testsupport::runCaseInChild("OpenCvSinkChild.DISABLED_FullDiskFailsCleanly",
                                                 {{"ORVEL_TEST_DIR", dir.path().string()}}, limitFileSize);
    EXPECT_TRUE(run.passed) << run.output;
    // The trailing " (" requires the failure line to carry a reason after the path.
    EXPECT_EQ(countOf(run.output, "[recorder] clip failed: " + dir.file("clip.avi") + " ("), 1) << run.output;
    EXPECT_EQ(countOf(run.output, "[recorder] imwrite failed: " + dir.file("shot.png") + " ("), 1) << run.output;
    // One line per failed file; a slow-command note may come on top in slow builds.
    EXPECT_EQ(countOf(run.output, "[recorder]") - countOf(run.output, "[recorder] SLOW"), 2) << run.output;
    EXPECT_EQ(test::readFile(dir.file("clip.avi")), "earlier clip");
    EXPECT_EQ(test::readFile(dir.file("shot.png")), "earlier still");
    EXPECT_TRUE(noTemporaries(dir.path()));
}

}  // namespace
}  // namespace orvel::record
