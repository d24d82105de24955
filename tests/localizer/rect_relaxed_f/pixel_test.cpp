// The pixel path: shared crop, replicated sampling, pixel reads, border
// contrast in each lattice orientation and lattices of a quadrilateral.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "localizer/rect_relaxed_f/pixel.h"
#include "support/rect_scene/rect_scene.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

using testsupport::makeRectScene;
using testsupport::RectOrientation;
using testsupport::RectScene;
using testsupport::RectSceneOptions;

// Every row is shifted by row 0's step from column 0 to column 1. A shift of 1 therefore moves the
// whole lattice one module along its columns.
ModuleGrid trueGrid(const RectScene& s, double shiftModules = 0.0) {
    // shiftModules moves the lattice along its columns by that many modules.
    cv::Point2d step = s.grid[0][1] - s.grid[0][0];
    ModuleGrid g{};
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 32; ++k) g[r][k] = cv::Point2f(s.grid[r][k] + step * shiftModules);
    return g;
}

// The lattice is axis-aligned with square modules: column k at x0 + step k, row r at y0 + step r.
ModuleGrid uniformGrid(double x0, double y0, double step) {
    ModuleGrid g{};
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 32; ++k)
            g[r][k] = cv::Point2f(static_cast<float>(x0 + step * k), static_cast<float>(y0 + step * r));
    return g;
}

// The scene has a 9 px pitch with blur, noise and a brightness gradient, rotated 9 degrees unless
// told otherwise.
RectScene scene(RectOrientation o, double rotation = 9.0) {
    RectSceneOptions opt;
    opt.orientation = o;
    opt.rotationDeg = rotation;
    opt.pitch = 9.0;
    opt.blurSigma = 0.8;
    opt.noiseSigma = 3.0;
    opt.gradient = 0.3;
    return makeRectScene(opt);
}

TEST(PixelContext, RefusesWhatItCannotRead) {
    cv::Mat frame(200, 300, CV_8UC3, cv::Scalar(128, 128, 128));
    // This lattice spans x from -400 to -245, wholly left of the 300 px wide frame.
    ModuleGrid left = uniformGrid(-400.0, 20.0, 5.0);  // ends at x = -245
    EXPECT_FALSE(buildSharedPixelContext(frame, {left}).ok);
    EXPECT_FALSE(pixelRead(buildSharedPixelContext(frame, {left}), left, dmdecode::profile8x32(), true).ok);
    ModuleGrid inside = uniformGrid(20.0, 20.0, 5.0);
    EXPECT_TRUE(buildSharedPixelContext(frame, {inside}).ok);
    EXPECT_FALSE(buildSharedPixelContext(frame, {}).ok);
    EXPECT_FALSE(buildSharedPixelContext(cv::Mat(), {inside}).ok);
    cv::Mat grey(200, 300, CV_8UC1, cv::Scalar(128));
    EXPECT_FALSE(buildSharedPixelContext(grey, {inside}).ok);
    cv::Mat bgr16(200, 300, CV_16UC3, cv::Scalar(128, 128, 128));
    EXPECT_FALSE(buildSharedPixelContext(bgr16, {inside}).ok);
    // One infinite coordinate fails the context even beside a good lattice, and fails a read on a
    // context that is fine.
    ModuleGrid nan = inside;
    nan[2][2].y = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(buildSharedPixelContext(frame, {inside, nan}).ok);
    SharedPixelContext ok = buildSharedPixelContext(frame, {inside});
    EXPECT_FALSE(pixelRead(ok, nan, dmdecode::profile8x32(), true).ok);
}

TEST(PixelContext, BlurAndMarginFollowTheModuleSize) {
    cv::Mat frame(2000, 3000, CV_8UC3, cv::Scalar(90, 100, 110));
    struct Case {
        double step;
        double margin;
    };
    // Module 1 px: sigma 3, margin 14. Module 10 px: sigma 15, margin 62.
    // Module 60 px: sigma capped at 30, margin 122.
    for (Case c : {Case{1.0, 14.0}, Case{10.0, 62.0}, Case{60.0, 122.0}}) {
        SharedPixelContext ctx = buildSharedPixelContext(frame, {uniformGrid(500.0, 300.0, c.step)});
        ASSERT_TRUE(ctx.ok) << c.step;
        // In each case the margin is four sigmas plus 2 px: 4 * 3 + 2 = 14, 4 * 15 + 2 = 62 and 4
        // * 30 + 2 = 122. It is taken off the lattice's top-left corner at (500, 300).
        EXPECT_DOUBLE_EQ(ctx.origin.x, 500.0 - c.margin) << c.step;
        EXPECT_DOUBLE_EQ(ctx.origin.y, 300.0 - c.margin) << c.step;
        EXPECT_EQ(ctx.gray.type(), CV_32F);
        EXPECT_EQ(ctx.blurred.size(), ctx.gray.size());
    }
}

TEST(PixelSampling, ReplicatesBordersAndIgnoresBadPoints) {
    cv::Mat img = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
    EXPECT_DOUBLE_EQ(bilinearSampleReplicate(img, {0, 0}), 1.0);
    // (0.5, 0.5) averages 1, 2, 4 and 5 to give 3. Points outside clamp to the nearest edge: (-7,
    // -3) reads cell (0, 0), (50, 1) reads (2, 1) and the huge point reads (2, 0). NaN and an
    // empty image give 0.
    EXPECT_DOUBLE_EQ(bilinearSampleReplicate(img, {0.5, 0.5}), 3.0);
    EXPECT_DOUBLE_EQ(bilinearSampleReplicate(img, {-7.0, -3.0}), 1.0);
    EXPECT_DOUBLE_EQ(bilinearSampleReplicate(img, {50.0, 1.0}), 6.0);
    EXPECT_DOUBLE_EQ(bilinearSampleReplicate(img, {1e300, -1e300}), 3.0);
    EXPECT_DOUBLE_EQ(bilinearSampleReplicate(img, {std::nan(""), 0.0}), 0.0);
    EXPECT_DOUBLE_EQ(bilinearSampleReplicate(cv::Mat(), {0, 0}), 0.0);
}

TEST(PixelRead, TrueLatticeInBothOrientations) {
    for (auto o : {RectOrientation::Upright, RectOrientation::HalfTurn}) {
        RectScene s = scene(o);
        ModuleGrid g = trueGrid(s);
        SharedPixelContext ctx = buildSharedPixelContext(s.frame, {g});
        ASSERT_TRUE(ctx.ok);
        // The read uses the scene's own orientation flag and must return the scene's text. The
        // signals come in a fixed order of three named channels.
        SweepResult r = pixelRead(ctx, g, dmdecode::profile8x32(), s.flipRowsOnly);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.attempt.text, s.text);
        auto signals = pixelSignalsFromContext(ctx, g);
        ASSERT_EQ(signals.size(), 3u);
        EXPECT_EQ(signals[0].first, "highpass detrended");
        EXPECT_EQ(signals[1].first, "highpass darkness");
        EXPECT_EQ(signals[2].first, "pixel darkness");
    }
}

TEST(FinderContrast, TrueLatticeOutscoresShiftedOnesInItsOwnOrientation) {
    for (auto o : {RectOrientation::Upright, RectOrientation::HalfTurn}) {
        RectScene s = scene(o);
        ModuleGrid truth = trueGrid(s);
        // The crop is built from lattices one module either side of the truth, not from the truth
        // itself.
        SharedPixelContext ctx = buildSharedPixelContext(s.frame, {trueGrid(s, -1), trueGrid(s, 1)});
        ASSERT_TRUE(ctx.ok);
        double best = finderContrast(ctx, truth, s.flipRowsOnly);
        EXPECT_GT(best, 20.0) << (o == RectOrientation::Upright ? "upright" : "half turn");
        // The true lattice must beat each whole- and half-module shift by more than 5, and the
        // wrong orientation's mask by more than 20.
        for (double shift : {-1.0, 1.0, -0.5, 0.5})
            EXPECT_GT(best, finderContrast(ctx, trueGrid(s, shift), s.flipRowsOnly) + 5.0)
                << shift;
        // The other orientation's pattern does not fit the true lattice.
        EXPECT_LT(finderContrast(ctx, truth, !s.flipRowsOnly), best - 20.0);
    }
}

TEST(FinderContrast, ZeroOffsetsEqualThePlainScore) {
    RectScene s = scene(RectOrientation::Upright);
    ModuleGrid g = trueGrid(s);
    SharedPixelContext ctx = buildSharedPixelContext(s.frame, {g});
    CornerOffsets zero{};
    for (bool flip : {false, true})
        EXPECT_DOUBLE_EQ(finderContrastWithOffsets(g, zero, ctx, borderDarkMask(flip)),
                         finderContrast(ctx, g, flip));
    CornerOffsets some{};
    // The offset (3, 4) is 5 px long, so its squared length is 25.
    some[2] = {3.0, 4.0};  // 25 px^2 of penalty
    EXPECT_LT(finderContrastWithOffsets(g, some, ctx, borderDarkMask(true)),
              finderContrast(ctx, g, true));
}

TEST(BorderMask, SixtySixDarkOfEightyEight) {
    for (bool flip : {false, true}) {
        BorderMask m = borderDarkMask(flip);
        int dark = 0;
        // Both masks have 66 dark cells, but at different places. Row 0 is dark at column 15
        // without the flip and at 16 with it. Row 3, column 31 is dark only without the flip, and
        // row 3, column 0 is dark with it.
        for (auto v : m) dark += v;
        EXPECT_EQ(dark, 66);
    }
    BorderMask half = borderDarkMask(false), upright = borderDarkMask(true);
    EXPECT_EQ(half[0 * 32 + 15], 1);
    EXPECT_EQ(upright[0 * 32 + 16], 1);
    EXPECT_EQ(half[3 * 32 + 31], 1);
    EXPECT_EQ(upright[3 * 32 + 31], 0);
    EXPECT_EQ(upright[3 * 32 + 0], 1);
}

TEST(GridFromExpandedQuad, AxisAlignedQuad) {
    std::array<cv::Point2f, 4> quad = {cv::Point2f(0, 0), cv::Point2f(320, 0), cv::Point2f(320, 80),
                                       cv::Point2f(0, 80)};
    // A 320 x 80 quad gives 10 px modules, so the centres run from (5, 5) to (315, 75).
    ModuleGrid g = gridFromExpandedQuad(quad, 0.0, 0.0);
    EXPECT_NEAR(g[0][0].x, 5.0, 1e-4);
    EXPECT_NEAR(g[0][0].y, 5.0, 1e-4);
    EXPECT_NEAR(g[7][31].x, 315.0, 1e-4);
    EXPECT_NEAR(g[7][31].y, 75.0, 1e-4);
    // The first offset moves along the rows: +0.5 module is +5 px in y. The second moves along the
    // columns: -0.25 module is -2.5 px in x.
    ModuleGrid shifted = gridFromExpandedQuad(quad, 0.5, -0.25);
    EXPECT_NEAR(shifted[0][0].x, 2.5, 1e-4);
    EXPECT_NEAR(shifted[0][0].y, 10.0, 1e-4);
}

// A read blurs only around its own lattice; the values there must be the
// whole crop's, also where the crop meets the frame's edge and for lattices
// of another size than the one the crop was built for.
TEST(PixelContext, OnDemandBlurGivesTheWholeCropsValues) {
    RectScene s = scene(RectOrientation::Upright, 23.0);
    const ModuleGrid truth = trueGrid(s);
    struct Case {
        const char* name;
        ModuleGrid grid;
    };
    std::vector<Case> cases = {{"true lattice", truth},
                               {"shifted a module", trueGrid(s, 1.0)},
                               {"shifted half a module", trueGrid(s, -0.5)},
                               {"small modules", uniformGrid(s.frame.cols / 2.0, s.frame.rows / 2.0, 1.3)},
                               {"at the frame's corner", uniformGrid(0.4, 0.3, 7.0)},
                               {"past the frame's edge", uniformGrid(s.frame.cols - 100.0, 5.0, 6.0)}};
    // One context is blurred whole and the other only around c.grid. Their signals must agree bit
    // for bit, at the frame's edge too.
    for (const auto& c : cases) {
        const std::vector<ModuleGrid> grids = {truth, c.grid};
        SharedPixelContext whole = buildSharedPixelContext(s.frame, grids);
        SharedPixelContext lazy = buildSharedPixelContext(s.frame, grids, BlurExtent::OnDemand);
        ASSERT_TRUE(whole.ok && lazy.ok) << c.name;
        blurAroundLattice(lazy, c.grid);
        auto expected = pixelSignalsFromContext(whole, c.grid);
        auto got = pixelSignalsFromContext(lazy, c.grid);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            for (int r = 0; r < 8; ++r)
                for (int k = 0; k < 32; ++k)
                    ASSERT_EQ(got[i].second[r][k], expected[i].second[r][k])
                        << c.name << " " << got[i].first << " " << r << "," << k;
    }
    // A context blurred whole is left as it is.
    SharedPixelContext whole = buildSharedPixelContext(s.frame, {truth});
    // Copying a cv::Mat shares its pixels, so the snapshot needs clone to see any change.
    const cv::Mat before = whole.blurred.clone();
    // A shifted lattice on a context already blurred whole must leave every blurred pixel
    // unchanged.
    blurAroundLattice(whole, trueGrid(s, 2.0));
    EXPECT_EQ(cv::norm(before, whole.blurred, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
