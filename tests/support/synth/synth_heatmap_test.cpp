/*
 * Tests for the synthetic heatmap toolkit. Each test encodes a real symbol, renders it with chosen
 * options and checks that the returned truth agrees with the rendered channels: peak count, matrix
 * size, module centres, corners and edge counts. A second test checks that the drop, extra and
 * blanking knobs change the output as declared. A small sampler reads one channel at the cell
 * nearest a point.
 */
#include "support/synth/synth_heatmap.h"

#include <gtest/gtest.h>

namespace orvel::testsupport {
namespace {

// Reads channel c at the cell nearest p by rounding each coordinate. Data is channel-major, at
// index (c*height + y)*width + x; for channel 1, row 3, column 5 of a 76 by 76 map that is (76 +
// 3)*76 + 5 = 6009. Points off the map read 0, so a "below threshold" check also passes there.
float at(const localizer::Heatmap& hm, int c, cv::Point2f p) {
    const int x = static_cast<int>(std::lround(p.x));
    const int y = static_cast<int>(std::lround(p.y));
    if (x < 0 || y < 0 || x >= hm.width || y >= hm.height) return 0.0f;
    return hm.data[(static_cast<size_t>(c) * hm.height + y) * hm.width + x];
}

// The truth the toolkit reports matches what it drew, in every orientation.
TEST(SynthHeatmap, TruthMatchesTheRenderedChannels) {
    // A square and a rectangular size, so rows differ from cols and the edge counts below can tell
    // the top edge from the left one.
    for (SymbolSize size : {SymbolSize::Square14, SymbolSize::Rect8x32}) {
        const auto m = encodeDataMatrix("1111222233334444", size);
        ASSERT_TRUE(m.has_value());
        // With no drops or extras each dark module gives exactly one channel-0 peak, so this count
        // is the expected peaks.size().
        int dark = 0;
        for (const auto& row : *m)
            for (bool b : row) dark += b ? 1 : 0;
        for (int orient = 0; orient < 4; ++orient) {
            SynthOptions o;
            // The 8x32 symbol at the default pitch of 4 is 128 cells wide and needs the larger map
            // to fit.
            o.map_size = size == SymbolSize::Square14 ? 76 : 180;
            o.orientation = static_cast<LOrientation>(orient);
            o.rotation_deg = 5.0f;
            // Noise off, so the thresholds below measure only the blobs.
            o.noise = 0.0f;
            const auto s = renderSymbol(*m, o);
            EXPECT_EQ(static_cast<int>(s.peaks.size()), dark);
            EXPECT_EQ(s.rows, static_cast<int>(m->size()));
            EXPECT_EQ(s.cols, static_cast<int>(m->front().size()));
            // The finder corner module lights channel 1; the corner between the
            // timing sides does not.
            const cv::Point2f finder = moduleCentre(s, s.rows - 1, 0);
            const cv::Point2f far = moduleCentre(s, 0, s.cols - 1);
            EXPECT_GT(at(s.heatmap, 1, finder), 0.5f);
            EXPECT_LT(at(s.heatmap, 1, far), 0.05f);
            EXPECT_GT(at(s.heatmap, 2, moduleCentre(s, 1, s.cols - 1)), 0.5f);  // a dark timing module
            // The outer L corner lies half a module diagonal from the finder module's centre,
            // about 0.71 pitch without keystone, hence the 0.75 bound.
            EXPECT_LT(cv::norm(s.l_corner - finder), 0.75 * o.pitch);
            EXPECT_EQ(nearestCorner(s, finder), 3);
            // The top edge spans cols modules and the left edge rows; corners 0 and 2 are
            // opposite, which gives 0.
            EXPECT_EQ(modulesAlongEdge(s, s.quad[0], s.quad[1]), s.cols);
            EXPECT_EQ(modulesAlongEdge(s, s.quad[3], s.quad[0]), s.rows);
            EXPECT_EQ(modulesAlongEdge(s, s.quad[0], s.quad[2]), 0);
            // Where the L lands on screen follows the orientation.
            const cv::Point2f centre(o.map_size / 2.0f, o.map_size / 2.0f);
            const cv::Point2f d = s.l_corner - centre;
            // The sign of d against the map centre names the quadrant; a 5 degree turn is too
            // small to carry the corner across an axis.
            const bool left = d.x < 0;
            const bool top = d.y < 0;
            switch (o.orientation) {
                case LOrientation::BottomLeft: EXPECT_TRUE(left && !top); break;
                case LOrientation::TopLeft: EXPECT_TRUE(left && top); break;
                case LOrientation::TopRight: EXPECT_TRUE(!left && top); break;
                case LOrientation::BottomRight: EXPECT_TRUE(!left && !top); break;
            }
        }
    }
}

TEST(SynthHeatmap, KnobsDropAddAndBlank) {
    const auto m = encodeDataMatrix("1111222233334444", SymbolSize::Square14);
    SynthOptions o;
    const auto plain = renderSymbol(*m, o);
    o.drop_fraction = 0.5f;
    // Dropping half should leave about half the peaks; the 3/4 bound leaves room for the random
    // draw.
    EXPECT_LT(renderSymbol(*m, o).peaks.size(), plain.peaks.size() * 3 / 4);
    o.drop_fraction = 0.0f;
    o.extra_random = 5;
    o.extra_points = {cv::Point2f(2.5f, 3.5f)};
    // Five random extras plus one listed point add exactly six peaks.
    EXPECT_EQ(renderSymbol(*m, o).peaks.size(), plain.peaks.size() + 6);
    o.extra_random = 0;
    o.extra_points.clear();
    o.blank_timing = TimingSide::Right;
    o.blank_timing_line = true;
    o.noise = 0.0f;
    const auto blank = renderSymbol(*m, o);
    // Row 1, column 13 is in the last column of the 14x14 matrix, the right timing side that is
    // blanked.
    EXPECT_LT(at(blank.heatmap, 0, moduleCentre(blank, 1, 13)), 0.05f);  // only neighbours' tails
    EXPECT_LT(at(blank.heatmap, 2, moduleCentre(blank, 1, 13)), 0.05f);
    // Row 0, column 2 lies on the top timing row, which is not blanked.
    EXPECT_GT(at(blank.heatmap, 2, moduleCentre(blank, 0, 2)), 0.5f);  // the top timing row stays
    // An empty matrix is rejected with std::invalid_argument.
    EXPECT_THROW(renderSymbol({}, o), std::invalid_argument);
}

}  // namespace
}  // namespace orvel::testsupport
