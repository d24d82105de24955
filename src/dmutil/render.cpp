/*
 * Draws module grids and probability maps as 8-bit gray images with one px-by-px square per
 * module, and stamps a coloured status square on a copy of an image. Each drawing function reads
 * cells through cellOr, so a ragged grid draws its missing cells as light or black.
 */
#include "dmutil/dmutil.h"

#include "dmutil/detail/grid_access.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace orvel::dmutil {

namespace {

// The status square sits 5 pixels in and is at most 20 pixels wide.
constexpr int kIndicatorInset = 5;
constexpr int kIndicatorEnd = 25;

}  // namespace

cv::Mat renderDM(const BitMatrix& bits, int modulePx, int quietModules) {
    // An empty grid gives a 1 x 1 white image rather than an empty Mat.
    if (bits.empty() || bits[0].empty()) return cv::Mat(1, 1, CV_8UC1, cv::Scalar(255));
    // A module size below 1 is drawn as 1 pixel.
    const int px = std::max(1, modulePx);
    const int q = quietModules;
    const int H = static_cast<int>(bits.size()), W = static_cast<int>(bits[0].size());
    // A 10 x 10 grid with px 4 and q 2 gives a 56 x 56 image, with the modules starting at pixel
    // 8.
    cv::Mat img((H + 2 * q) * px, (W + 2 * q) * px, CV_8UC1, cv::Scalar(255));
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            if (detail::cellOr(bits, r, c, false))
                img(cv::Rect((q + c) * px, (q + r) * px, px, px)).setTo(cv::Scalar(0));
    return img;
}

cv::Mat renderBitsImage(const BitMatrix& bits, int modulePx) { return renderDM(bits, modulePx, 0); }

cv::Mat renderProbabilityMap(const ProbabilityMatrix& probabilities, int modulePx) {
    if (probabilities.empty() || probabilities[0].empty())
        return cv::Mat(1, 1, CV_8UC1, cv::Scalar(0));
    const int px = std::max(1, modulePx);
    const int H = static_cast<int>(probabilities.size());
    const int W = static_cast<int>(probabilities[0].size());
    cv::Mat img(H * px, W * px, CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const float p = detail::cellOr(probabilities, r, c, 0.0f);
            // A value above 1 gives 255 and a value in 0..1 gives floor(255 p), so p = 1 gives 255
            // and p = 0.5 gives 127. Negative values and NaN stay 0.
            int v = 0;  // also for NaN
            if (p > 1.0f) {
                v = 255;
            } else if (p >= 0.0f) {
                v = static_cast<int>(std::floor(255.0f * p));
            }
            img(cv::Rect(c * px, r * px, px, px)).setTo(cv::Scalar(v));
        }
    }
    return img;
}

cv::Mat drawResultIndicator(const cv::Mat& image, bool found, bool valid) {
    // An empty image is returned as it is, with no indicator.
    if (image.empty()) return image;
    cv::Mat out;
    if (image.channels() == 1) {
        // Gray input is converted to BGR so the colour shows. The scalars are in BGR order:
        // (0,255,0) is green, (0,255,255) is yellow and (0,0,255) is red.
        cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
    } else {
        // The clone leaves the caller's image untouched.
        out = image.clone();
    }
    // valid without found still gives red.
    const cv::Scalar colour = found && valid ? cv::Scalar(0, 255, 0)
                              : found        ? cv::Scalar(0, 255, 255)
                                             : cv::Scalar(0, 0, 255);
    // The square covers pixels 5..24, clipped to the image. A 12 x 40 image gets a square 20 wide
    // and 7 high; an image of 5 or fewer rows or columns gets none.
    if (out.rows > kIndicatorInset && out.cols > kIndicatorInset) {
        const int x1 = std::min(kIndicatorEnd, out.cols), y1 = std::min(kIndicatorEnd, out.rows);
        out(cv::Rect(kIndicatorInset, kIndicatorInset, x1 - kIndicatorInset, y1 - kIndicatorInset))
            .setTo(colour);
    }
    return out;
}

}  // namespace orvel::dmutil
