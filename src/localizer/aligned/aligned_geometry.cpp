/*
 * Places and rectifies a code found in a camera frame. searchRegion picks the centred crop to
 * search. completeBox extends a detection box that the crop's edge has cut, using the code's angle
 * and aspect. rotationFor turns the box and angle into a scale and rotation that make the code's
 * length fill a fixed side. The two matrix functions place that code in a band-high strip or in a
 * square frame, and warpLikePython applies either matrix with blurring when the warp shrinks.
 * fieldLogitsToHeatmap turns a network's field logits into a half-resolution sigmoid heatmap of
 * the frame.
 */
#include "localizer/aligned/aligned_geometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace orvel::localizer::aligned {

namespace {

// A box side closer than this to the region's edge (in pixels) was cut by it.
constexpr double kTouchPx = 3.0;
// Below this linear scale the warp would alias, so the source is blurred first.
constexpr double kBlurBelowScale = 0.999;
// A degenerate map (scale near 0) would ask for an unbounded Gaussian kernel;
// a sigma of 10 already covers a 20-fold reduction, far beyond any real crop.
constexpr double kMaxBlurSigma = 10.0;

// The code's height-to-length ratio is taken from kRectAspect for rect codes and from a square's 1
// otherwise.
double aspectOf(bool rect) { return rect ? kRectAspect : 1.0; }

struct Rotation {
    double a = 0;  // k cos
    double b = 0;  // k sin
    double cx = 0;
    double cy = 0;
    int side = 0;
    bool ok = false;
};

// Scale and rotation shared by both matrix forms: the code's length fills the side.
Rotation rotationFor(const Box& box, double angle, bool rect) {
    Rotation r;
    r.side = rect ? kRectSide : kSquareSide;
    const double len = codeLengthFromBox(box[2] - box[0], box[3] - box[1], angle, aspectOf(rect));
    // A degenerate box or angle leaves ok false, and both matrix functions then return an empty
    // matrix.
    if (!std::isfinite(len) || !(len > 0.0)) return r;
    // k maps the code's estimated length in frame pixels to side pixels. For example, a 40-pixel
    // code and a side of 80 give k = 2.
    const double k = r.side / len;
    r.a = k * std::cos(angle);
    r.b = k * std::sin(angle);
    r.cx = (box[0] + box[2]) / 2.0;
    r.cy = (box[1] + box[3]) / 2.0;
    r.ok = std::isfinite(r.a) && std::isfinite(r.b) && std::isfinite(r.cx) && std::isfinite(r.cy);
    return r;
}

cv::Mat matrixOrEmpty(const Rotation& r, double tx, double ty) {
    // The matrix [a b tx; -b a ty] scales by k and rotates by -angle about the origin. The
    // translations then move the box centre to the chosen point.
    cv::Mat m = (cv::Mat_<double>(2, 3) << r.a, r.b, tx, -r.b, r.a, ty);
    if (!cv::checkRange(m)) return cv::Mat();
    return m;
}

}  // namespace

Region searchRegion(int frameWidth, int frameHeight, double fraction) {
    // A fraction outside (0, 1], or NaN, falls back to half the frame in each direction.
    if (!(fraction > 0.0) || fraction > 1.0) fraction = 0.5;
    const int cw = static_cast<int>(frameWidth * fraction);
    const int ch = static_cast<int>(frameHeight * fraction);
    return Region{(frameWidth - cw) / 2, (frameHeight - ch) / 2, cw, ch};
}

double codeLengthFromBox(double boxWidth, double boxHeight, double angle, double aspect) {
    const double c = std::fabs(std::cos(angle));
    const double s = std::fabs(std::sin(angle));
    const double a = c + aspect * s;
    const double b = s + aspect * c;
    // Treats the box as L * a wide and L * b tall and solves for L by least squares. For example,
    // at angle 0 with aspect 1, a = b = 1 and L = (W + H) / 2, so a 40 by 40 box gives 40.
    return (boxWidth * a + boxHeight * b) / (a * a + b * b);
}

Box completeBox(const Box& box, double angle, bool rect, const Region& region, std::string& mode) {
    const double x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
    const bool left = std::fabs(x0 - region.x) < kTouchPx;
    const bool right = std::fabs(x1 - (double(region.x) + region.w)) < kTouchPx;
    const bool top = std::fabs(y0 - region.y) < kTouchPx;
    const bool bottom = std::fabs(y1 - (double(region.y) + region.h)) < kTouchPx;
    const bool tx = left || right;
    const bool ty = top || bottom;

    // Boxes that touch no edge, or touch one edge in each direction, are returned as they are,
    // since both of their extents are either whole or cut.
    if (!tx && !ty) {
        mode = "inside";
        return box;
    }
    if (tx && ty) {
        mode = "corner";
        return box;
    }
    const double r = aspectOf(rect);
    const double c = std::fabs(std::cos(angle));
    const double s = std::fabs(std::sin(angle));
    // Box extents of a code of length 1: a across, b down.
    const double a = r * s + c;
    const double b = r * c + s;

    if (tx) {
        if (left && right) {
            mode = "both_x";
            return box;
        }
        // The height is taken as whole and the width it implies is used. For example, at angle 0
        // with r = 1, a box 10 wide and 30 tall touching the left edge becomes 30 wide, ending at
        // its old right side.
        const double ew = (y1 - y0) * a / b;
        if (x1 - x0 >= ew) {
            mode = "x_noop";
            return box;
        }
        mode = "x";
        // The box grows away from the edge it touches. A box touching the right edge keeps x0 and
        // extends x1.
        return right ? Box{x0, y0, x0 + ew, y1} : Box{x1 - ew, y0, x1, y1};
    }
    if (top && bottom) {
        mode = "both_y";
        return box;
    }
    const double eh = (x1 - x0) * b / a;
    if (y1 - y0 >= eh) {
        mode = "y_noop";
        return box;
    }
    mode = "y";
    return bottom ? Box{x0, y0, x1, y0 + eh} : Box{x0, y1 - eh, x1, y1};
}

cv::Mat boxInputMatrix(const Box& box, double angle, bool rect, int& side, int& band) {
    const Rotation r = rotationFor(box, angle, rect);
    side = r.side;
    band = kBand;
    if (!r.ok) return cv::Mat();
    // Maps the box centre to (side / 2, kBand / 2), the middle of a side-wide, band-high strip.
    const double tx = r.side / 2.0 - (r.a * r.cx + r.b * r.cy);
    const double ty = kBand / 2.0 - (-r.b * r.cx + r.a * r.cy);
    return matrixOrEmpty(r, tx, ty);
}

cv::Mat alignedFrameMatrix(const Box& box, double angle, bool rect, int& side, int& band) {
    const Rotation r = rotationFor(box, angle, rect);
    side = r.side;
    band = kBand;
    if (!r.ok) return cv::Mat();
    const double tx = r.side / 2.0 - (r.a * r.cx + r.b * r.cy);
    // The same centre lands band-centred inside a side-high square, shifted down by (side - kBand)
    // / 2 rows.
    const double ty = (r.side - kBand) / 2 + (kBand / 2.0 - (-r.b * r.cx + r.a * r.cy));
    return matrixOrEmpty(r, tx, ty);
}

cv::Mat warpLikePython(const cv::Mat& source, const cv::Mat& affine, int width, int height) {
    if (affine.rows != 2 || affine.cols != 3 || affine.channels() != 1)
        throw std::invalid_argument("warpLikePython: the affine matrix must be 2 x 3");
    cv::Mat m;
    affine.convertTo(m, CV_64F);
    if (!cv::checkRange(m))
        throw std::invalid_argument("warpLikePython: the affine matrix is not finite");

    const double det = m.at<double>(0, 0) * m.at<double>(1, 1) - m.at<double>(0, 1) * m.at<double>(1, 0);
    // The square root of the determinant's magnitude is the linear scale of the map. Below 1, the
    // warp shrinks the image.
    const double s = std::sqrt(std::fabs(det));
    cv::Mat src = source;
    if (s < kBlurBelowScale) {
        // For example, s = 0.5 gives sigma = 0.5 * sqrt(3) ≈ 0.87. As s approaches 0, 1 / s² grows
        // without bound, and the cap keeps sigma at 10.
        const double sigma = std::min(kMaxBlurSigma, 0.5 * std::sqrt(1.0 / (s * s) - 1.0));
        cv::Mat blurred;  // a fresh buffer: the caller's image must stay untouched
        cv::GaussianBlur(source, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
        src = blurred;
    }
    cv::Mat out;
    // Shrinking warps use linear interpolation and enlarging ones use cubic. Replicated borders
    // keep samples outside the source from reading as black.
    cv::warpAffine(src, out, m, cv::Size(width, height), s < 1.0 ? cv::INTER_LINEAR : cv::INTER_CUBIC,
                   cv::BORDER_REPLICATE);
    return out;
}

Heatmap fieldLogitsToHeatmap(const float* logits, int channels, int fieldWidth, int fieldHeight,
                             int frameSide) {
    Heatmap hm;
    // The heatmap is half the frame's side in each direction. Its cells stay 0 wherever the field
    // places nothing.
    const int side = std::max(0, frameSide / 2);
    hm.channels = std::max(0, channels);
    hm.height = side;
    hm.width = side;
    hm.data.assign(static_cast<size_t>(hm.channels) * side * side, 0.0f);
    if (!logits || channels < 1 || fieldWidth < 2 || fieldHeight < 2) return hm;

    // The field is centred vertically within the frame at half resolution, while its columns start
    // at 0. For example, frameSide 128 and fieldHeight 32 give side 64, hh 16 and o 24, so field
    // rows fill heatmap rows 24 to 39.
    const int o = (frameSide - fieldHeight) / 4;
    const int hh = fieldHeight / 2;
    const int ww = fieldWidth / 2;
    // A field larger than the frame would place rows or columns outside the
    // square; those cells have no place in the heatmap and are dropped.
    const int yBegin = std::max(0, -o);
    const int yEnd = std::min(hh, side - o);
    const int xEnd = std::min(ww, side);
    for (int c = 0; c < channels; ++c) {
        // Each channel's logits form an hh by ww plane, laid out row-major and plane after plane.
        const float* plane = logits + static_cast<size_t>(c) * hh * ww;
        float* out = hm.data.data() + static_cast<size_t>(c) * side * side;
        for (int y = yBegin; y < yEnd; ++y) {
            const float* row = plane + static_cast<size_t>(y) * ww;
            float* dst = out + static_cast<size_t>(o + y) * side;
            // Each logit is turned into a probability by the logistic sigmoid, so 0 maps to 0.5.
            for (int x = 0; x < xEnd; ++x) dst[x] = 1.0f / (1.0f + std::exp(-row[x]));
        }
    }
    return hm;
}

}  // namespace orvel::localizer::aligned
