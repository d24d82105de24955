// The stage chain's decisions: orientation mode and retry gate, phase offsets,
// the soft-confirm rule, the relaxed decoder's options, and a pass over a
// square crop with a spy grid sampler.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/detail/stage_chain_detail.h"
#include "pipeline/detector_pipeline.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/pipeline_fakes/pipeline_fakes.h"
#include "support/pipeline_fakes/scene_constellation.h"

namespace orvel::pipeline {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each row gives a mode text, the rect and canonical flags passed in, and the expected result.
// Only canonical input turns "auto" into the single L mode; otherwise it falls back to brute.
// "l_rect" gets lMode only when rect is true. "fixed2" pins corner 2. Unknown texts, including the
// upper-case "L", resolve to brute with known false.
TEST(OrientationModeTest, ResolvesEveryMode) {
    const struct {
        const char* text;
        bool rect;
        bool canonical;
        const char* name;
        bool lMode;
        int fixed;
        bool single;
        bool known;
    } cases[] = {
        {"auto", false, true, "l", true, -1, true, true},
        {"auto", false, false, "brute", false, -1, false, true},
        {"brute", true, true, "brute", false, -1, false, true},
        {"neutral", false, false, "neutral", false, -1, true, true},
        {"l_rect", true, false, "l_rect", true, -1, true, true},
        {"l_rect", false, false, "l_rect", false, -1, false, true},
        {"l_square", false, false, "l_square", true, -1, true, true},
        {"fixed2", false, false, "fixed2", false, 2, true, true},
        {"fixed4", false, false, "brute", false, -1, false, false},
        {"L", false, false, "brute", false, -1, false, false},
    };
    // "auto" and "l_rect" appear twice, so the trace text alone does not tell those rows apart.
    // The checked fields do.
    for (const auto& c : cases) {
        const detail::OrientationMode m = detail::resolveOrientationMode(c.text, c.rect, c.canonical);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(m.lMode, c.lMode);
        EXPECT_EQ(m.fixedCorner, c.fixed);
        EXPECT_EQ(m.single, c.single);
        EXPECT_EQ(m.known, c.known);
    }
}

// An unknown gate text parses to Off with known false, so the caller can warn and still get a
// usable gate.
TEST(RetryGateTest, GateTextsAndTheStreakThreshold) {
    using Kind = detail::RetryGate::Kind;
    EXPECT_EQ(detail::parseRetryGate("off").kind, Kind::Off);
    EXPECT_EQ(detail::parseRetryGate("l_weak").kind, Kind::LWeak);
    EXPECT_EQ(detail::parseRetryGate("streak").kind, Kind::Streak);
    EXPECT_EQ(detail::parseRetryGate("l_weak_or_streak").kind, Kind::LWeakOrStreak);
    EXPECT_FALSE(detail::parseRetryGate("sometimes").known);
    EXPECT_EQ(detail::parseRetryGate("sometimes").kind, Kind::Off);

    // Streak opens only once the streak (third argument) reaches the threshold (fourth): 4 of 5
    // stays closed and 5 of 5 opens. Off opens even at streak 0. With the first argument false the
    // gate stays closed, even for Off with a streak of 100.
    EXPECT_FALSE(detail::retryOpenAtStart(true, Kind::Streak, 4, 5));
    EXPECT_TRUE(detail::retryOpenAtStart(true, Kind::Streak, 5, 5));
    EXPECT_TRUE(detail::retryOpenAtStart(true, Kind::LWeakOrStreak, 5, 5));
    EXPECT_TRUE(detail::retryOpenAtStart(true, Kind::Off, 0, 5));
    EXPECT_FALSE(detail::retryOpenAtStart(true, Kind::LWeak, 100, 5));  // only L polarity opens it
    EXPECT_FALSE(detail::retryOpenAtStart(false, Kind::Off, 100, 5));
}

// Offsets are sorted by distance, and ties keep row-major order. For radius 1 the four edge
// neighbours come first, as up, left, right, down, followed by the four diagonals. The origin is
// never included. For radius 2 that gives 5 x 5 - 1 = 24 offsets, and the farthest corner (2, 2)
// comes last.
TEST(PhaseOffsetsTest, NearestFirstInGenerationOrder) {
    const std::vector<cv::Point> one = detail::phaseOffsets(1);
    const std::vector<cv::Point> expected = {{0, -1}, {-1, 0}, {1, 0}, {0, 1},
                                             {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    EXPECT_EQ(one, expected);
    EXPECT_TRUE(detail::phaseOffsets(0).empty());
    const std::vector<cv::Point> two = detail::phaseOffsets(2);
    EXPECT_EQ(two.size(), 24u);
    EXPECT_EQ(two.back(), cv::Point(2, 2));
}

TEST(SoftConfirmTest, HoldConfirmAndDrop) {
    // Times are in nanoseconds, so ms converts milliseconds to nanoseconds. The 1000.0 passed to
    // each step is the hold window in milliseconds.
    constexpr int64_t ms = 1000000;
    // softConfirmStep updates this hold in place between calls. Empty means nothing is waiting for
    // confirmation.
    std::optional<detail::SoftHeld> held;
    // First soft read: held, nothing confirmed.
    detail::SoftDecision d = detail::softConfirmStep(held, 1000.0, true, "A", 0);
    EXPECT_FALSE(d.confirmed);
    EXPECT_FALSE(d.dropped);
    // The same code 999 ms later confirms and ends the hold.
    d = detail::softConfirmStep(held, 1000.0, true, "A", 999 * ms);
    EXPECT_TRUE(d.confirmed);
    EXPECT_FALSE(held);
    // Held again; 1001 ms later the hold restarts and the old one is dropped.
    detail::softConfirmStep(held, 1000.0, true, "A", 2000 * ms);
    // This read is 1001 ms after the hold made at 2000 ms, just past the 1000 ms window; at 999 ms
    // the earlier pair confirmed. The expired hold is reported as dropped, and the new read
    // becomes the hold.
    d = detail::softConfirmStep(held, 1000.0, true, "A", 3001 * ms);
    EXPECT_FALSE(d.confirmed);
    EXPECT_TRUE(d.dropped);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->time_ns, 3001 * ms);
    // Another code replaces the hold.
    d = detail::softConfirmStep(held, 1000.0, true, "B", 3002 * ms);
    EXPECT_FALSE(d.confirmed);
    EXPECT_TRUE(d.dropped);
    EXPECT_EQ(held->code, "B");
    // A hard read drops the hold and stands.
    d = detail::softConfirmStep(held, 1000.0, false, "C", 3003 * ms);
    EXPECT_TRUE(d.confirmed);
    EXPECT_TRUE(d.dropped);
    EXPECT_FALSE(held);
    // The previous hard read left no hold, so this one has nothing to drop. It still stands.
    d = detail::softConfirmStep(held, 1000.0, false, "C", 3004 * ms);
    EXPECT_FALSE(d.dropped);
}

TEST(RelaxedOptionsTest, DefaultsKeysAndTheRegistrationPitch) {
    localizer::RegDiagnostics diag;
    // diag is passed, but jointRegistration stays null unless rect_joint_grid is set in the
    // config. The second call below shows that.
    auto o = detail::relaxedOptions(json::object(), 7.5, &diag);
    EXPECT_TRUE(o.enabled);
    EXPECT_DOUBLE_EQ(o.deadlineMs, 50.0);
    EXPECT_DOUBLE_EQ(o.pixelStartGuardMs, 2.5);
    EXPECT_EQ(o.robustPitchTopK, 3);
    EXPECT_EQ(o.robustCandidateCapacity, 8);
    EXPECT_DOUBLE_EQ(o.registrationPitch, 7.5);
    // registrationPitch takes the second argument (7.5), while colPitchOverride keeps its own
    // default of 0.
    EXPECT_DOUBLE_EQ(o.colPitchOverride, 0.0);  // the seed's pitch never overrides the columns
    EXPECT_EQ(o.jointRegistration, nullptr);
    EXPECT_FALSE(o.registeredGrid);
    // A clock is supplied even when the config says nothing.
    EXPECT_TRUE(o.clock);

    const json cfg{{"rect_relaxed_f_deadline_ms", 12.0},
                   {"rect_joint_grid", true},
                   {"rect_joint_min_support", 0.4},
                   {"rect_relaxed_f_trace_trials", true},
                   {"rect_relaxed_f_pixel_start_guard_ms", 1.0},
                   {"rect_relaxed_f_robust_pitch_hypotheses", true},
                   {"rect_relaxed_f_robust_pitch_top_k", 4},
                   {"rect_relaxed_f_robust_candidate_capacity", 10},
                   {"rect_relaxed_f_col_pitch_override", 6.25},
                   {"rect_relaxed_f_robust_phase_hypotheses", true},
                   {"rect_relaxed_f_geometry_select_one", 2},
                   {"rect_relaxed_f_row_phase_offset", 0.25},
                   {"rect_relaxed_f_col_phase_offset", -0.5}};
    // Even with rect_relaxed_f_col_pitch_override at 6.25, the registration pitch stays 7.5. The
    // two values are kept separately.
    o = detail::relaxedOptions(cfg, 7.5, &diag);
    EXPECT_DOUBLE_EQ(o.deadlineMs, 12.0);
    EXPECT_EQ(o.jointRegistration, &diag);
    EXPECT_DOUBLE_EQ(o.jointMinSupport, 0.4);
    EXPECT_TRUE(o.traceTrials);
    EXPECT_DOUBLE_EQ(o.pixelStartGuardMs, 1.0);
    EXPECT_TRUE(o.robustPitchHypotheses);
    EXPECT_EQ(o.robustPitchTopK, 4);
    EXPECT_EQ(o.robustCandidateCapacity, 10);
    EXPECT_DOUBLE_EQ(o.colPitchOverride, 6.25);
    EXPECT_DOUBLE_EQ(o.registrationPitch, 7.5);
    EXPECT_TRUE(o.robustPhaseHypotheses);
    EXPECT_EQ(o.geometrySelectOne, 2);
    EXPECT_DOUBLE_EQ(o.rowPhaseOffset, 0.25);
    EXPECT_DOUBLE_EQ(o.colPhaseOffset, -0.5);
}

TEST(RegisteredGridTest, LongSideFirstFinderAtTheTargetCornerAndModeFlags) {
    // A rectangle standing on its short side in a 360 x 360 crop, L corner 0.
    const Quad2f upright = {{{0.4f, 0.1f}, {0.5f, 0.1f}, {0.5f, 0.9f}, {0.4f, 0.9f}}};
    // Mode 1 reorders the corners so that the first edge is long and the L corner lands at index
    // 3. It sets neither flag.
    const auto g1 = detail::registeredGrid(1, upright, 0, 360, 360, 0.0, 0.0);
    // Turned to [q3, q0, q1, q2] (L corner 0 -> 1), then by two corners to put it at 3.
    EXPECT_EQ(g1.quad[0], cv::Point2f(0.5f * 360, 0.1f * 360));
    EXPECT_EQ(g1.quad[3], cv::Point2f(0.4f * 360, 0.1f * 360));
    EXPECT_FALSE(g1.flipRowsOnly);
    EXPECT_FALSE(g1.phaseSearch);

    // Modes 3 and 4 take the quadrilateral as registered.
    const auto g4 = detail::registeredGrid(4, upright, 0, 360, 360, 0.0, 0.0);
    EXPECT_EQ(g4.quad[0], cv::Point2f(0.4f * 360, 0.1f * 360));
    EXPECT_TRUE(g4.flipRowsOnly);

    // Mode 6 adds phase search on top of the row-only flip that mode 4 sets.
    const auto g6 = detail::registeredGrid(6, upright, 0, 360, 360, 0.0, 0.0);
    EXPECT_TRUE(g6.flipRowsOnly);
    EXPECT_TRUE(g6.phaseSearch);
    // Mode 6 aims the L corner at 1: after the turn it already is.
    EXPECT_EQ(g6.quad[0], cv::Point2f(0.4f * 360, 0.9f * 360));
}

// Booleans print as 0/1 and points as x:y. The index comes first, and the line ends with a
// newline. skipFinderRow appears as "inferred". Fields left unset print their defaults, as in the
// second half of ch0 and both halves of pixel.
TEST(TraceLinesTest, PitchTrialLine) {
    localizer::rect_relaxed_f::PitchTrial t;
    t.skipFinderRow = true;
    t.grid = true;
    t.ch0Tried = true;
    t.score = 0.5;
    t.rowPitch = 7.25;
    t.solid = 30;
    t.timing = 12;
    t.rowSign = -1;
    t.colSign = 1;
    t.parity = 1;
    t.phase = 0.125;
    t.rowPhase = -0.25;
    t.origin = {10.5, 20};
    t.rowStep = {0.5, 7};
    t.comb = {6.5, 0.001};
    t.finder = 0.75;
    t.signal = 1.5;
    EXPECT_EQ(detail::pitchTrialLine(3, t),
              "[pitchtrial] i=3 inferred=1 score=0.5 row_pitch=7.25 solid=30 timing=12 row_sign=-1 "
              "col_sign=1 parity=1 phase=0.125 row_phase=-0.25 grid=1 origin=10.5:20 row_step=0.5:7 "
              "comb=6.5:0.001 finder=0.75 signal=1.5 ch0=1:0 pixel=0:0\n");
}

// ---------------------------------------------------------------------------
// A pass over a square crop

// A grid sampler that answers from a script and counts its calls.
class SpyGridSampler : public GridSamplerPipeline {
public:
    int calls = 0;
    std::function<std::unique_ptr<Result>()> answer;
    // calls is counted before answer runs, so a script sees 1 on the first call. A script may
    // return nullptr. Without a script, the reply names the pipeline but is neither valid nor
    // carries a code.
    std::unique_ptr<Result> process(const Frame&, const json&) override {
        ++calls;
        if (answer) return answer();
        auto r = std::make_unique<Result>();
        r->pipeline = "gridsampler";
        return r;
    }
};

// Inherits the pipeline's constructors and makes process_once public, so one pass can be run
// directly on a crop and box.
class ChainHarness : public DetectorPipeline {
public:
    using DetectorPipeline::DetectorPipeline;
    using DetectorPipeline::process_once;
};

class ChainTest : public ::testing::Test {
protected:
    // The fakes write into these logs, which the fixture owns. They therefore have to outlive
    // chain.
    testsupport::ScriptedAngleDetector::Log detLog;
    testsupport::FakeConstellationModel::Log modelLog;
    // Shared, so the test keeps a handle for counting calls and setting answers while the chain
    // holds the same sampler.
    std::shared_ptr<SpyGridSampler> spy = std::make_shared<SpyGridSampler>();
    std::unique_ptr<ChainHarness> chain;
    Frame crop;
    yolo::DetBox box;

    void SetUp() override {
        // Encodes a 16-digit payload as a 14 x 14 square symbol. The ASSERT in SetUp stops the
        // test if encoding fails.
        auto matrix = testsupport::encodeDataMatrix("1234567890123456", testsupport::SymbolSize::Square14);
        ASSERT_TRUE(matrix);
        const auto scene = testsupport::makeScene(*matrix, {76.3f, 75.8f}, 7.0, 0.1);
        // Mid-grey canvas the same size as the box below, so the detection covers the whole crop.
        cv::Mat image(152, 152, CV_8UC3, cv::Scalar::all(128));
        testsupport::drawScene(image, scene);
        crop.image = std::make_shared<const cv::Mat>(image);
        auto model = std::make_unique<testsupport::FakeConstellationModel>(
            testsupport::FakeConstellationModel::standardFields(), &modelLog);
        // The fake model renders the scene's heatmap through the identity affine. The scene's true
        // geometry is therefore what registration sees.
        model->render = [scene](const cv::Mat& c) {
            return testsupport::renderSceneHeatmap(scene, cv::Matx<double, 2, 3>(1, 0, 0, 0, 1, 0), c.cols, 152);
        };
        // The detector replays one default detection. The spy is the only grid sampler, and the
        // remaining engines are null.
        chain = std::make_unique<ChainHarness>(
            std::make_unique<testsupport::ScriptedAngleDetector>(
                std::vector<yolo::AngleDetection>{yolo::AngleDetection{}}, &detLog),
            std::move(model), nullptr, spy, nullptr);
        // The box spans the full 152 x 152 crop with score 1.0. Class 1 is reported as "dm_square"
        // in the candidate test.
        box.x1 = box.y1 = 0.0f;
        box.x2 = box.y2 = 152.0f;
        box.score = 1.0f;
        box.classId = 1;
    }

    // Each pass reuses the same chain, so the no-decode streak and any soft hold carry from one
    // pass to the next within a test.
    std::unique_ptr<Result> pass(const json& cfg) { return chain->process_once(crop, cfg, &box); }
};

// A frame with no image returns before any stage runs. It does not count as a failed decode, so
// the streak stays 0.
TEST_F(ChainTest, EmptyCropGivesOnlyThePipelineNameAndKeepsTheStreak) {
    Frame empty;
    const auto r = chain->process_once(empty, json::object(), &box);
    EXPECT_EQ(r->pipeline, "DetectorPipeline");
    EXPECT_FALSE(r->found);
    EXPECT_TRUE(r->reader.empty());
    EXPECT_EQ(chain->noDecodeStreak(), 0);
}

// The spy's default reply is not valid. The result is still marked found, at the registered
// quadrilateral, and attributed to the grid sampler.
TEST_F(ChainTest, RegisteredSquareWithoutAValidReadIsFoundAtTheRegisteredQuadrilateral) {
    const auto r = pass(json{{"loc_overlay", true}, {"stage_trace", true}});
    EXPECT_FALSE(r->valid);
    EXPECT_TRUE(r->found);
    EXPECT_EQ(r->reader, "gridsampler");
    ASSERT_TRUE(r->detection);
    ASSERT_TRUE(r->localizer);
    ASSERT_TRUE(r->localizer->quad);
    EXPECT_EQ(*r->detection->quad, *r->localizer->quad);
    EXPECT_EQ(r->detection->region, (std::array<int32_t, 4>{23, 23, 106, 106}));  // 0.7 of 152
    // The result's integer quad lists the normalised corners in reverse order, scaled by 152 and
    // truncated: r->quad[0] comes from detection quad[3].
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f& c = (*r->detection->quad)[3 - i];
        EXPECT_EQ(r->quad[i], cv::Point(int(c.x * 152), int(c.y * 152)));
    }
    // No reader produced a valid read, so no winner is named. Registration succeeded with four
    // fits, and the raw path was not tried.
    EXPECT_EQ(r->stage_trace->winner, "");
    EXPECT_TRUE(r->stage_trace->registration_ok);
    EXPECT_EQ(r->stage_trace->reg_codes[0], 0);
    EXPECT_EQ(r->stage_trace->reg_fits, 4);
    EXPECT_FALSE(r->stage_trace->raw_tried);
    // One sampler call per pass. The missed decode raises the streak to 1.
    EXPECT_EQ(spy->calls, 1);
    EXPECT_EQ(chain->noDecodeStreak(), 1);
}

TEST_F(ChainTest, PhaseSearchTriesEveryOffsetOfRadiusOne) {
    const auto r = pass(json{{"reg_phase_search", 1}, {"perf_timings", true}});
    // Radius 1 gives 8 offsets. The 9 sampler calls are the registered quadrilateral plus one per
    // offset. Every test here that reads r->stats also sets perf_timings.
    EXPECT_EQ(r->stats.at("dp.phase_tried"), 8.0);
    EXPECT_EQ(spy->calls, 9);
}

// The registered read gets nothing, so the refit retry chosen by reg_refit_all_peaks="retry" makes
// the second call. That call returns the valid read.
TEST_F(ChainTest, RefitIsReadWhenTheRegisteredQuadrilateralGivesNothing) {
    spy->answer = [this]() -> std::unique_ptr<Result> {
        // Call 1 gets nullptr, standing for "no result" from the registered quadrilateral.
        if (spy->calls < 2) return nullptr;
        auto r = std::make_unique<Result>();
        r->pipeline = "gridsampler";
        r->code = "1234567890123456";
        r->valid = true;
        return r;
    };
    const auto r = pass(json{{"reg_refit_all_peaks", "retry"}, {"stage_trace", true}, {"perf_timings", true}});
    EXPECT_TRUE(r->valid);
    ASSERT_TRUE(r->stage_trace);
    EXPECT_EQ(r->stage_trace->winner, "refit");
    EXPECT_EQ(r->stats.at("dp.n_reg_refit_retry"), 1.0);
    EXPECT_EQ(r->stats.at("dp.n_reg_refit_retry_valid"), 1.0);
    EXPECT_EQ(spy->calls, 2);
    // A valid read resets the streak to 0.
    EXPECT_EQ(chain->noDecodeStreak(), 0);
}

TEST_F(ChainTest, LPolarityInvertsTheWarpsOfALightFinderOnly) {
    const json cfg{{"reader_polarity", "l"}, {"perf_timings", true}};
    // The drawn symbol has dark modules on grey, so the verdict is -1 and no warp is inverted.
    const auto dark = pass(cfg);
    EXPECT_EQ(dark->stats.at("dp.n_l_polarity"), 1.0);
    EXPECT_EQ(dark->stats.at("dp.l_polarity_verdict"), -1.0);
    // A count of 0 means the key is absent, not that it is present with value 0.
    EXPECT_EQ(dark->stats.count("dp.n_l_polarity_invert"), 0u);

    cv::Mat light;
    // Inverting every pixel turns the symbol into light modules. The verdict flips to 1, and at
    // least one warp is inverted before decoding.
    cv::bitwise_not(*crop.image, light);  // light modules on a dark item
    crop.image = std::make_shared<const cv::Mat>(light);
    const auto r = pass(cfg);
    EXPECT_EQ(r->stats.at("dp.l_polarity_verdict"), 1.0);
    EXPECT_GE(r->stats.at("dp.n_l_polarity_invert"), 1.0);
}

// Every call returns the same valid read marked as the soft route.
TEST_F(ChainTest, SoftReadIsHeldUntilItIsSeenAgain) {
    spy->answer = [] {
        auto r = std::make_unique<Result>();
        r->pipeline = "gridsampler";
        r->code = "1234567890123456";
        r->valid = true;
        r->route = "dmdecode_soft";
        return r;
    };
    const json cfg{{"soft_confirm_enabled", true}, {"perf_timings", true}};
    // The first soft read is withheld. No code or validity is reported, and the pass counts toward
    // the streak.
    const auto first = pass(cfg);
    EXPECT_FALSE(first->valid);
    EXPECT_TRUE(first->code.empty());
    EXPECT_TRUE(first->found);  // registration still located it
    EXPECT_EQ(first->stats.at("dp.soft_candidate"), 1.0);
    EXPECT_EQ(chain->noDecodeStreak(), 1);

    // The same code on the next pass confirms the held read. The stat shows the streak of 1
    // carried in from the first pass, while the chain's counter ends at 0.
    const auto second = pass(cfg);
    EXPECT_TRUE(second->valid);
    EXPECT_EQ(second->code, "1234567890123456");
    EXPECT_EQ(second->stats.at("dp.soft_confirmed"), 1.0);
    EXPECT_EQ(second->stats.at("dp.no_decode_streak"), 1.0);
    EXPECT_EQ(chain->noDecodeStreak(), 0);
}

TEST_F(ChainTest, CandidateOnlyStopWhenTheDetectorThresholdIsAboveTheOverride) {
    // det_conf 1.5 is above the box's score of 1.0, while roi_candidate_conf 0.5 still admits it.
    // The box is reported as a candidate only: not found, no stage trace, and the sampler is never
    // called.
    const auto r = pass(json{{"det_conf", 1.5}, {"roi_candidate_conf", 0.5}, {"roi_highlight", true},
                             {"stage_trace", true}});
    EXPECT_FALSE(r->found);
    EXPECT_FALSE(r->stage_trace);
    ASSERT_TRUE(r->localizer);
    EXPECT_EQ(r->localizer->box, cv::Rect(0, 0, 152, 152));
    EXPECT_EQ(r->localizer->class_name, "dm_square");
    EXPECT_EQ(spy->calls, 0);
    // A candidate-only pass counts as a pass without a decode.
    EXPECT_EQ(chain->noDecodeStreak(), 1);
}

TEST_F(ChainTest, UnknownOrientationModeWarnsOnce) {
    ::testing::internal::CaptureStderr();
    // Two passes on the same chain give the warning two chances to appear.
    pass(json{{"mu_orient_mode", "fixed4"}});
    pass(json{{"mu_orient_mode", "fixed4"}});
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "[detector] неизвестный mu_orient_mode='fixed4', работаю как 'brute'\n";
    // A second search starting just after the first match proves the line was written only once.
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

TEST_F(ChainTest, DumpFolderThatCannotBeMadeEndsThePass) {
    // The process id makes the name unique per process. A regular file is written here so that the
    // folder below cannot be created beneath it.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("orvel_chain_test_" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    try {
        // The pass must throw before returning. If it returns normally, the test fails.
        pass(json{{"mu_dump_dir", (file / "sub").string()}});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("mu dump directory: "));
    }
    std::filesystem::remove(file);
}

TEST_F(ChainTest, CancelledTokenEndsThePass) {
    // The token lives on the stack. The chain is given nullptr at the end so it holds no pointer
    // to the token once it goes out of scope.
    CancelToken token;
    chain->setCancelToken(&token);
    token.cancel();
    // The token is already cancelled before the pass, so the chain throws OperationCancelled
    // rather than returning a result.
    EXPECT_THROW(pass(json::object()), OperationCancelled);
    chain->setCancelToken(nullptr);
}

}  // namespace
}  // namespace orvel::pipeline
