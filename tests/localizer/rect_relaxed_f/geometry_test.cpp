// Heatmap-to-frame mapping, plateau peaks, the exhaustive line fit and the
// long-arm geometry context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

#include "localizer/rect_relaxed_f/detail/math.h"
#include "localizer/rect_relaxed_f/geometry.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

Heatmap blankMap(int channels, int rows, int cols) {
    Heatmap h;
    h.channels = channels;
    h.height = rows;
    h.width = cols;
    h.data.assign(static_cast<size_t>(channels) * rows * cols, 0.0f);
    return h;
}

void setCell(Heatmap& h, int channel, int row, int col, float v) {
    h.data[(static_cast<size_t>(channel) * h.height + row) * h.width + col] = v;
}

// 2 frame pixels per cell, crop at (100, 50).
const CropBox kBox{100.0, 50.0, 40.0, 20.0, 10, 20};

TEST(HalfCell, CellCentresMapBothWays) {
    cv::Point2d p = heatmapToFrameHalfCell({0, 0}, kBox);
    EXPECT_DOUBLE_EQ(p.x, 101.0);
    EXPECT_DOUBLE_EQ(p.y, 51.0);
    p = heatmapToFrameHalfCell({19, 9}, kBox);
    EXPECT_DOUBLE_EQ(p.x, 139.0);
    EXPECT_DOUBLE_EQ(p.y, 69.0);
    cv::Point2d c = frameToHeatmapHalfCell({112.3, 57.7}, kBox);
    cv::Point2d back = heatmapToFrameHalfCell(c, kBox);
    EXPECT_NEAR(back.x, 112.3, 1e-12);
    EXPECT_NEAR(back.y, 57.7, 1e-12);
}

TEST(HalfCell, BilinearSampleFadesAcrossTheBorder) {
    Heatmap h = blankMap(1, 10, 20);
    setCell(h, 0, 0, 0, 0.8f);
    setCell(h, 0, 0, 1, 0.4f);
    const double v00 = 0.8f, v01 = 0.4f;
    struct Case {
        cv::Point2d frame;
        double expected;
    };
    const Case cases[] = {
        {{101.0, 51.0}, v00},                     // cell (0, 0)'s centre
        {{101.0, 50.0}, 0.5 * v00},               // top edge straight above it: half
        {{102.0, 51.0}, 0.5 * v00 + 0.5 * v01},   // between the two cells
        {{99.0, 51.0}, 0.0},                      // a whole cell outside
        {{500.0, 500.0}, 0.0},                    // far outside
    };
    for (const auto& c : cases)
        EXPECT_NEAR(bilinearSampleHalfCell(h.data, 10, 20, c.frame, kBox), c.expected, 1e-12)
            << c.frame.x << "," << c.frame.y;
}

// The median picks its middle values without sorting: against the sorted
// list on odd and even sizes, with repeated values.
TEST(Median, MiddleOfTheSortedValues) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(0, 9);
    EXPECT_EQ(detail::median({}), 0.0);
    for (size_t n : {1u, 2u, 3u, 4u, 7u, 8u, 127u, 128u}) {
        std::vector<double> v(n);
        for (double& x : v) x = 0.5 * value(rng);
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const double expected =
            n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
        EXPECT_EQ(detail::median(v), expected) << n;
    }
}

TEST(PlateauPeaks, PlateausAndThresholds) {
    Heatmap h = blankMap(2, 8, 10);
    // A 2 x 2 plateau: one peak at its top-left cell.
    for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 2; ++c) setCell(h, 0, r, c, 0.7f);
    // Two equal maxima touching diagonally: one peak, the first in scan order.
    setCell(h, 0, 5, 6, 0.6f);
    setCell(h, 0, 6, 5, 0.6f);
    // Exactly at the threshold: not a peak.
    setCell(h, 0, 1, 8, 0.5f);
    // A lower neighbour does not stop a peak; a higher one does.
    setCell(h, 0, 6, 1, 0.9f);
    setCell(h, 0, 6, 2, 0.8f);
    auto peaks = plateauPeaks(h, 0, 0.5f);
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_EQ(peaks[0], cv::Point2f(1, 1));
    EXPECT_EQ(peaks[1], cv::Point2f(6, 5));
    EXPECT_EQ(peaks[2], cv::Point2f(1, 6));

    EXPECT_TRUE(plateauPeaks(h, 1, 0.5f).empty());
    EXPECT_TRUE(plateauPeaks(h, 2, 0.5f).empty());
    EXPECT_TRUE(plateauPeaks(h, -1, 0.5f).empty());
}

// The ladder tests each cell once, at its lowest threshold. A cell that is a
// local maximum only among cells below a higher threshold (a plateau cut by
// it, a neighbour just under it) must come out as at that threshold alone.
TEST(PeakLadder, SameAsEachThresholdOnItsOwn) {
    Heatmap h = blankMap(2, 24, 30);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> level(0, 12);
    for (int r = 0; r < 24; ++r)
        for (int c = 0; c < 30; ++c) setCell(h, 0, r, c, 0.05f * level(rng));  // plateaus from ties
    setCell(h, 0, 3, 4, 0.30f);
    setCell(h, 0, 3, 5, 0.26f);  // under a threshold of 0.28 only its neighbour counts
    for (float lowest : {0.18f, 0.3f}) {
        const PeakLadder ladder(h, 0, lowest, kBox);
        for (float t : {0.1f, 0.18f, 0.22f, 0.26f, 0.28f, 0.3f, 0.34f, 0.5f, 0.9f}) {
            const FramePeaks expected = framePeaksHalfCell(h, 0, t, kBox);
            const FramePeaks got = ladder.at(t);
            EXPECT_EQ(got.points, expected.points) << lowest << " " << t;
            EXPECT_EQ(got.values, expected.values) << lowest << " " << t;
        }
    }
    EXPECT_TRUE(PeakLadder(h, 3, 0.2f, kBox).at(0.3f).points.empty());
}

TEST(PlateauPeaks, RecordWhoseDataDoesNotMatchItsSizeGivesNothing) {
    Heatmap h = blankMap(1, 8, 10);
    setCell(h, 0, 3, 3, 0.9f);
    h.data.resize(40);  // half a plane
    EXPECT_TRUE(plateauPeaks(h, 0, 0.5f).empty());
    EXPECT_TRUE(framePeaksHalfCell(h, 0, 0.5f, kBox).points.empty());
    h.height = -3;
    EXPECT_TRUE(plateauPeaks(h, 0, 0.5f).empty());
}

TEST(FramePeaks, PositionsAndValuesOfTheChannel) {
    Heatmap h = blankMap(2, 10, 20);
    setCell(h, 1, 4, 7, 0.75f);
    setCell(h, 0, 4, 7, 0.2f);
    FramePeaks p = framePeaksHalfCell(h, 1, 0.15f, kBox);
    ASSERT_EQ(p.points.size(), 1u);
    EXPECT_DOUBLE_EQ(p.points[0].x, 100.0 + 2.0 * 7.5);
    EXPECT_DOUBLE_EQ(p.points[0].y, 50.0 + 2.0 * 4.5);
    EXPECT_DOUBLE_EQ(p.values[0], 0.75f);
    EXPECT_TRUE(framePeaksHalfCell(h, 3, 0.15f, kBox).points.empty());
}

TEST(OrderedByProjection, EqualKeysKeepInputOrder) {
    std::vector<cv::Point2d> pts = {{5, 1}, {1, 0}, {5, -1}, {3, 7}};
    auto out = orderedByProjection(pts, {0, 0}, {1, 0});
    std::vector<cv::Point2d> expected = {{1, 0}, {3, 7}, {5, 1}, {5, -1}};
    EXPECT_EQ(out, expected);
}

TEST(RansacLine, CollinearPointsAndAnOutlier) {
    std::vector<cv::Point2d> pts = {{0, 0}, {10, 10}, {50, -40}, {20, 20}};
    LineFit f = ransacLine(pts, 1.0);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.inliers, (std::vector<unsigned char>{1, 1, 0, 1}));
    EXPECT_NEAR(f.point.x, 10.0, 1e-9);
    EXPECT_NEAR(f.point.y, 10.0, 1e-9);
    EXPECT_NEAR(f.dir.x, std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(f.dir.y, std::sqrt(0.5), 1e-9);
}

TEST(RansacLine, DirectionPointsRightEvenForPointsGivenRightToLeft) {
    std::vector<cv::Point2d> pts = {{30, 5}, {20, 10}, {10, 15}, {0, 20}};
    LineFit f = ransacLine(pts, 1.0);
    ASSERT_TRUE(f.ok);
    EXPECT_GT(f.dir.x, 0.0);
    EXPECT_NEAR(f.dir.y / f.dir.x, -0.5, 1e-9);
}

TEST(RansacLine, NotEnoughDistinctPoints) {
    EXPECT_FALSE(ransacLine({}, 4.0).ok);
    EXPECT_FALSE(ransacLine({{3, 3}}, 4.0).ok);
    EXPECT_FALSE(ransacLine({{3, 3}, {3, 3}}, 4.0).ok);
    EXPECT_FALSE(ransacLine({{3, 3}, {3, 3}, {3, 3}}, 4.0).ok);
}

TEST(RansacLine, EqualInlierCountsGoToTheWiderSpread) {
    // A horizontal triple over 20 px and a vertical triple over 40 px.
    std::vector<cv::Point2d> pts = {{0, 0}, {10, 0}, {20, 0}, {100, 0 + 50}, {100, 70}, {100, 90}};
    LineFit f = ransacLine(pts, 1.0);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.inliers, (std::vector<unsigned char>{0, 0, 0, 1, 1, 1}));
}

TEST(RansacLine, StopPredicateEndsALongSearch) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 400);
    std::vector<cv::Point2d> pts;
    for (int i = 0; i < 600; ++i) pts.emplace_back(u(rng), u(rng));
    std::atomic<int> calls{0};
    LineFit f = ransacLine(pts, 4.0, [&] { return ++calls >= 3; });
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(calls.load(), 3);
    // A small input finishes before the first check.
    std::vector<cv::Point2d> few = {{0, 0}, {10, 0}, {20, 0}};
    EXPECT_TRUE(ransacLine(few, 1.0, [] { return true; }).ok);
}

// An L of channel-1 peaks: a long arm along x at y = 100 (32 peaks, 10 px
// apart) and a short arm going up from its left end.
std::vector<cv::Point2d> lPeaks(int longCount = 32, int shortCount = 7) {
    std::vector<cv::Point2d> pts;
    for (int k = 0; k < longCount; ++k) pts.emplace_back(20.0 + 10.0 * k, 100.0);
    for (int r = 1; r <= shortCount; ++r) pts.emplace_back(20.0, 100.0 - 9.0 * r);
    return pts;
}

TEST(GeometryContext, CleanL) {
    GeometryContext g = buildGeometryContext(lPeaks(), -90.0, 9.0);
    ASSERT_TRUE(g.ok) << g.reason;
    EXPECT_TRUE(g.reason.empty());
    ASSERT_EQ(g.longPoints.size(), 32u);
    EXPECT_EQ(g.longPoints.front(), cv::Point2d(20, 100));
    EXPECT_EQ(g.longPoints.back(), cv::Point2d(330, 100));
    EXPECT_NEAR(g.longDir.x, 1.0, 1e-12);
    EXPECT_NEAR(g.span, 310.0, 1e-9);
    EXPECT_NEAR(g.axisOrigin, 20.0, 1e-9);
    EXPECT_NEAR(g.rowDir.x, 0.0, 1e-12);
    EXPECT_NEAR(g.rowDir.y, -1.0, 1e-12);
    EXPECT_DOUBLE_EQ(g.longPitch, 10.0);
    EXPECT_DOUBLE_EQ(g.shortPitch, 9.0);
    EXPECT_DOUBLE_EQ(g.rowPitchPrior, 9.0);
    for (size_t i = 0; i < g.rulerIndex.size(); ++i) EXPECT_EQ(g.rulerIndex[i], double(i));
    // t = 10 k + 20 exactly.
    EXPECT_NEAR(g.rulerA, 10.0, 1e-6);
    EXPECT_NEAR(g.rulerB, 20.0, 1e-6);
    EXPECT_NEAR(g.rulerC, 0.0, 1e-9);
}

TEST(GeometryContext, MissingPeaksCountAsSkippedModules) {
    auto pts = lPeaks();
    pts.erase(pts.begin() + 2);  // gap of two pitches between modules 1 and 3
    // Peaks 10 .. 18 missing: a gap of nine pitches advances by five only.
    pts.erase(pts.begin() + 9, pts.begin() + 17);
    GeometryContext g = buildGeometryContext(pts, -90.0, 9.0);
    ASSERT_TRUE(g.ok) << g.reason;
    std::vector<double> expected = {0, 1, 3, 4, 5, 6, 7, 8, 9, 14};
    ASSERT_GE(g.rulerIndex.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(g.rulerIndex[i], expected[i]) << i;
}

TEST(GeometryContext, FailureReasons) {
    struct Case {
        const char* name;
        std::vector<cv::Point2d> points;
        const char* reason;
    };
    const Case cases[] = {
        {"no points", {}, "cannot_fit_line"},
        {"all on one line", lPeaks(32, 0), "cannot_fit_line"},
        {"long arm of three", {{0, 0}, {10, 0}, {20, 0}, {0, -30}, {0, -40}}, "ch1_lines_too_short"},
        {"short arm of one", lPeaks(32, 1), "cannot_fit_line"},
    };
    for (const auto& c : cases) {
        GeometryContext g = buildGeometryContext(c.points, -90.0, 9.0);
        EXPECT_FALSE(g.ok) << c.name;
        EXPECT_EQ(g.reason, c.reason) << c.name;
    }
}

TEST(GeometryContext, StopPredicateReportsStopped) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 400);
    std::vector<cv::Point2d> pts;
    for (int i = 0; i < 400; ++i) pts.emplace_back(u(rng), u(rng));
    GeometryContext g = buildGeometryContext(pts, -90.0, 9.0, [] { return true; });
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, "stopped");
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
