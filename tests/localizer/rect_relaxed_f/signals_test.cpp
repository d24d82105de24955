// Per-module operations: thresholds, trend removal, forced border modules and
// the upright form handed to the decoder.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "localizer/rect_relaxed_f/signals.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

// Each value appears once, at row v / 32 and column v % 32; for example, 100 sits at [3][4].
SignalGrid ramp() {
    SignalGrid s{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) s[r][c] = r * 32 + c;  // 0 .. 255, each once
    return s;
}

TEST(Signals, OtsuOfAWholeNumberGridIsOpenCvsOwn) {
    SignalGrid s{};
    cv::Mat img(8, 32, CV_8UC1);
    // The grid holds whole numbers only, so an 8-bit image of the same values gives OpenCV's Otsu
    // threshold for comparison.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            int v = (r * 37 + c * 11) % 256;
            // The two corners are pinned to 0 and 255 so both grids span the full range.
            if (r == 0 && c == 0) v = 0;
            if (r == 7 && c == 31) v = 255;
            s[r][c] = v;
            img.at<uchar>(r, c) = static_cast<uchar>(v);
        }
    double expected = cv::threshold(img, img, 0, 255, cv::THRESH_OTSU);
    EXPECT_DOUBLE_EQ(otsuThreshold(s), expected);
    SignalGrid flat{};
    for (auto& row : flat) row.fill(0.25);
    // A constant grid returns its single value.
    EXPECT_DOUBLE_EQ(otsuThreshold(flat), 0.25);
}

TEST(Signals, PercentileInterpolatesAndClamps) {
    SignalGrid s = ramp();
    EXPECT_DOUBLE_EQ(percentile(s, 0), 0.0);
    EXPECT_DOUBLE_EQ(percentile(s, 100), 255.0);
    // The rank is h = p/100 · 255, so 20 gives exactly 51. Percentiles outside 0 to 100 clamp to
    // the ends.
    EXPECT_DOUBLE_EQ(percentile(s, 50), 127.5);  // h = 127.5: mean of the 128th and 129th
    EXPECT_DOUBLE_EQ(percentile(s, 20), 51.0);
    EXPECT_DOUBLE_EQ(percentile(s, -40), 0.0);
    EXPECT_DOUBLE_EQ(percentile(s, 250), 255.0);
}

TEST(Signals, ThresholdIsStrict) {
    SignalGrid s = ramp();
    BitGrid b = thresholdToBits(s, 100.0);
    // Only values above the threshold become 1, so 100 gives 0 and 101 at [3][5] gives 1.
    EXPECT_EQ(b[3][4], 0);  // exactly 100
    EXPECT_EQ(b[3][5], 1);
    EXPECT_EQ(b[0][0], 0);
}

TEST(Signals, DetrendRemovesASmoothTrend) {
    SignalGrid s{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            // x and y are scaled to [-1, 1]. The trend 3x - 2y² + 0.7 is quadratic, so it is
            // removed to within 1e-9.
            double x = 2.0 * c / 31 - 1, y = 2.0 * r / 7 - 1;
            s[r][c] = 3.0 * x - 2.0 * y * y + 0.7;
        }
    SignalGrid d = detrendPoly2(s);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) EXPECT_NEAR(d[r][c], 0.0, 1e-9);
    // A module pattern survives with its contrast.
    SignalGrid checker{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) checker[r][c] = ((r + c) % 2) + 0.1 * c;
    SignalGrid dc = detrendPoly2(checker);
    EXPECT_GT(dc[0][1] - dc[0][0], 0.8);
}

TEST(Signals, ForcedBorderModules) {
    BitGrid zero{};
    // Forcing from all zeros sets the same 66 border modules each time. A second pass changes
    // nothing, and data modules keep their value.
    BitGrid f = forceObservedFinders(zero);
    int set = 0;
    for (const auto& row : f)
        for (auto b : row) set += b;
    EXPECT_EQ(set, 66);
    EXPECT_EQ(f[0][0], 1);
    EXPECT_EQ(f[0][16], 1);
    EXPECT_EQ(f[7][0], 0);
    EXPECT_EQ(f[7][16], 0);
    EXPECT_EQ(f[7][15], 1);
    EXPECT_EQ(f[7][31], 1);
    EXPECT_EQ(f[3][5], 0);
    EXPECT_EQ(forceObservedFinders(f), f);
    BitGrid ones{};
    for (auto& row : ones) row.fill(1);
    BitGrid g = forceObservedFinders(ones);
    EXPECT_EQ(g[3][5], 1);  // data modules keep their value
    EXPECT_EQ(g[7][2], 0);
}

TEST(Signals, OrientBits) {
    BitGrid b{};
    b[0][0] = 1;
    // false turns the grid a half turn, so [0][0] moves to [7][31]. true flips rows only, so it
    // moves to [7][0]. Either way the single set bit survives.
    auto half = orientBits(b, false);
    ASSERT_EQ(half.size(), 8u);
    ASSERT_EQ(half[0].size(), 32u);
    EXPECT_TRUE(half[7][31]);
    auto flipped = orientBits(b, true);
    EXPECT_TRUE(flipped[7][0]);
    int set = 0;
    for (const auto& row : flipped)
        for (bool v : row) set += v;
    EXPECT_EQ(set, 1);
}

TEST(Signals, SampleAtModuleCentres) {
    std::vector<float> plane(10 * 40, 0.0f);
    plane[3 * 40 + 7] = 0.9f;
    CropBox box{0, 0, 80, 20, 10, 40};
    ModuleGrid g{};
    // The box maps 80 × 20 frame pixels onto the 40 × 10 plane, two pixels per cell. So (15, 7)
    // lands on (7.5, 3.5), the centre of cell (7, 3), and the sample gives the stored 0.9.
    g[2][5] = cv::Point2f(15.0f, 7.0f);   // centre of cell (7, 3)
    // A point far outside the plane samples as 0.
    g[4][9] = cv::Point2f(-500.0f, 7.0f); // far outside
    SignalGrid s = sampleModuleGrid(plane, 10, 40, box, g);
    EXPECT_NEAR(s[2][5], 0.9, 1e-6);
    EXPECT_EQ(s[4][9], 0.0);
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
