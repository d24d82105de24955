// The box detector model: its helpers, its load checks and its runs on test models.
#include "yolo/box_detector.h"
#include "yolo/angle_detector.h"

#include <gtest/gtest.h>

#include "support/errors/error_of.h"

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "cancel_probe.h"
#include "support/testmodels/test_models.h"

using orvel::testsupport::readTestModel;
using orvel::testsupport::testModelPath;
using orvel::yolo::DetBox;
using orvel::yolo::DetectorModel;
using orvel::yolo::SearchRegion;

namespace {

// ------------------------------------------------------------------- helpers

TEST(SearchRegionCentered, FractionsPerAxis) {
    // The wanted regions are x, y, w, h, frameW, frameH. 0.4 of 1920 is 768 and x = (1920 - 768) /
    // 2 = 576. A fraction of 0, below 0, above 1 or NaN behaves as 0.5 (960 x 540 in the middle),
    // and odd frame sizes such as 641 x 481 end at 320 x 240 at (160, 120).
    const struct {
        int w, h;
        float fx, fy;
        SearchRegion want;
    } cases[] = {
        {1920, 1080, 0.4f, 0.4f, {576, 324, 768, 432, 1920, 1080}},
        {1920, 1080, 0.0f, 0.4f, {480, 324, 960, 432, 1920, 1080}},
        {1920, 1080, 0.4f, 1.5f, {576, 270, 768, 540, 1920, 1080}},
        {1920, 1080, 1.0f, 1.0f, {0, 0, 1920, 1080, 1920, 1080}},
        {1920, 1080, -0.1f, std::numeric_limits<float>::quiet_NaN(), {480, 270, 960, 540, 1920, 1080}},
        {641, 481, 0.5f, 0.5f, {160, 120, 320, 240, 641, 481}},
    };
    for (const auto& c : cases) {
        const SearchRegion r = SearchRegion::centered(c.w, c.h, c.fx, c.fy);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.w, c.want.w);
        EXPECT_EQ(r.h, c.want.h);
        EXPECT_EQ(r.frameW, c.want.frameW);
        EXPECT_EQ(r.frameH, c.want.frameH);
    }
    // A single fraction applies to both axes.
    const SearchRegion one = SearchRegion::centered(1920, 1080, 0.4f);
    EXPECT_EQ(one.rect(), cv::Rect(576, 324, 768, 432));
}

// Boxes are x1, y1, x2, y2 in float. Each case runs in both orders to show the result is
// symmetric. Touching and zero-area boxes give 0. In "a third", the overlap of 1 x 2 = 2 sits in a
// union of 4 + 4 - 2 = 6.
TEST(ComputeIou, SinglePrecisionCases) {
    const struct {
        const char* name;
        std::array<float, 4> a, b;
        float want;
    } cases[] = {
        {"equal", {1, 2, 5, 7}, {1, 2, 5, 7}, 1.0f},
        {"touching", {0, 0, 2, 2}, {2, 0, 4, 2}, 0.0f},
        {"degenerate", {3, 3, 3, 3}, {3, 3, 3, 3}, 0.0f},
        {"half", {0, 0, 2, 1}, {0, 0, 1, 1}, 0.5f},
        {"a third", {0, 0, 2, 2}, {1, 0, 3, 2}, 2.0f / 6.0f},
        {"disjoint", {0, 0, 1, 1}, {5, 5, 6, 6}, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::yolo::compute_iou(c.a.data(), c.b.data()), c.want) << c.name;
        EXPECT_EQ(orvel::yolo::compute_iou(c.b.data(), c.a.data()), c.want) << c.name;
    }
}

// Four candidates with three class scores each. Candidates 1 and 2 both peak at 0.6, and the first
// (candidate 1, class 0) is chosen. The last argument scales the normalised box, so 0.3 becomes
// 30.
TEST(SelectBestBox, ThresholdTiesAndMissingInput) {
    const float boxes[] = {0.1f, 0.1f, 0.2f, 0.2f,  //
                           0.3f, 0.3f, 0.5f, 0.6f,  //
                           0.0f, 0.0f, 1.0f, 1.0f,  //
                           0.4f, 0.4f, 0.9f, 0.9f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float scores[] = {0.2f, 0.3f, 0.1f,  //
                            0.6f, 0.1f, 0.6f,  // first maximum: class 0
                            0.1f, 0.6f, 0.2f,  // same score, later index
                            nan, nan, nan};
    auto best = orvel::yolo::select_best_box(boxes, scores, 4, 3, 0.25f, 0.45f, 100.0f);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->classId, 0);
    EXPECT_FLOAT_EQ(best->score, 0.6f);
    EXPECT_FLOAT_EQ(best->x1, 0.3f * 100.0f);
    EXPECT_FLOAT_EQ(best->y2, 0.6f * 100.0f);

    // A score equal to the threshold stays.
    best = orvel::yolo::select_best_box(boxes, scores, 1, 3, 0.3f, 0.45f, 1.0f);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->classId, 1);
    // A threshold above every score, zero candidates, zero classes and a null array each give no
    // box.
    EXPECT_FALSE(orvel::yolo::select_best_box(boxes, scores, 4, 3, 0.61f, 0.45f, 1.0f).has_value());
    EXPECT_FALSE(orvel::yolo::select_best_box(boxes, scores, 0, 3, 0.0f, 0.45f, 1.0f).has_value());
    EXPECT_FALSE(orvel::yolo::select_best_box(boxes, scores, 4, 0, 0.0f, 0.45f, 1.0f).has_value());
    EXPECT_FALSE(orvel::yolo::select_best_box(nullptr, scores, 4, 3, 0.0f, 0.45f, 1.0f).has_value());
    EXPECT_FALSE(orvel::yolo::select_best_box(boxes, nullptr, 4, 3, 0.0f, 0.45f, 1.0f).has_value());
    // A NaN score is never the answer.
    EXPECT_FALSE(orvel::yolo::select_best_box(boxes + 12, scores + 9, 1, 3, 0.0f, 0.45f, 1.0f).has_value());
}

// The scale is dst over the longer side. The resized short side rounds halves away from zero, and
// the pad is half of what remains. For 512 x 5 into 256, 2.5 becomes 3 and padY becomes (256 - 3)
// / 2 = 126.5. For 320 x 240 into 64, the scale is 0.2, the height 48 and padY 8.
TEST(LetterboxMapping, HalvesRoundAwayFromZero) {
    const struct {
        int w, h, dst;
        double scale, padX, padY;
    } cases[] = {
        {300, 150, 640, 640.0 / 300, 0, 160},
        {512, 5, 256, 0.5, 0, 126.5},  // 2.5 -> 3 (the angle detector's letterbox gives 2)
        {5, 512, 256, 0.5, 126.5, 0},
        {512, 3, 256, 0.5, 0, 127},    // 1.5 -> 2
        {512, 7, 256, 0.5, 0, 126},    // 3.5 -> 4
        {320, 240, 64, 0.2, 0, 8},
    };
    for (const auto& c : cases) {
        const auto m = orvel::yolo::letterbox_mapping(c.w, c.h, c.dst);
        EXPECT_DOUBLE_EQ(m.scale, c.scale) << c.w << "x" << c.h;
        EXPECT_EQ(m.padX, c.padX) << c.w << "x" << c.h;
        EXPECT_EQ(m.padY, c.padY) << c.w << "x" << c.h;
    }
}

// Frame points are pushed forward into model pixels with (frame - origin) * scale + pad, and
// model_to_frame must undo that to 1e-9. The points are the two region corners and one point in
// between.
TEST(ModelToFrame, InvertsTheLetterbox) {
    const SearchRegion region{10, 20, 300, 150, 640, 480};
    const auto m = orvel::yolo::letterbox_mapping(region.w, region.h, 640);
    for (auto [fx, fy] : {std::pair{10.0, 20.0}, {310.0, 170.0}, {123.25, 77.5}}) {
        const double px = (fx - region.x) * m.scale + m.padX;
        const double py = (fy - region.y) * m.scale + m.padY;
        const cv::Point2d p = orvel::yolo::model_to_frame(px, py, region, m.scale, m.padX, m.padY);
        EXPECT_NEAR(p.x, fx, 1e-9);
        EXPECT_NEAR(p.y, fy, 1e-9);
    }
}

// ------------------------------------------------------------------- loading


TEST(DetectorModelLoad, ErrorTexts) {
    // override is the input size passed to the constructor, and 0 takes the size from the model.
    // Each model breaks one load rule and must give exactly this text. box_const at 64 conflicts
    // with an override of 128, and box_dynamic with an override of 5000 exceeds the cap of 4096.
    const struct {
        const char* model;
        int override;
        const char* error;
    } cases[] = {
        {"box_no_inputs", 0, "Detector model has no inputs"},
        {"box_rank3_input", 0, "Detector: expected 4D input, got rank 3"},
        {"box_gray", 0, "Detector: expected 3-channel input, got C=1"},
        {"box_dynamic", 0, "Detector: dynamic input size and no override given"},
        {"box_one_output", 0, "Detector needs 2 outputs (boxes_norm, scores), got 1"},
        {"box_no_boxes", 0, "Detector output 'boxes_norm' not found"},
        {"box_no_scores", 0, "Detector output 'scores' not found"},
        {"box_wide_input", 0, "Detector: input width 96 differs from input size 64"},
        {"box_const", 128, "Detector: input width 64 differs from input size 128"},
        {"box_huge_input", 0, "Detector: input size 100000 exceeds 4096"},
        {"box_dynamic", 5000, "Detector: input size 5000 exceeds 4096"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::testsupport::errorOf([&] { DetectorModel m(readTestModel(c.model), c.override); }), c.error) << c.model;
    }
    // An empty path and empty bytes each have their own message. A path to a missing file surfaces
    // as Ort::Exception instead.
    EXPECT_EQ(orvel::testsupport::errorOf([] { DetectorModel m(std::string(), 0); }), "Detector model path is empty");
    EXPECT_EQ(orvel::testsupport::errorOf([] { DetectorModel m(std::vector<uint8_t>{}, 0); }), "Detector model bytes are empty");
    EXPECT_THROW(DetectorModel(std::string("/nonexistent/box.onnx"), 0), Ort::Exception);
}

TEST(DetectorModelLoad, SizesAndNamesFromTheModel) {
    // box_const loads by path or by bytes, with an override of 0 or the matching 64. box_dynamic
    // takes its size from the override.
    EXPECT_EQ(DetectorModel(testModelPath("box_const"), 0).inputSize(), 64);
    EXPECT_EQ(DetectorModel(readTestModel("box_const"), 64).inputSize(), 64);
    EXPECT_EQ(DetectorModel(readTestModel("box_dynamic"), 96).inputSize(), 96);
    // global_env hands back the same object on every call.
    Ort::Env& env = DetectorModel::global_env();
    EXPECT_EQ(&env, &DetectorModel::global_env());
    // Each engine class keeps its own environment.
    EXPECT_NE(&env, &orvel::yolo::AngleDetector::global_env());
}

// ----------------------------------------------------------------------- runs

// box_const (S 64): candidate 1 (0.85, class 1) with box (0.5, 0.5, 0.9, 0.7).
TEST(DetectorModelDetect, ConstantModelMapsTheBestBoxIntoTheFrame) {
    // Region 320 x 240 at (160, 120), so the scale is 64 / 320 = 0.2, the resized height is 48 and
    // padY is (64 - 48) / 2 = 8. The frame x is origin + (fraction * 64 - padX) / scale, so x1 =
    // 160 + 32 / 0.2 = 320.
    DetectorModel model(readTestModel("box_const"), 0);
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(90));
    const SearchRegion region = SearchRegion::centered(640, 480, 0.5f);  // 320 x 240 at (160, 120)
    // scale 0.2, padY 8
    const auto box = model.detect(frame, region, 0.85f, 0.45f);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->classId, 1);
    EXPECT_FLOAT_EQ(box->score, 0.85f);
    EXPECT_NEAR(box->x1, 160 + 32 / 0.2, 1e-3);
    EXPECT_NEAR(box->y1, 120 + (32 - 8) / 0.2, 1e-3);
    EXPECT_NEAR(box->x2, 160 + 0.9f * 64 / 0.2, 1e-3);
    EXPECT_NEAR(box->y2, 120 + (0.7f * 64 - 8) / 0.2, 1e-3);
    EXPECT_FALSE(model.detect(frame, region, 0.9f, 0.45f).has_value());

    // A four-channel frame reads the same.
    cv::Mat bgra;
    cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
    // Unlike the angle detector's preprocess, which throws on CV_8UC4, this detector takes a
    // four-channel frame.
    EXPECT_TRUE(model.detect(bgra, region, 0.85f, 0.45f).has_value());
}

// A region of width 0, a 16-bit frame and a single-channel frame raise runtime_error. A region
// running past the frame's right edge (600 + 100 > 640) raises cv::Exception. The last call shows
// that a failed detect leaves the model usable.
TEST(DetectorModelDetect, BadFramesAndRegionsAreRefusedAndTheModelStaysUsable) {
    DetectorModel model(readTestModel("box_const"), 0);
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(90));
    EXPECT_THROW(model.detect(cv::Mat(480, 640, CV_16UC3, cv::Scalar::all(0)),
                              SearchRegion::centered(640, 480, 0.5f), 0.1f, 0.45f),
                 std::runtime_error);
    EXPECT_THROW(model.detect(frame, SearchRegion{0, 0, 0, 100, 640, 480}, 0.1f, 0.45f), std::runtime_error);
    EXPECT_THROW(model.detect(frame, SearchRegion{600, 0, 100, 100, 640, 480}, 0.1f, 0.45f), cv::Exception);
    EXPECT_THROW(model.detect(cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)), SearchRegion::centered(640, 480, 0.5f),
                              0.1f, 0.45f),
                 std::runtime_error);
    EXPECT_TRUE(model.detect(frame, SearchRegion::centered(640, 480, 0.5f), 0.1f, 0.45f).has_value());
}

// These models load but give outputs of the wrong shape when run. Each is run twice, so a second
// call must report the same error.
TEST(DetectorModelDetect, OutputsBreakingTheContractAreRefused) {
    const struct {
        const char* model;
        const char* error;
    } cases[] = {
        {"box_rank2_outputs", "Detector: unexpected output ranks"},
        {"box_n_mismatch", "Detector: boxes/scores N mismatch (3 vs 2)"},
        {"box_trailing5", "Detector: boxes trailing dim must be 4, got 5"},
    };
    const cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(90));
    for (const auto& c : cases) {
        DetectorModel model(readTestModel(c.model), 0);
        // Two attempts show that the first failure leaves nothing behind that changes the second
        // one's message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                model.detect(frame, SearchRegion::centered(160, 120, 0.5f), 0.1f, 0.45f);
                ADD_FAILURE() << c.model << ": no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error) << c.model;
            }
        }
    }
}

// box_pool (S 320): candidate 8r + c is the 40 x 40 block (r, c); scores are the
// block means of R, G, B. A patch filling one block shows where, in which plane
// and at what scale the model saw the frame.
TEST(DetectorModelDetect, PoolingModelSeesTheFrameWhereTheLetterboxSaysItIs) {
    // Region 640 x 360 at (320, 180) into 320 gives a scale of 0.5, a resized height of 180 and
    // padY of (320 - 180) / 2 = 70.
    DetectorModel model(readTestModel("box_pool"), 0);
    ASSERT_EQ(model.inputSize(), 320);
    const SearchRegion region = SearchRegion::centered(1280, 720, 0.5f);  // 640 x 360 at (320, 180)
    const double scale = 0.5, padY = 70;
    const struct {
        const char* name;
        cv::Scalar bgr;
        int row, col, cls;
    } cases[] = {
        {"red", cv::Scalar(0, 0, 255), 3, 5, 0},
        {"green", cv::Scalar(0, 255, 0), 2, 0, 1},
        {"blue", cv::Scalar(255, 0, 0), 5, 7, 2},
    };
    for (const auto& c : cases) {
        cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(100));
        // Block corners are mapped back into the frame. For red, block (3, 5) gives x1 = 320 + 200
        // / 0.5 = 720 and y1 = 180 + (120 - 70) / 0.5 = 280, and the patch is 40 / 0.5 = 80 px
        // wide.
        const double x1 = region.x + c.col * 40 / scale, y1 = region.y + (c.row * 40 - padY) / scale;
        const double x2 = x1 + 40 / scale, y2 = y1 + 40 / scale;
        cv::rectangle(frame, cv::Rect(cv::Point(int(x1), int(y1)), cv::Point(int(x2), int(y2))), c.bgr, cv::FILLED);
        const auto box = model.detect(frame, region, 0.5f, 0.45f);
        ASSERT_TRUE(box.has_value()) << c.name;
        EXPECT_EQ(box->classId, c.cls) << c.name;
        // A score near 1 shows the patch fills its block exactly with one channel at full level.
        EXPECT_NEAR(box->score, 1.0f, 1e-6) << c.name;
        EXPECT_NEAR(box->x1, x1, 1e-3) << c.name;
        EXPECT_NEAR(box->y1, y1, 1e-3) << c.name;
        EXPECT_NEAR(box->x2, x2, 1e-3) << c.name;
        EXPECT_NEAR(box->y2, y2, 1e-3) << c.name;
    }
    // Scaling by the constant nearest 1/255: a uniform red level of 200 reads 200 * 0x3B808081.
    const auto u = model.detect(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(50, 100, 200)), region, 0.0f, 0.45f);
    ASSERT_TRUE(u.has_value());
    // With threshold 0 every block passes and all of them match. Red at 200 beats green at 100 and
    // blue at 50, so class 0 wins.
    EXPECT_EQ(u->classId, 0);
    EXPECT_NEAR(u->score, 200.0f / 255.0f, 1e-4);  // the pooling sums in float
}

TEST(DetectorModelCancel, CancelBeforeAndDuringARun) {
    using Clock = std::chrono::steady_clock;
    // box_slow runs long enough for a cancel to land inside the run.
    DetectorModel model(readTestModel("box_slow"), 0);
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(80));
    const SearchRegion region = SearchRegion::centered(640, 480, 0.7f);

    orvel::CancelToken early;
    early.cancel();
    model.setCancelToken(&early);
    // A token already cancelled makes detect throw at once. The engine must not leave its hook on
    // the token afterwards.
    EXPECT_THROW(model.detect(frame, region, 0.1f, 0.45f), orvel::OperationCancelled);
    EXPECT_FALSE(static_cast<bool>(early.on_cancel));

    model.setCancelToken(nullptr);
    auto t0 = Clock::now();
    // A run without a token measures the full duration that the mid-run cancel is timed against.
    ASSERT_TRUE(model.detect(frame, region, 0.1f, 0.45f).has_value());
    const auto full = Clock::now() - t0;

    orvel::CancelToken token;
    model.setCancelToken(&token);
    Clock::time_point thrownAt;
    {
        // The canceller waits for the engine's hook, then cancels a tenth of the full run later.
        // Leaving this scope joins its thread before the timing is checked.
        orvel::testsupport::MidRunCanceller canceller(token,
                                               std::chrono::duration_cast<std::chrono::milliseconds>(full / 10));
        t0 = Clock::now();
        EXPECT_THROW(model.detect(frame, region, 0.1f, 0.45f), orvel::OperationCancelled);
        thrownAt = Clock::now();
    }
    // Throwing before half the full time shows the run itself was cut short, rather than completed
    // and then checked.
    EXPECT_LT(thrownAt - t0, full / 2) << "the run was not cut short";
    // After the cancel the hook must be gone, and clearing the token makes the model work again.
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
    model.setCancelToken(nullptr);
    EXPECT_TRUE(model.detect(frame, region, 0.1f, 0.45f).has_value());
}

}  // namespace
