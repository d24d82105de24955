/*
 * Tests the aligned detector front of DetectorPipeline: its construction checks, the confidence
 * and presence gates with their early stops, the frame checks, the square crop handed to the stage
 * chain, chain results mapped back to frame coordinates, timing statistics, a one-time warning and
 * cancellation. Each test calls the fixture's build, which gives a ScriptedChainPipeline a
 * scripted detector answer and a fake constellation model. It then calls process and inspects the
 * Result, the recorded chain calls, the detector and model logs and the no-decode streak. The
 * streak is state kept across frames: early stops raise it, while the scripted chain and
 * cancellation leave it as it was.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "front_fixture.h"
#include "localizer/aligned/aligned_geometry.h"
#include "pipeline/defaults.h"
#include "support/pipeline_fakes/scene_constellation.h"
#include "support/testmodels/test_models.h"

namespace orvel::pipeline {
namespace {

// Non-finite coordinates used to build detections whose boxes the gate must refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Construction

TEST_F(FrontTest, RefusesAMissingDetectorOrModel) {
    // Factories, so each construction attempt gets its own fresh model and detector, since a
    // unique_ptr is consumed by the constructor.
    auto model = [&] { return std::make_unique<FakeConstellationModel>(
                           FakeConstellationModel::standardFields(), &modelLog); };
    auto detector = [&] {
        return std::make_unique<ScriptedAngleDetector>(std::vector{rectAt(0.9f)}, &detLog);
    };
    // Both a missing detector and a missing model must give this one exact message, so the check
    // compares the whole text.
    const std::string text = "DetectorPipeline(aligned): нужны детектор и созвездие";
    try {
        // An empty detector pointer with a valid model; the constructor must throw before anything
        // else is used.
        DetectorPipeline p(std::unique_ptr<IAngleDetector>(), model(), nullptr, nullptr, nullptr);
        FAIL() << "built without a detector";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
    try {
        // The reverse case: a valid detector but a null model.
        DetectorPipeline p(std::unique_ptr<IAngleDetector>(detector()), nullptr, nullptr, nullptr,
                           nullptr);
        FAIL() << "built without a constellation model";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
    // The application's form, with the network detector missing.
    try {
        // The same check through the overload that takes the concrete network detector type.
        DetectorPipeline p(std::unique_ptr<yolo::AngleDetector>(), model(), nullptr, nullptr, nullptr);
        FAIL() << "built without a detector";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// A model that cannot take one of the two crops is refused at start-up rather
// than ending every such frame with "no_field".
TEST_F(FrontTest, RefusesAModelWithoutAFieldForEitherCrop) {
    // Each entry is a field list the model reports; every one lacks a usable 360x152 rectangle
    // field or a 152x152 square field, and the last one reports no fields at all.
    const std::vector<std::vector<cv::Size>> bad = {
        {{152, 152}},              // no rectangle field
        {{360, 152}},              // no square field
        {{360, 360}, {152, 152}},  // rectangle field of the wrong shape
        {},
    };
    for (const auto& fields : bad) {
        // Each bad list must be refused in the constructor, not later during a frame.
        EXPECT_THROW(build({rectAt(0.9f)}, fields), std::runtime_error);
    }
    // The fixture's standard fields are accepted, and a fresh pipeline starts with a zero streak.
    EXPECT_NO_THROW(build({rectAt(0.9f)}));
    EXPECT_EQ(pipeline->name(), "DetectorPipeline");
    EXPECT_EQ(pipeline->noDecodeStreak(), 0);
}

// The application's form over a network detector (a generated model whose
// answer is fixed: a square at 0.9, box (512, 232)-(768, 360) in a 1280 x 720
// frame searched at 0.4).
TEST_F(FrontTest, ApplicationConstructorRunsTheNetworkDetector) {
    // Passing a real yolo::AngleDetector exercises the application's constructor path with a model
    // whose output is fixed.
    ScriptedChainPipeline p(std::make_unique<yolo::AngleDetector>(testsupport::readTestModel("angle_const")),
                            std::make_unique<FakeConstellationModel>(
                                FakeConstellationModel::standardFields(), &modelLog),
                            nullptr, nullptr, nullptr);
    // With det_region_frac 0.4 the detector searches a smaller central region, and the reported
    // box must still be in full-frame pixels.
    const auto r = p.process(frameOf(texturedFrame(1280, 720)), {{"det_region_frac", 0.4}});
    ASSERT_TRUE(r->aligned_front);
    EXPECT_EQ(r->aligned_front->finish, "");
    EXPECT_FLOAT_EQ(r->aligned_front->score, 0.9f);
    // A square detection, so rect is false and the crop handed to the chain is 152x152.
    EXPECT_FALSE(r->aligned_front->rect);
    EXPECT_EQ(r->aligned_front->box, (std::array<double, 4>{512, 232, 768, 360}));
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].crop.size(), cv::Size(152, 152));

    // A token set after construction must also reach the network detector: once cancelled, the
    // next process throws OperationCancelled.
    CancelToken token;
    p.setCancelToken(&token);
    token.cancel();
    EXPECT_THROW(p.process(frameOf(texturedFrame(1280, 720)), json::object()), OperationCancelled);
}

// ---------------------------------------------------------------------------
// The confidence gate, the presence gate and the early stops

enum class Scene { Textured, White, Black, Grey };

// Maps each scene to an image: a checkerboard that passes the presence gate, or a flat grey level
// that the gate rejects.
cv::Mat sceneImage(Scene s) {
    switch (s) {
    case Scene::Textured: return texturedFrame();
    case Scene::White: return flatFrame(255);
    case Scene::Black: return flatFrame(0);
    case Scene::Grey: return flatFrame(128);
    }
    // Reached only for an enum value outside the four cases; it returns an empty Mat.
    return {};
}

TEST_F(FrontTest, GateTable) {
    // One row of the gate table: the detector's scripted answer, extra settings, the scene, and
    // the expected finish reason, localizer record, stage trace and presence verdict.
    struct Case {
        const char* name;
        yolo::AngleDetection det;
        json cfg;  // over {"aligned_det_conf": 0.5}
        Scene scene;
        const char* finish;  // "" when the chain ran
        bool localizer;
        bool trace;
        const char* presence;
    };
    // Settings that ask for a candidate record for scores between roi_candidate_conf and the main
    // threshold.
    const json cand = {{"roi_highlight", true}, {"roi_candidate_conf", 0.3}};
    // Merges b over a only when b is an object; a Case whose cfg is written as {} holds a JSON
    // null and leaves a unchanged.
    auto with = [](json a, const json& b) {
        if (b.is_object()) a.update(b);
        return a;
    };
    // Notes on selected rows. A score equal to the threshold passes. 0.30000001192092896 is the
    // float 0.3f widened to double, so a 0.3f score sits exactly on the candidate threshold and
    // still gets a record. Non-finite boxes and angles and boxes under 2 px stop with det_conf. A
    // mistyped threshold or gate setting falls back to its default, which lies between 0.52 and
    // 0.53.
    const Case cases[] = {
        {"score at the threshold", rectAt(0.5f), {}, Scene::Textured, "", false, false, ""},
        {"score above", rectAt(0.9f), {}, Scene::Textured, "", false, false, ""},
        {"score below", rectAt(0.49f), {}, Scene::Textured, "det_conf", false, false, ""},
        {"candidate", rectAt(0.4f), cand, Scene::Textured, "det_conf", true, false, ""},
        {"candidate at its threshold", rectAt(0.3f), with(cand, {{"roi_candidate_conf", 0.30000001192092896}}),
         Scene::Textured, "det_conf", true, false, ""},
        {"candidate, nothing under the lens", rectAt(0.4f), cand, Scene::Grey, "det_conf", false,
         false, ""},
        {"candidate, presence gate off", rectAt(0.4f),
         with(cand, {{"presence_gate_enabled", false}}), Scene::Grey, "det_conf", true, false, ""},
        {"below the candidate threshold", rectAt(0.2f), cand, Scene::Textured, "det_conf", false,
         false, ""},
        {"candidate threshold absent", rectAt(0.4f), {{"roi_highlight", true}}, Scene::Textured,
         "det_conf", false, false, ""},
        {"overlay wants the record", rectAt(0.4f), {{"loc_overlay", true}, {"roi_candidate_conf", 0.3}},
         Scene::Textured, "det_conf", true, false, ""},
        {"capture wants the record", rectAt(0.4f),
         {{"ingest_capture", true}, {"roi_candidate_conf", 0.3}}, Scene::Textured, "det_conf", true,
         false, ""},
        {"record not wanted", rectAt(0.4f), {{"roi_candidate_conf", 0.3}}, Scene::Textured,
         "det_conf", false, false, ""},
        {"trace on a weak frame", rectAt(0.4f), {{"stage_trace", true}}, Scene::Textured, "det_conf",
         false, true, ""},
        {"NaN score", rectAt(std::nanf("")), with(cand, {{"roi_candidate_conf", 0.0}, {"stage_trace", true}}),
         Scene::Textured, "det_conf", false, true, ""},
        {"NaN box", detection(0.9f, true, 0.0, kNaN, 200, 420, 280), cand, Scene::Textured,
         "det_conf", false, false, ""},
        {"infinite box", detection(0.9f, false, 0.0, 220, 200, kInf, 280), cand, Scene::Textured,
         "det_conf", false, false, ""},
        {"NaN angle", detection(0.9f, true, kNaN, 220, 200, 420, 280), {}, Scene::Textured,
         "det_conf", false, false, ""},
        {"box under 2 px wide", detection(0.9f, true, 0.0, 300, 200, 301.5, 280), cand,
         Scene::Textured, "det_conf", true, false, ""},
        {"box under 2 px high", detection(0.9f, false, 0.0, 300, 200, 380, 200), {},
         Scene::Textured, "det_conf", false, false, ""},
        {"white frame", rectAt(0.9f), {}, Scene::White, "presence", false, false, "overexposed"},
        {"black frame", rectAt(0.9f), {{"stage_trace", true}}, Scene::Black, "presence", false, true,
         "underexposed"},
        {"grey frame", rectAt(0.9f), {}, Scene::Grey, "presence", false, false, "empty"},
        {"grey frame, gate off", rectAt(0.9f), {{"presence_gate_enabled", false}}, Scene::Grey, "",
         false, false, ""},
        {"gate setting mistyped", rectAt(0.9f), {{"presence_gate_enabled", "no"}}, Scene::Grey,
         "presence", false, false, "empty"},
        {"threshold mistyped: default 0.52986", rectAt(0.52f), {{"aligned_det_conf", "0.1"}},
         Scene::Textured, "det_conf", false, false, ""},
        {"threshold mistyped, score above the default", rectAt(0.53f), {{"aligned_det_conf", nullptr}},
         Scene::Textured, "", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build({c.det});
        // Every case starts from a 0.5 confidence threshold, and its own settings are merged on
        // top.
        const json cfg = with({{"aligned_det_conf", 0.5}}, c.cfg);
        const auto r = pipeline->process(frameOf(sceneImage(c.scene)), cfg);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->pipeline, "DetectorPipeline");
        ASSERT_TRUE(r->aligned_front);
        EXPECT_EQ(r->aligned_front->finish, c.finish);
        // The chain is called only when no early stop happened, which is when finish is empty.
        EXPECT_EQ(pipeline->calls.size(), std::string(c.finish).empty() ? 1u : 0u);
        // Early stops add to the streak; the (scripted) chain leaves it alone.
        EXPECT_EQ(pipeline->noDecodeStreak(), std::string(c.finish).empty() ? 0 : 1);
        EXPECT_EQ(r->localizer != nullptr, c.localizer);
        EXPECT_EQ(r->stage_trace != nullptr, c.trace);
        EXPECT_EQ(r->presence, c.presence);
        // The front itself never decodes, so every case is neither valid nor found, with no code
        // and no statistics.
        EXPECT_FALSE(r->valid);
        EXPECT_FALSE(r->found);
        EXPECT_TRUE(r->code.empty());
        EXPECT_TRUE(r->stats.empty());
        // A NaN score cannot compare equal to itself, so it is checked with isnan.
        if (std::isnan(c.det.score))
            EXPECT_TRUE(std::isnan(r->aligned_front->score));
        else
            EXPECT_FLOAT_EQ(r->aligned_front->score, c.det.score);
        // The detector's rectangle flag is copied into the front record in every case.
        EXPECT_EQ(r->aligned_front->rect, c.det.isRect);
    }
}

TEST_F(FrontTest, CandidateRecordHoldsBoxAndClassOfTheDetectorInput) {
    // Box (100.4, 50.6)-(180.2, 130.0) gives cv::Rect(100, 50, 81, 80): the start is floored to
    // (100, 50), and the end is rounded up to 181, so the width is 181 - 100 = 81 and the height
    // is 130 - 50 = 80.
    build({detection(0.4f, false, 0.2, 100.4, 50.6, 180.2, 130.0)});
    Frame f = frameOf(texturedFrame());
    // The raw frame is a different size from the image, and the record's frame size must come from
    // the raw frame, which is 800x600.
    f.raw = std::make_shared<const cv::Mat>(texturedFrame(800, 600));
    const auto r = pipeline->process(
        f, {{"roi_highlight", true}, {"roi_candidate_conf", 0.3}, {"stage_trace", true}});
    ASSERT_TRUE(r->localizer);
    const LocalizerDebug& loc = *r->localizer;
    EXPECT_EQ(loc.frame_width, 800);
    EXPECT_EQ(loc.frame_height, 600);
    EXPECT_EQ(loc.box, cv::Rect(100, 50, 81, 80));
    // isRect is false, so the class name is the square one and the trace shows class 1.
    EXPECT_EQ(loc.class_name, "dm_square");
    EXPECT_FLOAT_EQ(loc.confidence, 0.4f);
    // No corner or quad is known on a weak frame, so l_corner stays -1 and has_quad is false.
    EXPECT_EQ(loc.l_corner, -1);
    EXPECT_TRUE(loc.failure.empty());
    EXPECT_FALSE(loc.has_quad);
    ASSERT_TRUE(r->stage_trace);
    EXPECT_TRUE(r->stage_trace->detector_ran);
    EXPECT_EQ(r->stage_trace->detector_class, 1);
    EXPECT_FLOAT_EQ(r->stage_trace->detector_score, 0.4f);
    // The trace records that the presence gate was not checked on this weak frame.
    EXPECT_FALSE(r->stage_trace->presence_checked);
}

TEST_F(FrontTest, PresenceStopCarriesTheVerdictInTheTrace) {
    build({rectAt(0.9f)});
    // A flat white frame stops at the presence gate as overexposed.
    const auto r = pipeline->process(frameOf(flatFrame(255)), {{"stage_trace", true}});
    ASSERT_TRUE(r->stage_trace);
    EXPECT_TRUE(r->stage_trace->presence_checked);
    EXPECT_FALSE(r->stage_trace->presence_passed);
    // A flat frame has no local contrast, so the 90th-percentile standard deviation is exactly
    // zero.
    EXPECT_FLOAT_EQ(r->stage_trace->presence_std_p90, 0.0f);
    EXPECT_EQ(r->presence, "overexposed");
    // After a presence stop neither a detection record nor a localizer record is made.
    EXPECT_FALSE(r->detection);
    EXPECT_FALSE(r->localizer);
}

TEST_F(FrontTest, EmptyFrameGivesOnlyThePipelineName) {
    build({rectAt(0.9f)});
    // A default Frame (null image) and a frame holding an empty Mat are both handled as empty.
    for (const Frame& f : {Frame{}, frameOf(cv::Mat())}) {
        const auto r = pipeline->process(f, json::object());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->pipeline, "DetectorPipeline");
        EXPECT_FALSE(r->aligned_front);
        EXPECT_FALSE(r->valid);
        EXPECT_FALSE(r->found);
    }
    // For an empty frame the detector never runs and the streak is left at zero.
    EXPECT_EQ(detLog.runs, 0);
    EXPECT_EQ(pipeline->noDecodeStreak(), 0);
}

// Frames of odd shape or type are refused with the pipeline's own error
// before any stage runs, instead of failing deep inside OpenCV.
TEST_F(FrontTest, RefusesFramesItCannotReadBeforeAnyStage) {
    build({rectAt(0.9f)});
    const struct {
        cv::Mat image;
        const char* error;
    } cases[] = {
        {texturedFrame(7, 5), "DetectorPipeline: frame 7x5 cannot hold a symbol (search region 4x3; it needs 16 "
                              "pixels a side, the longer at most 40 times the shorter)"},
        {texturedFrame(1, 1), "DetectorPipeline: frame 1x1 cannot hold a symbol (search region 0x0;"},
        {texturedFrame(20000, 3), "DetectorPipeline: frame 20000x3 cannot hold a symbol (search region 14000x2;"},
        {texturedFrame(2, 20000), "DetectorPipeline: frame 2x20000 cannot hold a symbol (search region 1x14000;"},
        {texturedFrame(5000, 40), "DetectorPipeline: frame 5000x40 cannot hold a symbol (search region 3500x28;"},
        {cv::Mat(480, 640, CV_8UC1, cv::Scalar(90)),
         "DetectorPipeline: cannot read a frame of type CV_8UC1 (want 8-bit BGR, CV_8UC3)"},
        {cv::Mat(480, 640, CV_8UC4, cv::Scalar::all(90)), "DetectorPipeline: cannot read a frame of type CV_8UC4"},
        {cv::Mat(480, 640, CV_32FC3, cv::Scalar::all(0.5)), "DetectorPipeline: cannot read a frame of type CV_32FC3"},
    };
    for (const auto& c : cases) {
        std::string error = "(no error)";
        try {
            // process must throw a runtime_error carrying the pipeline's own message for each
            // case.
            pipeline->process(frameOf(c.image), json::object());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // rfind with position 0 checks that the error starts with the expected prefix, so later
        // text may differ between cases.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    EXPECT_EQ(detLog.runs, 0);

    // A grey camera frame beside a BGR image is refused as well.
    Frame f = frameOf(texturedFrame());
    // The raw frame is checked too: a single-channel raw frame is refused even when the image is
    // BGR.
    f.raw = std::make_shared<const cv::Mat>(480, 640, CV_8UC1, cv::Scalar(90));
    EXPECT_THROW(pipeline->process(f, json::object()), std::runtime_error);
    EXPECT_EQ(detLog.runs, 0);

    // The smallest region that can hold a symbol goes on to the detector.
    pipeline->process(frameOf(texturedFrame(23, 23)), json::object());
    pipeline->process(frameOf(texturedFrame(920, 23)), json::object());
    EXPECT_EQ(detLog.runs, 2);
}

TEST_F(FrontTest, NoFieldForTheCropIsAnEarlyStop) {
    build({rectAt(0.9f)});
    // The fake model refuses to give an input for the selected field, which must end the frame
    // with no_field before the chain runs.
    modelLog.refuse = true;
    ::testing::internal::CaptureStderr();
    const auto r = pipeline->process(frameOf(texturedFrame()), json::object());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->aligned_front->finish, "no_field");
    EXPECT_EQ(r->aligned_front->crop_side, 0);
    EXPECT_TRUE(pipeline->calls.empty());
    EXPECT_EQ(pipeline->noDecodeStreak(), 1);
    // The stderr log must carry this fixed message naming the 360x152 field.
    EXPECT_NE(err.find("[detector] aligned: нет входа созвездия под поле 360x152\n"),
              std::string::npos);
}

TEST_F(FrontTest, StreakStopsAtOneMillion) {
    // A 0.1 score stops at det_conf, so each frame raises the streak by one until the cap.
    build({rectAt(0.1f)});
    pipeline->setStreak(999999);
    pipeline->process(frameOf(texturedFrame()), json::object());
    // The streak stops at one million and further early stops leave it there; resetSequence sets
    // it back to zero.
    EXPECT_EQ(pipeline->noDecodeStreak(), 1000000);
    for (int i = 0; i < 3; ++i) pipeline->process(frameOf(texturedFrame()), json::object());
    EXPECT_EQ(pipeline->noDecodeStreak(), 1000000);
    pipeline->resetSequence();
    EXPECT_EQ(pipeline->noDecodeStreak(), 0);
}

// ---------------------------------------------------------------------------
// The crop handed to the chain

TEST_F(FrontTest, ChainGetsTheAlignedCropAndTheWholeCropAsItsBox) {
    // Expected crop side and class id for each detection: 360 and class 0 for a rectangle, 152 and
    // class 1 for a square, plus the completion label.
    struct Case {
        yolo::AngleDetection det;
        int side;
        int cls;
        const char* completion;
    };
    const Case cases[] = {
        {rectAt(0.9f), 360, 0, "inside"},
        {detection(0.8f, false, -0.3, 280, 200, 360, 280), 152, 1, "inside"},
        // Cut by the left edge of the 0.7 search region (x = 96).
        {detection(0.8f, true, 0.0, 97, 200, 150, 260), 360, 0, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        build({c.det});
        // A timestamp and index that differ from the defaults, to show both are passed on to the
        // crop frame.
        const auto r = pipeline->process(frameOf(texturedFrame(), 4242, 17), json::object());
        ASSERT_EQ(pipeline->calls.size(), 1u);
        const auto& call = pipeline->calls[0];
        EXPECT_EQ(call.crop.size(), cv::Size(c.side, c.side));
        EXPECT_EQ(call.crop.type(), CV_8UC3);
        EXPECT_EQ(call.timestamp_ms, 4242);
        EXPECT_EQ(call.index, 17);
        // The crop frame carries the class hint "unknown" and no raw image, whatever the source
        // frame holds.
        EXPECT_EQ(call.class_hint, "unknown");
        EXPECT_FALSE(call.has_raw);
        // The chain's box covers the whole crop with score 1, so the chain treats the crop itself
        // as the detection.
        EXPECT_EQ(call.box.x1, 0.0f);
        EXPECT_EQ(call.box.y1, 0.0f);
        EXPECT_EQ(call.box.x2, float(c.side));
        EXPECT_EQ(call.box.y2, float(c.side));
        EXPECT_EQ(call.box.score, 1.0f);
        EXPECT_EQ(call.box.classId, c.cls);
        ASSERT_TRUE(r->aligned_front);
        EXPECT_EQ(r->aligned_front->finish, "");
        EXPECT_EQ(r->aligned_front->crop_side, c.side);
        EXPECT_EQ(r->aligned_front->completion, c.completion);
        // The model is asked for the field that matches the crop side, with the second size fixed
        // at 152.
        EXPECT_EQ(modelLog.selections.back(), std::make_pair(c.side, 152));
        EXPECT_EQ(detLog.fractions.back(), 0.7);
    }
}

TEST_F(FrontTest, DetectorSeesTheRawFrameAndTheSettingsFraction) {
    build({rectAt(0.9f)});
    Frame f = frameOf(texturedFrame());
    f.raw = std::make_shared<const cv::Mat>(texturedFrame(800, 600));
    pipeline->process(f, {{"det_region_frac", 0.4}});
    // An empty raw Mat is ignored and the 640x480 image is used, and the non-numeric fraction
    // "wide" falls back to 0.7.
    f.raw = std::make_shared<const cv::Mat>();  // an empty raw frame is ignored
    pipeline->process(f, {{"det_region_frac", "wide"}});
    ASSERT_EQ(detLog.runs, 2);
    EXPECT_EQ(detLog.frame_sizes[0], cv::Size(800, 600));
    EXPECT_EQ(detLog.fractions[0], 0.4);
    EXPECT_EQ(detLog.frame_sizes[1], cv::Size(640, 480));
    EXPECT_EQ(detLog.fractions[1], 0.7);
}

// The crop really is the symbol turned level: a bright bar along the detected
// angle lands on the crop's middle rows.
TEST_F(FrontTest, CropTurnsTheSymbolLevel) {
    cv::Mat frame = texturedFrame();
    const double angle = 0.35;
    const cv::Point2d centre(320, 240);
    const cv::Point2d along(std::cos(angle), std::sin(angle));
    // A 9-pixel white bar through the centre along the angle; after levelling it should lie along
    // the crop's middle row.
    cv::line(frame, centre - 90.0 * along, centre + 90.0 * along, cv::Scalar(255, 255, 255), 9);
    // The square symbol's box of a 14 x 14 code of side L at that angle.
    const double L = 120.0;
    // The axis-aligned extent of a square of side L turned by the angle: 120 × (cos 0.35 + sin
    // 0.35) is about 154 px.
    const double extent = L * (std::abs(std::cos(angle)) + std::abs(std::sin(angle)));
    build({detection(0.9f, false, angle, 320 - extent / 2, 240 - extent / 2, 320 + extent / 2,
                     240 + extent / 2)});
    // The presence gate is switched off so that the gate cannot stop this frame.
    pipeline->process(frameOf(frame), {{"presence_gate_enabled", false}});
    ASSERT_EQ(pipeline->calls.size(), 1u);
    cv::Mat gray;
    cv::extractChannel(pipeline->calls[0].crop, gray, 0);
    const int mid = gray.rows / 2;
    // The middle row must be near white across columns 20 to 132, and a row 30 px above it must be
    // clearly darker.
    EXPECT_GT(cv::mean(gray.row(mid).colRange(20, 132))[0], 240.0);
    EXPECT_LT(cv::mean(gray.row(mid - 30).colRange(20, 132))[0], 200.0);
}

// ---------------------------------------------------------------------------
// Results of the chain come back in frame coordinates

TEST_F(FrontTest, FoundResultComesBackInFramePixelsInReverseCornerOrder) {
    build({rectAt(0.9f)});
    // The scripted chain answers with a found result and a quad in normalized crop coordinates,
    // and the front must map it back to the frame.
    pipeline->chain = [](ScriptedChainPipeline&, const Frame& crop) {
        auto r = std::make_unique<Result>();
        r->pipeline = "DetectorPipeline";
        r->found = true;
        r->valid = true;
        r->code = "0123456789012345";
        r->detection = std::make_unique<DetectionInfo>();
        r->detection->quad = std::make_unique<Quad2f>(
            Quad2f{cv::Point2f(0.1f, 0.3f), {0.9f, 0.3f}, {0.9f, 0.7f}, {0.1f, 0.7f}});
        return r;
    };
    const auto r = pipeline->process(frameOf(texturedFrame()), json::object());
    ASSERT_TRUE(r->detection && r->detection->quad);
    const DetectionInfo& det = *r->detection;
    // The front fills the detection record with the detector's class, score and frame size.
    EXPECT_EQ(det.class_name, "dm_rect");
    EXPECT_FLOAT_EQ(det.score, 0.9f);
    EXPECT_EQ(det.frame_width, 640);
    EXPECT_EQ(det.frame_height, 480);
    // The recorded region must equal the search region computed by the aligned geometry for the
    // default 0.7 fraction.
    const auto region = localizer::aligned::searchRegion(640, 480, 0.7);
    EXPECT_EQ(det.region, (std::array<int32_t, 4>{region.x, region.y, region.w, region.h}));
    for (int i = 0; i < 4; ++i) {
        // The integer frame quad lists the corners in reverse order, truncated to int; for example
        // quad[0] comes from (0.1, 0.7), giving (64, 336).
        const cv::Point2f& q = (*det.quad)[3 - i];
        EXPECT_EQ(r->quad[i].x, int(double(q.x) * 640));
        EXPECT_EQ(r->quad[i].y, int(double(q.y) * 480));
    }
    // The symbol's centre is the crop's centre.
    cv::Point2f mid(0, 0);
    for (const auto& p : *det.quad) mid += p * 0.25f;
    // The quad centre (0.5, 0.5) of the crop maps to the centre of the box (220, 200)-(420, 280),
    // which is (320, 240).
    EXPECT_NEAR(mid.x * 640, 320.0, 0.5);
    EXPECT_NEAR(mid.y * 480, 240.0, 0.5);
    EXPECT_TRUE(r->valid);
    EXPECT_EQ(r->aligned_front->finish, "");
}

// A symbol drawn into the frame, found by a perfect detector: the crop holds it
// where the ideal heatmap says, and the outline the chain reports in the crop
// comes back onto the drawn outline in the frame.
TEST_F(FrontTest, SceneSymbolComesBackWhereItLies) {
    using namespace testsupport;
    struct Case {
        const char* name;
        SymbolSize size;
        cv::Point2f centre;
        double pitch;
        double angle;
    };
    const Case cases[] = {
        {"rect, slight turn", SymbolSize::Rect8x32, {330, 250}, 5.0, 0.3},
        {"rect, steep", SymbolSize::Rect8x32, {300, 230}, 4.0, 1.3},
        {"rect, upside down", SymbolSize::Rect8x32, {320, 240}, 4.5, 2.9},
        {"square, turned back", SymbolSize::Square14, {310, 260}, 7.0, -0.5},
        {"square, quarter turn", SymbolSize::Square14, {320, 240}, 6.0, 1.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto matrix = encodeDataMatrix(c.size == SymbolSize::Rect8x32 ? "1234567890123456"
                                                                      : "0987654321098765",
                                       c.size);
        ASSERT_TRUE(matrix);
        // Each case draws an encoded symbol into the frame, and a perfect detection of it fixes
        // the affine that maps the frame to the crop and the crop side.
        const SymbolScene scene = makeScene(*matrix, c.centre, c.pitch, c.angle);
        cv::Mat frame = texturedFrame();
        drawScene(frame, scene);
        const yolo::AngleDetection det = perfectDetection(scene, 0.9f);
        int side = 0;
        const cv::Matx<double, 2, 3> affine = frontAffine(det, 640, 480, 0.7, side);

        build({det});
        SynthSymbol truth;
        // The fake model renders the ideal heatmap of the scene under that affine and fills truth
        // with the symbol's module layout in heatmap pixels.
        model->render = [&](const cv::Mat& crop) {
            return renderSceneHeatmap(scene, affine, crop.cols, 152, &truth);
        };
        int agree = 0, modules = 0;
        pipeline->chain = [&](ScriptedChainPipeline& p, const Frame& crop) {
            const localizer::Heatmap heat = p.infer(crop);
            // The heatmap is at half the crop's resolution.
            EXPECT_EQ(heat.width, side / 2);
            cv::Mat gray;
            cv::cvtColor(*crop.image, gray, cv::COLOR_BGR2GRAY);
            for (int row = 0; row < truth.rows; ++row)
                for (int col = 0; col < truth.cols; ++col) {
                    // Module centres are in heatmap pixels, so they are doubled to sample the
                    // crop; every module's darkness must match its bit.
                    const cv::Point2f px = moduleCentre(truth, row, col) * 2.0f;
                    const bool dark = gray.at<uchar>(int(px.y), int(px.x)) < 125;
                    agree += dark == bool((*matrix)[row][col]);
                    ++modules;
                }
            auto r = std::make_unique<Result>();
            r->pipeline = "DetectorPipeline";
            r->found = true;
            r->detection = std::make_unique<DetectionInfo>();
            Quad2f q;
            // The true quad is in heatmap pixels; times 2 / crop width gives normalized crop
            // coordinates, the form the front expects from the chain.
            for (int i = 0; i < 4; ++i) q[i] = truth.quad[i] * (2.0f / float(crop.image->cols));
            r->detection->quad = std::make_unique<Quad2f>(q);
            return r;
        };
        const auto r = pipeline->process(frameOf(frame), json::object());
        ASSERT_EQ(pipeline->calls.size(), 1u);
        EXPECT_EQ(side, c.size == SymbolSize::Rect8x32 ? 360 : 152);
        EXPECT_EQ(agree, modules);
        ASSERT_TRUE(r->detection && r->detection->quad);
        for (int i = 0; i < 4; ++i) {
            const cv::Point2f& q = (*r->detection->quad)[i];
            // After mapping back, each corner must land within 0.05 px of the drawn outline.
            EXPECT_NEAR(q.x * 640.0f, scene.frame_quad[i].x, 0.05f);
            EXPECT_NEAR(q.y * 480.0f, scene.frame_quad[i].y, 0.05f);
        }
    }
}

TEST_F(FrontTest, PerfTimingsAddTheFrontStatistics) {
    for (const char* finish : {"", "det_conf"}) {
        // An empty finish uses a 0.9 score so the chain runs; "det_conf" uses 0.1 so the frame
        // stops early.
        build({rectAt(*finish ? 0.1f : 0.9f)});
        const auto on = pipeline->process(frameOf(texturedFrame()), {{"perf_timings", true}});
        EXPECT_EQ(on->aligned_front->finish, finish);
        EXPECT_EQ(on->stats.count("dp.aligned_det_ms"), 1u);
        EXPECT_EQ(on->stats.count("dp.aligned_front_ms"), 1u);
        // The front total includes the detector time, so it is never smaller.
        EXPECT_GE(on->stats.at("dp.aligned_front_ms"), on->stats.at("dp.aligned_det_ms"));
        // Only the boolean true turns timings on; the integer 1 leaves the statistics empty.
        const auto off = pipeline->process(frameOf(texturedFrame()), {{"perf_timings", 1}});
        EXPECT_TRUE(off->stats.empty());
    }
}

TEST_F(FrontTest, UnsupportedRecognitionEffortWarnsOnceAndChangesNothing) {
    build({rectAt(0.9f)});
    ::testing::internal::CaptureStderr();
    const auto a = pipeline->process(frameOf(texturedFrame()), {{"recognition_effort", "max"}});
    const auto b = pipeline->process(frameOf(texturedFrame()), {{"recognition_effort", "max"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "[detector] recognition_effort не поддержан фронтом комплекта aligned-crop — игнорируется\n";
    const auto first = err.find(line);
    ASSERT_NE(first, std::string::npos);
    // A search starting after the first match must find none, so the warning is printed once
    // across two frames.
    EXPECT_EQ(err.find(line, first + 1), std::string::npos);
    // The setting changes nothing: both frames still reach the chain.
    EXPECT_EQ(pipeline->calls.size(), 2u);
    EXPECT_EQ(a->aligned_front->finish, "");
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(FrontTest, TokenIsHandedToTheDetectorAndTheModel) {
    build({rectAt(0.9f)});
    CancelToken token;
    pipeline->setCancelToken(&token);
    // Setting the token passes it on at once to the detector and the model, and clearing it passes
    // on nullptr.
    EXPECT_EQ(detLog.token, &token);
    EXPECT_EQ(modelLog.token, &token);
    pipeline->setCancelToken(nullptr);
    EXPECT_EQ(detLog.token, nullptr);
}

TEST_F(FrontTest, CancellationBeforeOrDuringAFrameLeavesTheStreak) {
    enum class When { Before, InDetector, AtFieldSelection, InChain };
    for (When when : {When::Before, When::InDetector, When::AtFieldSelection, When::InChain}) {
        SCOPED_TRACE(int(when));
        build({rectAt(0.9f)});
        CancelToken token;
        pipeline->setCancelToken(&token);
        // A streak of 5 set beforehand must survive cancellation at every point.
        pipeline->setStreak(5);
        switch (when) {
        case When::Before: token.cancel(); break;
        case When::InDetector: detector->onRun = [&] { token.cancel(); }; break;
        case When::AtFieldSelection: modelLog.onSelect = [&] { token.cancel(); }; break;
        case When::InChain:
            // The chain cancels and then checks the token, so the throw comes from inside the
            // chain after its call was recorded.
            pipeline->chain = [&](ScriptedChainPipeline& p, const Frame&) -> std::unique_ptr<Result> {
                token.cancel();
                cancelCheck(&token);
                return nullptr;
            };
            break;
        }
        EXPECT_THROW(pipeline->process(frameOf(texturedFrame()), json::object()),
                     OperationCancelled);
        EXPECT_EQ(pipeline->noDecodeStreak(), 5);
        // The detector runs in every case except when the token was cancelled before the frame.
        EXPECT_EQ(detLog.runs, when == When::Before ? 0 : 1);
        EXPECT_EQ(pipeline->calls.size(), when == When::InChain ? 1u : 0u);
    }
}

// A weak frame is cancelled as well when the token was set on another thread.
TEST_F(FrontTest, TokenSetFromAnotherThreadStopsTheNextFrame) {
    // A 0.1 score would stop early and raise the streak, so the unchanged zero shows cancellation
    // is checked before that happens.
    build({rectAt(0.1f)});
    CancelToken token;
    pipeline->setCancelToken(&token);
    // The join ensures the cancel on the other thread is done before process is called.
    std::thread([&] { token.cancel(); }).join();
    EXPECT_THROW(pipeline->process(frameOf(texturedFrame()), json::object()), OperationCancelled);
    EXPECT_EQ(pipeline->noDecodeStreak(), 0);
}

}  // namespace
}  // namespace orvel::pipeline
