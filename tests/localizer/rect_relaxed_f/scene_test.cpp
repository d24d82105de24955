// Geometry, pitch, candidates and lattice on generated scenes of real 8 x 32
// symbols, in both orientations, at several angles and pitches.
#include <gtest/gtest.h>

#include <cmath>

#include "localizer/rect_relaxed_f/candidates.h"
#include "localizer/rect_relaxed_f/geometry.h"
#include "localizer/rect_relaxed_f/grid.h"
#include "localizer/rect_relaxed_f/pitch.h"
#include "support/rect_scene/rect_scene.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

using testsupport::makeRectScene;
using testsupport::RectOrientation;
using testsupport::RectScene;
using testsupport::RectSceneOptions;

const char* name(RectOrientation o) { return o == RectOrientation::Upright ? "upright" : "half turn"; }

struct Outcome {
    GeometryContext ctx;
    RowPitchEstimate rowPitch;
    std::vector<RelaxedCandidate> candidates;
    RelaxedGrid grid;
    double meanError = 0.0;  // recovered against true module centres, pixels
    double maxError = 0.0;
};

// The default read order's first steps, as the decoder runs them.
Outcome run(const RectScene& s) {
    Outcome out;
    out.ctx = buildGeometryContext(s.ch1Peaks, s.rowAngleDeg, s.rowPitchPrior);
    if (!out.ctx.ok) return out;
    out.rowPitch = allCodeRowPitch(s.heatmap, s.box, out.ctx);
    double p = out.rowPitch.ok ? out.rowPitch.pitch : out.ctx.rowPitchPrior;
    FramePeaks peaks = framePeaksHalfCell(s.heatmap, 0, 0.3f, s.box);
    std::span<const float> ch0(s.heatmap.data.data(),
                               static_cast<size_t>(s.heatmap.height) * s.heatmap.width);
    out.candidates = generateRelaxedCandidates(ch0, s.heatmap.height, s.heatmap.width, s.box, peaks,
                                               out.ctx, false, 3, {0.95 * p, p, 1.05 * p}, {});
    if (out.candidates.empty()) return out;
    out.grid = recoverGrid(out.candidates[0], out.ctx, {});
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 32; ++k) {
            cv::Point2d d = cv::Point2d(out.grid.grid[r][k].x, out.grid.grid[r][k].y) - s.grid[r][k];
            double e = std::hypot(d.x, d.y);
            out.meanError += e / 256.0;
            out.maxError = std::max(out.maxError, e);
        }
    return out;
}

// The best candidate must name the true alignment pair: the alternating
// column on the true side, the solid column's finder end on the finder row,
// and the alternating column's dark modules on the rows that hold them.
void expectTrueCandidate(const RectScene& s, const RelaxedCandidate& c, const std::string& what) {
    EXPECT_EQ(c.colSign, s.flipRowsOnly ? -1 : 1) << what;
    cv::Point2d finderModule = s.grid[0][s.solidColumn];
    cv::Point2d d = c.solidPredicted[c.finderEnd] - finderModule;
    EXPECT_LT(std::hypot(d.x, d.y), 0.5 * s.rowPitch) << what;
    // Dark alternating modules sit on grid rows 0, 2, 4, 6: solid points
    // finderEnd, finderEnd -/+ 2, ...
    EXPECT_EQ(c.parity, c.finderEnd % 2) << what;
}

TEST(RectScenes, AlignedScenesRecoverTheLatticeExactly) {
    // Module centres on cell centres: heatmap peaks carry no quantisation error.
    for (auto orientation : {RectOrientation::Upright, RectOrientation::HalfTurn})
        for (double pitch : {8.0, 10.0}) {
            RectSceneOptions o;
            o.orientation = orientation;
            o.pitch = pitch;
            o.offset = {0.0, 0.0};
            o.alignModulesToCells = true;
            o.renderFrame = false;
            RectScene s = makeRectScene(o);
            std::string what = std::string(name(orientation)) + " pitch " + std::to_string(pitch);
            Outcome out = run(s);
            ASSERT_TRUE(out.ctx.ok) << what << ": " << out.ctx.reason;
            EXPECT_NEAR(out.ctx.longPitch, s.longPitch, 0.05 * s.longPitch) << what;
            EXPECT_NEAR(out.ctx.shortPitch, s.rowPitch, 0.05 * s.rowPitch) << what;
            ASSERT_TRUE(out.rowPitch.ok) << what;
            EXPECT_NEAR(out.rowPitch.pitch, s.rowPitch, 0.05 * s.rowPitch) << what;
            ASSERT_FALSE(out.candidates.empty()) << what;
            expectTrueCandidate(s, out.candidates[0], what);
            ASSERT_TRUE(out.grid.ok) << what << ": " << out.grid.reason;
            EXPECT_EQ(out.grid.flipRowsOnly, s.flipRowsOnly) << what;
            EXPECT_LT(out.maxError, 0.3) << what;
        }
}

TEST(RectScenes, RotatedScenesInBothOrientations) {
    struct Case {
        double pitch, rotation, perspective;
    };
    const Case cases[] = {
        {8.0, -25.0, 0.0}, {8.5, 7.0, 0.0},  {9.0, 33.0, 0.0},   {9.5, -12.0, 0.0},
        {10.0, 18.0, 0.0}, {11.0, -38.0, 0.0}, {11.0, 3.0, 0.0}, {8.0, 12.0, 0.002},
        {10.5, -20.0, 0.002}, {9.0, 0.0, -0.002},
    };
    for (auto orientation : {RectOrientation::Upright, RectOrientation::HalfTurn})
        for (const auto& c : cases) {
            RectSceneOptions o;
            o.orientation = orientation;
            o.pitch = c.pitch;
            o.rotationDeg = c.rotation;
            o.perspective = c.perspective;
            o.renderFrame = false;
            o.seed = static_cast<uint32_t>(c.pitch * 10 + c.rotation);
            RectScene s = makeRectScene(o);
            std::string what = std::string(name(orientation)) + " pitch " + std::to_string(c.pitch) +
                               " rotation " + std::to_string(c.rotation) + " perspective " +
                               std::to_string(c.perspective);
            Outcome out = run(s);
            ASSERT_TRUE(out.ctx.ok) << what << ": " << out.ctx.reason;
            // Spacings of single-cell peaks at 2 px per cell: within one cell.
            EXPECT_NEAR(out.ctx.longPitch, s.longPitch, 2.0) << what;
            EXPECT_NEAR(out.ctx.shortPitch, s.rowPitch, 2.0) << what;
            // The row pitch from many pairs is sharper.
            ASSERT_TRUE(out.rowPitch.ok) << what;
            EXPECT_NEAR(out.rowPitch.pitch, s.rowPitch, 0.05 * s.rowPitch) << what;
            ASSERT_FALSE(out.candidates.empty()) << what;
            expectTrueCandidate(s, out.candidates[0], what);
            ASSERT_TRUE(out.grid.ok) << what << ": " << out.grid.reason;
            EXPECT_EQ(out.grid.flipRowsOnly, s.flipRowsOnly) << what;
            // Every recovered centre stays well inside its true module.
            EXPECT_LT(out.meanError, 1.2) << what;
            EXPECT_LT(out.maxError, 0.4 * c.pitch) << what;
        }
}

TEST(RectScenes, RowDirectionGivenTowardsTheFinder) {
    // The registration may report the short arm's direction either way.
    RectSceneOptions o;
    o.rotationDeg = 15.0;
    o.rowAngleTowardFinder = true;
    o.renderFrame = false;
    RectScene s = makeRectScene(o);
    Outcome out = run(s);
    ASSERT_FALSE(out.candidates.empty());
    expectTrueCandidate(s, out.candidates[0], "toward the finder");
    ASSERT_TRUE(out.grid.ok);
    EXPECT_LT(out.maxError, 0.4 * o.pitch);
}

TEST(RectScenes, RobustRowHypothesesAndLongArmPitch) {
    for (auto orientation : {RectOrientation::Upright, RectOrientation::HalfTurn}) {
        RectSceneOptions o;
        o.orientation = orientation;
        o.pitch = 9.5;
        o.rotationDeg = -17.0;
        o.rowPitchScale = 1.1;  // a poor prior
        o.renderFrame = false;
        RectScene s = makeRectScene(o);
        GeometryContext ctx = buildGeometryContext(s.ch1Peaks, s.rowAngleDeg, s.rowPitchPrior);
        ASSERT_TRUE(ctx.ok) << ctx.reason;
        PitchHypotheses rows = robustRowPitchHypotheses(s.heatmap, s.box, ctx, 3);
        ASSERT_TRUE(rows.ok) << name(orientation);
        EXPECT_NEAR(rows.hypotheses[0].pitch, s.rowPitch, 0.05 * s.rowPitch) << name(orientation);
        PitchHypotheses line = robustLinePitchHypotheses(ctx.longPoints, ctx.longDir, 31, 3);
        ASSERT_TRUE(line.ok) << name(orientation);
        EXPECT_NEAR(line.hypotheses[0].pitch, s.longPitch, 0.05 * s.longPitch) << name(orientation);
    }
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
