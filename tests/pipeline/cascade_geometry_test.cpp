// The geometry around the cascade: pixel corners, the rectangle's long side,
// the one-module margin, the raw band, the L-polarity measure.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "pipeline/cascade.h"
#include "support/pipeline_scene/scene.h"

namespace orvel::pipeline {
namespace {

using namespace orvel::testsupport;

using pipeline::QuadF;

TEST(CascadeGeometry, PixelCornersTruncateTowardZero) {
    const QuadF q{cv::Point2f(0.5f, 0.25f), cv::Point2f(0.999f, 0.0f), cv::Point2f(1.0f, 1.0f),
                  cv::Point2f(-0.005f, 0.6f)};
    const auto p = pipeline::quadToPixels(q, 101, 10);
    EXPECT_EQ(p[0], cv::Point(50, 2));
    EXPECT_EQ(p[1], cv::Point(100, 0));
    EXPECT_EQ(p[2], cv::Point(101, 10));
    EXPECT_EQ(p[3], cv::Point(0, 6));  // -0.505 truncates to 0, not -1
}

TEST(CascadeGeometry, RectangleLongSideFirst) {
    // q0q3 is 0.5 of H = 200 (100 px), q0q1 0.2 of W = 400 (80 px): turned.
    const QuadF tall{cv::Point2f(0.1f, 0.1f), cv::Point2f(0.3f, 0.1f), cv::Point2f(0.3f, 0.6f),
                     cv::Point2f(0.1f, 0.6f)};
    const QuadF t = pipeline::orientRectQuad(tall, 400, 200);
    EXPECT_EQ(t[0], tall[3]);
    EXPECT_EQ(t[1], tall[0]);
    EXPECT_EQ(t[2], tall[1]);
    EXPECT_EQ(t[3], tall[2]);
    // Equal lengths (100 px each) and a longer q0q1 leave the order alone.
    const QuadF eq = pipeline::orientRectQuad(tall, 500, 200);
    EXPECT_EQ(eq[0], tall[0]);
    const QuadF wide = pipeline::orientRectQuad(tall, 1000, 200);
    EXPECT_EQ(wide[0], tall[0]);
}

TEST(CascadeGeometry, PlacementMovesTheLCornerWithTheTurn) {
    const QuadF tall{cv::Point2f(0.4f, 0.1f), cv::Point2f(0.6f, 0.1f), cv::Point2f(0.6f, 0.9f),
                     cv::Point2f(0.4f, 0.9f)};
    struct Case {
        int l;
        bool lMode;
        int fixed;
        int wantL;
        int wantAlign;
    } cases[] = {
        {0, true, -1, 1, 1},    // l' = 1, k = 2
        {1, true, -1, 2, -1},   // l' = 2, k = 3: odd on a rectangle
        {3, true, -1, 0, -1},   // l' = 0, k = 1
        {2, true, -1, 3, 1},    // l' = 3, k = 4: no change of order
        {-1, true, 2, -1, 1},   // fixed corner
        {-1, true, 1, -1, -1},  // fixed odd corner on a rectangle
        {5, false, -1, -1, 0},  // unknown corner, no alignment
    };
    for (const auto& c : cases) {
        const auto g = pipeline::planGeneralPath(tall, c.l, true, c.lMode, c.fixed, 100, 100);
        EXPECT_EQ(g.lCorner, c.wantL) << c.l;
        EXPECT_EQ(int(g.align), c.wantAlign) << c.l << " " << c.fixed;
        EXPECT_EQ(g.oriented[0], tall[3]);
    }
    const auto g = pipeline::planGeneralPath(tall, 2, true, true, -1, 100, 100);
    EXPECT_EQ(g.main[0], g.oriented[0]);
    // The square is never turned; L mode puts the L corner last.
    const auto s = pipeline::planGeneralPath(tall, 1, false, true, -1, 100, 100);
    EXPECT_EQ(s.lCorner, 1);
    EXPECT_EQ(s.main[3], tall[1]);
}

TEST(CascadeGeometry, OneModuleMargin) {
    const QuadF q{cv::Point2f(10, 20), cv::Point2f(150, 20), cv::Point2f(150, 160), cv::Point2f(10, 160)};
    const QuadF e = pipeline::expandQuadOneModule(q);
    EXPECT_NEAR(e[0].x, 0, 1e-3);
    EXPECT_NEAR(e[0].y, 10, 1e-3);
    EXPECT_NEAR(e[2].x, 160, 1e-3);
    EXPECT_NEAR(e[2].y, 170, 1e-3);
    EXPECT_NEAR(e[3].x, 0, 1e-3);
    EXPECT_NEAR(e[3].y, 170, 1e-3);
}

TEST(CascadeGeometry, RawQuadOfTheRectangleIsItsBand) {
    const QuadF r = pipeline::rawBoxQuad(0, 0, 360, 360, 360, 360, true);
    EXPECT_FLOAT_EQ(r[0].y, 104.0f / 360.0f);
    EXPECT_FLOAT_EQ(r[2].y, 256.0f / 360.0f);
    EXPECT_FLOAT_EQ(r[2].x, 1.0f);
    const QuadF s = pipeline::rawBoxQuad(0, 0, 152, 152, 152, 152, false);
    EXPECT_FLOAT_EQ(s[0].y, 0.0f);
    EXPECT_FLOAT_EQ(s[2].y, 1.0f);
    // A box inside the band keeps its own rows; outside the crop it is clamped.
    const QuadF in = pipeline::rawBoxQuad(-10, 120, 400, 200, 360, 360, true);
    EXPECT_FLOAT_EQ(in[0].y, 120.0f / 360.0f);
    EXPECT_FLOAT_EQ(in[0].x, 0.0f);
    EXPECT_FLOAT_EQ(in[1].x, 1.0f);
}

TEST(CascadeGeometry, PolarityInversionIsCounted) {
    pipeline::StageStats stats{true, {}};
    cv::Mat img(4, 4, CV_8UC1, cv::Scalar(10));
    pipeline::applyLPolarity(false, &stats, img);
    EXPECT_EQ(img.at<uchar>(0, 0), 10);
    EXPECT_TRUE(stats.entries.empty());
    pipeline::applyLPolarity(true, &stats, img);
    EXPECT_EQ(img.at<uchar>(0, 0), 245);
    EXPECT_EQ(stats.entries["dp.n_l_polarity_invert"], 1.0);
    EXPECT_EQ(stats.entries.count("dp.l_polarity_invert_ms"), 1u);
    cv::Mat empty;
    pipeline::applyLPolarity(true, &stats, empty);
    EXPECT_EQ(stats.entries["dp.n_l_polarity_invert"], 1.0);
}

TEST(CascadeGeometry, DisabledStatisticsStayEmpty) {
    pipeline::StageStats stats;
    stats.count("a");
    stats.set("b", 1);
    { auto t = stats.time("c"); }
    EXPECT_TRUE(stats.entries.empty());
}

// ---- L polarity ------------------------------------------------------------------

cv::Mat grayOf(const Scene& s) {
    cv::Mat g;
    cv::cvtColor(s.image, g, cv::COLOR_BGR2GRAY);
    return g;
}

QuadF pixels(const QuadF& q, int W, int H) {
    QuadF p;
    for (int i = 0; i < 4; ++i) p[i] = {q[i].x * W, q[i].y * H};
    return p;
}

TEST(LPolarity, VerdictFollowsThePolarityInEveryTurn) {
    for (bool inverted : {false, true}) {
        for (int turn = 0; turn < 4; ++turn) {
            Look look;
            look.inverted = inverted;
            const Scene s = centredScene("1234567890123456", SymbolSize::Square14, 200, 200, 9.0,
                                         turn * 90.0, look);
            const auto m = pipeline::measureLPolarity(grayOf(s), pixels(s.quad, 200, 200), s.lCorner,
                                                      14, 14, 6.0f);
            ASSERT_TRUE(m.ok);
            EXPECT_EQ(m.samples, 28);
            EXPECT_EQ(m.verdict, inverted ? 1 : -1) << turn;
            EXPECT_NEAR(m.pitch, 9.0, 0.05);
            EXPECT_GT(m.margin, 20.0f);
        }
    }
}

// The rectangle stood on its short side: q0q3 is the long side. Measured as
// given, 32 columns would run along the 8-module side; the measure turns the
// quadrilateral first and gives the same verdict as on the turned one.
TEST(LPolarity, RectangleOnItsShortSideIsMeasuredAlongItsLength) {
    for (int turn : {1, 3}) {
        const Scene s = centredScene("1234567890123456", SymbolSize::Rect8x32, 360, 360, 9.5,
                                     turn * 90.0);
        const cv::Mat g = grayOf(s);
        const QuadF px = pixels(s.quad, 360, 360);
        const auto asGiven = pipeline::measureLPolarity(g, px, s.lCorner, 8, 32, 6.0f);
        const QuadF turned = pipeline::orientRectQuad(s.quad, 360, 360);
        const auto onTurned =
            pipeline::measureLPolarity(g, pixels(turned, 360, 360), (s.lCorner + 1) % 4, 8, 32, 6.0f);
        ASSERT_TRUE(asGiven.ok);
        EXPECT_EQ(asGiven.verdict, -1);
        EXPECT_EQ(asGiven.samples, 40);
        EXPECT_EQ(asGiven.arm_mean, onTurned.arm_mean);
        EXPECT_EQ(asGiven.margin, onTurned.margin);
    }
}

TEST(LPolarity, EightTriplesDecideSevenDoNot) {
    // A 4 x 4 grid of pitch 10 from (10, 10): the bottom-row triple of column 3
    // lies at x = 45, inside a 46-pixel-wide image but not a 45-pixel one.
    const QuadF q{cv::Point2f(10, 10), cv::Point2f(50, 10), cv::Point2f(50, 50), cv::Point2f(10, 50)};
    cv::Mat wide(60, 46, CV_8UC1, cv::Scalar(200));
    wide(cv::Rect(10, 40, 36, 10)).setTo(30);  // bottom arm
    wide(cv::Rect(10, 10, 10, 40)).setTo(30);  // left arm
    const auto eight = pipeline::measureLPolarity(wide, q, 3, 4, 4, 6.0f);
    EXPECT_TRUE(eight.ok);
    EXPECT_EQ(eight.samples, 8);
    const auto seven = pipeline::measureLPolarity(wide(cv::Rect(0, 0, 45, 60)).clone(), q, 3, 4, 4, 6.0f);
    EXPECT_FALSE(seven.ok);
    EXPECT_EQ(seven.samples, 7);
    EXPECT_FLOAT_EQ(seven.pitch, 10.0f);
}

TEST(LPolarity, RefusedInputs) {
    const QuadF q{cv::Point2f(10, 10), cv::Point2f(50, 10), cv::Point2f(50, 50), cv::Point2f(10, 50)};
    const cv::Mat gray(60, 60, CV_8UC1, cv::Scalar(100));
    const cv::Mat bgr(60, 60, CV_8UC3, cv::Scalar::all(100));
    EXPECT_FALSE(pipeline::measureLPolarity(cv::Mat(), q, 3, 14, 14, 6).ok);
    EXPECT_FALSE(pipeline::measureLPolarity(bgr, q, 3, 14, 14, 6).ok);
    EXPECT_FALSE(pipeline::measureLPolarity(gray, q, 4, 14, 14, 6).ok);
    EXPECT_FALSE(pipeline::measureLPolarity(gray, q, -1, 14, 14, 6).ok);
    const auto small = pipeline::measureLPolarity(gray, q, 3, 3, 14, 6);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.pitch, 0.0f);
    // A flat image decides nothing.
    const auto flat = pipeline::measureLPolarity(gray, q, 3, 4, 4, 6);
    EXPECT_TRUE(flat.ok);
    EXPECT_EQ(flat.verdict, 0);
}

}  // namespace
}  // namespace orvel::pipeline
