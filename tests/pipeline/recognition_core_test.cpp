// The recognition core end to end on synthetic camera frames: the aligned
// front with a scripted detector, a constellation model that answers with the
// ideal heatmap of the drawn symbol, and the real localizer, registration,
// relaxed decoder, grid sampler and reader cascade.

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "pipeline/cascade.h"
#include "pipeline/detector_pipeline.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/pipeline_fakes/pipeline_fakes.h"
#include "support/pipeline_fakes/scene_constellation.h"

namespace orvel::pipeline {
namespace {

using nlohmann::json;
using testsupport::FakeConstellationModel;
using testsupport::ScriptedAngleDetector;
using testsupport::SymbolSize;

// The result's detection quadrilateral is normalised to the frame, so cornerError multiplies its x
// by this width and its y by the height below to compare it with the scene in frame pixels.
constexpr int kFrameW = 1280;
constexpr int kFrameH = 720;
constexpr double kRegionFrac = 0.7;

// What a heatmap variant does to the ideal answer.
enum class Damage { None, TwoChannels, FewPeaks, MissingShortArm, MissingLongArm };

// Holds what one pipeline run needs for checking: the payload that was encoded, the pipeline's
// result, and the drawn scene, whose frame_quad is the truth for cornerError.
struct Reading {
    std::string uin;
    std::unique_ptr<Result> result;
    testsupport::SymbolScene scene;
};

class RecognitionCore : public ::testing::Test {
protected:
    // The fakes write into these logs through pointers; the fixture outlives the pipeline built
    // inside read, so the pointers stay valid for the whole run.
    ScriptedAngleDetector::Log detLog;
    FakeConstellationModel::Log modelLog;

    static json config() {
        // The lattice refit replaces the registered outline: line registration
        // alone places the corner between the two timing sides only to within
        // a module. The relaxed decoder's deadline is lifted: this is a test of
        // what it reads, and a loaded machine or a sanitizer build is slow.
        return json{{"presence_gate_enabled", false}, {"stage_trace", true}, {"loc_overlay", true},
                    {"perf_timings", true}, {"reg_refit_all_peaks", "replace"},
                    {"rect_relaxed_f_deadline_ms", 60000.0}};
    }

    // The grid sampler is the only reader; without it the rectangle is left to
    // the relaxed decoder.
    Reading read(SymbolSize size, double angleDeg, Damage damage, uint32_t seed, bool gridSampler,
                 json cfg = config()) {
        // A single seed drives the payload, so each case is repeatable: the same seed always
        // encodes the same UIN.
        std::mt19937 rng(seed);
        Reading run;
        run.uin = testsupport::randomUin(rng);
        auto matrix = testsupport::encodeDataMatrix(run.uin, size);
        EXPECT_TRUE(matrix);
        // The rectangle is drawn at 7.0 and the square at 9.0; the centre sits off the frame
        // centre and off whole pixels, so no corner falls exactly on the pixel grid.
        const bool rect = size == SymbolSize::Rect8x32;
        // Degrees become radians here, for example 90 gives π/2 and 200 gives about 3.49.
        run.scene = testsupport::makeScene(*matrix, {641.3f, 357.6f}, rect ? 7.0 : 9.0,
                                           angleDeg * CV_PI / 180.0);
        // Mid-grey background (128 in every channel) on a 1280 x 720 frame.
        cv::Mat frame(kFrameH, kFrameW, CV_8UC3, cv::Scalar::all(128));
        testsupport::drawScene(frame, run.scene);

        // The detection comes from the scene's own geometry at confidence 0.95, so any error left
        // at the end comes from the stages after the detector.
        const yolo::AngleDetection det = testsupport::perfectDetection(run.scene, 0.95f);
        int side = 0;
        const cv::Matx<double, 2, 3> affine =
            testsupport::frontAffine(det, kFrameW, kFrameH, kRegionFrac, side);

        auto model = std::make_unique<FakeConstellationModel>(FakeConstellationModel::standardFields(),
                                                              &modelLog);
        // The scene and the affine are captured by value, so the renderer keeps its own copy and
        // does not depend on run, which is returned from this method.
        const testsupport::SymbolScene scene = run.scene;
        model->render = [scene, affine, damage](const cv::Mat& crop) {
            testsupport::SynthSymbol truth;
            // Renders the ideal heatmap of the drawn symbol in the coordinates of the crop the
            // pipeline hands over, and fills truth so that applyDamage knows where the modules
            // lie.
            localizer::Heatmap h = testsupport::renderSceneHeatmap(scene, affine, crop.cols, 152, &truth);
            applyDamage(h, truth, damage);
            return h;
        };
        // The scripted detector answers with exactly the one detection above; a grid sampler is
        // attached only when the caller asks for one.
        DetectorPipeline pipeline(std::make_unique<ScriptedAngleDetector>(
                                      std::vector<yolo::AngleDetection>{det}, &detLog),
                                  std::move(model), nullptr,
                                  gridSampler ? std::make_shared<GridSamplerPipeline>() : nullptr,
                                  nullptr);
        Frame f;
        f.image = std::make_shared<const cv::Mat>(frame);
        f.index = 3;
        run.result = pipeline.process(f, cfg);
        return run;
    }

    // The heatmap is stored channel by channel: pixel (x, y) of channel ch sits at (ch * height +
    // y) * width + x, and plane is the size of one channel.
    static void applyDamage(localizer::Heatmap& h, const testsupport::SynthSymbol& truth, Damage d) {
        const std::size_t plane = std::size_t(h.width) * h.height;
        switch (d) {
            case Damage::None:
                break;
            case Damage::TwoChannels:
                // Keeps only the first two planes and drops everything after them.
                h.channels = 2;
                h.data.resize(2 * plane);
                break;
            case Damage::FewPeaks:
                // Seven module centres survive: too few to register anything.
                std::fill_n(h.data.begin(), plane, 0.0f);
                for (int i = 0; i < 7 && i < int(truth.peaks.size()); ++i) {
                    const cv::Point p(cvRound(truth.peaks[i].x), cvRound(truth.peaks[i].y));
                    // Peaks that land outside the heatmap are skipped rather than written out of
                    // range.
                    if (p.x >= 0 && p.y >= 0 && p.x < h.width && p.y < h.height)
                        h.data[std::size_t(p.y) * h.width + p.x] = 0.9f;
                }
                break;
            // Falls through on purpose: both arms share the erasing loop below, and the ternaries
            // pick column 0 down all rows for the short arm, or the last row across all columns
            // for the long arm (8 modules against 32 on the 8x32 symbol).
            case Damage::MissingShortArm:
                // The solid column of the L (column 0 of the matrix) leaves no
                // module evidence.
            case Damage::MissingLongArm:
                for (int k = 0; k < (d == Damage::MissingShortArm ? truth.rows : truth.cols); ++k) {
                    const cv::Point2f c = d == Damage::MissingShortArm
                                              ? testsupport::moduleCentre(truth, k, 0)
                                              : testsupport::moduleCentre(truth, truth.rows - 1, k);
                    // Clears a disc of 0.6 pitch around each module centre in every channel; the
                    // one-pixel margin on the scan box makes sure truncation by int() cannot skip
                    // edge pixels.
                    const float radius = 0.6f * truth.pitch;
                    for (int y = int(c.y - radius) - 1; y <= int(c.y + radius) + 1; ++y)
                        for (int x = int(c.x - radius) - 1; x <= int(c.x + radius) + 1; ++x)
                            if (x >= 0 && y >= 0 && x < h.width && y < h.height &&
                                std::hypot(x - c.x, y - c.y) <= radius)
                                for (int ch = 0; ch < h.channels; ++ch)
                                    h.data[(std::size_t(ch) * h.height + y) * h.width + x] = 0.0f;
                }
                break;
        }
    }

    // Largest distance from a true corner to the nearest corner of the result's
    // detection quadrilateral, in frame pixels.
    static double cornerError(const Reading& run) {
        // A missing detection or quadrilateral gives 1e9, so a check such as
        // EXPECT_LE(cornerError, 2.0) fails instead of dereferencing an empty optional.
        if (!run.result->detection || !run.result->detection->quad) return 1e9;
        double worst = 0.0;
        // Each true corner is matched to its nearest result corner, so the result does not depend
        // on corner order or on which corner comes first.
        for (const cv::Point2f& t : run.scene.frame_quad) {
            double best = 1e9;
            for (const cv::Point2f& q : *run.result->detection->quad)
                best = std::min(best, cv::norm(cv::Point2f(q.x * kFrameW, q.y * kFrameH) - t));
            worst = std::max(worst, best);
        }
        return worst;
    }
};

struct Case {
    SymbolSize size;
    double angle;
};

// Each rectangle runs without the grid sampler, so the relaxed decoder has to read it; each square
// runs with the sampler and is read after registration.
TEST_F(RecognitionCore, ReadsBothSymbolsAtEveryAngle) {
    const Case cases[] = {
        {SymbolSize::Square14, 0}, {SymbolSize::Square14, 17}, {SymbolSize::Square14, 90},
        {SymbolSize::Square14, 200}, {SymbolSize::Rect8x32, 0}, {SymbolSize::Rect8x32, 17},
        {SymbolSize::Rect8x32, 90}, {SymbolSize::Rect8x32, 200},
    };
    // The seed is incremented before each use, so the first case runs with seed 12 and every case
    // gets a different payload.
    uint32_t seed = 11;
    for (const Case& c : cases) {
        const bool rect = c.size == SymbolSize::Rect8x32;
        SCOPED_TRACE(std::string(rect ? "8x32" : "14x14") + " at " + std::to_string(int(c.angle)));
        const Reading run = read(c.size, c.angle, Damage::None, ++seed, !rect);
        const Result& r = *run.result;
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.code, run.uin);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.pipeline, "DetectorPipeline");
        ASSERT_TRUE(r.stage_trace);
        EXPECT_TRUE(r.stage_trace->registration_ok);
        EXPECT_EQ(r.stage_trace->winner, rect ? "relaxed" : "reg");
        EXPECT_LE(cornerError(run), 2.0);
        ASSERT_TRUE(r.detection);
        EXPECT_EQ(r.detection->class_name, rect ? "dm_rect" : "dm_square");
        ASSERT_TRUE(r.localizer);
        EXPECT_TRUE(r.localizer->has_quad);
        EXPECT_TRUE(r.localizer->failure.empty());
        EXPECT_EQ(r.localizer->grid_rows, rect ? 8 : 14);
        EXPECT_EQ(r.localizer->grid_cols, rect ? 32 : 14);
        EXPECT_FALSE(r.localizer->points.empty());
        // perf_timings in config() makes the pipeline record dp.total_ms; dp.reg_ok is 1 once
        // registration has succeeded.
        EXPECT_EQ(r.stats.count("dp.total_ms"), 1u);
        EXPECT_EQ(r.stats.at("dp.reg_ok"), 1.0);
        if (rect) {
            ASSERT_TRUE(r.relaxed_stats);
            EXPECT_TRUE(r.relaxed_stats->seed_usable);
            // rfind with position 0 only matches at the start, so this checks that the route
            // begins with the relaxed prefix.
            EXPECT_EQ(r.route.rfind("rect_relaxed_f_", 0), 0u) << r.route;
            // A read by the relaxed decoder leaves the reader name empty.
            EXPECT_EQ(r.reader, "");
        } else {
            EXPECT_EQ(r.reader, "gridsampler");
        }
    }
}

// With the grid sampler attached, either the readers after registration or the relaxed decoder may
// win, and the check below ties each winner to its traces.
TEST_F(RecognitionCore, RectangleWithTheGridSamplerIsReadByTheFirstCandidateThatCan) {
    uint32_t seed = 40;
    for (double angle : {0.0, 17.0, 90.0, 200.0}) {
        SCOPED_TRACE(angle);
        const Reading run = read(SymbolSize::Rect8x32, angle, Damage::None, ++seed, true);
        const Result& r = *run.result;
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.code, run.uin);
        ASSERT_TRUE(r.stage_trace);
        const std::string& w = r.stage_trace->winner;
        EXPECT_TRUE(w == "reg" || w == "relaxed") << w;
        // The relaxed decoder runs only when the readers found nothing.
        EXPECT_EQ(r.stage_trace->relaxed_tried, w == "relaxed");
        EXPECT_EQ(r.reader, w == "reg" ? "gridsampler" : "");
    }
}

TEST_F(RecognitionCore, TwoChannelHeatmapStillReads) {
    for (SymbolSize size : {SymbolSize::Square14, SymbolSize::Rect8x32}) {
        const bool rect = size == SymbolSize::Rect8x32;
        SCOPED_TRACE(rect ? "8x32" : "14x14");
        // Fixed seed 71 at 17 degrees; the rectangle again runs without the grid sampler, so the
        // relaxed decoder must cope with the dropped planes.
        const Reading run = read(size, 17.0, Damage::TwoChannels, 71, !rect);
        EXPECT_TRUE(run.result->valid);
        EXPECT_EQ(run.result->code, run.uin);
        ASSERT_TRUE(run.result->stage_trace);
        EXPECT_EQ(run.result->stage_trace->winner, rect ? "relaxed" : "reg");
    }
}

// Each size is run with raw_box_fallback on and off, always with the grid sampler attached.
TEST_F(RecognitionCore, FewPeaksSkipRegistrationAndTheRelaxedDecoder) {
    for (SymbolSize size : {SymbolSize::Square14, SymbolSize::Rect8x32})
        for (bool rawFallback : {true, false}) {
            const bool rect = size == SymbolSize::Rect8x32;
            SCOPED_TRACE(std::string(rect ? "8x32" : "14x14") + (rawFallback ? " raw" : " no raw"));
            json cfg = config();
            cfg["raw_box_fallback"] = rawFallback;
            const Reading run = read(size, 17.0, Damage::FewPeaks, 5, true, cfg);
            const Result& r = *run.result;
            ASSERT_TRUE(r.localizer);
            EXPECT_EQ(r.localizer->failure, "peaks<8");
            EXPECT_EQ(r.localizer->peak_count, 7);
            EXPECT_FALSE(r.localizer->has_quad);
            ASSERT_TRUE(r.stage_trace);
            EXPECT_FALSE(r.stage_trace->peaks_ok);
            EXPECT_FALSE(r.stage_trace->registration_ran);
            EXPECT_EQ(r.stage_trace->raw_tried, rawFallback);
            EXPECT_FALSE(r.stage_trace->relaxed_tried);
            EXPECT_FALSE(r.relaxed_stats);
            // Registration never ran, so a found symbol can only come from a valid raw-box read.
            EXPECT_EQ(r.found, r.valid);
            EXPECT_EQ(r.stats.at("dp.reg_ok"), 0.0);
            if (!rawFallback) {
                EXPECT_FALSE(r.valid);
                EXPECT_FALSE(r.detection);
                // When nothing decodes, the reader field carries the pipeline name and no
                // detection record is produced.
                EXPECT_EQ(r.reader, "DetectorPipeline");
            }
        }
}

// Without module evidence along one arm of the L, registration settles on the
// next row or column in: the outline is a module off and no reader decodes
// the square without its long arm. The chain's rule holds either way: a symbol
// is found when registration succeeded, and the detection record then sits at
// the registered quadrilateral.
TEST_F(RecognitionCore, MissingFinderArm) {
    // Both sizes are tested with each arm erased, using the same seed 9 and 17 degrees throughout.
    for (SymbolSize size : {SymbolSize::Square14, SymbolSize::Rect8x32})
        for (Damage arm : {Damage::MissingShortArm, Damage::MissingLongArm}) {
            const bool rect = size == SymbolSize::Rect8x32;
            const bool longArm = arm == Damage::MissingLongArm;
            SCOPED_TRACE(std::string(rect ? "8x32" : "14x14") + (longArm ? " long arm" : " short arm"));
            const Reading run = read(size, 17.0, arm, 9, true);
            const Result& r = *run.result;
            ASSERT_TRUE(r.stage_trace);
            ASSERT_TRUE(r.localizer);
            EXPECT_TRUE(r.stage_trace->registration_ran);
            EXPECT_EQ(r.found, r.valid || r.stage_trace->registration_ok);
            // The relaxed decoder is tried only on the rectangle, and only when the readers after
            // registration did not win.
            EXPECT_EQ(r.stage_trace->relaxed_tried, rect && r.stage_trace->winner != "reg");
            EXPECT_EQ(bool(r.relaxed_stats), r.stage_trace->relaxed_tried);
            if (r.stage_trace->registration_ok && !r.valid) {
                ASSERT_TRUE(r.detection);
                ASSERT_TRUE(r.localizer->quad);
                // For the rectangle, orientRectQuad is applied to the localizer quadrilateral with
                // the frame size before the comparison; the square's quadrilateral is compared as
                // it is.
                const Quad2f expected =
                    rect ? orientRectQuad(*r.localizer->quad, kFrameW, kFrameH) : *r.localizer->quad;
                for (int i = 0; i < 4; ++i) {
                    EXPECT_NEAR((*r.detection->quad)[i].x, expected[i].x, 1e-5);
                    EXPECT_NEAR((*r.detection->quad)[i].y, expected[i].y, 1e-5);
                }
            }
            // Without the long arm no reader and no decoder produces a valid code, whichever size
            // is used.
            if (longArm) {
                EXPECT_FALSE(r.valid) << r.code;
            }
        }
}

}  // namespace
}  // namespace orvel::pipeline
