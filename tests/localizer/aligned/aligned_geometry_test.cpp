/*
 * Table-driven checks of the aligned-localizer geometry. searchRegion centres a fraction of the
 * frame. completeBox widens or heightens a box that touches the search region's edge.
 * alignedFrameMatrix and boxInputMatrix map a rotated box into a square frame or band.
 * warpLikePython blurs and then warps, and fieldLogitsToHeatmap places sigmoid probabilities into
 * a square map. The expected values are worked out by hand in each table. Small local helpers
 * build noise images and rotation-scale matrices, apply a 2x3 matrix to a point, and test two
 * images for exact equality.
 */
#include "localizer/aligned/aligned_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace al = orvel::localizer::aligned;

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- searchRegion

struct RegionCase {
    int w, h;
    double frac;
    al::Region want;
};

TEST(SearchRegion, CentresTheFractionAndReplacesOutOfRangeFractions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // For 0.4 of 1280x720 the size is 512x288, placed at ((1280-512)/2, (720-288)/2) = (384, 216).
    // Zero, negative, above-one and NaN fractions all give the 0.5 result. For 101x51 at 0.7 the
    // size is 70.7 → 70 by 35.7 → 35, and the corner is 15.5 → 15, 8.
    const RegionCase cases[] = {
        {1280, 720, 0.4, {384, 216, 512, 288}},
        {1280, 720, 0.0, {320, 180, 640, 360}},
        {1280, 720, -1.0, {320, 180, 640, 360}},
        {1280, 720, 1.5, {320, 180, 640, 360}},
        {1280, 720, nan, {320, 180, 640, 360}},
        {1280, 720, 1.0, {0, 0, 1280, 720}},
        {101, 51, 0.7, {15, 8, 70, 35}},  // sizes truncated, odd remainders split downward
        {1, 1, 0.5, {0, 0, 0, 0}},        // too small a frame gives an empty region
    };
    for (const auto& c : cases) {
        const al::Region r = al::searchRegion(c.w, c.h, c.frac);
        EXPECT_EQ(r.x, c.want.x) << c.w << "x" << c.h << " @" << c.frac;
        EXPECT_EQ(r.y, c.want.y) << c.w << "x" << c.h << " @" << c.frac;
        EXPECT_EQ(r.w, c.want.w) << c.w << "x" << c.h << " @" << c.frac;
        EXPECT_EQ(r.h, c.want.h) << c.w << "x" << c.h << " @" << c.frac;
    }
}

// ----------------------------------------------------------------- completeBox

struct CompleteCase {
    // The mode is an output string that names which completion branch was taken.
    const char* name;
    al::Box box;
    double angle;
    bool rect;
    const char* mode;
    al::Box want;
};

TEST(CompleteBox, EveryModeAgainstARegionOf400By200At100_100) {
    const al::Region region{100, 100, 400, 200};  // x 100..500, y 100..300
    // Expected full width of the 60-high box (150..210), divided by 0.423: about 141.84.
    const double ewRect = 60.0 / 0.423;           // 141.843...: a 60-high rect code at angle 0
    // The 90-degree case uses the box height 100 (150..250) times 0.423, giving a width of 42.3.
    const double ewRectUp = 100.0 * 0.423;        // the same code turned by 90 degrees
    // A box less than 3 px from an edge counts as touching, and exactly 3 px does not. A left
    // touch keeps the right edge, so 202.9 - 141.84 ≈ 61.06. For non-rect codes the height grows
    // to the width: 101..141 becomes 81..141. A box already large enough, or one touching two
    // edges, comes back unchanged with its own mode name.
    const CompleteCase cases[] = {
        {"well inside", {200, 150, 300, 210}, 0, true, "inside", {200, 150, 300, 210}},
        {"exactly 3 px is not touching", {103, 150, 203, 210}, 0, true, "inside", {103, 150, 203, 210}},
        {"2.9 px left grows left", {102.9, 150, 202.9, 210}, 0, true, "x",
         {202.9 - ewRect, 150, 202.9, 210}},
        {"right edge grows right", {398, 150, 498, 210}, 0, true, "x", {398, 150, 398 + ewRect, 210}},
        {"wide enough already", {102.9, 150, 252.9, 210}, 0, true, "x_noop", {102.9, 150, 252.9, 210}},
        {"upright rect code", {102, 150, 132, 250}, kPi / 2, true, "x",
         {132 - ewRectUp, 150, 132, 250}},
        {"top edge grows up", {200, 101, 260, 141}, 0, false, "y", {200, 81, 260, 141}},
        {"bottom edge grows down", {200, 259, 260, 299}, 0, false, "y", {200, 259, 260, 319}},
        {"tall enough already", {200, 101, 260, 171}, 0, false, "y_noop", {200, 101, 260, 171}},
        {"left and top", {101, 101, 160, 160}, 0, true, "corner", {101, 101, 160, 160}},
        {"left and right", {101, 150, 499, 210}, 0, true, "both_x", {101, 150, 499, 210}},
        {"top and bottom", {200, 101, 260, 299}, 0, false, "both_y", {200, 101, 260, 299}},
    };
    for (const auto& c : cases) {
        // The preset value proves that completeBox writes the mode on every path.
        std::string mode = "stale";
        const al::Box got = al::completeBox(c.box, c.angle, c.rect, region, mode);
        EXPECT_EQ(mode, c.mode) << c.name;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.name << " coord " << i;
    }
}

// ------------------------------------------------------------ affine matrices

cv::Point2d apply(const cv::Mat& m, double x, double y) {
    // Maps (x, y) through the 2x3 affine matrix m.
    return {m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2),
            m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2)};
}

TEST(AlignedFrameMatrix, SquareBoxFillsTheWholeFrame) {
    int side = 0, band = 0;
    // A 76x76 box scales by 152/76 = 2. The translation -200 sends corner (100,100) to 0 and
    // centre 138 to 76, which is side / 2.
    const cv::Mat m = al::alignedFrameMatrix({100, 100, 176, 176}, 0.0, false, side, band);
    EXPECT_EQ(side, 152);
    EXPECT_EQ(band, 152);
    ASSERT_EQ(m.type(), CV_64F);
    const double want[2][3] = {{2, 0, -200}, {0, 2, -200}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(m.at<double>(r, c), want[r][c]);
    EXPECT_DOUBLE_EQ(al::codeLengthFromBox(76, 76, 0.0, 1.0), 76.0);
}

TEST(AlignedFrameMatrix, TurnsTheLongAxisHorizontalAndCentresTheBand) {
    for (double angle : {0.0, 0.3, -0.7, 1.2, kPi / 2}) {
        for (bool rect : {true, false}) {
            // A 200x130 box centred at (400, 265). The square side is 360 for rect codes and 152
            // otherwise.
            const al::Box box{300, 200, 500, 330};
            int side = 0, band = 0;
            const cv::Mat m = al::alignedFrameMatrix(box, angle, rect, side, band);
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(side, rect ? 360 : 152);
            const cv::Point2d c = apply(m, 400, 265);
            EXPECT_NEAR(c.x, side / 2.0, 1e-9);
            EXPECT_NEAR(c.y, side / 2.0, 1e-9);
            // One step along the long axis becomes a purely horizontal step.
            const cv::Point2d a = apply(m, 400 + std::cos(angle), 265 + std::sin(angle));
            EXPECT_NEAR(a.y, c.y, 1e-9);
            EXPECT_GT(a.x, c.x);
            // The code's length (least squares from the box) fills the side.
            const double len = al::codeLengthFromBox(200, 130, angle, rect ? 0.423 : 1.0);
            // The unit step grows by side / len, so the code's least-squares length spans the
            // whole side.
            EXPECT_NEAR(a.x - c.x, side / len, 1e-9);

            int s2 = 0, b2 = 0;
            // The band version keeps the same side and centres the box horizontally, but
            // vertically at 76, the middle of its 152-high band.
            const cv::Mat bi = al::boxInputMatrix(box, angle, rect, s2, b2);
            EXPECT_EQ(s2, side);
            EXPECT_EQ(b2, 152);
            const cv::Point2d bc = apply(bi, 400, 265);
            EXPECT_NEAR(bc.x, side / 2.0, 1e-9);
            EXPECT_NEAR(bc.y, 76.0, 1e-9);
        }
    }
}

TEST(AlignedFrameMatrix, BoxWithoutUsableLengthGivesNoMatrix) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        al::Box box;
        double angle;
    } cases[] = {
        {"zero size", {50, 50, 50, 50}, 0.3},
        {"inverted", {60, 60, 50, 50}, 0.0},
        {"nan corner", {nan, 0, 10, 10}, 0.0},
        {"infinite corner", {0, 0, inf, 10}, 0.0},
        {"nan angle", {0, 0, 10, 10}, nan},
    };
    for (const auto& c : cases) {
        for (bool rect : {true, false}) {
            int side = 0, band = 0;
            // Even when no matrix is returned, side and band are still set to their normal values,
            // as the next checks show.
            EXPECT_TRUE(al::alignedFrameMatrix(c.box, c.angle, rect, side, band).empty()) << c.name;
            EXPECT_EQ(side, rect ? 360 : 152) << c.name;
            EXPECT_EQ(band, 152) << c.name;
            EXPECT_TRUE(al::boxInputMatrix(c.box, c.angle, rect, side, band).empty()) << c.name;
        }
    }
}

// -------------------------------------------------------------- warpLikePython

cv::Mat noiseImage(int w, int h) {
    // The fixed seed gives the same noise each run. UNIFORM fills from 0 up to, but not including,
    // 256, which covers every byte value.
    cv::Mat img(h, w, CV_8UC3);
    cv::RNG rng(12345);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

cv::Mat rotScale(double scale, double angle, double tx, double ty) {
    // Rotation by angle, scaled, with translation (tx, ty): rows [c s tx] and [-s c ty].
    const double c = scale * std::cos(angle), s = scale * std::sin(angle);
    return (cv::Mat_<double>(2, 3) << c, s, tx, -s, c, ty);
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    // NORM_INF of zero means every element is bit-for-bit equal, after size and type match.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Each row gives the blur and interpolation expected at a scale. At 0.5 the sigma is 0.5·√3 ≈
// 0.866 with linear interpolation. At 0.9995 there is no blur with linear. At 2.0 there is no blur
// with cubic. All use replicated borders.
TEST(WarpLikePython, MatchesAnExplicitBlurAndWarpAtEachScale) {
    const cv::Mat src = noiseImage(240, 200);
    const struct {
        double scale;
        double sigma;  // 0: no blur
        int interp;
    } cases[] = {
        {0.5, 0.5 * std::sqrt(3.0), cv::INTER_LINEAR},
        {0.9995, 0.0, cv::INTER_LINEAR},
        {2.0, 0.0, cv::INTER_CUBIC},
    };
    for (const auto& c : cases) {
        for (double angle : {0.0, 0.4}) {
            const cv::Mat m = rotScale(c.scale, angle, 7.25, -3.5);
            cv::Mat blurred;
            if (c.sigma > 0)
                cv::GaussianBlur(src, blurred, cv::Size(0, 0), c.sigma, c.sigma);
            else
                blurred = src;
            cv::Mat want;
            cv::warpAffine(blurred, want, m, cv::Size(152, 120), c.interp, cv::BORDER_REPLICATE);
            // The clone lets the test detect any change warpLikePython makes to its input.
            const cv::Mat before = src.clone();
            const cv::Mat got = al::warpLikePython(src, m, 152, 120);
            EXPECT_TRUE(same(got, want)) << "scale " << c.scale << " angle " << angle;
            EXPECT_TRUE(same(src, before)) << "the source was modified";

            // The other choice of blur or interpolation is visibly different.
            cv::Mat other;
            // Comparing against the unblurred warp, or the other interpolation, shows the chosen
            // branch can be told apart from the alternative.
            if (c.sigma > 0) {
                cv::warpAffine(src, other, m, cv::Size(152, 120), c.interp, cv::BORDER_REPLICATE);
            } else {
                const int flip = c.interp == cv::INTER_CUBIC ? cv::INTER_LINEAR : cv::INTER_CUBIC;
                cv::warpAffine(src, other, m, cv::Size(152, 120), flip, cv::BORDER_REPLICATE);
            }
            EXPECT_FALSE(same(got, other)) << "scale " << c.scale << " angle " << angle;
        }
    }
}

TEST(WarpLikePython, DegenerateMapBlursWithABoundedKernel) {
    const cv::Mat src = noiseImage(64, 48);
    // At scale 1e-4 the expected blur is sigma 10 with linear interpolation, not the very large
    // sigma the scale alone would suggest.
    const cv::Mat m = rotScale(1e-4, 0.0, 10, 10);
    cv::Mat blurred, want;
    cv::GaussianBlur(src, blurred, cv::Size(0, 0), 10.0, 10.0);
    cv::warpAffine(blurred, want, m, cv::Size(32, 32), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    EXPECT_TRUE(same(al::warpLikePython(src, m, 32, 32), want));

    // The second row is twice the first, so the matrix is singular. Only the output size is
    // required, and no exception may be thrown.
    const cv::Mat singular = (cv::Mat_<double>(2, 3) << 1, 2, 0, 2, 4, 0);
    EXPECT_EQ(al::warpLikePython(src, singular, 16, 8).size(), cv::Size(16, 8));
}

TEST(WarpLikePython, RefusesAMissingOrNonFiniteMatrix) {
    const cv::Mat src = noiseImage(16, 16);
    // An empty matrix and a matrix holding NaN are both rejected with invalid_argument.
    EXPECT_THROW(al::warpLikePython(src, cv::Mat(), 8, 8), std::invalid_argument);
    const cv::Mat nanM =
        (cv::Mat_<double>(2, 3) << std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 1, 0);
    EXPECT_THROW(al::warpLikePython(src, nanM, 8, 8), std::invalid_argument);
}

// -------------------------------------------------------- fieldLogitsToHeatmap

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Values cycle through 17 steps: i % 17 from 0 to 16 gives -2.0 to 2.0 in steps of 0.25.
std::vector<float> rampLogits(int channels, int hh, int ww) {
    std::vector<float> v(static_cast<size_t>(channels) * hh * ww);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 17) * 0.25f - 2.0f;
    return v;
}

struct FieldCase {
    const char* name;
    int channels, fieldW, fieldH, frameSide;
    int side, rowBegin, rowEnd, colEnd;  // filled cells: rows [rowBegin, rowEnd), cols [0, colEnd)
};

TEST(FieldLogitsToHeatmap, PlacesTheFieldInItsRowsAndNothingElse) {
    // For the rect field the side is 360 / 2 = 180, the logits are 76x180, and o = (360 - 152) / 4
    // = 52, so rows 52..128 are filled. For an odd side of 11, o = (11 - 6) / 4 = 1. When too
    // tall, o = -10, so heatmap rows 0..180 read logit rows 10..190. When too wide, only the first
    // 180 of 200 columns are kept.
    const FieldCase cases[] = {
        {"rect field", 3, 360, 152, 360, 180, 52, 128, 180},
        {"square field", 2, 152, 152, 152, 76, 0, 76, 76},
        {"odd frame side", 1, 10, 6, 11, 5, 1, 4, 5},
        // Fields larger than the frame: what falls outside the square is dropped.
        {"too tall", 2, 360, 400, 360, 180, 0, 180, 180},
        {"too wide", 1, 400, 152, 360, 180, 52, 128, 180},
    };
    for (const auto& c : cases) {
        // The logits are at half the field's resolution.
        const int hh = c.fieldH / 2, ww = c.fieldW / 2;
        // The vertical offset in heatmap rows. It is negative when the field is taller than the
        // frame.
        const int o = (c.frameSide - c.fieldH) / 4;
        const std::vector<float> logits = rampLogits(c.channels, hh, ww);
        const orvel::localizer::Heatmap hm =
            al::fieldLogitsToHeatmap(logits.data(), c.channels, c.fieldW, c.fieldH, c.frameSide);
        ASSERT_EQ(hm.channels, c.channels) << c.name;
        ASSERT_EQ(hm.height, c.side) << c.name;
        ASSERT_EQ(hm.width, c.side) << c.name;
        ASSERT_EQ(hm.data.size(), size_t(c.channels) * c.side * c.side) << c.name;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int y = 0; y < c.side; ++y)
                for (int x = 0; x < c.side; ++x) {
                    const float got = hm.data[(size_t(ch) * c.side + y) * c.side + x];
                    const bool filled = y >= c.rowBegin && y < c.rowEnd && x < c.colEnd;
                    const float want =
                        filled ? sigmoid(logits[(size_t(ch) * hh + (y - o)) * ww + x]) : 0.0f;
                    // Exact equality requires the heatmap to compute the same float sigmoid as the
                    // local helper.
                    ASSERT_EQ(got, want) << c.name << " c" << ch << " y" << y << " x" << x;
                }
    }
}

TEST(FieldLogitsToHeatmap, DegenerateFieldsGiveZeros) {
    // One buffer, sized for the largest read, serves all three calls.
    const std::vector<float> zeros(76 * 76 * 3, 0.0f);
    const auto half = al::fieldLogitsToHeatmap(zeros.data(), 1, 152, 152, 152);
    // sigmoid(0) = 0.5.
    EXPECT_EQ(half.data[0], 0.5f);

    // A field height of 1 gives hh = 0 logit rows, so each 76x76 channel stays all zeros.
    const auto flat = al::fieldLogitsToHeatmap(zeros.data(), 2, 152, 1, 152);
    EXPECT_EQ(flat.height, 76);
    EXPECT_EQ(flat.data.size(), 2u * 76 * 76);
    for (float v : flat.data) ASSERT_EQ(v, 0.0f);

    // Zero channels give an empty heatmap.
    const auto none = al::fieldLogitsToHeatmap(zeros.data(), 0, 152, 152, 152);
    EXPECT_EQ(none.channels, 0);
    EXPECT_TRUE(none.data.empty());
}

}  // namespace
