/*
 * Stateless OpenCV helpers for an image reading pipeline: grayscale and filters, downscaling that
 * reports scale factors back to source pixels, global and local binarisation, multi-scale
 * Laplacian-of-Gaussian dot detection, and quadrilateral handling. For quads,
 * extract_quad_from_mask turns a score mask into an outline and four corners in TL, TR, BR, BL
 * order; warp_quad_to_size maps those corners onto a rectangle and returns the inverse transform;
 * transform_point and transform_corners carry points through such a transform. Most helpers return
 * a new image; crop_to_roi returns a view sharing the input's pixels.
 */
#include "imgproc/imgproc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace orvel::imgproc {
namespace {

// Window sizes of the box and morphology filters are always odd so that the
// window has a centre pixel; below 2 the filter degenerates to the identity.
int oddWindow(int k) { return (k < 2 ? 1 : k) | 1; }

// Nearest integer with halves away from zero (cvRound would send 2.5 to 2);
// non-finite or out-of-range values are clamped so the conversion stays defined.
int roundHalfAway(double v) {
    // NaN has no integer value and maps to 0; infinities and huge values fall into the clamps
    // below.
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // std::round sends 2.5 to 3 and -2.5 to -3; results beyond int range saturate.
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r);
}

cv::Mat morph(const cv::Mat& img, int op, int k) {
    // k = 4 gives a 5x5 window; k = 0 or 1 gives 1x1.
    const int w = oddWindow(k);
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(w, w));
    cv::Mat out;
    // The default border value with BORDER_CONSTANT makes pixels outside the image lose every min
    // or max, so edges are not eroded or dilated by the border.
    cv::morphologyEx(img, out, op, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());
    return out;
}

// Puts four corners into the order TL, TR, BR, BL: clockwise on screen
// (y grows downward) starting from the corner nearest the image origin.
// Contour and rectangle helpers hand corners back in their own winding, and
// a warp fed that winding comes out mirrored or turned.
Quad orderCorners(const std::array<cv::Point, 4>& pts) {
    // Corners are sorted by angle around their centroid.
    double cx = 0.0, cy = 0.0;
    for (const cv::Point& p : pts) {
        cx += p.x;
        cy += p.y;
    }
    cx /= 4.0;
    cy /= 4.0;
    std::array<cv::Point, 4> sorted = pts;
    // Because y grows downward, increasing atan2 angle runs clockwise on screen. Square
    // (0,0),(10,0),(10,10),(0,10) with centroid (5,5) sorts to angles -2.36, -0.79, 0.79, 2.36:
    // TL, TR, BR, BL.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const cv::Point& a, const cv::Point& b) {
        return std::atan2(a.y - cy, a.x - cx) < std::atan2(b.y - cy, b.x - cx);
    });
    int first = 0;
    for (int i = 1; i < 4; ++i) {
        // The start is the corner with the smallest x + y; on a tie the strict comparison keeps
        // the earlier one.
        if (static_cast<long long>(sorted[i].x) + sorted[i].y <
            static_cast<long long>(sorted[first].x) + sorted[first].y) {
            first = i;
        }
    }
    Quad out;
    // Rotating rather than re-sorting keeps the clockwise cycle intact.
    for (int i = 0; i < 4; ++i) out[i] = sorted[(first + i) % 4];
    return out;
}

}  // namespace

cv::Mat to_gray(const cv::Mat& img) {
    if (img.channels() > 1) {
        cv::Mat out;
        // A multi-channel input is taken as BGR.
        cv::cvtColor(img, out, cv::COLOR_BGR2GRAY);
        return out;
    }
    return img.clone();
}

cv::Mat gaussian_blur(const cv::Mat& img, double sigma) {
    cv::Mat out;
    // A zero kernel size lets OpenCV derive the kernel from sigma.
    cv::GaussianBlur(img, out, cv::Size(0, 0), sigma, sigma, cv::BORDER_DEFAULT);
    return out;
}

cv::Mat mean_filter(const cv::Mat& img, int k) {
    const int w = oddWindow(k);
    cv::Mat out;
    cv::blur(img, out, cv::Size(w, w), cv::Point(-1, -1), cv::BORDER_DEFAULT);
    return out;
}

cv::Mat clahe(const cv::Mat& img, double clipLimit, int tiles) {
    // Tile counts below 1 become a single tile.
    const int t = std::max(1, tiles);
    cv::Ptr<cv::CLAHE> c = cv::createCLAHE(clipLimit, cv::Size(t, t));
    cv::Mat out;
    c->apply(img, out);
    return out;
}

cv::Mat unsharp_mask(const cv::Mat& img, double sigma, double amount) {
    cv::Mat blurred;
    cv::GaussianBlur(img, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_DEFAULT);
    cv::Mat out;
    // out = img·(1 + amount) - blurred·amount: pixel 100 over a blurred 80 with amount 0.5 gives
    // 110.
    cv::addWeighted(img, 1.0 + amount, blurred, -amount, 0.0, out);
    return out;
}

cv::Mat invert_gray(const cv::Mat& img) {
    cv::Mat out;
    cv::bitwise_not(img, out);
    return out;
}

cv::Mat morph_open(const cv::Mat& img, int k) { return morph(img, cv::MORPH_OPEN, k); }

cv::Mat morph_close(const cv::Mat& img, int k) { return morph(img, cv::MORPH_CLOSE, k); }

ResizeResult resize(const cv::Mat& img, int maxSide) {
    ResizeResult r;
    const int w = img.cols, h = img.rows;
    // Images already small enough, or with no limit, are copied, and scaleX and scaleY are left as
    // ResizeResult initialises them.
    if (maxSide <= 0 || w == 0 || h == 0 || std::max(w, h) <= maxSide) {
        r.image = img.clone();
        return r;
    }
    int nw, nh;
    if (w >= h) {
        nw = maxSide;
        // The long side becomes maxSide and the short side is truncated: 1000x500 to maxSide 400
        // gives 400x200. The 64-bit product keeps maxSide·h from overflowing.
        nh = static_cast<int>(static_cast<std::int64_t>(maxSide) * h / w);
    } else {
        nh = maxSide;
        nw = static_cast<int>(static_cast<std::int64_t>(maxSide) * w / h);
    }
    nw = std::max(1, nw);
    nh = std::max(1, nh);
    cv::resize(img, r.image, cv::Size(nw, nh), 0.0, 0.0, cv::INTER_LINEAR);
    // Multiplying a resized coordinate by these gives the source coordinate: 1000 / 400 = 2.5.
    r.scaleX = static_cast<double>(w) / nw;
    r.scaleY = static_cast<double>(h) / nh;
    return r;
}

MatStats mat_stats(const cv::Mat& img) {
    MatStats s;
    // minMaxLoc works on a single channel; mean and stddev report only the first channel.
    cv::minMaxLoc(img, &s.min, &s.max);
    cv::Scalar mean, stddev;
    cv::meanStdDev(img, mean, stddev);
    s.mean = mean[0];
    s.stddev = stddev[0];
    return s;
}

cv::Mat normalize_background_subtract(const cv::Mat& img, double sigma) {
    if (sigma <= 0.0) return img.clone();
    // The background keeps the image's depth on purpose: an 8-bit image gets
    // a rounded 8-bit background, as the readers were tuned with.
    cv::Mat background;
    cv::GaussianBlur(img, background, cv::Size(0, 0), sigma, sigma, cv::BORDER_DEFAULT);
    cv::Mat imgF, bgF, diff, out;
    img.convertTo(imgF, CV_32F);
    background.convertTo(bgF, CV_32F);
    // The 128 offset centres the difference; convertTo to 8-bit rounds and saturates, so pixel 50
    // over background 80 gives 98.
    cv::addWeighted(imgF, 1.0, bgF, -1.0, 128.0, diff);
    diff.convertTo(out, CV_8U);
    return out;
}

ThresholdResult kittler_threshold(const cv::Mat& img) {
    // 128 stays when the image is smaller than 3x3 or has no gradient anywhere.
    double t = 128.0;
    if (img.rows >= 3 && img.cols >= 3) {
        double sumE = 0.0, sumEI = 0.0;
        for (int y = 1; y < img.rows - 1; ++y) {
            const uchar* up = img.ptr<uchar>(y - 1);
            const uchar* row = img.ptr<uchar>(y);
            const uchar* down = img.ptr<uchar>(y + 1);
            for (int x = 1; x < img.cols - 1; ++x) {
                // The threshold is the mean intensity weighted by the larger of the horizontal and
                // vertical central differences, so pixels on edges decide it.
                const int e = std::max(std::abs(row[x - 1] - row[x + 1]), std::abs(up[x] - down[x]));
                sumE += e;
                sumEI += static_cast<double>(e) * row[x];
            }
        }
        if (sumE > 0.0) t = sumEI / sumE;
    }
    ThresholdResult r;
    r.threshold = t;
    // THRESH_BINARY sets pixels strictly above t to 255.
    cv::threshold(img, r.thresholded, t, 255.0, cv::THRESH_BINARY);
    return r;
}

cv::Mat bernsen_binarize(const cv::Mat& img, double fallbackThreshold, int radius, int minContrast) {
    const int r = std::max(1, radius);
    // The mid-range comes from a 4r+1 window and the contrast from a 2r+1 window: r = 2 gives 9x9
    // and 5x5.
    const cv::Mat large = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(4 * r + 1, 4 * r + 1));
    const cv::Mat small = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1));
    const cv::Scalar border = cv::morphologyDefaultBorderValue();
    cv::Mat largeMax, largeMin, smallMax, smallMin;
    cv::dilate(img, largeMax, large, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, border);
    cv::erode(img, largeMin, large, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, border);
    cv::dilate(img, smallMax, small, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, border);
    cv::erode(img, smallMin, small, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, border);

    cv::Mat out(img.rows, img.cols, CV_8UC1);
    for (int y = 0; y < img.rows; ++y) {
        const uchar* src = img.ptr<uchar>(y);
        const uchar* lmax = largeMax.ptr<uchar>(y);
        const uchar* lmin = largeMin.ptr<uchar>(y);
        const uchar* smax = smallMax.ptr<uchar>(y);
        const uchar* smin = smallMin.ptr<uchar>(y);
        uchar* dst = out.ptr<uchar>(y);
        for (int x = 0; x < img.cols; ++x) {
            const double mid = (static_cast<double>(lmax[x]) + lmin[x]) / 2.0;
            const double contrast = static_cast<double>(smax[x]) - smin[x];
            // In low-contrast areas the threshold is pulled halfway to the fallback: mid 100 with
            // fallback 128 gives 114.
            const double t = contrast > minContrast ? mid : (fallbackThreshold + mid) / 2.0;
            dst[x] = src[x] >= t ? 255 : 0;
        }
    }
    return out;
}

DotDetection log_dot_detect(const cv::Mat& img, double sigmaMin, double sigmaMax, double sigmaStep,
                            double threshold) {
    DotDetection result;
    // Returned unchanged for an empty image or an inverted sigma range.
    result.radius = 5.0;
    if (img.rows == 0 || img.cols == 0 || sigmaMin > sigmaMax) return result;

    struct Level {
        double sigma;
        cv::Mat response;
    };
    std::vector<Level> levels;
    // Levels by repeated addition, so the count follows floating-point sums
    // (1.0 to 2.0 by 0.1 stops at 1.9). A step that does not advance gives a
    // single level, which is too few to find extrema across scales.
    for (double s = sigmaMin; s <= sigmaMax; s += sigmaStep) {
        cv::Mat blurred, lap;
        cv::GaussianBlur(img, blurred, cv::Size(0, 0), s, s, cv::BORDER_DEFAULT);
        cv::Laplacian(blurred, lap, CV_64F, 1, 1.0, 0.0, cv::BORDER_DEFAULT);
        // Multiplying by sigma² makes responses comparable across scales.
        lap *= s * s;
        levels.push_back({s, lap});
        if (!(sigmaStep > 0.0)) break;
    }

    struct Dot {
        cv::Point p;
        double sigma;
    };
    std::vector<Dot> dots;
    // A bright dot gives a negative normalised Laplacian at its centre, so candidates must lie
    // below -threshold; a negative threshold counts as 0.
    const double limit = -std::max(threshold, 0.0);
    if (levels.size() >= 3 && img.rows >= 5 && img.cols >= 5) {
        // Only inner levels have scales on both sides, and a 2-pixel margin is kept from the image
        // edge.
        for (size_t l = 1; l + 1 < levels.size(); ++l) {
            const cv::Mat& cur = levels[l].response;
            const cv::Mat& prev = levels[l - 1].response;
            const cv::Mat& next = levels[l + 1].response;
            for (int y = 2; y <= img.rows - 3; ++y) {
                for (int x = 2; x <= img.cols - 3; ++x) {
                    const double r = cur.at<double>(y, x);
                    if (!(r < limit)) continue;
                    // The response must be strictly below both neighbouring scales and all 8
                    // spatial neighbours; any tie rejects the pixel.
                    bool minimum = r < prev.at<double>(y, x) && r < next.at<double>(y, x);
                    for (int dy = -1; dy <= 1 && minimum; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            if ((dy != 0 || dx != 0) && !(r < cur.at<double>(y + dy, x + dx))) {
                                minimum = false;
                                break;
                            }
                        }
                    }
                    if (minimum) dots.push_back({cv::Point(x, y), levels[l].sigma});
                }
            }
        }
    }

    for (const Dot& d : dots) result.dots.push_back(d.p);
    if (!dots.empty()) {
        constexpr double kSqrt2 = 1.4142135623730951;  // blob radius = sigma * sqrt(2) for a LoG
        std::vector<double> radii;
        radii.reserve(dots.size());
        for (const Dot& d : dots) radii.push_back(d.sigma * kSqrt2);
        std::sort(radii.begin(), radii.end());
        // Upper median of the dot radii: a dot at sigma 2 has radius 2.83.
        result.radius = radii[radii.size() / 2];
    } else {
        // With no dots the radius follows image size: 480x640 gives 480 / 64 = 7.5, within 3 ..
        // 15.
        result.radius = std::clamp(std::min(img.rows, img.cols) / 64.0, 3.0, 15.0);
    }
    return result;
}

cv::Mat draw_dots_overlay(const cv::Mat& gray, const std::vector<cv::Point>& dots, double radius) {
    cv::Mat out;
    cv::cvtColor(gray, out, cv::COLOR_GRAY2BGR);
    // The radius is truncated and drawn at least 2 pixels; (255,255,0) is cyan in BGR.
    const int r = std::max(2, static_cast<int>(radius));
    for (const cv::Point& p : dots) {
        cv::circle(out, p, r, cv::Scalar(255, 255, 0), 1, cv::LINE_8);
    }
    return out;
}

Quad scale_corners(const Quad& corners, double sx, double sy) {
    Quad out;
    for (int i = 0; i < 4; ++i) {
        // Scaled coordinates are truncated toward zero, not rounded.
        out[i] = cv::Point(static_cast<int>(corners[i].x * sx), static_cast<int>(corners[i].y * sy));
    }
    return out;
}

Quad offset_corners(const Quad& corners, cv::Point offset) {
    Quad out;
    for (int i = 0; i < 4; ++i) out[i] = corners[i] + offset;
    return out;
}

WarpResult warp_quad_to_size(const cv::Mat& img, const QuadF& corners, int width, int height) {
    const cv::Point2f src[4] = {corners[0], corners[1], corners[2], corners[3]};
    const float w1 = static_cast<float>(width - 1), h1 = static_cast<float>(height - 1);
    // Corners must come in TL, TR, BR, BL order to land on the matching output corners; the outer
    // pixel centres map to 0 and width-1, height-1.
    const cv::Point2f dst[4] = {{0.0f, 0.0f}, {w1, 0.0f}, {w1, h1}, {0.0f, h1}};
    const cv::Mat forward = cv::getPerspectiveTransform(src, dst, cv::DECOMP_LU);
    WarpResult r;
    // The inverse maps warped coordinates back to the source image for transform_point.
    r.inverse = cv::getPerspectiveTransform(dst, src, cv::DECOMP_LU);
    cv::warpPerspective(img, r.warped, forward, cv::Size(width, height), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return r;
}

WarpResult warp_quad_to_size(const cv::Mat& img, const Quad& corners, int width, int height) {
    QuadF f;
    for (int i = 0; i < 4; ++i) f[i] = cv::Point2f(static_cast<float>(corners[i].x), static_cast<float>(corners[i].y));
    return warp_quad_to_size(img, f, width, height);
}

WarpResult warp_quad_to_square(const cv::Mat& img, const Quad& corners, int side) {
    return warp_quad_to_size(img, corners, side, side);
}

bool is_flat_warp(const cv::Mat& img) {
    if (img.empty()) return true;
    cv::Mat gray;
    if (img.channels() > 1) {
        cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
    } else {
        gray = img;
    }
    cv::Scalar mean, stddev;
    cv::meanStdDev(gray, mean, stddev);
    // An empty image or one whose gray standard deviation is under 2 levels counts as flat.
    return stddev[0] < 2.0;
}

cv::Point transform_point(cv::Point point, const cv::Mat& transform) {
    // Anything other than a 3x3 single-channel matrix leaves the point unchanged.
    if (transform.empty() || transform.rows != 3 || transform.cols != 3 || transform.channels() != 1) {
        return point;
    }
    cv::Mat m;
    if (transform.type() == CV_64F) {
        m = transform;
    } else {
        transform.convertTo(m, CV_64F);
    }
    const double x = point.x, y = point.y;
    double w = m.at<double>(2, 0) * x + m.at<double>(2, 1) * y + m.at<double>(2, 2);
    // A zero homogeneous weight is replaced by 1 instead of dividing by zero.
    if (w == 0.0) w = 1.0;
    const double xs = (m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2)) / w;
    const double ys = (m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2)) / w;
    return cv::Point(roundHalfAway(xs), roundHalfAway(ys));
}

Quad transform_corners(const Quad& corners, const cv::Mat& transform) {
    Quad out;
    for (int i = 0; i < 4; ++i) out[i] = transform_point(corners[i], transform);
    return out;
}

MaskQuad extract_quad_from_mask(const std::vector<std::vector<float>>& mask, float threshold,
                                float epsilonFraction) {
    MaskQuad result;
    if (mask.empty() || mask[0].empty()) return result;

    const int rows = static_cast<int>(mask.size());
    const int cols = static_cast<int>(mask[0].size());
    // Rows shorter than the first count as zeros past their end.
    cv::Mat bin(rows, cols, CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < rows; ++y) {
        const std::vector<float>& row = mask[y];
        const int n = std::min(cols, static_cast<int>(row.size()));
        uchar* dst = bin.ptr<uchar>(y);
        // Scores equal to the threshold count as inside.
        for (int x = 0; x < n; ++x) dst[x] = row[x] >= threshold ? 255 : 0;
    }

    std::vector<std::vector<cv::Point>> contours;
    // Only outer contours are returned, so holes inside the region do not compete.
    cv::findContours(bin, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
    if (contours.empty()) return result;

    size_t best = 0;
    double bestArea = -1.0;
    for (size_t i = 0; i < contours.size(); ++i) {
        const double area = cv::contourArea(contours[i], false);
        // Strict comparison keeps the first of equally large contours.
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    result.contour = contours[best];

    // Tolerance scales with the perimeter: 400 pixels with fraction 0.02 allows 8 pixels.
    const double eps = cv::arcLength(result.contour, true) * epsilonFraction;
    std::vector<cv::Point> approx;
    cv::approxPolyDP(result.contour, approx, eps, true);
    std::array<cv::Point, 4> pts;
    // Only an approximation with exactly four vertices is used; otherwise the minimum-area
    // rectangle's corners, truncated to integers, stand in.
    if (approx.size() == 4) {
        for (int i = 0; i < 4; ++i) pts[i] = approx[i];
    } else {
        cv::Point2f rectPts[4];
        cv::minAreaRect(result.contour).points(rectPts);
        for (int i = 0; i < 4; ++i) {
            pts[i] = cv::Point(static_cast<int>(rectPts[i].x), static_cast<int>(rectPts[i].y));
        }
    }
    result.corners = orderCorners(pts);
    result.found = true;
    return result;
}

cv::Mat crop_to_roi(const cv::Mat& img, cv::Rect roi) {
    if (img.empty() || roi.width <= 0 || roi.height <= 0) return cv::Mat();
    // The ROI is clipped to the image; the returned Mat is a view sharing the input's pixels.
    const cv::Rect inside = roi & cv::Rect(0, 0, img.cols, img.rows);
    if (inside.empty()) return cv::Mat();
    return img(inside);
}

}  // namespace orvel::imgproc
