// Geometry around the reader cascade: pixel corners, corner re-ordering, the
// warps each reader sees and the L-polarity measure.

#include "pipeline/cascade.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "localizer/aligned/aligned_geometry.h"

namespace orvel::pipeline {

namespace {

// Segment length after scaling x by W and y by H, so that sides of normalised quads compare in
// pixel proportions on a non-square frame; for example a=(0,0) and b=(0.5,0) with W=640 give 320.
double scaledLength(cv::Point2f a, cv::Point2f b, int W, int H) {
    const double dx = (static_cast<double>(b.x) - a.x) * W;
    const double dy = (static_cast<double>(b.y) - a.y) * H;
    return std::sqrt(dx * dx + dy * dy);
}

// Plain Euclidean distance, used on quads that are already in pixels.
double dist(cv::Point2f a, cv::Point2f b) {
    const double dx = static_cast<double>(b.x) - a.x;
    const double dy = static_cast<double>(b.y) - a.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Normalised corners times (W, H), kept in floating point.
QuadF pixelsF(const QuadF& q, int W, int H) {
    QuadF out;
    for (int i = 0; i < 4; ++i) out[i] = {q[i].x * static_cast<float>(W), q[i].y * static_cast<float>(H)};
    return out;
}

// Copies the four integer corners, in order, into the quad type the warp takes.
imgproc::Quad toQuad(const std::array<cv::Point, 4>& p) { return {p[0], p[1], p[2], p[3]}; }

}  // namespace

// Scales through pixelsF and then truncates toward zero instead of rounding: 0.5 of width 641 is
// 320.5, which gives 320, and -0.3 gives 0.
std::array<cv::Point, 4> quadToPixels(const QuadF& quad, int W, int H) {
    std::array<cv::Point, 4> out;
    const QuadF px = pixelsF(quad, W, H);
    for (int i = 0; i < 4; ++i)
        out[i] = {static_cast<int>(std::trunc(px[i].x)), static_cast<int>(std::trunc(px[i].y))};
    return out;
}

// When the q0q3 side is longer in pixels than q0q1, it relabels by one step so that the long side
// becomes q0q1; on equal lengths the quad stays as given. With W=H=100, q1=(0.2,0) and q3=(0,0.8)
// give 80 > 20, so {q3,q0,q1,q2} is returned.
QuadF orientRectQuad(const QuadF& quad, int W, int H) {
    if (scaledLength(quad[0], quad[3], W, H) > scaledLength(quad[0], quad[1], W, H))
        return {quad[3], quad[0], quad[1], quad[2]};
    return quad;
}

// Compares the mean brightness of the L's two arms (row rL, column cL of the rows x cols module
// grid) with the modules one step inward and one step outward. Invalid input returns the measure
// untouched.
LPolarityMeasure measureLPolarity(const cv::Mat& gray, const QuadF& quadPx, int lCorner, int rows,
                                  int cols, float margin) {
    LPolarityMeasure m;
    if (gray.empty() || gray.type() != CV_8UC1 || lCorner < 0 || lCorner > 3 || rows < 4 ||
        cols < 4)
        return m;

    // A rectangle whose long side runs along q0q3 would be sampled across the
    // wrong axis (32 columns along its short side): turn it long side first, the
    // L corner moving with it, as the readers see it.
    QuadF p = quadPx;
    int l = lCorner;
    // Only a grid wider than it is tall is turned; square grids keep the given corner order.
    if (cols > rows && dist(p[0], p[3]) > dist(p[0], p[1])) {
        p = {p[3], p[0], p[1], p[2]};
        // After the relabel, old corner i sits at index i+1; old p[0], for example, is now p[1].
        l = (l + 1) % 4;
    }

    // Pitch averages module height (the two q0q3-direction sides over rows) and module width;
    // sides of 100 with 10 rows and sides of 320 with 32 columns give 10.
    m.pitch = static_cast<float>(((dist(p[0], p[3]) + dist(p[1], p[2])) / 2.0 / rows +
                                  (dist(p[0], p[1]) + dist(p[3], p[2])) / 2.0 / cols) /
                                 2.0);

    // Corner 0 maps to row 0, column 0; corner 1 to row 0 and the last column; corner 2 to the
    // last row and column; corner 3 to the last row and column 0. dr and dc point inward.
    const int rL = (l == 0 || l == 1) ? 0 : rows - 1;
    const int cL = (l == 0 || l == 3) ? 0 : cols - 1;
    const int dr = rL == 0 ? 1 : -1;
    const int dc = cL == 0 ? 1 : -1;

    // Module (r, c) of the bilinear patch; rows and columns one outside the symbol
    // extrapolate the same patch.
    auto at = [&](int r, int c) {
        // u and v are module centres in the unit square; for r = -1 or r = rows, v leaves [0,1]
        // and the bilinear formula extrapolates.
        const double u = (c + 0.5) / cols;
        const double v = (r + 0.5) / rows;
        const double x = p[0].x * (1 - u) * (1 - v) + p[1].x * u * (1 - v) + p[2].x * u * v +
                         p[3].x * (1 - u) * v;
        const double y = p[0].y * (1 - u) * (1 - v) + p[1].y * u * (1 - v) + p[2].y * u * v +
                         p[3].y * (1 - u) * v;
        // Rounded to nearest, ties to even (the default rounding mode).
        return cv::Point2d(std::nearbyint(x), std::nearbyint(y));
    };
    auto inside = [&](cv::Point2d q) {
        return q.x >= 0 && q.x < gray.cols && q.y >= 0 && q.y < gray.rows;
    };
    auto value = [&](cv::Point2d q) {
        return static_cast<double>(gray.at<uchar>(static_cast<int>(q.y), static_cast<int>(q.x)));
    };

    double sa = 0, si = 0, so = 0;
    int n = 0;
    // A triple counts only when all three points fall inside the image, so the three means always
    // cover the same modules.
    auto sample = [&](cv::Point2d a, cv::Point2d i, cv::Point2d o) {
        if (!inside(a) || !inside(i) || !inside(o)) return;
        sa += value(a);
        si += value(i);
        so += value(o);
        ++n;
    };
    // Samples along the row arm and then the column arm; the corner module is sampled twice, so n
    // is at most rows + cols.
    for (int c = 0; c < cols; ++c) sample(at(rL, c), at(rL + dr, c), at(rL - dr, c));
    for (int r = 0; r < rows; ++r) sample(at(r, cL), at(r, cL + dc), at(r, cL - dc));

    m.samples = n;
    // With seven or fewer triples, samples is recorded but ok stays unset.
    if (n <= 7) return m;
    const double a = sa / n, i = si / n, o = so / n;
    m.arm_mean = static_cast<float>(a);
    m.inner_mean = static_cast<float>(i);
    m.outer_mean = static_cast<float>(o);
    // d1 is arm minus inner and d2 is arm minus outer. With a=50, i=120, o=130 and margin 20,
    // d1=-70 and d2=-80, giving verdict -1 with margin 70. Any gap within the margin gives 0, with
    // the smaller absolute gap as margin.
    const double d1 = a - i, d2 = a - o, mg = margin;
    if (d1 < -mg && d2 < -mg) {
        m.verdict = -1;
        m.margin = static_cast<float>(std::min(-d1, -d2));
    } else if (d1 > mg && d2 > mg) {
        m.verdict = 1;
        m.margin = static_cast<float>(std::min(d1, d2));
    } else {
        m.verdict = 0;
        m.margin = static_cast<float>(std::min(std::abs(d1), std::abs(d2)));
    }
    m.ok = true;
    return m;
}

QuadF expandQuadOneModule(const QuadF& quadPx) {
    // A homography from a 14x14 module square onto the quad, applied to the square grown to
    // -1..15, gives the quad one module larger on every side under perspective, keeping the corner
    // order.
    const std::vector<cv::Point2f> src{{0, 0}, {14, 0}, {14, 14}, {0, 14}};
    const std::vector<cv::Point2f> dst(quadPx.begin(), quadPx.end());
    const cv::Mat h = cv::getPerspectiveTransform(src, dst);
    const std::vector<cv::Point2f> grown{{-1, -1}, {15, -1}, {15, 15}, {-1, 15}};
    std::vector<cv::Point2f> out;
    cv::perspectiveTransform(grown, out, h);
    return {out[0], out[1], out[2], out[3]};
}

// Inverts only when asked and the image is not empty; the statistic is counted only when stats is
// not null.
void applyLPolarity(bool invert, StageStats* stats, cv::Mat& image) {
    if (!invert || image.empty()) return;
    StageStats::ScopedTimer timer(stats, "dp.l_polarity_invert_ms");
    cv::Mat inverted;
    cv::bitwise_not(image, inverted);
    image = inverted;
    if (stats != nullptr) stats->count("dp.n_l_polarity_invert");
}

QuadF putLCornerLast(const QuadF& quad, int lCorner) {
    if (lCorner < 0 || lCorner > 3) return quad;
    // Starting one past the L corner puts it at index 3: lCorner=1 starts at 2 and gives
    // {q2,q3,q0,q1}. A corner outside 0..3 leaves the quad as given.
    return startAtCorner(quad, lCorner + 1);
}

QuadF startAtCorner(const QuadF& quad, int k) {
    // Wraps any k into 0..3, negatives included: k=-1 gives ((-1)+4)%4 = 3, and k=4 gives 0.
    const int s = ((k % 4) + 4) % 4;
    return {quad[s], quad[(s + 1) % 4], quad[(s + 2) % 4], quad[(s + 3) % 4]};
}

// Rect quads are first turned long side first. The L corner follows the turn only when the corners
// really changed. The start corner comes from L mode when the L is known, or else from a fixed
// corner in 0..3.
GeneralPlacement planGeneralPath(const QuadF& quad, int lCorner, bool rect, bool lMode,
                                 int fixedCorner, int W, int H) {
    GeneralPlacement g;
    g.oriented = quad;
    const bool known = lCorner >= 0 && lCorner <= 3;
    g.lCorner = known ? lCorner : -1;
    if (rect) {
        const QuadF turned = orientRectQuad(quad, W, H);
        const bool changed = turned[0] != quad[0] || turned[1] != quad[1] ||
                             turned[2] != quad[2] || turned[3] != quad[3];
        g.oriented = turned;
        if (changed && known) g.lCorner = (lCorner + 1) % 4;
    }
    int k = -1;
    // k can be 4 here when the L corner is 3; startAtCorner wraps it to 0.
    if (known && lMode)
        k = g.lCorner + 1;
    else if (fixedCorner >= 0 && fixedCorner <= 3)
        k = fixedCorner;
    g.main = g.oriented;
    if (k < 0) {
        g.align = GeneralPlacement::Align::NotAsked;
    } else if (rect && k % 2 == 1) {
        g.align = GeneralPlacement::Align::Refused;
    } else {
        g.main = startAtCorner(g.oriented, k);
        g.align = GeneralPlacement::Align::Aligned;
    }
    return g;
}

cv::Mat warpMu16(const cv::Mat& image, const QuadF& quad, int lCorner, int W, int H) {
    // The L corner goes last, the corners are scaled to float pixels, grown by one module and
    // warped to a 128 x 128 patch.
    const QuadF p = pixelsF(putLCornerLast(quad, lCorner), W, H);
    return imgproc::warp_quad_to_size(image, expandQuadOneModule(p), 128, 128).warped;
}

cv::Mat warpMain(const cv::Mat& image, const QuadF& quad, int W, int H, cv::Size input) {
    // Warps using the truncated integer corners, at the reader's own input size.
    return imgproc::warp_quad_to_size(image, toQuad(quadToPixels(quad, W, H)), input.width,
                                      input.height)
        .warped;
}

cv::Mat warpLCornerLast(const cv::Mat& image, const QuadF& quad, int lCorner, int W, int H,
                        cv::Size input) {
    return warpMain(image, putLCornerLast(quad, lCorner), W, H, input);
}

// Turns a pixel box into a normalised quad ordered (x1,y1), (x2,y1), (x2,y2), (x1,y2). A rect box
// is first clipped in y to the band of height kBand centred at top = (H - kBand) / 2.
QuadF rawBoxQuad(double x1, double y1, double x2, double y2, int W, int H, bool rect) {
    if (rect) {
        // The aligned crop centres the rectangle's code band vertically; the
        // whole crop squeezed into 256 x 64 could never decode.
        const double top = (H - localizer::aligned::kBand) / 2.0;
        const double bottom = top + localizer::aligned::kBand;
        if (y1 < top) y1 = top;
        if (y2 > bottom) y2 = bottom;
    }
    auto norm = [](double v, int size) {
        // Each coordinate is clamped to [0,1]; a zero or negative size gives 0.
        return static_cast<float>(std::clamp(size > 0 ? v / size : 0.0, 0.0, 1.0));
    };
    return {cv::Point2f(norm(x1, W), norm(y1, H)), cv::Point2f(norm(x2, W), norm(y1, H)),
            cv::Point2f(norm(x2, W), norm(y2, H)), cv::Point2f(norm(x1, W), norm(y2, H))};
}

}  // namespace orvel::pipeline
