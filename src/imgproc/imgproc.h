#pragma once
// Image utilities of the recognition core: gray conversion, filters,
// background normalisation, thresholds, a dot detector, corner arithmetic,
// quad warps and quad extraction from a probability mask.
//
// Every function is pure: inputs are read, never written; results come back
// by value (crop_to_roi alone returns a view into its input). Inputs OpenCV
// refuses raise OpenCV's own errors.
//
// Quads hold four corners in the order top-left, top-right, bottom-right,
// bottom-left.

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace orvel::imgproc {

using Quad = std::array<cv::Point, 4>;     // integer corners TL, TR, BR, BL
using QuadF = std::array<cv::Point2f, 4>;  // float corners TL, TR, BR, BL

// ---- Records ---------------------------------------------------------------

// A resized image and the factors that map its coordinates back to the input.
struct ResizeResult {
    cv::Mat image;
    double scaleX = 1.0;  // input width / new width
    double scaleY = 1.0;  // input height / new height
};

// Minimum, maximum, mean and standard deviation of the first channel.
struct MatStats {
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double stddev = 0.0;
};

// A 0/255 image and the threshold that made it.
struct ThresholdResult {
    cv::Mat thresholded;
    double threshold = 0.0;
};

// Bright dots (x, y) and their typical radius in pixels.
struct DotDetection {
    std::vector<cv::Point> dots;
    double radius = 0.0;
};

// A warped image and the 3 x 3 (CV_64F) transform from output to input coordinates.
struct WarpResult {
    cv::Mat warped;
    cv::Mat inverse;
};

// The largest blob of a mask as a quad (TL, TR, BR, BL) and its outline.
struct MaskQuad {
    Quad corners{};
    std::vector<cv::Point> contour;
    bool found = false;
};

// ---- Filters (each returns a new image of the input's size) ----------------

// BGR (or BGRA) to gray; a one-channel image is deep-copied.
cv::Mat to_gray(const cv::Mat& img);
// Gaussian blur with the same sigma both ways, kernel size from sigma.
cv::Mat gaussian_blur(const cv::Mat& img, double sigma);
// Box mean over an odd window: k below 2 gives 1, an even k is raised by one.
cv::Mat mean_filter(const cv::Mat& img, int k);
// Contrast-limited adaptive histogram equalisation on a tiles x tiles grid (at least 1).
cv::Mat clahe(const cv::Mat& img, double clipLimit, int tiles);
// Sharpening: (1 + amount) * img - amount * blur(img, sigma).
cv::Mat unsharp_mask(const cv::Mat& img, double sigma, double amount);
// 255 - v for every 8-bit value.
cv::Mat invert_gray(const cv::Mat& img);
// Morphological opening / closing with a square of the mean_filter window size.
cv::Mat morph_open(const cv::Mat& img, int k);
cv::Mat morph_close(const cv::Mat& img, int k);

// ---- Other operations ------------------------------------------------------

// Shrinks so that the longer side is maxSide; smaller images (or maxSide <= 0) are copied.
ResizeResult resize(const cv::Mat& img, int maxSide);
// Statistics of a one-channel image.
MatStats mat_stats(const cv::Mat& img);
// img - GaussianBlur(img, sigma) + 128, saturated to 8 bits; sigma <= 0 gives a copy.
cv::Mat normalize_background_subtract(const cv::Mat& img, double sigma);
// Gradient-weighted mean threshold of a one-channel 8-bit image (128 when undefined).
ThresholdResult kittler_threshold(const cv::Mat& img);
// Local mid-range binarisation with a fallback threshold in low-contrast areas.
cv::Mat bernsen_binarize(const cv::Mat& img, double fallbackThreshold, int radius, int minContrast);
// Scale-normalised Laplacian-of-Gaussian search for bright dots.
DotDetection log_dot_detect(const cv::Mat& img, double sigmaMin, double sigmaMax, double sigmaStep,
                            double threshold);
// BGR copy of a gray image with a circle drawn around every dot.
cv::Mat draw_dots_overlay(const cv::Mat& gray, const std::vector<cv::Point>& dots, double radius);
// Corners scaled per axis, truncated toward zero.
Quad scale_corners(const Quad& corners, double sx, double sy);
// Corners moved by an offset.
Quad offset_corners(const Quad& corners, cv::Point offset);
// Perspective warp of the quad onto a width x height image (bilinear, black outside).
WarpResult warp_quad_to_size(const cv::Mat& img, const Quad& corners, int width, int height);
WarpResult warp_quad_to_size(const cv::Mat& img, const QuadF& corners, int width, int height);
// warp_quad_to_size onto a side x side square.
WarpResult warp_quad_to_square(const cv::Mat& img, const Quad& corners, int side);
// True when the image is empty or its gray standard deviation is below 2.
bool is_flat_warp(const cv::Mat& img);
// Perspective transform of a point, rounded half away from zero; a transform
// that is not 3 x 3 leaves the point unchanged.
cv::Point transform_point(cv::Point point, const cv::Mat& transform);
// transform_point on each of the four corners.
Quad transform_corners(const Quad& corners, const cv::Mat& transform);
// Quad around the largest region of mask values >= threshold.
MaskQuad extract_quad_from_mask(const std::vector<std::vector<float>>& mask, float threshold,
                                float epsilonFraction);
// View of the part of roi that lies inside the image; empty when none does.
cv::Mat crop_to_roi(const cv::Mat& img, cv::Rect roi);

}  // namespace orvel::imgproc
