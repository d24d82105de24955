// The joint mode (lattice from line registration's sides) and the fixed-grid
// mode (the caller's lattice, with its phase search).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "localizer/rect_relaxed_f/detail/modes.h"
#include "localizer/rect_relaxed_f/driver.h"
#include "support/rect_scene/rect_scene.h"
#include "support/rect_scene/relaxed_read.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

using testsupport::frozenClock;
using testsupport::readRelaxed;
using testsupport::makeRectScene;
using testsupport::moduleCentre;
using testsupport::registeredGridOf;
using testsupport::trueRegistration;
using testsupport::RectOrientation;
using testsupport::RectScene;
using testsupport::RectSceneOptions;

// Blur grows with the pitch and noise is fixed. The seed differs per case yet is reproducible:
// pitch 9 at 8° gives 9·10 + 8 + 3 = 101.
RectScene scene(RectOrientation o, double pitch, double rotation, bool scramble = false) {
    RectSceneOptions opt;
    opt.orientation = o;
    opt.pitch = pitch;
    opt.rotationDeg = rotation;
    // When scrambled, channel 0 carries other data, so only a pixel read can give the text.
    opt.scrambleChannel0Data = scramble;
    opt.blurSigma = 0.3 * pitch;  // a microscope's soft focus: module centres stand out
    opt.noiseSigma = 3.0;
    opt.seed = static_cast<uint32_t>(pitch * 10 + rotation + 3);
    return makeRectScene(opt);
}


// Frame position of lattice point (row, column) in the joint mode's lattice:
// row 0 the finder row, column 31 the finder column (a half turn).
cv::Point2d jointTruth(const RectScene& s, int r, int c) { return moduleCentre(s, 7 - r, 31 - c); }

// Worst Euclidean distance over all 256 lattice points between the float grid and the joint mode's
// true lattice.
double maxError(const RectScene& s, const ModuleGrid& g) {
    double worst = 0.0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            cv::Point2d d = cv::Point2d(g[r][c].x, g[r][c].y) - jointTruth(s, r, c);
            worst = std::max(worst, std::hypot(d.x, d.y));
        }
    return worst;
}

struct SceneCase {
    RectOrientation orientation;
    double pitch, rotation;
};
// Both orientations, pitches 8 to 11 and rotations from -25° to 17°.
const SceneCase kScenes[] = {{RectOrientation::Upright, 9.0, 8.0},
                             {RectOrientation::Upright, 11.0, -25.0},
                             {RectOrientation::HalfTurn, 10.0, 17.0},
                             {RectOrientation::HalfTurn, 8.0, -4.0}};

TEST(JointMode, ReadsTheLatticeBetweenTheRegisteredCorners) {
    for (const auto& c : kScenes)
        for (bool scramble : {false, true}) {
            RectScene s = scene(c.orientation, c.pitch, c.rotation, scramble);
            const std::string what = std::to_string(c.pitch) + " " + std::to_string(c.rotation) +
                                     (scramble ? " scrambled" : "");
            // The options hold only a pointer to reg, so reg must outlive readRelaxed.
            RegDiagnostics reg = trueRegistration(s);
            RectRelaxedFOptions o = frozenClock();
            o.jointRegistration = &reg;
            RectRelaxedFStats st;
            auto r = readRelaxed(s, o, &st);
            ASSERT_TRUE(r) << what;
            EXPECT_EQ(r->attempt.text, s.text) << what;
            // A clean scene reads from channel 0 alone. A scrambled one needs one more read from
            // the pixels.
            EXPECT_EQ(r->stage, scramble ? "pixel" : "ch0") << what;
            EXPECT_EQ(st.ch0Reads, 1);
            EXPECT_EQ(st.pixelReads, scramble ? 1 : 0);
            // Zero candidates and no trials show the joint mode finished without falling back.
            EXPECT_EQ(st.candidates, 0) << "the general mode did not run";
            EXPECT_TRUE(st.trials.empty());
            EXPECT_GE(st.margin, 0.0);
            EXPECT_GT(st.finderScore, 0.0);
            // For pitch 9 the bound is 2.7 px.
            EXPECT_LT(maxError(s, r->grid), 0.3 * c.pitch) << what;
            // The quad lies half a module outside the corner modules.
            cv::Point2d q0 = cv::Point2d(r->quad[0].x, r->quad[0].y) - moduleCentre(s, 7.5, 31.5);
            EXPECT_LT(std::hypot(q0.x, q0.y), 0.4 * c.pitch) << what;
        }
}

TEST(JointMode, ReadsRefinedLinesAndFallsBackToTheFittedOnes) {
    RectScene s = scene(RectOrientation::Upright, 10.0, 12.0);
    const RegDiagnostics truth = trueRegistration(s);
    // Refined sides carry the true lines; their peak fits are off by two modules.
    RegDiagnostics refined = truth;
    for (auto& side : refined.sides) {
        side.refined = true;
        side.refined_point = {side.line[0], side.line[1]};
        side.refined_dir = {side.line[2], side.line[3]};
        side.refined_first = side.first;
        side.refined_last = side.last;
        // (line[3], -line[2]) is normal to the direction (line[2], line[3]), so the fitted line
        // moves two pitches sideways. The ends also move by (40, 40). Only the refined fields
        // still hold the truth.
        side.line[0] += 2.0f * refined.pitch * side.line[3];
        side.line[1] -= 2.0f * refined.pitch * side.line[2];
        side.first = side.first + cv::Point2f(40.f, 40.f);
        side.last = side.last + cv::Point2f(40.f, 40.f);
    }
    // Unrefined sides with stale refined fields: the fitted lines count.
    RegDiagnostics fitted = truth;
    for (auto& side : fitted.sides) {
        // The refined fields point far away with a non-unit direction. A lattice built from them
        // would fail the 3 px bound below.
        side.refined_point = {-500.f, -500.f};
        side.refined_dir = {1.f, 1.f};
    }
    for (const RegDiagnostics* reg : {&refined, &fitted}) {
        RectRelaxedFOptions o = frozenClock();
        o.jointRegistration = reg;
        RectRelaxedFStats st;
        auto r = readRelaxed(s, o, &st);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->attempt.text, s.text);
        EXPECT_EQ(st.candidates, 0);
        // With a pitch of 10, 3 px is under a third of a module.
        EXPECT_LT(maxError(s, r->grid), 3.0);
    }
}

// Each case spoils one input of the joint set-up. The read must still succeed through the general
// mode, shown by candidates and trials.
TEST(JointMode, SetUpFailuresHandOverToTheGeneralMode) {
    RectScene s = scene(RectOrientation::HalfTurn, 9.0, 10.0);
    struct Case {
        const char* what;
        std::function<void(RegDiagnostics&, RectScene&, RectRelaxedFOptions&)> spoil;
    };
    const Case cases[] = {
        {"registration failed", [](RegDiagnostics& d, RectScene&, RectRelaxedFOptions&) { d.status = 3; }},
        {"far corner moved", [](RegDiagnostics& d, RectScene&, RectRelaxedFOptions&) { d.far_corner_moved = true; }},
        {"two channels",
         [](RegDiagnostics&, RectScene& sc, RectRelaxedFOptions&) {
             // The data shrinks to two planes so its size matches the channel count.
             sc.heatmap.channels = 2;
             sc.heatmap.data.resize(size_t(2) * sc.heatmap.height * sc.heatmap.width);
         }},
        {"no timing side",
         [](RegDiagnostics& d, RectScene&, RectRelaxedFOptions&) { d.sides[1].role = d.sides[2].role = 1; }},
        {"a side without role", [](RegDiagnostics& d, RectScene&, RectRelaxedFOptions&) { d.sides[2].role = 0; }},
        {"timing list of 13 or more (the long timing side)",
         [](RegDiagnostics& d, RectScene&, RectRelaxedFOptions&) { d.sides[1].rect_length = 1e4f; }},
        {"timing list below 3",
         [](RegDiagnostics& d, RectScene&, RectRelaxedFOptions&) { d.sides[1].last = d.sides[1].first; }},
        {"parallel neighbour",
         [](RegDiagnostics& d, RectScene&, RectRelaxedFOptions&) {
             // Side 0 takes side 1's direction, making the neighbours parallel.
             d.sides[0].line[2] = d.sides[1].line[2];
             d.sides[0].line[3] = d.sides[1].line[3];
         }},
        {"support below the minimum",
         [](RegDiagnostics&, RectScene&, RectRelaxedFOptions& o) { o.jointMinSupport = 1e6; }},
    };
    for (const auto& c : cases) {
        // Each case spoils its own copies. The registration is always built from the unspoilt
        // scene.
        RectScene sc = s;
        RegDiagnostics reg = trueRegistration(s);
        RectRelaxedFOptions o = frozenClock();
        c.spoil(reg, sc, o);
        o.jointRegistration = &reg;
        RectRelaxedFStats st;
        auto r = readRelaxed(sc, o, &st);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->attempt.text, s.text) << c.what;
        EXPECT_GT(st.candidates, 0) << c.what;
        EXPECT_FALSE(st.trials.empty()) << c.what;
    }
}

// The clock cancels the token on its 1st, 5th or 40th reading. Each time the call must throw
// OperationCancelled. The sentinel -7 shows the stats' candidate count is left untouched.
TEST(JointMode, CancellationIsReportedAsCancellation) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 8.0, true);
    RegDiagnostics reg = trueRegistration(s);
    for (int at : {1, 5, 40}) {
        CancelToken token;
        // These are plain options because the clock lambda replaces the frozen one.
        RectRelaxedFOptions o;
        o.jointRegistration = &reg;
        int readings = 0;
        o.clock = [&] {
            if (++readings == at) token.cancel();
            return 0.0;
        };
        RectRelaxedFStats st;
        st.candidates = -7;
        EXPECT_THROW(readRelaxed(s, o, &st, &token), OperationCancelled) << at;
        EXPECT_EQ(st.candidates, -7);
    }
    // A spent budget in the refinement is no cancellation: the next mode ends the call.
    RectRelaxedFOptions o;
    o.jointRegistration = &reg;
    o.deadlineMs = 20.0;
    double now = 0.0;
    // Each reading advances the clock 1 ms, so the 20 ms budget runs out mid-call. This must end
    // in deadlineHit, not an exception.
    o.clock = [&] { return now += 1.0; };
    RectRelaxedFStats st;
    EXPECT_NO_THROW(readRelaxed(s, o, &st));
    EXPECT_TRUE(st.deadlineHit);
}

// The lattice is moved (25, -18) px off the truth. The corner search must not lower the score and
// must keep every offset within 10 px on each axis.
TEST(JointModePieces, OffsetsStayWithinTenPixels) {
    RectScene s = scene(RectOrientation::Upright, 10.0, 0.0);
    ModuleGrid far{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            cv::Point2d p = jointTruth(s, r, c) + cv::Point2d(25.0, -18.0);
            far[r][c] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
        }
    SharedPixelContext ctx = buildSharedPixelContext(s.frame, {far});
    ASSERT_TRUE(ctx.ok);
    const BorderMask mask = borderDarkMask(false);
    double score = finderContrastWithOffsets(far, CornerOffsets{}, ctx, mask);
    const double start = score;
    // The score is updated in place, hence the comparison with start afterwards.
    auto off = detail::searchCornerOffsets(far, ctx, mask, score, {});
    ASSERT_TRUE(off);
    EXPECT_GE(score, start);
    for (const auto& v : *off) {
        EXPECT_LE(std::fabs(v.x), 10.0);
        EXPECT_LE(std::fabs(v.y), 10.0);
    }
    // A stop predicate that always returns true yields no offsets.
    EXPECT_FALSE(detail::searchCornerOffsets(far, ctx, mask, score, [] { return true; }));
}

TEST(JointModePieces, TimingFitFindsTheModuleStep) {
    // |s| = √(0.36 + 8.41) ≈ 2.96, so a pitch of 3 agrees with the step and a pitch of 10 does
    // not. The middle point carries 0.1 px of noise.
    const cv::Point2d q(10, 20), s(0.6, 2.9);
    std::vector<cv::Point2d> timing = {q + 2 * s, q + 4 * s + cv::Point2d(0.1, 0), q + 6 * s};
    auto fit = detail::fitTimingSide(q, timing, 3.0, {});
    ASSERT_TRUE(fit.ok);
    EXPECT_NEAR(fit.step.x, s.x, 0.05);
    EXPECT_NEAR(fit.step.y, s.y, 0.05);
    // A step far from the pitch is refused.
    EXPECT_FALSE(detail::fitTimingSide(q, timing, 10.0, {}).ok);
    // A stop is reported as stopped, and not ok.
    auto stopped = detail::fitTimingSide(q, timing, 3.0, [] { return true; });
    EXPECT_FALSE(stopped.ok);
    EXPECT_TRUE(stopped.stopped);
}

// This measures against the scene's own lattice order, unlike maxError.
double latticeError(const RectScene& s, const ModuleGrid& g) {
    double worst = 0.0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            cv::Point2d d = cv::Point2d(g[r][c].x, g[r][c].y) - s.grid[r][c];
            worst = std::max(worst, std::hypot(d.x, d.y));
        }
    return worst;
}

TEST(FixedGridMode, ReadsTheTrueLatticeFromChannelZero) {
    for (const auto& c : kScenes) {
        RectScene s = scene(c.orientation, c.pitch, c.rotation);
        RectRelaxedFOptions o = frozenClock();
        // With zero shifts and the last argument false, the grid and quad come back unchanged. The
        // finder and phase statistics stay at zero.
        o.registeredGrid = registeredGridOf(s, 0.0, 0.0, false);
        RectRelaxedFStats st;
        auto r = readRelaxed(s, o, &st);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->attempt.text, s.text);
        EXPECT_EQ(r->stage, "ch0");
        EXPECT_EQ(r->grid, o.registeredGrid->grid);
        EXPECT_EQ(r->quad, o.registeredGrid->quad);
        EXPECT_EQ(st.ch0Reads, 1);
        EXPECT_EQ(st.pixelReads, 0);
        EXPECT_EQ(st.candidates, 0);
        EXPECT_EQ(st.finderScore, 0.0);
        EXPECT_EQ(st.rowPhase, 0.0);
        EXPECT_EQ(st.colPhaseEnd, 0.0);
    }
    // Channel 0 of other data: the pixels read it.
    RectScene s = scene(RectOrientation::HalfTurn, 10.0, 7.0, true);
    RectRelaxedFOptions o = frozenClock();
    o.registeredGrid = registeredGridOf(s, 0.0, 0.0, false);
    RectRelaxedFStats st;
    auto r = readRelaxed(s, o, &st);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stage, "pixel");
    EXPECT_EQ(st.pixelReads, 1);
}

TEST(FixedGridMode, PhaseSearchRecoversAShiftedLattice) {
    struct Shift {
        double row, col;
    };
    // Shifts are in module units: rows alone, columns alone, then both with opposite signs.
    const Shift shifts[] = {{0.3, 0.0}, {0.0, 0.3}, {-0.3, 0.3}};
    for (const auto& c : kScenes)
        for (const auto& sh : shifts) {
            RectScene s = scene(c.orientation, c.pitch, c.rotation, true);
            const std::string what = std::to_string(c.pitch) + " " + std::to_string(c.rotation) + " shift " +
                                     std::to_string(sh.row) + "," + std::to_string(sh.col);
            RectRelaxedFOptions o = frozenClock();
            o.registeredGrid = registeredGridOf(s, sh.row, sh.col, true);
            // For example, 0.3 module at pitch 10 is about 3 px, above the 2.5 px bound. This
            // proves the lattice really starts off.
            ASSERT_GT(latticeError(s, o.registeredGrid->grid), 0.25 * c.pitch);
            RectRelaxedFStats st;
            auto r = readRelaxed(s, o, &st);
            ASSERT_TRUE(r) << what;
            EXPECT_EQ(r->attempt.text, s.text) << what;
            // Each recovered phase is the applied shift negated: the search moves the lattice
            // back.
            EXPECT_NEAR(st.rowPhase, -sh.row, 0.1) << what;
            EXPECT_NEAR(st.rowPhaseEnd, -sh.row, 0.1) << what;
            EXPECT_NEAR(st.colPhase, -sh.col, 0.1) << what;
            EXPECT_NEAR(st.colPhaseEnd, -sh.col, 0.1) << what;
            EXPECT_GT(st.finderScore, 0.0);
            EXPECT_LT(latticeError(s, r->grid), 0.15 * c.pitch) << what;
            EXPECT_EQ(r->quad, o.registeredGrid->quad);
        }
}

TEST(FixedGridMode, HonoursCancellationAndTheDeadline) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 8.0);
    CancelToken token;
    // The token is cancelled before the call starts.
    token.cancel();
    RectRelaxedFOptions o = frozenClock();
    o.registeredGrid = registeredGridOf(s, 0.0, 0.0, true);
    RectRelaxedFStats st;
    EXPECT_THROW(readRelaxed(s, o, &st, &token), OperationCancelled);
    // frozenClock(0.0) makes the call end on its deadline before any channel-0 read.
    RectRelaxedFOptions late = frozenClock(0.0);
    late.registeredGrid = registeredGridOf(s, 0.0, 0.0, false);
    EXPECT_FALSE(readRelaxed(s, late, &st));
    EXPECT_EQ(st.ch0Reads, 0);
    EXPECT_TRUE(st.deadlineHit);
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
