#include "localizer/peaks.h"

#include <cmath>

#include <gtest/gtest.h>

#include "localizer/detail/peaks_detail.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/synth/synth_heatmap.h"

namespace orvel::localizer {
namespace {

Heatmap blankMap(int w, int h, int channels = 1) {
    Heatmap hm;
    hm.channels = channels;
    hm.width = w;
    hm.height = h;
    hm.data.assign(static_cast<size_t>(channels) * w * h, 0.0f);
    return hm;
}

void set(Heatmap& hm, int x, int y, float v, int c = 0) {
    hm.data[(static_cast<size_t>(c) * hm.height + y) * hm.width + x] = v;
}

TEST(HeatmapPeaks, IsolatedCellIsOnePeakAtItsCell) {
    Heatmap hm = blankMap(7, 5);
    set(hm, 3, 2, 0.8f);
    for (bool sub : {false, true}) {
        const auto p = heatmap_peaks(hm, 0, 0.5f, sub);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_FLOAT_EQ(p[0].x, 3.0f);
        EXPECT_FLOAT_EQ(p[0].y, 2.0f);
    }
}

TEST(HeatmapPeaks, ThresholdIsStrictAndPlateausKeepEveryCell) {
    Heatmap hm = blankMap(8, 4);
    set(hm, 2, 1, 0.7f);
    set(hm, 3, 1, 0.7f);  // equal neighbours do not suppress each other
    set(hm, 6, 2, 0.5f);  // exactly at the threshold: never a peak
    const auto p = heatmap_peaks(hm, 0, 0.5f, false);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], cv::Point2f(2, 1));
    EXPECT_EQ(p[1], cv::Point2f(3, 1));
}

TEST(HeatmapPeaks, InvalidChannelOrEmptyMapGivesNothing) {
    Heatmap hm = blankMap(4, 4);
    set(hm, 1, 1, 1.0f);
    EXPECT_TRUE(heatmap_peaks(hm, -1, 0.1f, false).empty());
    EXPECT_TRUE(heatmap_peaks(hm, 1, 0.1f, false).empty());
    Heatmap empty;
    empty.channels = 1;
    EXPECT_TRUE(heatmap_peaks(empty, 0, 0.1f, true).empty());
    Heatmap shortData = blankMap(4, 4);
    shortData.data.resize(3);  // malformed record: never read past the data
    EXPECT_TRUE(heatmap_peaks(shortData, 0, 0.1f, true).empty());
}

TEST(HeatmapPeaks, SubCellOffsetsFollowTheParabolaAndAreClamped) {
    struct Case {
        float l, v, r;
        float expect_dx;
        size_t index;  // position of the cell x = 2 among the peaks (plateaus give several)
    };
    const Case cases[] = {
        {0.4f, 1.0f, 0.4f, 0.0f, 0},          // symmetric
        {0.6f, 1.0f, 0.2f, -1.0f / 6.0f, 0},  // 0.5 * (0.6 - 0.2) / (0.6 - 2 + 0.2)
        {1.0f, 1.0f, 0.0f, -0.5f, 1},       // lopsided: the parabola's top lies beyond the cell
        {0.5f, 0.5f, 0.5f, 0.0f, 1},        // flat along x: the middle cell of the plateau stays put
    };
    for (const auto& c : cases) {
        Heatmap hm = blankMap(5, 5);
        set(hm, 1, 2, c.l);
        set(hm, 2, 2, c.v);
        set(hm, 3, 2, c.r);
        const auto p = heatmap_peaks(hm, 0, 0.45f, true);
        ASSERT_GT(p.size(), c.index);
        const cv::Point2f* mid = &p[c.index];
        EXPECT_NEAR(mid->x, 2.0f + c.expect_dx, 1e-6f) << c.l << " " << c.v << " " << c.r;
        EXPECT_FLOAT_EQ(mid->y, 2.0f);
    }
}

TEST(HeatmapPeaks, BorderPeaksAreNeverRefined) {
    Heatmap hm = blankMap(5, 5);
    set(hm, 0, 2, 1.0f);
    set(hm, 1, 2, 0.8f);
    set(hm, 0, 1, 0.7f);
    const auto p = heatmap_peaks(hm, 0, 0.9f, true);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], cv::Point2f(0, 2));
}

TEST(HalfMaxWidth, MeasuresBothSidesAndRefusesRisingProfiles) {
    // Row profile around x = 5: 0.2 0.5 1.0 0.5 0.2 -> half maximum exactly one cell out.
    Heatmap hm = blankMap(11, 3);
    const float prof[] = {0.2f, 0.5f, 1.0f, 0.5f, 0.2f};
    for (int i = 0; i < 5; ++i) set(hm, 3 + i, 1, prof[i]);
    EXPECT_FLOAT_EQ(detail::half_max_width(hm.data.data(), 11, 3, 5, 1, true), 2.0f);
    // Interpolated crossing: 1.0 -> 0.75 -> 0.25 crosses 0.5 at 1.5 cells.
    Heatmap hm2 = blankMap(11, 3);
    const float prof2[] = {0.25f, 0.75f, 1.0f, 0.75f, 0.25f};
    for (int i = 0; i < 5; ++i) set(hm2, 3 + i, 1, prof2[i]);
    EXPECT_FLOAT_EQ(detail::half_max_width(hm2.data.data(), 11, 3, 5, 1, true), 3.0f);
    // A neighbour two cells away higher than the next one, before half maximum: 0.
    Heatmap hm3 = blankMap(11, 3);
    const float prof3[] = {0.0f, 0.9f, 0.6f, 1.0f, 0.4f};
    for (int i = 0; i < 5; ++i) set(hm3, 3 + i, 1, prof3[i]);
    EXPECT_FLOAT_EQ(detail::half_max_width(hm3.data.data(), 11, 3, 6, 1, true), 0.0f);
    // Along y the peak drops straight to 0: half a cell on each side.
    EXPECT_FLOAT_EQ(detail::half_max_width(hm.data.data(), 11, 3, 5, 1, false), 1.0f);
    // An empty cell has no width.
    EXPECT_FLOAT_EQ(detail::half_max_width(hm.data.data(), 11, 3, 0, 0, true), 0.0f);
}

TEST(HeatmapPeakSpread, SinglePeakHasWidthButNoValley) {
    Heatmap hm = blankMap(9, 9);
    set(hm, 4, 4, 1.0f);
    set(hm, 3, 4, 0.5f);
    set(hm, 5, 4, 0.5f);
    set(hm, 4, 3, 0.5f);
    set(hm, 4, 5, 0.5f);
    const auto s = heatmap_peak_spread(hm, 0, {cv::Point2f(4, 4)});
    EXPECT_EQ(s.n_measured, 1);
    EXPECT_FLOAT_EQ(s.fwhm_x, 2.0f);
    EXPECT_FLOAT_EQ(s.fwhm_y, 2.0f);
    EXPECT_EQ(s.n_valley, 0);
    EXPECT_FLOAT_EQ(s.valley, 0.0f);
}

TEST(HeatmapPeakSpread, BorderPeaksStillGiveValleys) {
    Heatmap hm = blankMap(9, 9);
    set(hm, 0, 0, 1.0f);
    set(hm, 0, 4, 0.8f);
    set(hm, 0, 2, 0.2f);  // the midpoint between them
    const auto s = heatmap_peak_spread(hm, 0, {cv::Point2f(0, 0), cv::Point2f(0, 4)});
    EXPECT_EQ(s.n_measured, 0);
    EXPECT_EQ(s.n_valley, 2);  // a mutual pair counts twice
    EXPECT_FLOAT_EQ(s.valley, 0.75f);  // 1 - 0.2 / 0.8
    EXPECT_EQ(heatmap_peak_spread(hm, 3, {cv::Point2f(0, 0)}).n_valley, 0);
}

// The peaks of a rendered symbol land on the dark module centres, one each.
TEST(HeatmapPeaks, FindsEveryModuleCentreOfASyntheticSymbol) {
    const auto m = testsupport::encodeDataMatrix("1234567890123456", testsupport::SymbolSize::Square14);
    ASSERT_TRUE(m.has_value());
    testsupport::SynthOptions o;
    o.rotation_deg = 8.0f;
    const auto sym = testsupport::renderSymbol(*m, o);
    const auto peaks = heatmap_peaks(sym.heatmap, 0, 0.5f, true);
    ASSERT_EQ(peaks.size(), sym.peaks.size());
    for (const auto& t : sym.peaks) {
        double best = 1e9;
        for (const auto& p : peaks) best = std::min(best, cv::norm(p - t));
        EXPECT_LT(best, 0.35) << t.x << "," << t.y;
    }
    const auto spread = heatmap_peak_spread(sym.heatmap, 0, peaks);
    EXPECT_GT(spread.n_measured, 0);
    EXPECT_GT(spread.valley, 0.3f);
}

}  // namespace
}  // namespace orvel::localizer
