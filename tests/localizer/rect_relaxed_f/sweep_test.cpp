// The threshold sweep and the channel-0 read on signal grids of real symbols.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "localizer/rect_relaxed_f/sweep.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/rect_scene/rect_scene.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

using testsupport::encodeDataMatrix;
using testsupport::SymbolSize;

// A signal grid (lattice orientation) of the matrix: 0.9 dark, 0.1 light.
SignalGrid signalOf(const testsupport::ModuleMatrix& m, bool flipRowsOnly) {
    // Row r of the signal takes matrix row 7 - r, and columns are also reversed unless
    // flipRowsOnly is set. Dark modules become 0.9 and light ones 0.1, so the grid holds only two
    // levels.
    SignalGrid s{};
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 32; ++k) s[r][k] = m[7 - r][flipRowsOnly ? k : 31 - k] ? 0.9 : 0.1;
    return s;
}

// The seven thresholds handed to every sweep here, 20 to 80 in steps of 10.
const std::vector<double> kPct = {20, 30, 40, 50, 60, 70, 80};

TEST(SweepDecode, ReadsASymbolInEitherOrientation) {
    auto m = encodeDataMatrix("4610012345678903", SymbolSize::Rect8x32);
    ASSERT_TRUE(m);
    // The same flag drives both the grid's layout and the orientation sweepDecode is told to read,
    // so each pass is a matching pair; the check at the end of the loop swaps only the sweep's
    // flag.
    for (bool flip : {false, true}) {
        SweepResult r = sweepDecode({{"truth", signalOf(*m, flip)}}, kPct,
                                    dmdecode::profile8x32(), flip);
        ASSERT_TRUE(r.ok) << flip;
        EXPECT_EQ(r.attempt.text, "4610012345678903");
        EXPECT_TRUE(r.attempt.found);
        EXPECT_TRUE(r.attempt.valid);
        EXPECT_EQ(r.attempt.route, "rect_relaxed_f");
        // The sweep is expected to leave quarterTurns at -1 and the codeword and image fields
        // empty; it fills only the text, flags, route and signal name.
        EXPECT_EQ(r.attempt.quarterTurns, -1);
        EXPECT_TRUE(r.attempt.codewords.empty());
        EXPECT_TRUE(r.attempt.rawCodewords.empty());
        EXPECT_TRUE(r.attempt.image.empty());
        EXPECT_EQ(r.signal, "truth");
        // A clean grid decodes on its first decoder call, so exactly one attempt is counted.
        EXPECT_EQ(r.attempts, 1);
        // The wrong orientation does not decode.
        EXPECT_FALSE(sweepDecode({{"truth", signalOf(*m, flip)}}, kPct, dmdecode::profile8x32(),
                                 !flip)
                         .ok);
    }
}

TEST(SweepDecode, EachBitGridReachesTheDecoderOnce) {
    auto m = encodeDataMatrix("4610012345678903", SymbolSize::Rect8x32);
    // Every cell is 0.5, so no threshold can split the grid into different bit patterns.
    SignalGrid flat{};
    for (auto& row : flat) row.fill(0.5);
    // A flat grid cuts the same bits at every threshold: one call.
    SweepResult one = sweepDecode({{"flat", flat}}, kPct, dmdecode::profile8x32(), true);
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(one.attempts, 1);
    // A second identical signal makes no call at all.
    SweepResult two = sweepDecode({{"flat", flat}, {"again", flat}}, kPct, dmdecode::profile8x32(), true);
    // The second signal produces the same bits as the first, so the expected count stays at one:
    // bit grids already tried are remembered across signals, not only across thresholds.
    EXPECT_EQ(two.attempts, 1);
    // Success after a skipped duplicate counts calls, not thresholds visited.
    SweepResult later = sweepDecode({{"flat", flat}, {"again", flat}, {"truth", signalOf(*m, true)}},
                                    kPct, dmdecode::profile8x32(), true);
    ASSERT_TRUE(later.ok);
    EXPECT_EQ(later.signal, "truth");
    // One call for "flat", none for the duplicate "again", and one for "truth" gives 2.
    EXPECT_EQ(later.attempts, 2);
    // With no signals at all nothing is tried, so the result is not ok and zero attempts are
    // reported.
    SweepResult none = sweepDecode({}, kPct, dmdecode::profile8x32(), true);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.attempts, 0);
}

TEST(SweepDecode, TextThatIsNotAUinDoesNotStopTheSweep) {
    // "12345678" encodes and decodes, but the test expects the sweep to reject it as a result and
    // keep going.
    auto m = encodeDataMatrix("12345678", SymbolSize::Rect8x32);
    ASSERT_TRUE(m);
    SweepResult r = sweepDecode({{"short", signalOf(*m, true)}}, kPct, dmdecode::profile8x32(), true);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.attempt.text.empty());
    EXPECT_FALSE(r.attempt.found);
    // At least one call reaches the decoder, yet the returned attempt carries no text and found is
    // false.
    EXPECT_GE(r.attempts, 1);
}

TEST(Ch0Read, TrueLatticeOfAScene) {
    for (auto o : {testsupport::RectOrientation::Upright, testsupport::RectOrientation::HalfTurn}) {
        testsupport::RectSceneOptions opt;
        opt.orientation = o;
        opt.rotationDeg = 14.0;
        opt.renderFrame = false;
        auto s = testsupport::makeRectScene(opt);
        ModuleGrid g{};
        for (int r = 0; r < 8; ++r)
            for (int k = 0; k < 32; ++k) g[r][k] = cv::Point2f(s.grid[r][k]);
        // The span covers height * width floats from the start of the heatmap data, which is the
        // first channel's plane.
        std::span<const float> ch0(s.heatmap.data.data(),
                                   static_cast<size_t>(s.heatmap.height) * s.heatmap.width);
        SweepResult r = ch0Read(ch0, s.heatmap.height, s.heatmap.width, s.box, g,
                                dmdecode::profile8x32(), s.flipRowsOnly);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.attempt.text, s.text);
        EXPECT_EQ(r.signal, "ch0 detrended");
        // A lattice with a point that is not a number is not read.
        g[3][3].x = std::numeric_limits<float>::quiet_NaN();
        SweepResult bad = ch0Read(ch0, s.heatmap.height, s.heatmap.width, s.box, g,
                                  dmdecode::profile8x32(), s.flipRowsOnly);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.attempts, 0);
    }
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
