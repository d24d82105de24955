// Stills, clips, screenshots and the upload hand-off. Names and sizes run
// without init; the recorder cases run a scripted App over the development
// camera (ORVEL_CAM_BACKEND=fake playing a grey clip written at test time) and
// stop it with shutdown, which drains the recorder before the queue is read.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <opencv2/videoio.hpp>

#include "app/detail/media_access.h"
#include "app/detail/seams.h"
#include "foundation/log.h"
#include "support/app_harness/app_harness.h"
#include "support/media/media_fixtures.h"
#include "upload/upload_queue.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using app::detail::AppTestAccess;
using app::detail::MediaTestAccess;
using testsupport::AppEnvironment;
using testsupport::AppRig;
using testsupport::waitFor;
using Action = testsupport::ScriptedPipeline::Action;
using namespace std::chrono_literals;

// The UIN the scripted pipeline answers with in these cases; the scripted action, the hand-off
// metas and the expected decoded_uin values all use it.
constexpr const char* kUin = "1111222233334444";
// A still is named img_, its kind, eight digits, six digits, a 16-hex-digit nonce and a counter,
// ending in .jpg; group 2 captures the counter, which the first case uses to check that it starts
// at 0 and then counts up.
const std::regex kStillName(R"(^img_(decoded|confident)_\d{8}_\d{6}_[0-9a-f]{16}_(\d+)\.jpg$)");

// Runs shutdown under a 15 s deadline, polled every 10 ms, so a recorder that never drains fails
// the case instead of hanging the run; true only when shutdown returned in time.
bool shutdownInTime(App& app) {
    return runUnderDeadline([&] { app.shutdown(); }, 15s, 10ms).status == DeadlineStatus::Done;
}

// Opens the App's default queue folder with a fresh UploadQueue, so only what reached disk is
// seen; call it after shutdown, which drains the recorder and its hand-offs first.
std::vector<upload::UploadItem> queuedItems() {
    upload::UploadQueue queue(upload::UploadQueue::default_dir());
    queue.load();
    return queue.all();
}

// ---- names and ids (no init)

TEST(AppMediaNames, StillsNamedInThePrivateOutputFolder) {
    AppEnvironment env;
    // mediaFilePath works without init; each call takes the next counter value, so the order of
    // these two calls decides which name gets 0 and which gets 1.
    const std::string first = App::mediaFilePath("img_decoded");
    const std::string second = App::mediaFilePath("img_confident");
    const fs::path folder = fs::path(env.root()) / "data" / "radirudu-scanner" / "output";
    EXPECT_EQ(fs::path(first).parent_path(), folder);
    std::smatch m;
    const std::string name1 = fs::path(first).filename().string();
    ASSERT_TRUE(std::regex_match(name1, m, kStillName)) << name1;
    EXPECT_EQ(m[2].str(), "0");  // the process's first still
    const std::string name2 = fs::path(second).filename().string();
    ASSERT_TRUE(std::regex_match(name2, m, kStillName)) << name2;
    EXPECT_EQ(m[2].str(), "1");
    // The name embeds the same nonce that mediaNonce reports, so every still of one process shares
    // it.
    EXPECT_NE(name1.find(App::mediaNonce()), std::string::npos);
    // The output folder is created private: the mode bits masked with 0777 must be exactly 0700,
    // owner only.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Creating the folder must leave no Library folder under the scratch home.
    EXPECT_FALSE(fs::exists(fs::path(env.root()) / "home" / "Library"));
}

TEST(AppMediaNames, NoDataFolderMeansOutputInTheWorkingFolder) {
    AppEnvironment env;  // puts HOME and XDG_DATA_HOME back afterwards
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // With neither XDG_DATA_HOME nor HOME set, the path falls back to a relative "output" folder,
    // which is created in the working folder (root/work for this environment).
    const std::string path = App::mediaFilePath("img_confident");
    EXPECT_EQ(fs::path(path).parent_path(), fs::path("output"));
    EXPECT_TRUE(fs::is_directory(fs::path(env.root()) / "work" / "output"));
    EXPECT_FALSE(fs::exists(fs::path(env.root()) / "home" / "Library"));
}

TEST(AppMediaNames, UploadIdsAreTheStemAndEightHexDigits) {
    // The id is the file's stem, with folder and extension removed, then a dash and eight
    // lowercase hex digits.
    const std::regex id(R"(^shot_20260101_101010-[0-9a-f]{8}$)");
    std::set<std::string> seen;
    // Twenty calls with the same path: more than 15 distinct ids shows the suffix varies per call
    // rather than coming from the path, while a few chance repeats are tolerated.
    for (int i = 0; i < 20; ++i) {
        const std::string s = App::makeUploadId("/data/output/shot_20260101_101010.png");
        EXPECT_TRUE(std::regex_match(s, id)) << s;
        seen.insert(s);
    }
    EXPECT_GT(seen.size(), 15u);
    // A name with two dots still gives a nonempty stem followed by the suffix.
    EXPECT_TRUE(std::regex_match(App::makeUploadId("clip.tar.avi"), std::regex(R"(^.+-[0-9a-f]{8}$)")));
}

// ---- sizes

struct SizeCase {
    // Also used as the instance name, so each name must be a valid identifier and unique.
    const char* name;
    int64_t size;  // -1: no file; -2: empty path
    // Both the expected return of enqueueUpload and whether the queue then holds one item.
    bool queued;
    // Whether the "upload dropped (> limit)" line must appear on stderr.
    bool droppedLine;
};

// Lets gtest print only the case name when a parameterized instance fails.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class AppUploadSize : public ::testing::TestWithParam<SizeCase> {};

// The limit is inclusive at 104857600 bytes (100 MiB): exactly_limit is queued, one byte more is
// dropped with a log line, and a missing file or empty path is refused without that line.
TEST_P(AppUploadSize, LimitIsOneHundredMebibytes) {
    const SizeCase& c = GetParam();
    AppEnvironment env;
    // A private queue folder in the scratch root, so this case needs no App and no init.
    upload::UploadQueue queue(env.file("queue"));
    queue.load();
    std::string path = env.file("clip.avi");
    if (c.size >= 0) {
        // The file is made empty and then extended with truncate, so a 100 MiB file takes no data
        // blocks where the filesystem supports sparse files.
        std::ofstream(path).close();
        ASSERT_EQ(::truncate(path.c_str(), c.size), 0);  // sparse
    } else if (c.size == -2) {
        // -2 leaves the path empty; -1 keeps the path but never creates the file.
        path.clear();
    }
    ::testing::internal::CaptureStderr();
    const bool queued = MediaTestAccess::enqueueUpload(&queue, path, upload::Category::video, "video/x-msvideo", 1200,
                                                       {{"source", "recording"}, {"os", "overridden"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(queued, c.queued);
    EXPECT_EQ(queue.all().size(), c.queued ? 1u : 0u);
    // For the negative sizes the line would read -1 or -2 bytes; droppedLine is false there, so
    // its absence is what is checked.
    const std::string line = "[App] upload dropped (> limit): " + path + " (" + std::to_string(c.size) + " bytes)\n";
    EXPECT_EQ(err.find(line) != std::string::npos, c.droppedLine) << err;
    if (!c.queued) return;
    const upload::UploadItem item = queue.all()[0];
    EXPECT_EQ(item.size_bytes, c.size);
    EXPECT_EQ(item.file_path, path);
    EXPECT_EQ(item.duration_ms, 1200);
    EXPECT_EQ(item.status, "pending");
    EXPECT_EQ(item.attempts, 0);
    // created_at must exceed the fixed threshold, so it is filled in rather than left at zero.
    EXPECT_GT(item.created_at, 1700000000000LL);
    // The stem "clip" from clip.avi plus eight hex digits, as makeUploadId produces.
    EXPECT_TRUE(std::regex_match(item.id, std::regex(R"(^clip-[0-9a-f]{8}$)"))) << item.id;
    EXPECT_EQ(item.capture_context.at("os"), "overridden");  // extra is written over the context
    // app_version comes from the App's own context, since extra does not carry it.
    EXPECT_EQ(item.capture_context.at("app_version"), "1.3.3");
}

// The name lambda gives each instance its case name, e.g.
// Table/AppUploadSize.LimitIsOneHundredMebibytes/one_byte_more.
INSTANTIATE_TEST_SUITE_P(Table, AppUploadSize,
                         ::testing::Values(SizeCase{"empty_path", -2, false, false},
                                           SizeCase{"missing_file", -1, false, false},
                                           SizeCase{"small", 1000, true, false},
                                           SizeCase{"exactly_limit", 104857600, true, false},
                                           SizeCase{"one_byte_more", 104857601, false, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// A file the queue refuses is not reported as queued: the pending cap is
// reached, or the capture context holds text that is not UTF-8.
TEST(AppUploadRefused, TheQueuesAnswerIsTheAnswer) {
    // Each case preloads pendingBefore items and hands over extra; neither case may add an item or
    // report success.
    struct Case {
        const char* name;
        int pendingBefore;
        nlohmann::json extra;
    };
    // The first case starts exactly at a pending count of 5000; the second carries the bytes 0xff
    // 0xfe, which are invalid UTF-8.
    const Case cases[] = {
        {"pending_cap_reached", 5000, {{"source", "recording"}}},
        {"text_not_utf8", 0, {{"source", "recording"}, {"decoded_uin", "12\xff\xfe"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppEnvironment env;
        const std::string dir = env.file("queue");
        fs::create_directories(dir);
        // Items are built as UploadItem and stored through its JSON conversion into index.json,
        // the file UploadQueue loads from its folder.
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < c.pendingBefore; ++i) {
            upload::UploadItem item;
            item.id = "old-" + std::to_string(i);
            item.capture_context = {{"source", "recording"}};
            items.push_back(item);
        }
        std::ofstream(dir + "/index.json") << items.dump();
        upload::UploadQueue queue(dir);
        queue.load();
        // Confirms every preloaded item counts as pending, so the first case really starts at the
        // cap.
        ASSERT_EQ(queue.pendingCount(), static_cast<size_t>(c.pendingBefore));
        const std::string path = env.file("clip.avi");
        std::ofstream(path) << "clip";
        ::testing::internal::CaptureStderr();
        // Stderr is captured only to keep the refusal's output quiet; its text is not checked.
        const bool queued = MediaTestAccess::enqueueUpload(&queue, path, upload::Category::video, "video/x-msvideo", 0,
                                                           c.extra);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(queued);
        // A refused item leaves the count as it was.
        EXPECT_EQ(queue.all().size(), static_cast<size_t>(c.pendingBefore));
    }
}

// ---- the recorder's hand-off: consent, source policy, meta of each kind

class AppHandOff : public ::testing::Test {
protected:
    // Settings are written before init, which reads upload_consent; installScripted swaps in the
    // scripted pipeline so no models load.
    void start(bool consent) {
        env_.writeSettings({{"upload_consent", consent}});
        rig_.installScripted();
        ASSERT_TRUE(rig_.app.init());
    }
    // Writes size bytes of 'x', 100 by default, so each file exists and stays far below the upload
    // limit.
    std::string file(const std::string& name, int64_t size = 100) {
        const std::string path = env_.file(name);
        std::ofstream(path) << std::string(static_cast<size_t>(size), 'x');
        return path;
    }
    AppEnvironment env_;
    AppRig rig_;
};

// In these cases only the 0.5 entry gets a detector_confidence key in the context; entries passed
// -1 get none.
record::UploadMeta metaOf(const std::string& source, const std::string& outcome, const std::string& uin,
                          const std::string& type, bool video, int64_t ms, float confidence) {
    record::UploadMeta m;
    m.source = source;
    m.outcome = outcome;
    m.decoded_uin = uin;
    m.content_type = type;
    m.is_video = video;
    m.duration_ms = ms;
    m.detector_confidence = confidence;
    return m;
}

// Six hand-offs: four allowed sources with success true are queued in hand-off order, while the
// one with success false and the telemetry one are not.
TEST_F(AppHandOff, EachKindQueuedWithItsContextOnlyWithConsent) {
    start(true);
    MediaTestAccess::fromRecorder(rig_.app, file("rec.avi"),
                                  metaOf("recording", "decoded", kUin, "video/x-msvideo", true, 4200, -1.0f), true);
    MediaTestAccess::fromRecorder(rig_.app, file("shot.png"),
                                  metaOf("screenshot", "scanning", "", "image/png", false, 0, -1.0f), true);
    MediaTestAccess::fromRecorder(rig_.app, file("img_confident.jpg"),
                                  metaOf("confidence_hold", "not_decoded", "", "image/jpeg", false, 0, 0.5f), true);
    MediaTestAccess::fromRecorder(rig_.app, file("img_decoded.jpg"),
                                  metaOf("decoded_frame", "decoded", kUin, "image/jpeg", false, 0, -1.0f), true);
    // The last argument false reports the file as not written; it must not be queued although its
    // meta matches the decoded_frame hand-off above.
    MediaTestAccess::fromRecorder(rig_.app, file("failed.jpg"),
                                  metaOf("decoded_frame", "decoded", kUin, "image/jpeg", false, 0, -1.0f), false);
    ::testing::internal::CaptureStderr();
    // telemetry is outside the source policy; stderr is captured around this call only, to find
    // its log line.
    MediaTestAccess::fromRecorder(rig_.app, file("other.bin"),
                                  metaOf("telemetry", "x", "", "application/octet-stream", false, 0, -1.0f), true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[App] upload blocked by source policy: telemetry\n"), std::string::npos) << err;
    // Shutdown drains the recorder so all hand-offs have reached the queue file before it is read.
    ASSERT_TRUE(shutdownInTime(rig_.app));

    const std::vector<upload::UploadItem> items = queuedItems();
    // Exactly four items, in hand-off order, which the loop relies on when indexing sources.
    ASSERT_EQ(items.size(), 4u);
    const char* sources[] = {"recording", "screenshot", "confidence_hold", "decoded_frame"};
    for (size_t i = 0; i < items.size(); ++i) {
        const nlohmann::json& ctx = items[i].capture_context;
        SCOPED_TRACE(sources[i]);
        EXPECT_EQ(ctx.at("source"), sources[i]);
        // os is filled from the running platform: not "Windows" here, and never empty.
        EXPECT_NE(ctx.at("os"), "Windows");
        EXPECT_FALSE(ctx.at("os").get<std::string>().empty());
        EXPECT_EQ(ctx.at("app_version"), "1.3.3");
        EXPECT_EQ(ctx.contains("detector_confidence"), i == 2);
        // Only the recording, flagged as video, gets Category::video; the screenshot and the
        // stills get Category::scan.
        EXPECT_EQ(items[i].category, i == 0 ? upload::Category::video : upload::Category::scan);
    }
    EXPECT_EQ(items[0].duration_ms, 4200);
    EXPECT_EQ(items[0].content_type, "video/x-msvideo");
    EXPECT_EQ(items[0].capture_context.at("decoded_uin"), kUin);
    EXPECT_EQ(items[1].capture_context.at("outcome"), "scanning");
    EXPECT_DOUBLE_EQ(items[2].capture_context.at("detector_confidence").get<double>(), 0.5);
    EXPECT_EQ(items[3].content_type, "image/jpeg");
}

// With consent off the recorder still gets the clip, but nothing reaches the queue.
TEST_F(AppHandOff, NothingQueuedWithoutConsent) {
    start(false);
    MediaTestAccess::fromRecorder(rig_.app, file("rec.avi"),
                                  metaOf("recording", "no_decode", "", "video/x-msvideo", true, 100, -1.0f), true);
    ASSERT_TRUE(shutdownInTime(rig_.app));
    EXPECT_TRUE(queuedItems().empty());
}

TEST_F(AppHandOff, StillsWrittenThroughTheRecorderAndQueued) {
    start(true);
    // A solid 160x120 colour image; only that it is non-empty matters.
    const cv::Mat image(120, 160, CV_8UC3, cv::Scalar(10, 200, 30));
    MediaTestAccess::saveDecodedFrame(rig_.app, image, kUin);
    MediaTestAccess::saveConfidenceFrame(rig_.app, image, 0.75f);
    // An empty Mat writes no file and queues nothing, so exactly two stills are expected below.
    MediaTestAccess::saveDecodedFrame(rig_.app, cv::Mat(), kUin);  // nothing to save
    ASSERT_TRUE(shutdownInTime(rig_.app));
    const fs::path folder = fs::path(env_.root()) / "data" / "radirudu-scanner" / "output";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The output folder holds just the two stills, both named as kStillName requires.
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& n : names) EXPECT_TRUE(std::regex_match(n, kStillName)) << n;
    const std::vector<upload::UploadItem> items = queuedItems();
    ASSERT_EQ(items.size(), 2u);
    // Items keep save order: the decoded still first with its UIN, then the confidence still with
    // outcome not_decoded and an empty decoded_uin.
    EXPECT_EQ(items[0].capture_context.at("source"), "decoded_frame");
    EXPECT_EQ(items[0].capture_context.at("decoded_uin"), kUin);
    EXPECT_EQ(items[1].capture_context.at("source"), "confidence_hold");
    EXPECT_EQ(items[1].capture_context.at("outcome"), "not_decoded");
    EXPECT_EQ(items[1].capture_context.at("decoded_uin"), "");
}

// ---- recordings with the development camera

class AppRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake backend is pointed at cam.avi here; each case writes that clip before
        // openCamera so the backend finds a finished file.
        clip_ = env_.file("cam.avi");
        ::setenv("ORVEL_CAM_BACKEND", "fake", 1);
        ::setenv("ORVEL_CAM_FAKE_VIDEO", clip_.c_str(), 1);
        ::setenv("ORVEL_CAM_FAKE_FPS", "60", 1);
        // Recordings and screenshots go into clips; the missing-folder case depends on this folder
        // existing while its own does not.
        fs::create_directories(env_.file("clips"));
    }
    // Most cases already shut down in their body; this second shutdown must also return within the
    // deadline.
    void TearDown() override { EXPECT_TRUE(shutdownInTime(rig_.app)); }

    // Grey 120 answers kUin, grey 40 finds nothing.
    void start(int grey, bool consent = false) {
        env_.writeSettings({{"upload_consent", consent}});
        // shared_ keeps the scripted pipeline's state; actions is keyed by grey level and guarded
        // by mu because the pipeline reads it while the App runs.
        shared_ = rig_.installScripted();
        {
            std::lock_guard<std::mutex> lock(shared_->mu);
            Action a;
            a.code = kUin;
            shared_->actions[120] = a;
        }
        // Eight frames of one grey level, written before init and openCamera.
        testsupport::writeGreyClip(clip_, std::vector<int>(8, grey));
        ASSERT_TRUE(rig_.app.init());
        // openCamera returns before the camera is open; cameraOpening drops to false when the
        // attempt ends, and isCameraOpen then tells whether it worked.
        rig_.app.openCamera(0, 320, 240);
        ASSERT_TRUE(waitFor([&] { return !rig_.app.cameraOpening.load(); }, 10s));
        ASSERT_TRUE(rig_.app.isCameraOpen());
    }
    // Ticks until the pipeline has handled `more` further frames.
    bool tickProcessed(uint64_t more) {
        // target is fixed before ticking; each tick runs one pass of the App and the 2 ms sleep
        // lets the workers answer; processedFrames counts answers the App has taken.
        const uint64_t target = rig_.app.processedFrames() + more;
        return waitFor(
            [&] {
                rig_.app.tick();
                std::this_thread::sleep_for(2ms);
                return rig_.app.processedFrames() >= target;
            },
            20s);
    }
    bool tickHandled(uint32_t more) {
        // Counts MediaTestAccess::framesHandled instead of pipeline answers, so it waits on frames
        // handled by the App, whether or not the pipeline answered yet.
        const uint32_t target = MediaTestAccess::framesHandled(rig_.app) + more;
        return waitFor(
            [&] {
                rig_.app.tick();
                std::this_thread::sleep_for(2ms);
                return MediaTestAccess::framesHandled(rig_.app) >= target;
            },
            20s);
    }
    std::vector<std::string> clipFolder() {
        std::vector<std::string> names;
        // Names in directory order, unsorted; the cases compare against a single name, so order
        // does not matter.
        for (const auto& e : fs::directory_iterator(env_.file("clips"))) names.push_back(e.path().filename().string());
        return names;
    }

    AppEnvironment env_;
    AppRig rig_;
    std::shared_ptr<testsupport::ScriptedPipeline::Shared> shared_;
    std::string clip_;
};

class AppRecordingConsent : public AppRecording, public ::testing::WithParamInterface<bool> {};

// The file must decode to exactly as many frames as were handled while recording; with consent the
// clip is queued as a recording with outcome no_decode, since grey 40 reads nothing.
TEST_P(AppRecordingConsent, ClipHoldsEveryFrameHandedOver) {
    const bool consent = GetParam();
    start(40, consent);
    ASSERT_TRUE(tickHandled(2));  // a preview frame gives the clip its size
    const std::string path = env_.file("clips/rec_20260101_101010.avi");
    rig_.app.startRecording(path);
    ASSERT_TRUE(rig_.app.isRecording());
    // Read right after startRecording, so handed counts only frames handled while the clip was
    // open; e.g. first 2 and 14 after stop give handed 12, and the file must decode 12 frames.
    const uint32_t first = MediaTestAccess::framesHandled(rig_.app);
    ASSERT_TRUE(tickHandled(12));
    rig_.app.stopRecording();
    const uint32_t handed = MediaTestAccess::framesHandled(rig_.app) - first;
    EXPECT_FALSE(rig_.app.isRecording());
    // Shutdown finishes the clip file before it is opened and counted below.
    ASSERT_TRUE(shutdownInTime(rig_.app));

    EXPECT_EQ(clipFolder(), std::vector<std::string>{"rec_20260101_101010.avi"});  // no temporary left
    cv::VideoCapture cap(path);
    ASSERT_TRUE(cap.isOpened());
    uint32_t frames = 0;
    cv::Mat f;
    while (cap.read(f)) ++frames;
    EXPECT_EQ(frames, handed);

    const std::vector<upload::UploadItem> items = queuedItems();
    ASSERT_EQ(items.size(), consent ? 1u : 0u);
    if (!consent) return;
    EXPECT_EQ(items[0].capture_context.at("source"), "recording");
    EXPECT_EQ(items[0].capture_context.at("outcome"), "no_decode");
    EXPECT_EQ(items[0].capture_context.at("decoded_uin"), "");
    EXPECT_NE(items[0].capture_context.at("os"), "Windows");
    EXPECT_EQ(items[0].content_type, "video/x-msvideo");
    // The id's stem is the clip's file name without folder and extension.
    EXPECT_TRUE(std::regex_match(items[0].id, std::regex(R"(^rec_20260101_101010-[0-9a-f]{8}$)"))) << items[0].id;
}

// Instances are named off and on after the consent value.
INSTANTIATE_TEST_SUITE_P(Consent, AppRecordingConsent, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "on" : "off"; });

TEST_F(AppRecording, CutAfterSixtySeconds) {
    // now is shared by pointer so the seam lambda stored in the App sees each change; it starts at
    // 1 s in nanoseconds.
    auto now = std::make_shared<std::atomic<int64_t>>(1000000000LL);
    rig_.seams().steadyNowNs = [now] { return now->load(); };
    start(40);
    // One handled frame before starting, so the recorder already has a frame size.
    ASSERT_TRUE(tickHandled(1));
    rig_.app.startRecording(env_.file("clips/long.avi"));
    // Steps under the 5 s loss rule, a frame after each.
    for (int i = 0; i < 14; ++i) {
        *now += 4000000000LL;
        ASSERT_TRUE(tickHandled(1));
    }
    *now += 3900000000LL;
    // 14 steps of 4 s plus 3.9 s put the clock 59.9 s after start: the clip is still running.
    ASSERT_TRUE(tickHandled(1));
    EXPECT_TRUE(rig_.app.isRecording());
    *now += 100000000LL;
    // 0.1 s more makes 60 s, and the next handled frame ends the clip.
    ASSERT_TRUE(tickHandled(1));
    EXPECT_FALSE(rig_.app.isRecording());
}

// A repeated read of the same UIN counts only after 2 s: at +1.9 s it is ignored, at +4.4 s it
// counts again.
TEST_F(AppRecording, SameUinCountsAgainOnlyAfterTwoSeconds) {
    auto now = std::make_shared<std::atomic<int64_t>>(1000000000LL);
    rig_.seams().steadyNowNs = [now] { return now->load(); };
    start(120);
    rig_.app.startRecording(env_.file("clips/reads.avi"));
    ASSERT_TRUE(waitFor(
        [&] {
            rig_.app.tick();
            std::this_thread::sleep_for(2ms);
            return rig_.app.uinLog().size() == 1;
        },
        20s));
    // The first read logs once and beeps once, and lastDecodedAgeMs is 0 because the fake clock
    // has not moved since.
    EXPECT_EQ(rig_.beeps->load(), 1);
    EXPECT_EQ(rig_.app.lastDecodedUIN(), kUin);
    EXPECT_EQ(rig_.app.lastDecodedAgeMs(), 0);
    EXPECT_EQ(rig_.app.state(), App::State::Scanning);  // reads during a clip do not stop the scan

    *now += 1900000000LL;
    // 1.9 s later frames still read kUin, but the repeat falls inside the 2 s window: still one
    // log entry and one beep.
    ASSERT_TRUE(tickProcessed(3));
    EXPECT_EQ(rig_.app.uinLog().size(), 1u);
    EXPECT_EQ(rig_.beeps->load(), 1);

    *now += 2500000000LL;
    // Now 4.4 s after the first read, past 2 s, so a second log entry and a second beep.
    ASSERT_TRUE(tickProcessed(3));
    EXPECT_EQ(rig_.app.uinLog().size(), 2u);
    EXPECT_EQ(rig_.beeps->load(), 2);
}

// An old read never travels with a newer file: the next clip and a screenshot
// outside a clip carry no UIN.
TEST_F(AppRecording, OutcomeComesOnlyFromReadsDuringTheClip) {
    // Consent on so both clips and both screenshots are queued with their contexts.
    start(120, true);
    rig_.app.startRecording(env_.file("clips/first.avi"));
    ASSERT_TRUE(waitFor(
        [&] {
            rig_.app.tick();
            std::this_thread::sleep_for(2ms);
            return !rig_.app.lastDecodedUIN().empty();
        },
        20s));
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->actions.clear();  // nothing is read any more
    }
    ASSERT_TRUE(tickProcessed(3));  // answers already on their way are taken inside the clip
    // Taken inside the first clip, so it carries that clip's UIN with outcome scanning.
    rig_.app.takeScreenshot(env_.file("clips/during.png"));
    rig_.app.stopRecording();
    // After stopRecording the earlier read no longer travels: after.png carries no UIN.
    rig_.app.takeScreenshot(env_.file("clips/after.png"));
    rig_.app.startRecording(env_.file("clips/second.avi"));
    // Starting a new clip clears the last read: empty UIN and an age of -1.
    EXPECT_EQ(rig_.app.lastDecodedUIN(), "");
    EXPECT_EQ(rig_.app.lastDecodedAgeMs(), -1);
    ASSERT_TRUE(tickProcessed(3));
    rig_.app.stopRecording();
    ASSERT_TRUE(shutdownInTime(rig_.app));

    // decoded_frame stills saved on each read are skipped; the rest are keyed by file name,
    // expecting the two clips and two screenshots.
    std::map<std::string, nlohmann::json> byFile;
    for (const auto& item : queuedItems())
        if (item.capture_context.at("source") != "decoded_frame")
            byFile[fs::path(item.file_path).filename().string()] = item.capture_context;
    ASSERT_EQ(byFile.size(), 4u);
    EXPECT_EQ(byFile["first.avi"].at("outcome"), "decoded");
    EXPECT_EQ(byFile["first.avi"].at("decoded_uin"), kUin);
    EXPECT_EQ(byFile["during.png"].at("decoded_uin"), kUin);
    EXPECT_EQ(byFile["during.png"].at("outcome"), "scanning");
    EXPECT_EQ(byFile["after.png"].at("decoded_uin"), "");
    EXPECT_EQ(byFile["second.avi"].at("outcome"), "no_decode");
    EXPECT_EQ(byFile["second.avi"].at("decoded_uin"), "");
}

TEST_F(AppRecording, ClipInAMissingFolderIsAborted) {
    start(40);
    ASSERT_TRUE(tickHandled(1));
    ::testing::internal::CaptureStderr();
    // The clip's folder does not exist, so the recording cannot be written; ticking until
    // isRecording turns false shows it ends on its own within 10 s and logs "recording aborted".
    rig_.app.startRecording(env_.file("no-such-folder/rec.avi"));
    const bool ended = waitFor(
        [&] {
            rig_.app.tick();
            std::this_thread::sleep_for(2ms);
            return !rig_.app.isRecording();
        },
        10s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_NE(err.find("[App] recording aborted"), std::string::npos) << err;
}

TEST_F(AppRecording, NoRecordingFromAVideoFile) {
    start(40);
    const std::string file = env_.file("file.avi");
    testsupport::writeGreyClip(file, {40, 40, 40});
    // A video file is open instead of the camera; startRecording is then refused and isRecording
    // stays false.
    rig_.app.openFile(file);
    ASSERT_TRUE(rig_.app.isFileOpen());
    rig_.app.startRecording(env_.file("clips/file.avi"));
    EXPECT_FALSE(rig_.app.isRecording());
}



// Grey 120 reads kUin and the App moves to Confirm; a screenshot taken there carries outcome
// confirm and the pending UIN, as a PNG in Category::scan.
TEST_F(AppRecording, ScreenshotInConfirmCarriesThePendingUin) {
    start(120, true);
    ASSERT_TRUE(waitFor(
        [&] {
            rig_.app.tick();
            std::this_thread::sleep_for(2ms);
            return rig_.app.state() == App::State::Confirm;
        },
        20s));
    rig_.app.takeScreenshot(env_.file("clips/confirm.png"));
    ASSERT_TRUE(shutdownInTime(rig_.app));
    EXPECT_TRUE(fs::exists(env_.file("clips/confirm.png")));
    bool found = false;
    for (const auto& item : queuedItems()) {
        if (item.capture_context.at("source") != "screenshot") continue;
        found = true;
        EXPECT_EQ(item.capture_context.at("outcome"), "confirm");
        EXPECT_EQ(item.capture_context.at("decoded_uin"), kUin);
        EXPECT_EQ(item.content_type, "image/png");
        EXPECT_EQ(item.category, upload::Category::scan);
    }
    EXPECT_TRUE(found);
}

// A screenshot that cannot be written in full (the file size limit) leaves the
// earlier file as it was.
TEST_F(AppRecording, ScreenshotOverAFileUnderTheSizeLimitLeavesItIntact) {
    // Four frames of random noise, so the PNG screenshot cannot compress below the 64 KiB limit
    // set below.
    std::vector<cv::Mat> noise;
    for (int i = 0; i < 4; ++i) {
        cv::Mat f(240, 320, CV_8UC3);
        cv::randu(f, cv::Scalar::all(0), cv::Scalar::all(255));
        noise.push_back(f);
    }
    env_.writeSettings();
    rig_.installScripted();
    ASSERT_TRUE(rig_.app.init());
    // The MJPG clip at 10 fps is written after init but before openCamera reads it.
    testsupport::writeMjpgClip(clip_, noise, 10.0);
    rig_.app.openCamera(0, 320, 240);
    ASSERT_TRUE(waitFor([&] { return !rig_.app.cameraOpening.load(); }, 10s));
    ASSERT_TRUE(tickHandled(2));
    const std::string path = env_.file("clips/shot.png");
    // 300 bytes of 'k' stand as the earlier file, which must come out byte for byte the same.
    const std::string before(300, 'k');
    std::ofstream(path, std::ios::binary) << before;

    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    rlimit old {};
    // The limit applies to the whole process, so it is lowered only around the screenshot and
    // shutdown and restored before the captured stderr is read; the capture's own file is under
    // the same limit.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 64 * 1024;  // above what the captured log needs, below the PNG
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    rig_.app.takeScreenshot(path);
    // Shutdown drains the recorder, so the failing write has been attempted before the limit is
    // restored.
    const bool stopped = shutdownInTime(rig_.app);
    ::setrlimit(RLIMIT_FSIZE, &old);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stopped);
    std::ifstream in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, before);
    EXPECT_NE(err.find("[recorder]"), std::string::npos) << err;
    // clips still holds only shot.png: the failed write left no partial or temporary file beside
    // it.
    EXPECT_EQ(clipFolder(), std::vector<std::string>{"shot.png"});
}

// ---- confidence stills: a code held in view with confidence but not read

// Every frame "detects" with the confidence the test sets, and reads nothing.
class ConfidencePipeline : public Pipeline {
public:
    // c_ is shared with the case, which can change the score between frames.
    explicit ConfidencePipeline(std::shared_ptr<std::atomic<float>> c) : c_(std::move(c)) {}
    std::string name() const override { return "confidence"; }
    // Each result reports found false with the current score as its detection, and copies the
    // frame's index and timestamp.
    std::unique_ptr<Result> process(const Frame& frame, const json&) override {
        auto r = std::make_unique<Result>();
        r->found = false;
        r->frame_index = frame.index;
        r->frame_ts_ms = frame.timestamp_ms;
        r->detection = std::make_unique<DetectionInfo>();
        r->detection->score = c_->load();
        return r;
    }

private:
    std::shared_ptr<std::atomic<float>> c_;
};

struct HoldCase {
    const char* name;
    bool consent;
    float confidence;
    // Times are offsets from the clock's start; each value becomes 1 s plus that many ms.
    std::vector<int64_t> times;  // ms of each frame
    // The number of img_confident_ files expected after shutdown.
    int stills;
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.name;
}

class AppConfidenceHold : public AppRecording, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(AppConfidenceHold, StillsSavedForAHeldCode) {
    const HoldCase& c = GetParam();
    auto now = std::make_shared<std::atomic<int64_t>>(1000000000LL);
    // The clock and pipeline seams are set before init, so the App uses the fake clock and
    // ConfidencePipeline from its first frame.
    rig_.seams().steadyNowNs = [now] { return now->load(); };
    auto confidence = std::make_shared<std::atomic<float>>(c.confidence);
    rig_.seams().pipeline = std::make_unique<ConfidencePipeline>(confidence);
    env_.writeSettings({{"upload_consent", c.consent}});
    testsupport::writeGreyClip(clip_, std::vector<int>(8, 80));
    ASSERT_TRUE(rig_.app.init());
    rig_.app.openCamera(0, 320, 240);
    ASSERT_TRUE(waitFor([&] { return !rig_.app.cameraOpening.load(); }, 10s));
    ASSERT_TRUE(rig_.app.isCameraOpen());
    // One frame per clock value, each one's answer taken before the clock moves.
    for (const int64_t t : c.times) {
        *now = 1000000000LL + t * 1000000LL;
        // jobs_done counts finished pipeline jobs; the first wait needs one more at this clock
        // value, the second until the App has taken every finished job, without sleeping.
        const int32_t before = rig_.app.pipelinePerf().jobs_done;
        ASSERT_TRUE(waitFor(
            [&] {
                rig_.app.tick();
                std::this_thread::sleep_for(1ms);
                return rig_.app.pipelinePerf().jobs_done > before;
            },
            10s));
        ASSERT_TRUE(waitFor(
            [&] {
                rig_.app.tick();
                return rig_.app.processedFrames() >= static_cast<uint64_t>(rig_.app.pipelinePerf().jobs_done);
            },
            10s));
    }
    // Frames taken at the last clock value are answered before the count (a
    // slow worker may still hold one).
    const uint64_t target = rig_.app.processedFrames() + 3;
    ASSERT_TRUE(waitFor(
        [&] {
            rig_.app.tick();
            std::this_thread::sleep_for(1ms);
            return rig_.app.processedFrames() >= target;
        },
        10s));
    ASSERT_TRUE(shutdownInTime(rig_.app));
    int stills = 0;
    const fs::path folder = fs::path(env_.root()) / "data" / "radirudu-scanner" / "output";
    // With no still saved the folder may never be created; only names starting with img_confident_
    // count.
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder))
            stills += e.path().filename().string().rfind("img_confident_", 0) == 0 ? 1 : 0;
    EXPECT_EQ(stills, c.stills);
}

// held_two_seconds spans 0 to 2.5 s and gives one still; held_long_once runs 4.5 s and still gives
// one; not_long_enough stops at 1.9 s; gap_restarts breaks at the 1.1 s gap and holds only 1.5 s
// from 2.1 s; gap_then_held breaks at the 1.4 s gap, then 900 ms gaps hold from 2.3 s to 4.4 s;
// 0.29 is too low; no_consent saves nothing even at 0.9.
INSTANTIATE_TEST_SUITE_P(
    Table, AppConfidenceHold,
    ::testing::Values(HoldCase{"held_two_seconds", true, 0.5f, {0, 500, 1000, 1500, 2000, 2500}, 1},
                      HoldCase{"held_long_once", true, 0.5f, {0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500}, 1},
                      HoldCase{"not_long_enough", true, 0.5f, {0, 500, 1000, 1500, 1900}, 0},
                      HoldCase{"gap_restarts", true, 0.5f, {0, 500, 1000, 2100, 2600, 3100, 3600}, 0},
                      HoldCase{"gap_then_held", true, 0.5f, {0, 900, 2300, 3200, 4100, 4400}, 1},
                      HoldCase{"too_unsure", true, 0.29f, {0, 500, 1000, 1500, 2000, 2500}, 0},
                      HoldCase{"no_consent", false, 0.9f, {0, 500, 1000, 1500, 2000, 2500}, 0}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvel
