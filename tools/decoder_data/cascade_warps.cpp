// TEMPORARY stand-ins, see cascade_warps.h.
#include "cascade_warps.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace orvel::decoder_data::tmp {

// Scales normalised corners to pixels and truncates toward zero; 0.5 of a 101-pixel width gives
// 50.
std::array<cv::Point, 4> quadToPixels(const QuadF& quad, int W, int H) {
    std::array<cv::Point, 4> p;
    for (int i = 0; i < 4; ++i)
        p[i] = cv::Point(static_cast<int>(quad[i].x * W), static_cast<int>(quad[i].y * H));
    return p;
}

// If the edge from corner 0 to corner 3 is longer in pixels than the edge from 0 to 1, the quad is
// turned one step so that its first edge is the long one. Lengths are taken in pixels, so
// non-square frames are measured correctly.
QuadF orientRectQuad(const QuadF& q, int W, int H) {
    auto len = [&](cv::Point2f a, cv::Point2f b) {
        const double dx = (double(b.x) - a.x) * W, dy = (double(b.y) - a.y) * H;
        return std::sqrt(dx * dx + dy * dy);
    };
    if (len(q[0], q[3]) > len(q[0], q[1])) return {q[3], q[0], q[1], q[2]};
    return q;
}

// Maps a 14 x 14 module grid onto the quad, then pushes each corner one module outward along that
// same perspective, giving a quad around a 16 x 16 grid.
QuadF expandQuadOneModule(const QuadF& p) {
    const cv::Point2f src[4] = {{0, 0}, {14, 0}, {14, 14}, {0, 14}};
    const cv::Point2f dst[4] = {p[0], p[1], p[2], p[3]};
    const cv::Mat h = cv::getPerspectiveTransform(src, dst);
    std::vector<cv::Point2f> in = {{-1, -1}, {15, -1}, {15, 15}, {-1, 15}}, out;
    cv::perspectiveTransform(in, out, h);
    return {out[0], out[1], out[2], out[3]};
}

// Turns the order so corner l comes last: l = 1 gives {q2, q3, q0, q1}. Any l outside 0..3 leaves
// the quad unchanged.
QuadF putLCornerLast(const QuadF& q, int l) {
    if (l < 0 || l > 3) return q;
    return {q[(l + 1) % 4], q[(l + 2) % 4], q[(l + 3) % 4], q[l]};
}

QuadF startAtCorner(const QuadF& q, int k) {
    // Normalises k into 0..3, negatives included: -1 starts at corner 3 and 4 at corner 0.
    k = ((k % 4) + 4) % 4;
    return {q[k], q[(k + 1) % 4], q[(k + 2) % 4], q[(k + 3) % 4]};
}

GeneralPlacement planGeneralPath(const QuadF& quad, int l, bool rect, bool lMode, int fixedCorner,
                                 int W, int H) {
    GeneralPlacement g;
    g.oriented = quad;
    // An L corner outside 0..3 is treated as unknown.
    g.lCorner = (l >= 0 && l <= 3) ? l : -1;
    if (rect) {
        g.oriented = orientRectQuad(quad, W, H);
        const bool turned = g.oriented[0] != quad[0];
        // orientRectQuad turns by exactly one step, so a known L corner moves up by one index with
        // it.
        if (turned && g.lCorner >= 0) g.lCorner = (g.lCorner + 1) % 4;
    }
    int k = -1;
    // Starting one past the L corner puts the L corner last; lCorner = 3 gives k = 4, which
    // startAtCorner wraps to 0.
    if (g.lCorner >= 0 && lMode) k = g.lCorner + 1;
    else if (fixedCorner >= 0 && fixedCorner <= 3) k = fixedCorner;
    g.main = g.oriented;
    // No start corner: main stays the oriented quad and align keeps its default of 0.
    if (k < 0) return g;
    // Starting a rectangle at an odd corner would put a short edge first, so the quad is left as
    // oriented and marked with align = -1.
    if (rect && (k % 2) == 1) {
        g.align = -1;
        return g;
    }
    g.main = startAtCorner(g.oriented, k);
    g.align = 1;
    return g;
}

cv::Mat warpMu16(const cv::Mat& image, const QuadF& quad, int l, int W, int H) {
    QuadF p;
    for (int i = 0; i < 4; ++i) p[i] = cv::Point2f(quad[i].x * W, quad[i].y * H);
    // The L corner goes last before the expansion so the 128 x 128 warp has a fixed orientation
    // and one module of margin on each side.
    return imgproc::warp_quad_to_size(image, expandQuadOneModule(putLCornerLast(p, l)), 128, 128)
        .warped;
}

cv::Mat warpMain(const cv::Mat& image, const QuadF& quad, int W, int H, cv::Size input) {
    const auto px = quadToPixels(quad, W, H);
    return imgproc::warp_quad_to_size(image, imgproc::Quad{px[0], px[1], px[2], px[3]}, input.width,
                                      input.height)
        .warped;
}

QuadF rawBoxQuad(double x1, double y1, double x2, double y2, int W, int H, bool rect) {
    if (rect) {
        // Integer arithmetic: for H = 256 the band runs from 52 to 204, replacing the box's own
        // vertical extent.
        y1 = (H - 152) / 2;
        y2 = y1 + 152;
    }
    // Each normalised coordinate is clamped into [0, 1], so a box reaching past the frame stops at
    // its edge.
    auto c = [](double v) { return static_cast<float>(std::min(1.0, std::max(0.0, v))); };
    return {cv::Point2f(c(x1 / W), c(y1 / H)), cv::Point2f(c(x2 / W), c(y1 / H)),
            cv::Point2f(c(x2 / W), c(y2 / H)), cv::Point2f(c(x1 / W), c(y2 / H))};
}

cv::Mat preprocess(const cv::Mat& image, const ModelProfile& profile, double sigma) {
    cv::Mat g = imgproc::to_gray(image);
    // Resizes only when the size differs from the profile's input.
    if (g.cols != profile.inW || g.rows != profile.inH) {
        cv::Mat r;
        cv::resize(g, r, cv::Size(profile.inW, profile.inH), 0, 0, cv::INTER_LINEAR);
        g = r;
    }
    // Background subtraction applies only to a profile named like the square one; other profiles
    // get gray and resize alone.
    if (profile.name == kProfileSquare.name) g = imgproc::normalize_background_subtract(g, sigma);
    return g;
}

cv::Mat preprocess16(const cv::Mat& image, double sigma) {
    cv::Mat g = imgproc::to_gray(image);
    if (g.cols != 128 || g.rows != 128) {
        cv::Mat r;
        cv::resize(g, r, cv::Size(128, 128), 0, 0, cv::INTER_LINEAR);
        g = r;
    }
    // Unlike preprocess, this always subtracts the background.
    return imgproc::normalize_background_subtract(g, sigma);
}

}  // namespace orvel::decoder_data::tmp
