// Image utilities: the operations the readers rely on (gray conversion,
// background normalisation, quad warps, flatness) and the toolbox around them.
#include "imgproc/imgproc.h"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

using namespace orvel::imgproc;

namespace {

// Side of the square window a filter with parameter k actually uses, found
// from what happens to a square of that side.
cv::Mat whiteSquare(int side, int canvas = 21) {
    // The square is centred on canvas / 2. For side 3 on the 21-pixel canvas it covers 9..11. An
    // even side such as 4 starts at 8 and covers 8..11, so it sits one pixel off centre.
    cv::Mat m(canvas, canvas, CV_8UC1, cv::Scalar(0));
    m(cv::Rect(canvas / 2 - side / 2, canvas / 2 - side / 2, side, side)).setTo(255);
    return m;
}

std::vector<std::vector<float>> maskFromImage(const cv::Mat& m) {
    std::vector<std::vector<float>> mask(static_cast<std::size_t>(m.rows));
    for (int y = 0; y < m.rows; ++y) {
        for (int x = 0; x < m.cols; ++x) mask[y].push_back(m.at<uchar>(y, x) / 255.0f);
    }
    return mask;
}

// Corners in screen-clockwise order starting at the one nearest the origin.
void expectClockwiseFromTopLeft(const Quad& q) {
    double area2 = 0.0;  // positive for clockwise on screen (y down)
    for (int i = 0; i < 4; ++i) {
        const cv::Point a = q[i], b = q[(i + 1) % 4];
        // Shoelace term: summed over the four edges, this gives twice the signed area of the quad.
        area2 += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    EXPECT_GT(area2, 0.0);
    // Corner 0 must have the smallest x + y. Ties are allowed, so a corner that is equally near
    // the origin does not fail the check.
    for (int i = 1; i < 4; ++i) EXPECT_LE(q[0].x + q[0].y, q[i].x + q[i].y);
}

}  // namespace

// Colour input must match OpenCV's own BGR-to-gray conversion exactly. Gray input comes back as a
// separate buffer with the same pixels. A two-channel image is rejected with a cv::Exception.
TEST(ImgprocFilters, ToGrayConvertsColourAndCopiesGray) {
    cv::Mat bgr(4, 5, CV_8UC3, cv::Scalar(10, 200, 60));
    const cv::Mat g = to_gray(bgr);
    ASSERT_EQ(g.type(), CV_8UC1);
    cv::Mat expected;
    cv::cvtColor(bgr, expected, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::norm(g, expected, cv::NORM_INF), 0.0);

    const cv::Mat copy = to_gray(expected);
    // The gray path must not hand back the caller's buffer, so writing to the result cannot change
    // the input.
    EXPECT_NE(copy.data, expected.data);
    EXPECT_EQ(cv::norm(copy, expected, cv::NORM_INF), 0.0);
    EXPECT_THROW(to_gray(cv::Mat(4, 4, CV_8UC2, cv::Scalar(1, 2))), cv::Exception);
}

TEST(ImgprocFilters, WindowSizesAreOddAndAtLeastOne) {
    struct Case {
        int k, window;
    };
    // Parameter k maps to an odd window of at least 1. Values up to 1 give 1, an even k rounds up
    // (2 gives 3, 4 gives 5), and an odd k is kept.
    for (Case c : {Case{-3, 1}, Case{0, 1}, Case{1, 1}, Case{2, 3}, Case{3, 3}, Case{4, 5}, Case{7, 7}}) {
        // Mean filter: an impulse spreads over exactly window x window pixels.
        cv::Mat impulse(21, 21, CV_32F, cv::Scalar(0));
        impulse.at<float>(10, 10) = 1.0f;
        // A mean filter spreads the single 1.0 over window x window pixels. For k = 4 that is 25
        // nonzero pixels.
        EXPECT_EQ(cv::countNonZero(mean_filter(impulse, c.k)), c.window * c.window) << c.k;
        // Opening keeps a square of the window's side and removes a smaller one.
        EXPECT_EQ(cv::countNonZero(morph_open(whiteSquare(c.window), c.k)), c.window * c.window) << c.k;
        if (c.window > 1) {
            // A square one pixel narrower than the window cannot contain the element, so opening
            // erases all of it.
            EXPECT_EQ(cv::countNonZero(morph_open(whiteSquare(c.window - 1), c.k)), 0) << c.k;
            // Closing fills a hole narrower than the window and keeps one as wide.
            const cv::Mat narrowHole = 255 - whiteSquare(c.window - 1);
            const cv::Mat wideHole = 255 - whiteSquare(c.window);
            // After closing, the inverted image has no pixels left, meaning the narrower hole was
            // filled completely.
            EXPECT_EQ(cv::countNonZero(255 - morph_close(narrowHole, c.k)), 0) << c.k;
            // A hole as wide as the window survives closing with all of its window x window pixels
            // still black.
            EXPECT_EQ(cv::countNonZero(255 - morph_close(wideHole, c.k)), c.window * c.window) << c.k;
        }
    }
}

TEST(ImgprocFilters, SimpleFiltersKeepSizeAndType) {
    const cv::Mat img = whiteSquare(5);
    // CLAHE is tried with a tile parameter of 0 and of 4. Both, like the other filters, must keep
    // the input's size and 8-bit type.
    for (const cv::Mat& out : {gaussian_blur(img, 1.5), clahe(img, 2.0, 0), clahe(img, 2.0, 4),
                               unsharp_mask(img, 1.0, 0.5), invert_gray(img)}) {
        EXPECT_EQ(out.size(), img.size());
        EXPECT_EQ(out.type(), img.type());
    }
    EXPECT_EQ(cv::norm(invert_gray(img), 255 - img, cv::NORM_INF), 0.0);
    const cv::Mat flat(9, 9, CV_8UC1, cv::Scalar(90));
    // A flat image blurs to itself, so the sharpening difference is zero and even an amount of 2.0
    // leaves every pixel unchanged.
    EXPECT_EQ(cv::norm(unsharp_mask(flat, 1.0, 2.0), flat, cv::NORM_INF), 0.0);
}

TEST(ImgprocResize, LongerSideBecomesMaxSide) {
    struct Case {
        int w, h, maxSide;
        int nw, nh;
        double sx, sy;
    };
    // Scales are original size over produced size, measured per axis. 1920x1080 to 640 gives
    // 640x360 and 3.0 on both axes. For 100x3000 the width shrinks to one pixel, so scaleX is 100
    // while scaleY is 300. A maxSide of 0 or less, or one at least the longer side, keeps the size
    // and a scale of 1.
    const Case cases[] = {
        {1920, 1080, 640, 640, 360, 3.0, 3.0},
        {100, 3000, 10, 1, 10, 100.0, 300.0},
        {500, 400, 640, 500, 400, 1.0, 1.0},
        {500, 400, 0, 500, 400, 1.0, 1.0},
        {500, 400, -5, 500, 400, 1.0, 1.0},
        {640, 640, 320, 320, 320, 2.0, 2.0},
    };
    for (const Case& c : cases) {
        const cv::Mat img(c.h, c.w, CV_8UC1, cv::Scalar(7));
        const ResizeResult r = resize(img, c.maxSide);
        EXPECT_EQ(r.image.cols, c.nw) << c.w << "x" << c.h << " to " << c.maxSide;
        EXPECT_EQ(r.image.rows, c.nh);
        EXPECT_DOUBLE_EQ(r.scaleX, c.sx);
        EXPECT_DOUBLE_EQ(r.scaleY, c.sy);
        // Even when the size does not change, the result must have its own buffer.
        EXPECT_NE(r.image.data, img.data);
    }
    // An empty input gives an empty image rather than failing.
    EXPECT_TRUE(resize(cv::Mat(), 10).image.empty());
}

TEST(ImgprocStats, MatStatsOfAKnownImage) {
    cv::Mat img(2, 2, CV_8UC1);
    img.at<uchar>(0, 0) = 10;
    img.at<uchar>(0, 1) = 20;
    img.at<uchar>(1, 0) = 30;
    img.at<uchar>(1, 1) = 40;
    const MatStats s = mat_stats(img);
    EXPECT_EQ(s.min, 10.0);
    EXPECT_EQ(s.max, 40.0);
    EXPECT_DOUBLE_EQ(s.mean, 25.0);
    // The deviations from 25 are -15, -5, 5 and 15, whose squares sum to 500. Dividing by 4 gives
    // 125, so the spread is the population deviation, not the sample one (500 / 3).
    EXPECT_NEAR(s.stddev, std::sqrt(125.0), 1e-9);
}

TEST(ImgprocBackground, FlatBecomesMidGrayAndDetailKeepsItsSign) {
    const cv::Mat flat(40, 40, CV_8UC1, cv::Scalar(201));
    const cv::Mat n = normalize_background_subtract(flat, 5.0);
    ASSERT_EQ(n.type(), CV_8UC1);
    // With no detail, every pixel equals the background, and the result is mid-gray 128.
    EXPECT_EQ(cv::norm(n, cv::Mat(40, 40, CV_8UC1, cv::Scalar(128)), cv::NORM_INF), 0.0);

    cv::Mat dots = flat.clone();
    dots.at<uchar>(10, 10) = 20;
    dots.at<uchar>(30, 30) = 255;
    const cv::Mat d = normalize_background_subtract(dots, 5.0);
    // A pixel darker than its background lands below 128 and a brighter one above, so the sign of
    // the detail survives.
    EXPECT_LT(d.at<uchar>(10, 10), 128);
    EXPECT_GT(d.at<uchar>(30, 30), 128);

    // A sigma of 0 or below skips normalisation and returns an unchanged copy in a new buffer.
    for (double sigma : {0.0, -1.0}) {
        const cv::Mat copy = normalize_background_subtract(dots, sigma);
        EXPECT_NE(copy.data, dots.data);
        EXPECT_EQ(cv::norm(copy, dots, cv::NORM_INF), 0.0);
    }
}

TEST(ImgprocThreshold, KittlerWeighsPixelsByTheirEdgeStrength) {
    cv::Mat edge(10, 100, CV_8UC1, cv::Scalar(50));
    edge(cv::Rect(50, 0, 50, 10)).setTo(200);
    // Only columns 49 and 50 carry an edge of 150: T = (150*50 + 150*200) / 300.
    const ThresholdResult r = kittler_threshold(edge);
    EXPECT_DOUBLE_EQ(r.threshold, 125.0);
    // Column 49 holds 50, which is below 125 and turns black. Column 50 holds 200, which is above
    // it and turns white.
    EXPECT_EQ(r.thresholded.at<uchar>(5, 49), 0);
    EXPECT_EQ(r.thresholded.at<uchar>(5, 50), 255);

    // These images have no edges, even in the 2-pixel-thin strips, so there is nothing to weight.
    // The threshold then falls back to 128, and every pixel at 200 is white.
    for (const cv::Mat& img : {cv::Mat(2, 100, CV_8UC1, cv::Scalar(200)), cv::Mat(100, 2, CV_8UC1, cv::Scalar(200)),
                               cv::Mat(20, 20, CV_8UC1, cv::Scalar(200))}) {
        const ThresholdResult u = kittler_threshold(img);
        EXPECT_EQ(u.threshold, 128.0);
        EXPECT_EQ(cv::countNonZero(u.thresholded), img.rows * img.cols);
    }
}

TEST(ImgprocThreshold, BernsenUsesWindowsFromTheRadius) {
    // One bright pixel on black: pixels within the small window see contrast
    // and the large window's mid-range (black); those only inside the large
    // window get (fallback + mid) / 2 > 0 (black); beyond, T = 0 (white).
    struct Case {
        int radius;
        int blackRing;  // Chebyshev distance up to which pixels turn black
    };
    // Radii of -1, 0 and 1 give the same black ring of 2. A radius of 2 doubles the ring to 4.
    for (Case c : {Case{-1, 2}, Case{0, 2}, Case{1, 2}, Case{2, 4}}) {
        cv::Mat img(31, 31, CV_8UC1, cv::Scalar(0));
        img.at<uchar>(15, 15) = 255;
        const cv::Mat b = bernsen_binarize(img, 0.0, c.radius, 10);
        // The bright pixel itself stays white at every radius.
        EXPECT_EQ(b.at<uchar>(15, 15), 255);
        for (int d = 1; d <= c.blackRing; ++d) EXPECT_EQ(b.at<uchar>(15, 15 + d), 0) << c.radius << " d " << d;
        // One step past the ring, the pixel sees only black and turns white.
        EXPECT_EQ(b.at<uchar>(15, 15 + c.blackRing + 1), 255) << c.radius;
    }
    // Uniform regions compare with the mean of the fallback and their value.
    EXPECT_EQ(cv::countNonZero(bernsen_binarize(cv::Mat(20, 20, CV_8UC1, cv::Scalar(200)), 128.0, 0, 15)), 400);
    EXPECT_EQ(cv::countNonZero(bernsen_binarize(cv::Mat(20, 20, CV_8UC1, cv::Scalar(100)), 128.0, 0, 15)), 0);
}

TEST(ImgprocDots, FindsABlobAtItsScale) {
    // A double image: 8-bit blur levels would be rounded into ripples.
    cv::Mat img(64, 64, CV_64F, cv::Scalar(0));
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const double r2 = (x - 32) * (x - 32) + (y - 30) * (y - 30);
            // A Gaussian blob of sigma 1.5 and peak 220, centred at x = 32, y = 30.
            img.at<double>(y, x) = 220.0 * std::exp(-r2 / (2.0 * 1.5 * 1.5));
        }
    }
    // Scales run from 1.0 to 2.0 in steps of 0.1, with a response threshold of 20.
    const DotDetection d = log_dot_detect(img, 1.0, 2.0, 0.1, 20.0);
    ASSERT_EQ(d.dots.size(), 1u);
    // cv::Point takes x first, so this is column 32, row 30: the blob's centre.
    EXPECT_EQ(d.dots[0], cv::Point(32, 30));
    // The radius is sigma * sqrt(2) of one of the levels, which are made by
    // repeated addition: compute them the same way.
    std::vector<double> levels;
    for (double s = 1.0; s <= 2.0; s += 0.1) levels.push_back(s);
    EXPECT_EQ(levels.size(), 10u);  // 2.0 is never reached: the tenth sum exceeds it
    bool matchesLevel = false;
    // The comparison is exact: the radius must equal one level times sqrt(2), computed with the
    // same floating-point steps.
    for (double s : levels) matchesLevel = matchesLevel || d.radius == s * 1.4142135623730951;
    EXPECT_TRUE(matchesLevel) << d.radius;
    // For the blob's sigma of 1.5 this is about 2.12, and 0.15 allows one neighbouring level
    // either side.
    EXPECT_NEAR(d.radius, 1.5 * std::sqrt(2.0), 0.15);
}

TEST(ImgprocDots, RadiusWithoutDots) {
    struct Case {
        int w, h;
        double sMin, sMax, step;
        double radius;
    };
    // A constant image has no blobs, so each case checks only the radius reported when nothing is
    // found, tabulated against the image size and scale range.
    const Case cases[] = {
        {10, 10, 3.0, 2.0, 0.5, 5.0},     // empty scale range
        {640, 480, 1.0, 1.0, 0.5, 7.5},   // a single level finds nothing
        {100, 100, 1.0, 2.0, 0.5, 3.0},
        {2000, 2000, 1.0, 1.0, 0.5, 15.0},
        {100, 100, 1.0, 3.0, 0.0, 3.0},   // a step that does not advance: one level
        {100, 100, 1.0, 3.0, -1.0, 3.0},
    };
    for (const Case& c : cases) {
        const DotDetection d = log_dot_detect(cv::Mat(c.h, c.w, CV_8UC1, cv::Scalar(40)), c.sMin, c.sMax, c.step, 1.0);
        EXPECT_TRUE(d.dots.empty());
        EXPECT_DOUBLE_EQ(d.radius, c.radius) << c.w << "x" << c.h;
    }
    // An empty image reports the same 5.0 as the 10x10 case with an empty scale range.
    EXPECT_DOUBLE_EQ(log_dot_detect(cv::Mat(), 1.0, 2.0, 0.5, 1.0).radius, 5.0);
}

TEST(ImgprocDots, OverlayDrawsCirclesInCyan) {
    const cv::Mat gray(40, 40, CV_8UC1, cv::Scalar(0));
    const cv::Mat o = draw_dots_overlay(gray, {cv::Point(20, 20)}, 1.2);
    ASSERT_EQ(o.type(), CV_8UC3);
    // The colour is cyan in BGR order. Two pixels right of the centre lies on the circle's
    // outline.
    EXPECT_EQ(o.at<cv::Vec3b>(20, 22), cv::Vec3b(255, 255, 0));  // radius raised to 2
    // The centre stays black, so the circle is drawn as an outline, not filled.
    EXPECT_EQ(o.at<cv::Vec3b>(20, 20), cv::Vec3b(0, 0, 0));
}

TEST(ImgprocCorners, ScaleTruncatesTowardZeroAndOffsetAdds) {
    const Quad q{cv::Point(3, 5), cv::Point(-3, 7), cv::Point(10, -1), cv::Point(0, 0)};
    // x is multiplied by 1.5 and y by 0.5, then truncated. (3, 5) gives (4.5, 2.5), which becomes
    // (4, 2). (-3, 7) gives (-4.5, 3.5), which becomes (-4, 3), truncating toward zero, not down.
    const Quad s = scale_corners(q, 1.5, 0.5);
    EXPECT_EQ(s[0], cv::Point(4, 2));
    EXPECT_EQ(s[1], cv::Point(-4, 3));
    EXPECT_EQ(s[2], cv::Point(15, 0));
    const Quad o = offset_corners(q, cv::Point(10, -2));
    // (-3, 7) plus the offset (10, -2) is (7, 5).
    EXPECT_EQ(o[1], cv::Point(7, 5));
}

TEST(ImgprocCorners, TransformPointRoundsHalvesAwayFromZero) {
    const cv::Mat shiftHalf = (cv::Mat_<double>(3, 3) << 1, 0, 0.5, 0, 1, -0.5, 0, 0, 1);
    struct Case {
        cv::Point in, out;
    };
    // The matrix adds 0.5 to x and subtracts 0.5 from y. (2, 3) gives (2.5, 2.5), which rounds to
    // (3, 3). (-3, -2) gives (-2.5, -2.5), which rounds to (-3, -3). The origin gives (0.5, -0.5),
    // which rounds to (1, -1).
    for (Case c : {Case{{2, 3}, {3, 3}}, Case{{-3, -2}, {-3, -3}}, Case{{0, 0}, {1, -1}}}) {
        EXPECT_EQ(transform_point(c.in, shiftHalf), c.out) << c.in;
    }
    // Another element type is converted; w = 0 counts as 1.
    const cv::Mat f32 = (cv::Mat_<float>(3, 3) << 2, 0, 0, 0, 2, 0, 0, 0, 1);
    EXPECT_EQ(transform_point({3, 4}, f32), cv::Point(6, 8));
    const cv::Mat zeroW = (cv::Mat_<double>(3, 3) << 1, 0, 1, 0, 1, 1, 0, 0, 0);
    // With w = 0 taken as 1, (3, 4) is simply shifted by (1, 1) to (4, 5).
    EXPECT_EQ(transform_point({3, 4}, zeroW), cv::Point(4, 5));
    // An empty matrix, one that is not 3x3, or one with two channels leaves the point unchanged.
    for (const cv::Mat& m : {cv::Mat(), cv::Mat(2, 3, CV_64F, cv::Scalar(1)), cv::Mat(3, 3, CV_64FC2, cv::Scalar(1))}) {
        EXPECT_EQ(transform_point({7, -9}, m), cv::Point(7, -9));
    }
    const Quad q{cv::Point(0, 0), cv::Point(1, 0), cv::Point(1, 1), cv::Point(0, 1)};
    // The corner (1, 1) goes to (1.5, 0.5), which rounds to (2, 1).
    EXPECT_EQ(transform_corners(q, shiftHalf)[2], cv::Point(2, 1));
}

TEST(ImgprocWarp, QuadCornersLandOnTheOutputCorners) {
    // A smooth ramp, so bilinear sampling at the corners is exact.
    cv::Mat img(200, 240, CV_8UC1);
    for (int y = 0; y < img.rows; ++y) {
        // Each pixel is (x + 2y) / 3, a gentle ramp.
        for (int x = 0; x < img.cols; ++x) img.at<uchar>(y, x) = static_cast<uchar>((x + 2 * y) / 3);
    }
    const Quad quad{cv::Point(40, 30), cv::Point(190, 50), cv::Point(170, 180), cv::Point(30, 150)};
    const QuadF quadF{cv::Point2f(40.f, 30.f), cv::Point2f(190.f, 50.f), cv::Point2f(170.f, 180.f),
                      cv::Point2f(30.f, 150.f)};
    // Integer and float versions of the same quad must give the same result.
    for (const WarpResult& w : {warp_quad_to_size(img, quad, 112, 96), warp_quad_to_size(img, quadF, 112, 96)}) {
        ASSERT_EQ(w.warped.size(), cv::Size(112, 96));
        ASSERT_EQ(w.inverse.type(), CV_64F);
        const cv::Point outCorners[4] = {{0, 0}, {111, 0}, {111, 95}, {0, 95}};
        for (int i = 0; i < 4; ++i) {
            // The inverse maps output corners TL, TR, BR, BL back onto quad corners 0..3 in that
            // order. So the quad's corner order fixes the output's orientation.
            EXPECT_EQ(transform_point(outCorners[i], w.inverse), quad[i]) << i;
            EXPECT_NEAR(w.warped.at<uchar>(outCorners[i]), img.at<uchar>(quad[i]), 1) << i;
        }
    }
    const WarpResult sq = warp_quad_to_square(img, quad, 64);
    EXPECT_EQ(sq.warped.size(), cv::Size(64, 64));
    // For the square warp, the far output corner (63, 63) maps back to quad corner 2.
    EXPECT_EQ(transform_point({63, 63}, sq.inverse), quad[2]);

    // Outside the input the warp is black.
    const Quad beyond{cv::Point(-50, -50), cv::Point(50, -50), cv::Point(50, 50), cv::Point(-50, 50)};
    // Output pixel (2, 2) maps back to about (-47, -47), outside the image, which is filled with
    // 0.
    EXPECT_EQ(warp_quad_to_size(img, beyond, 32, 32).warped.at<uchar>(2, 2), 0);
}

TEST(ImgprocWarp, FlatnessThresholdIsTwoGrayLevels) {
    EXPECT_TRUE(is_flat_warp(cv::Mat()));
    cv::Mat exact(10, 10, CV_8UC1, cv::Scalar(100));
    // Half the pixels are 104 and half 100, so the mean is 102 and each pixel is 2 away. The
    // deviation is exactly 2, which is not below the limit, so the image is not flat.
    exact(cv::Rect(0, 0, 10, 5)).setTo(104);  // standard deviation exactly 2
    EXPECT_FALSE(is_flat_warp(exact));
    cv::Mat low(10, 10, CV_8UC1, cv::Scalar(100));
    // With 103 and 100 the deviation is 1.5, which is below 2, so the image is flat.
    low(cv::Rect(0, 0, 10, 5)).setTo(103);
    EXPECT_TRUE(is_flat_warp(low));
    cv::Mat colour;
    cv::cvtColor(exact, colour, cv::COLOR_GRAY2BGR);
    // The same pixels in three channels must also count as not flat.
    EXPECT_FALSE(is_flat_warp(colour));
}

TEST(ImgprocCrop, IntersectsWithTheImageAndSharesPixels) {
    const cv::Mat img(100, 100, CV_8UC1, cv::Scalar(3));
    // The rectangle is clipped to (0, 0, 10, 10), a view that starts at the image's own first
    // byte.
    const cv::Mat tl = crop_to_roi(img, cv::Rect(-10, -10, 20, 20));
    EXPECT_EQ(tl.size(), cv::Size(10, 10));
    EXPECT_EQ(tl.data, img.data);
    const cv::Mat mid = crop_to_roi(img, cv::Rect(90, 95, 30, 30));
    EXPECT_EQ(mid.size(), cv::Size(10, 5));
    // Clipping gives 10x5 at column 90, row 95. The view points into the original pixels, with no
    // copy.
    EXPECT_EQ(mid.data, img.ptr(95) + 90);
    // A rectangle starting at the right edge, one with zero or negative size, and one ending left
    // of the image all give an empty result.
    for (cv::Rect r : {cv::Rect(100, 0, 10, 10), cv::Rect(0, 0, 0, 10), cv::Rect(5, 5, 10, -1), cv::Rect(-20, 0, 10, 10)}) {
        EXPECT_TRUE(crop_to_roi(img, r).empty()) << r;
    }
    EXPECT_TRUE(crop_to_roi(cv::Mat(), cv::Rect(0, 0, 5, 5)).empty());
}

TEST(ImgprocMaskQuad, NothingAboveThresholdFindsNothing) {
    // Every value is 0.2, below the 0.5 threshold, so nothing is found and the contour stays
    // empty.
    const MaskQuad none = extract_quad_from_mask(std::vector<std::vector<float>>(10, std::vector<float>(10, 0.2f)), 0.5f, 0.02f);
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.contour.empty());
    EXPECT_FALSE(extract_quad_from_mask({}, 0.5f, 0.02f).found);
    // A mask with no rows, or with one empty row, is also not found.
    EXPECT_FALSE(extract_quad_from_mask({{}}, 0.5f, 0.02f).found);
}

TEST(ImgprocMaskQuad, CornersComeInTopLeftClockwiseOrder) {
    struct Case {
        const char* name;
        std::vector<cv::Point> polygon;
        std::array<cv::Point, 4> expected;  // TL, TR, BR, BL; (-1, -1): only the order is checked
    };
    const Case cases[] = {
        {"axis rectangle", {{10, 8}, {40, 8}, {40, 30}, {10, 30}}, {{{10, 8}, {40, 8}, {40, 30}, {10, 30}}}},
        {"tilted quad", {{20, 10}, {52, 16}, {46, 50}, {12, 42}}, {{{20, 10}, {52, 16}, {46, 50}, {12, 42}}}},
        {"other tilt", {{14, 18}, {44, 8}, {54, 40}, {22, 52}}, {{{14, 18}, {44, 8}, {54, 40}, {22, 52}}}},
        {"octagon", {{20, 5}, {40, 5}, {55, 20}, {55, 40}, {40, 55}, {20, 55}, {5, 40}, {5, 20}},
         {{{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}}},
    };
    for (const Case& c : cases) {
        cv::Mat m(64, 64, CV_8UC1, cv::Scalar(0));
        // The polygon is painted white, and maskFromImage turns that into 1.0 inside and 0.0
        // outside.
        cv::fillConvexPoly(m, c.polygon, cv::Scalar(255));
        const MaskQuad q = extract_quad_from_mask(maskFromImage(m), 0.5f, 0.02f);
        ASSERT_TRUE(q.found) << c.name;
        EXPECT_FALSE(q.contour.empty());
        expectClockwiseFromTopLeft(q.corners);
        if (c.expected[0].x >= 0) {
            for (int i = 0; i < 4; ++i) {
                // Each corner must lie within 1.5 pixels of its expected point, allowing for
                // rasterising the polygon and fitting the contour.
                EXPECT_LE(cv::norm(q.corners[i] - c.expected[i]), 1.5) << c.name << " corner " << i << " " << q.corners[i];
            }
        }
    }
}

TEST(ImgprocMaskQuad, QuadFromMaskWarpsWithoutMirroring) {
    // A mask blob whose top-left quarter is marked in the image: warping by
    // the extracted quad must put the mark in the output's top-left.
    cv::Mat img(80, 80, CV_8UC1, cv::Scalar(0));
    const std::vector<cv::Point> poly{{18, 12}, {62, 20}, {56, 66}, {14, 58}};
    cv::fillConvexPoly(img, poly, cv::Scalar(100));
    // The bright mark sits near the polygon's corner (18, 12), the one nearest the origin.
    cv::circle(img, cv::Point(24, 22), 4, cv::Scalar(255), cv::FILLED);
    cv::Mat maskImg;
    // The threshold of 50 keeps both the polygon at 100 and the mark at 255, so the mask is the
    // whole quad.
    cv::threshold(img, maskImg, 50, 255, cv::THRESH_BINARY);
    const MaskQuad q = extract_quad_from_mask(maskFromImage(maskImg), 0.5f, 0.02f);
    ASSERT_TRUE(q.found);
    const cv::Mat w = warp_quad_to_size(img, q.corners, 40, 40).warped;
    EXPECT_GT(w.at<uchar>(5, 5), 200);
    // The other two corners see only the 100 fill. A mirrored corner order would move the mark
    // into one of them.
    EXPECT_LT(w.at<uchar>(5, 34), 150);
    EXPECT_LT(w.at<uchar>(34, 5), 150);
}

TEST(ImgprocMaskQuad, ShortRowsCountAsBelowThreshold) {
    std::vector<std::vector<float>> mask(20, std::vector<float>(20, 0.0f));
    for (int y = 4; y < 16; ++y) {
        for (int x = 4; x < 16; ++x) mask[y][x] = 1.0f;
    }
    // Row 10 keeps only three entries, all 0, and row 12 has none. The missing cells must count as
    // below the threshold without stopping the quad from being found.
    mask[10].resize(3);  // ragged row
    mask[12].clear();
    const MaskQuad q = extract_quad_from_mask(mask, 0.5f, 0.02f);
    EXPECT_TRUE(q.found);
}
