// Alignment-pair hypotheses on hand-placed channel-0 peaks: seeds, finder
// distance, the skipped finder row, scores, thinning and the stop predicate.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "localizer/rect_relaxed_f/candidates.h"
#include "localizer/rect_relaxed_f/detail/candidates.h"
#include "support/rect_scene/rect_scene.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

// The long arm runs along y = 0 from x = 0 to x = 310 (32 modules of 10 px);
// rows step up (-y) by 10 px. The solid column stands at x = solidX with its
// finder-row module `lift` pixels above the long arm, the alternating column
// beside it at solidX + side * 10 (dark on the finder row and every other).
struct Fixture {
    GeometryContext ctx;
    FramePeaks peaks;
    CropBox box{-50.0, -150.0, 400.0, 200.0, 100, 200};
    std::vector<float> values = std::vector<float>(100 * 200, 0.0f);  // all light

    explicit Fixture(double solidX = 160.0, int side = -1, double lift = 0.0,
                     std::vector<int> solidRows = {0, 1, 2, 3, 4, 5, 6, 7}) {
        ctx.ok = true;
        ctx.longPoint = {155.0, 0.0};
        ctx.longDir = {1.0, 0.0};
        ctx.axis = {1.0, 0.0};
        ctx.span = 310.0;
        ctx.axisOrigin = 0.0;
        ctx.rowDir = {0.0, -1.0};
        ctx.longPitch = 10.0;
        ctx.rowPitchPrior = 10.0;
        for (int r : solidRows) add({solidX, -lift - 10.0 * r});
        for (int r = 0; r < 8; r += 2) add({solidX + side * 10.0, -lift - 10.0 * r});
    }
    void add(cv::Point2d p) {
        peaks.points.push_back(p);
        peaks.values.push_back(0.9);
    }
    std::vector<RelaxedCandidate> run(bool skip, int capacity = 50,
                                      std::array<double, 3> pitches = {10.0, 10.0, 10.0},
                                      StopPredicate stop = {}) const {
        return generateRelaxedCandidates(values, 100, 200, box, peaks, ctx, skip, capacity,
                                         pitches, stop);
    }
};

int bestSolidCount(const std::vector<RelaxedCandidate>& list) {
    int best = 0;
    for (const auto& c : list) best = std::max(best, c.solidCount);
    return best;
}

TEST(RelaxedCandidates, CleanPairGivesTheTrueHypothesisFirst) {
    Fixture f;
    auto list = f.run(false, 3);
    ASSERT_FALSE(list.empty());
    const RelaxedCandidate& c = list[0];
    EXPECT_EQ(c.solidCount, 8);
    EXPECT_EQ(c.timingCount, 4);
    EXPECT_EQ(c.colSign, -1);
    EXPECT_EQ(c.parity, c.finderEnd == 0 ? 0 : 1);
    EXPECT_DOUBLE_EQ(c.finderDistance, 0.0);
    EXPECT_DOUBLE_EQ(c.finderScore, 1.0);
    EXPECT_NEAR(c.seedPosition, 160.0 / 310.0, 1e-12);
    EXPECT_NEAR(c.angleError, 0.0, 1e-9);
    // 2 * 8/8 + 1.6 * 4/4 + 0.55 * 0.9 + 0.45 * 0.9, nothing off, all light, no pitch penalty.
    EXPECT_NEAR(c.baseScore, 4.5, 1e-12);
    EXPECT_NEAR(c.score, 7.0, 1e-12);
    EXPECT_EQ(c.solidPoints[c.finderEnd], cv::Point2d(160.0, 0.0));
    EXPECT_LE(list.size(), 3u);
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i].score, list[i - 1].score);
}

TEST(RelaxedCandidates, AlternatingColumnOnTheOtherSide) {
    Fixture f(160.0, +1);
    auto list = f.run(false, 3);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].colSign, 1);
}

TEST(RelaxedCandidates, SeedsLieBetween035And065OfTheLongArm) {
    struct Case {
        double u;
        int side;  // alternating column away from the window, so that it seeds nothing
        bool expected;
    };
    const Case cases[] = {{0.34, -1, false}, {0.35, -1, true}, {0.65, +1, true}, {0.66, +1, false}};
    for (const auto& c : cases) {
        Fixture f(c.u * 310.0, c.side);
        EXPECT_EQ(!f.run(false).empty(), c.expected) << c.u;
    }
}

TEST(RelaxedCandidates, ColumnEndingFarFromTheLongArmIsNotConsidered) {
    // The column that matches all 8 peaks ends 1.4 or 1.6 row pitches from the
    // long arm; one shifted a row towards the arm still matches 7.
    Fixture near(160.0, -1, 14.0);
    EXPECT_EQ(bestSolidCount(near.run(false)), 8);
    Fixture far(160.0, -1, 16.0);
    auto list = far.run(false);
    EXPECT_EQ(bestSolidCount(list), 7);
    for (const auto& c : list) EXPECT_LE(c.finderDistance, 1.5);
}

TEST(RelaxedCandidates, SkippedFinderRowNeverCounts) {
    Fixture f;
    auto list = f.run(true, 3);
    ASSERT_FALSE(list.empty());
    const RelaxedCandidate& c = list[0];
    EXPECT_TRUE(c.skipFinderRow);
    EXPECT_EQ(c.solidCount, 7);
    EXPECT_FALSE(c.solidMatched[c.finderEnd]);
    // One alternating point sits on the finder row: 3 expected, 3 counted.
    EXPECT_EQ(c.timingCount, 3);
    // 2 * 7/7 + 1.6 * 3/3 + 0.9 + 2.5: rowCount 7, expected 3.
    EXPECT_NEAR(c.score, 7.0, 1e-12);

    // Five peaks including the finder row: enough without the skip, too few with it.
    Fixture five(160.0, -1, 0.0, {0, 1, 2, 3, 4});
    EXPECT_EQ(bestSolidCount(five.run(false)), 5);
    EXPECT_TRUE(five.run(true).empty());
}

TEST(RelaxedCandidates, PitchAwayFromThePriorCostsItsLogRatio) {
    Fixture f;
    auto atPrior = f.run(false, 1);
    f.ctx.rowPitchPrior = 10.0 / 1.05;
    auto off = f.run(false, 1);
    ASSERT_EQ(atPrior.size(), 1u);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_NEAR(atPrior[0].baseScore - off[0].baseScore, 0.2 * std::log(1.05), 1e-12);
}

TEST(RelaxedCandidates, StopPredicate) {
    Fixture f;
    int calls = 0;
    auto stopped = f.run(false, 3, {10.0, 10.0, 10.0}, [&] {
        ++calls;
        return true;
    });
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(calls, 1);
    // A predicate is asked once per seed and pitch while it says go on.
    calls = 0;
    auto all = f.run(false, 3, {10.0, 10.0, 10.0}, [&] {
        ++calls;
        return false;
    });
    EXPECT_FALSE(all.empty());
    int seeds = 12;  // 8 solid and 4 alternating peaks lie in the window
    EXPECT_EQ(calls, 3 * seeds);
}

TEST(RelaxedCandidates, NoSeedsOrNoPeaks) {
    Fixture f;
    FramePeaks none;
    EXPECT_TRUE(generateRelaxedCandidates(f.values, 100, 200, f.box, none, f.ctx, false, 3,
                                          {10.0, 10.0, 10.0}, {})
                    .empty());
}

RelaxedCandidate at(double score, int colSign, double x, double pitch) {
    RelaxedCandidate c;
    c.score = score;
    c.colSign = colSign;
    c.rowPitch = pitch;
    for (int k = 0; k < 8; ++k) c.solidPredicted[k] = {x, -pitch * k};
    return c;
}

TEST(CandidateThinning, MirrorsAndNearCopies) {
    struct Case {
        const char* name;
        RelaxedCandidate second;
        size_t kept;
    };
    // The first: mean solid point at (0, -24.5), pitch 7.0.
    RelaxedCandidate first = at(5.0, -1, 0.0, 7.0);
    // A second candidate whose mean solid point lies `dist` pixels to the side.
    auto shifted = [](int colSign, double pitch, double dist) {
        RelaxedCandidate c = at(4.0, colSign, dist, pitch);
        for (auto& p : c.solidPredicted) p.y += pitch * 3.5 - 24.5;
        return c;
    };
    const Case cases[] = {
        {"same side, 5 % pitch apart", shifted(-1, 7.35, 0.3 * 7.35), 1},
        {"opposite side", shifted(+1, 7.35, 0.3 * 7.35), 2},
        {"same side, half a pitch apart", shifted(-1, 7.35, 0.5 * 7.35), 2},
        {"same side, 15 % pitch apart", shifted(-1, 8.05, 0.3 * 8.05), 2},
    };
    for (const auto& c : cases) {
        auto out = detail::thinCandidates({first, c.second}, 3);
        ASSERT_EQ(out.size(), c.kept) << c.name;
        EXPECT_DOUBLE_EQ(out[0].score, 5.0) << c.name;
    }
}

TEST(CandidateThinning, CapacityIsCheckedAfterEachAppend) {
    std::vector<RelaxedCandidate> list;
    for (int i = 0; i < 5; ++i) list.push_back(at(5.0 - i, 1, 100.0 * i, 7.0));
    EXPECT_EQ(detail::thinCandidates(list, 0).size(), 1u);
    EXPECT_EQ(detail::thinCandidates(list, 3).size(), 3u);
    EXPECT_EQ(detail::thinCandidates(list, 12).size(), 5u);
    EXPECT_TRUE(detail::thinCandidates({}, 0).empty());
}

void expectSameCandidates(const std::vector<RelaxedCandidate>& got,
                          const std::vector<RelaxedCandidate>& expected, const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        const RelaxedCandidate &g = got[i], &e = expected[i];
        EXPECT_EQ(g.score, e.score) << what << " " << i;
        EXPECT_EQ(g.baseScore, e.baseScore) << what << " " << i;
        EXPECT_EQ(g.angleError, e.angleError) << what << " " << i;
        EXPECT_EQ(g.rowPitch, e.rowPitch) << what << " " << i;
        EXPECT_EQ(g.seedPosition, e.seedPosition) << what << " " << i;
        EXPECT_EQ(g.solidPeak, e.solidPeak) << what << " " << i;
        EXPECT_EQ(g.solidMatched, e.solidMatched) << what << " " << i;
        EXPECT_EQ(g.solidDistance, e.solidDistance) << what << " " << i;
        EXPECT_EQ(g.timingPeak, e.timingPeak) << what << " " << i;
        EXPECT_EQ(g.timingMatched, e.timingMatched) << what << " " << i;
        EXPECT_EQ(g.timingDistance, e.timingDistance) << what << " " << i;
        EXPECT_EQ(g.solidPoints, e.solidPoints) << what << " " << i;
        EXPECT_EQ(g.rowSign, e.rowSign) << what << " " << i;
        EXPECT_EQ(g.colSign, e.colSign) << what << " " << i;
        EXPECT_EQ(g.parity, e.parity) << what << " " << i;
        EXPECT_EQ(g.finderEnd, e.finderEnd) << what << " " << i;
        EXPECT_EQ(g.skipFinderRow, e.skipFinderRow) << what << " " << i;
    }
}

// Both lists come from one search that matches each hypothesis's points to
// the peaks once; what counts differs between them (the skipped finder row),
// and so does when each list gives a hypothesis up. On generated scenes,
// clean, with channel 0 showing other data and with a noisy map, the lists
// must be those of two searches, also when a stop ends the search.
TEST(RelaxedCandidateLists, SameAsTwoSearches) {
    struct Case {
        const char* name;
        bool scramble;
        double heatmapNoise;
        double rotation;
    };
    for (const Case& c : {Case{"clean", false, 0.0, 7.0}, Case{"other data", true, 0.0, -13.0},
                          Case{"noisy map", true, 0.08, 21.0}}) {
        testsupport::RectSceneOptions o;
        o.scrambleChannel0Data = c.scramble;
        o.heatmapNoise = c.heatmapNoise;
        o.rotationDeg = c.rotation;
        o.pitch = 9.5;
        o.renderFrame = false;
        const testsupport::RectScene s = testsupport::makeRectScene(o);
        const GeometryContext ctx = buildGeometryContext(s.ch1Peaks, s.rowAngleDeg, s.rowPitchPrior, {});
        ASSERT_TRUE(ctx.ok) << c.name;
        const FramePeaks peaks = framePeaksHalfCell(s.heatmap, 0, 0.3f, s.box);
        const std::span<const float> ch0(s.heatmap.data.data(),
                                         static_cast<size_t>(s.heatmap.height) * s.heatmap.width);
        const std::array<double, 3> pitches = {0.95 * s.rowPitch, s.rowPitch, 1.05 * s.rowPitch};
        for (int capacity : {3, 12}) {
            const std::string what = std::string(c.name) + " capacity " + std::to_string(capacity);
            const RelaxedCandidateLists both = generateRelaxedCandidateLists(
                ch0, s.heatmap.height, s.heatmap.width, s.box, peaks, ctx, capacity, pitches, {});
            EXPECT_FALSE(both.plain.empty()) << what;
            expectSameCandidates(both.plain,
                                 generateRelaxedCandidates(ch0, s.heatmap.height, s.heatmap.width, s.box,
                                                           peaks, ctx, false, capacity, pitches, {}),
                                 what + " plain");
            expectSameCandidates(both.skipFinderRow,
                                 generateRelaxedCandidates(ch0, s.heatmap.height, s.heatmap.width, s.box,
                                                           peaks, ctx, true, capacity, pitches, {}),
                                 what + " skipping the finder row");
        }
        // Stopped at the fifth question: the first list as far as it got, the second empty.
        int asked = 0;
        const StopPredicate stopAtFive = [&] { return ++asked >= 5; };
        const RelaxedCandidateLists stopped = generateRelaxedCandidateLists(
            ch0, s.heatmap.height, s.heatmap.width, s.box, peaks, ctx, 12, pitches, stopAtFive);
        asked = 0;
        expectSameCandidates(stopped.plain,
                             generateRelaxedCandidates(ch0, s.heatmap.height, s.heatmap.width, s.box, peaks,
                                                       ctx, false, 12, pitches, stopAtFive),
                             std::string(c.name) + " stopped");
        EXPECT_TRUE(stopped.skipFinderRow.empty()) << c.name;
    }
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
