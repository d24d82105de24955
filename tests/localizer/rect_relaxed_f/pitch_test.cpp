// Row and line pitch estimators: histogram window, peak and pair minimums,
// de-duplication, and the estimates on hand-placed peaks.
#include <gtest/gtest.h>

#include <cmath>

#include "localizer/rect_relaxed_f/detail/pitch.h"
#include "localizer/rect_relaxed_f/pitch.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

TEST(RowPitchHistogram, BinCountIsTheFloorOfTheDoubleQuotient) {
    struct Case {
        double prior;
        double lo;
        int bins;
    };
    // A prior of 10 gives 8.04 / 0.04, which is just below 201 in doubles.
    const Case cases[] = {{6.0, 3.5, 138}, {10.0, 5.0, 200}, {4.0, 3.5, 63}, {20.0, 10.0, 75}};
    for (const auto& c : cases) {
        auto w = detail::pitchHistogramWindow(c.prior);
        ASSERT_TRUE(w) << c.prior;
        EXPECT_DOUBLE_EQ(w->lo, c.lo) << c.prior;
        EXPECT_EQ(w->bins, c.bins) << c.prior;
    }
    EXPECT_FALSE(detail::pitchHistogramWindow(30.0));  // lo 15 above hi 13.04
}

TEST(PitchHypothesisDedup, WithinFiveAndAHalfPercentIsTheSamePitch) {
    PitchHypotheses h;
    EXPECT_TRUE(detail::appendDistinctHypothesis(h, {7.00, 1.0, 10}));
    EXPECT_FALSE(detail::appendDistinctHypothesis(h, {7.30, 0.9, 10}));  // 0.30 < 0.385
    EXPECT_TRUE(detail::appendDistinctHypothesis(h, {7.50, 0.8, 10}));
    ASSERT_EQ(h.hypotheses.size(), 2u);
    EXPECT_DOUBLE_EQ(h.hypotheses[1].pitch, 7.50);
}

// A heatmap of single-cell peaks at 2 frame pixels per cell, and a context
// with the long arm along +x and rows stepping up.
struct PeakField {
    Heatmap map;
    CropBox box{0.0, 0.0, 400.0, 400.0, 200, 200};
    GeometryContext ctx;

    PeakField() {
        map.channels = 2;
        map.height = 200;
        map.width = 200;
        map.data.assign(2u * 200 * 200, 0.0f);
        ctx.ok = true;
        ctx.longDir = {1, 0};
        ctx.rowDir = {0, -1};
        ctx.longPitch = 8.0;
        ctx.rowPitchPrior = 8.0;
    }
    // A column of `count` peaks 4 cells (8 px) apart, starting at cell (col, 150).
    void column(int col, int count) {
        for (int i = 0; i < count; ++i) map.data[static_cast<size_t>(150 - 4 * i) * 200 + col] = 0.9f;
    }
};

TEST(AllCodeRowPitch, NeedsSixteenPeaksPerThreshold) {
    for (int count : {15, 16}) {
        PeakField f;
        f.column(100, count);
        RowPitchEstimate e = allCodeRowPitch(f.map, f.box, f.ctx);
        EXPECT_EQ(e.ok, count == 16) << count;
        if (count == 16) {
            EXPECT_DOUBLE_EQ(e.pitch, 8.0);
            EXPECT_DOUBLE_EQ(e.allMedian, 8.0);
        } else {
            EXPECT_EQ(e.pairCount, 0);
        }
    }
}

TEST(AllCodeRowPitch, NeedsTwelveAcceptedPairsPerThreshold) {
    // A column of five gives 10 pairs, each column of two one more; the
    // remaining peaks stand alone, a column apart.
    for (int pairs : {11, 12}) {
        PeakField f;
        f.column(20, 5);
        int used = 5;
        for (int c = 0; c < pairs - 10; ++c, used += 2) f.column(40 + 10 * c, 2);
        for (int c = 0; used < 16; ++c, ++used) f.map.data[static_cast<size_t>(60) * 200 + 100 + 8 * c] = 0.9f;
        RowPitchEstimate e = allCodeRowPitch(f.map, f.box, f.ctx);
        EXPECT_EQ(e.ok, pairs == 12) << pairs;
        // All five thresholds see the same peaks.
        EXPECT_EQ(e.pairCount, pairs == 12 ? 5 * 12 : 0) << pairs;
    }
}

TEST(AllCodeRowPitch, AsksTheStopPredicateInsideItsPairLoop) {
    // A peak on every other cell of a 200 x 200 map: 10,000 peaks, 50
    // million pairs per threshold, far too many to go unchecked.
    PeakField f;
    for (int y = 0; y < 200; y += 2)
        for (int x = 0; x < 200; x += 2) f.map.data[static_cast<size_t>(y) * 200 + x] = 0.9f;
    int asked = 0;
    const auto stopOnThe = [&](int n) { return [&asked, n] { return ++asked >= n; }; };
    RowPitchEstimate e = allCodeRowPitch(f.map, f.box, f.ctx, stopOnThe(1));
    EXPECT_TRUE(e.stopped);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(asked, 1);  // before the first threshold's peaks
    asked = 0;
    e = allCodeRowPitch(f.map, f.box, f.ctx, stopOnThe(3));
    EXPECT_TRUE(e.stopped);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(asked, 3);  // within the first threshold's pairs
    EXPECT_EQ(e.pairCount, 0);
    // A predicate that never answers true changes nothing.
    PeakField g;
    g.column(100, 16);
    asked = 0;
    e = allCodeRowPitch(g.map, g.box, g.ctx, [&] { return ++asked < 0; });
    EXPECT_FALSE(e.stopped);
    EXPECT_TRUE(e.ok);
    EXPECT_DOUBLE_EQ(e.pitch, 8.0);
    EXPECT_EQ(asked, 5);  // once per threshold: 120 pairs never reach a check
}

// The estimate hands the candidates the channel-0 peaks at their threshold:
// the very peaks framePeaksHalfCell finds there, on a map whose peaks
// straddle the thresholds; none when it stopped before them.
TEST(AllCodeRowPitch, CandidatePeaksAreTheChannelsPeaksAtTheirThreshold) {
    PeakField f;
    f.column(100, 16);
    const float values[] = {0.2f, 0.29f, 0.3f, 0.31f, 0.5f};
    for (int i = 0; i < 5; ++i) f.map.data[static_cast<size_t>(40) * 200 + 20 + 9 * i] = values[i];
    const RowPitchEstimate e = allCodeRowPitch(f.map, f.box, f.ctx);
    ASSERT_TRUE(e.candidatePeaks.has_value());
    const FramePeaks expected = framePeaksHalfCell(f.map, 0, kCandidatePeakThreshold, f.box);
    EXPECT_EQ(e.candidatePeaks->points, expected.points);
    EXPECT_EQ(e.candidatePeaks->values, expected.values);
    EXPECT_NE(expected.points.size(), framePeaksHalfCell(f.map, 0, 0.26f, f.box).points.size());

    int asked = 0;
    const RowPitchEstimate stopped = allCodeRowPitch(f.map, f.box, f.ctx, [&] { return ++asked >= 3; });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.candidatePeaks.has_value());
}

TEST(RowPitchEstimators, ParallelDirectionsGiveNothing) {
    PeakField f;
    f.column(100, 20);
    f.ctx.rowDir = {-1, 0};
    EXPECT_FALSE(allCodeRowPitch(f.map, f.box, f.ctx).ok);
    PitchHypotheses h = robustRowPitchHypotheses(f.map, f.box, f.ctx, 3);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.pairCount, 0);
}

TEST(RobustRowPitch, FindsTheColumnSpacing) {
    PeakField f;
    f.ctx.rowPitchPrior = 7.0;
    for (int c = 0; c < 6; ++c) f.column(30 + 20 * c, 8);
    PitchHypotheses h = robustRowPitchHypotheses(f.map, f.box, f.ctx, 3);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.thresholdsUsed, 5);
    EXPECT_NEAR(h.hypotheses[0].pitch, 8.0, 1e-9);
    EXPECT_GE(h.hypotheses[0].support, 6);
    PitchHypotheses one = robustRowPitchHypotheses(f.map, f.box, f.ctx, 1);
    ASSERT_EQ(one.hypotheses.size(), 1u);
    EXPECT_DOUBLE_EQ(one.hypotheses[0].pitch, h.hypotheses[0].pitch);
    EXPECT_FALSE(robustRowPitchHypotheses(f.map, f.box, f.ctx, 0).ok);
}

TEST(RobustLinePitch, PrefersTheTruePitchToItsMultiplesAndHalves) {
    std::vector<cv::Point2d> pts;
    for (int k = 0; k < 32; ++k) pts.emplace_back(50.0 + 9.2 * k * 0.8, 40.0 + 9.2 * k * 0.6);
    PitchHypotheses h = robustLinePitchHypotheses(pts, {8.0, 6.0}, 31, 3);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.thresholdsUsed, 1);
    EXPECT_NEAR(h.hypotheses[0].pitch, 9.2, 1e-6);
    EXPECT_LE(h.hypotheses.size(), 3u);
    for (size_t i = 1; i < h.hypotheses.size(); ++i)
        EXPECT_LE(h.hypotheses[i].score, h.hypotheses[i - 1].score);
    PitchHypotheses one = robustLinePitchHypotheses(pts, {0.8, 0.6}, 31, 1);
    ASSERT_EQ(one.hypotheses.size(), 1u);
    EXPECT_NEAR(one.hypotheses[0].pitch, 9.2, 1e-6);
}

TEST(RobustLinePitch, TooFewPointsOrBadArguments) {
    std::vector<cv::Point2d> three = {{0, 0}, {9, 0}, {18, 0}};
    PitchHypotheses h = robustLinePitchHypotheses(three, {1, 0}, 31, 3);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.pairCount, 0);
    std::vector<cv::Point2d> four = {{0, 0}, {9, 0}, {18, 0}, {27, 0}};
    EXPECT_FALSE(robustLinePitchHypotheses(four, {0, 0}, 31, 3).ok);
    EXPECT_FALSE(robustLinePitchHypotheses(four, {1, 0}, 0, 3).ok);
    // Four points give six distances, the least the comb works with.
    PitchHypotheses f = robustLinePitchHypotheses(four, {1, 0}, 31, 3);
    EXPECT_EQ(f.pairCount, 6);
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
