/*
 * Builds a grey float crop of the frame around a set of module lattices, blurred with a Gaussian
 * sized from their median module spacing, then samples it at module centres to make darkness
 * signals for the threshold sweep and to score how well a lattice's border modules match the fixed
 * finder, timing and alignment pattern. buildSharedPixelContext must run first, and every frame
 * point goes through its origin into crop coordinates. With BlurExtent::OnDemand the blurred image
 * starts as zeros, so blurAroundLattice has to run for a lattice before pixelRead or
 * finderContrast sample it. gridFromExpandedQuad makes a lattice from a corner quadrilateral
 * through a homography.
 */
#include "localizer/rect_relaxed_f/pixel.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "localizer/rect_relaxed_f/detail/blur.h"
#include "localizer/rect_relaxed_f/detail/math.h"
#include "localizer/rect_relaxed_f/detail/pixel.h"
#include "localizer/rect_relaxed_f/sweep.h"

namespace orvel::localizer::rect_relaxed_f {

namespace {

// A larger blur only costs time: modules above 20 px do not occur under the
// microscope, and a runaway lattice must not blur the whole frame.
constexpr double kMaxBlurSigma = 30.0;

// True for rows 0 and 7 and columns 0, 15, 16 and 31, the outer frame of each 16-column half: 2 x
// 32 + 6 x 4 = 88 modules.
bool isBorder(int r, int c) { return r == 0 || r == 7 || c == 0 || c == 15 || c == 16 || c == 31; }

double darkness(const SharedPixelContext& ctx, cv::Point2d framePoint) {
    // Frame point to crop coordinates; a positive result means the pixel is darker than its
    // blurred surroundings.
    cv::Point2d p = framePoint - ctx.origin;
    return bilinearSampleReplicate(ctx.blurred, p) - bilinearSampleReplicate(ctx.gray, p);
}

// Only the 88 border indices are read, so values elsewhere in `d` never matter.
double contrastOf(const std::array<double, 256>& d, const BorderMask& dark) {
    double sumDark = 0, sumLight = 0;
    int nDark = 0, nLight = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            if (!isBorder(r, c)) continue;
            int i = r * 32 + c;
            if (dark[i]) {
                sumDark += d[i];
                ++nDark;
            } else {
                sumLight += d[i];
                ++nLight;
            }
        }
    // A mask with no dark or no light border module would divide by zero; this value ranks it
    // below any real contrast.
    if (nDark == 0 || nLight == 0) return -1e30;
    return sumDark / nDark - sumLight / nLight;
}

}  // namespace

namespace detail {

cv::Point2d cornerOffsetAt(int row, int k, const CornerOffsets& o) {
    const double a = row / 7.0;
    double t;
    cv::Point2d tf, ts, bf, bs;
    if (k < 16) {
        t = k / 15.5;
        tf = o[0], ts = o[1], bf = o[3], bs = o[4];
    } else {
        t = (k - 15.5) / 15.5;
        tf = o[1], ts = o[2], bf = o[4], bs = o[5];
    }
    return (1 - a) * ((1 - t) * tf + t * ts) + a * ((1 - t) * bf + t * bs);
}

}  // namespace detail

SharedPixelContext buildSharedPixelContext(const cv::Mat& frame, const std::vector<ModuleGrid>& grids,
                                          BlurExtent extent) {
    SharedPixelContext ctx;
    // Each early return leaves ok false and both images empty.
    if (grids.empty() || frame.empty() || frame.type() != CV_8UC3) return ctx;
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    std::vector<double> dists;
    // Per lattice: 8 rows x 31 horizontal gaps + 7 x 32 vertical gaps = 472 neighbour distances.
    dists.reserve(grids.size() * 472);
    for (const auto& g : grids) {
        if (!gridIsFinite(g)) return ctx;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 32; ++c) {
                const cv::Point2f& p = g[r][c];
                minX = std::min<double>(minX, p.x);
                maxX = std::max<double>(maxX, p.x);
                minY = std::min<double>(minY, p.y);
                maxY = std::max<double>(maxY, p.y);
                // Horizontal and vertical spacings go into one median, so the blur follows the
                // mean module size rather than either axis.
                if (c < 31) dists.push_back(std::hypot(double(g[r][c + 1].x) - p.x, double(g[r][c + 1].y) - p.y));
                if (r < 7) dists.push_back(std::hypot(double(g[r + 1][c].x) - p.x, double(g[r + 1][c].y) - p.y));
            }
    }
    double m = detail::median(dists);
    // Example: median spacing 4 px gives sigma 6; 1 px gives the floor of 3; 25 px is capped at
    // 30.
    double sigma = std::min(std::max(1.5 * m, 3.0), kMaxBlurSigma);
    // Margin added on each side of the lattices' bounding box; sigma 6 gives ceil(26) = 26 px.
    double g = std::ceil(4.0 * sigma + 2.0);
    // Clamp in doubles first: the lattice may lie far outside the frame.
    double fx0 = std::max(std::floor(minX) - g, 0.0);
    double fy0 = std::max(std::floor(minY) - g, 0.0);
    // The extra 1 makes the end exclusive past ceil(max), so the right or lower bilinear neighbour
    // of the last centre stays inside the crop when the frame allows.
    double fx1 = std::min(std::ceil(maxX) + g + 1.0, double(frame.cols));
    double fy1 = std::min(std::ceil(maxY) + g + 1.0, double(frame.rows));
    // A lattice lying wholly outside the frame leaves no crop to read.
    if (fx0 >= fx1 || fy0 >= fy1) return ctx;
    int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    int x1 = static_cast<int>(fx1), y1 = static_cast<int>(fy1);
    cv::Mat crop = frame(cv::Rect(x0, y0, x1 - x0, y1 - y0));
    cv::Mat grey8;
    // The crop is a view into the frame; the conversion writes new pixels, so the context never
    // aliases the caller's frame.
    cv::cvtColor(crop, grey8, cv::COLOR_BGR2GRAY);
    // Without a scale factor the floats keep the 0 .. 255 grey values that pixel darkness
    // subtracts from 255.
    grey8.convertTo(ctx.gray, CV_32F);
    ctx.sigma = sigma;
    if (extent == BlurExtent::Crop) {
        cv::GaussianBlur(ctx.gray, ctx.blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        ctx.blurredAll = true;
    } else {
        // The blur of a whole crop costs as much as several reads; a read
        // needs it only around its own lattice.
        ctx.blurred = cv::Mat::zeros(ctx.gray.size(), CV_32F);
    }
    ctx.origin = cv::Point2d(x0, y0);
    ctx.ok = true;
    return ctx;
}

// Collects, for every module centre, the four pixels that bilinearSampleReplicate would read, plus
// their bounding box, then blurs only those or that box.
void blurAroundLattice(SharedPixelContext& context, const ModuleGrid& grid) {
    if (!context.ok || context.blurredAll || !gridIsFinite(grid)) return;
    // The pixels bilinearSampleReplicate reads for each module centre.
    const double maxC = context.gray.cols - 1, maxR = context.gray.rows - 1;
    // Starting the minimum at the far edge and the maximum at 0 lets the first centre set both
    // bounds.
    double c0 = maxC, c1 = 0.0, r0 = maxR, r1 = 0.0;
    std::vector<cv::Point> pixels;
    // Four bilinear neighbours for each of the 8 x 32 centres.
    pixels.reserve(4 * 8 * 32);
    for (const auto& row : grid)
        for (const auto& q : row) {
            const cv::Point2d p = cv::Point2d(q.x, q.y) - context.origin;
            const double fx = std::floor(p.x), fy = std::floor(p.y);
            // The same floor and clamp as bilinearSampleReplicate, so the listed pixels are
            // exactly those it will read, off-crop points included.
            const double left = std::clamp(fx, 0.0, maxC), right = std::clamp(fx + 1.0, 0.0, maxC);
            const double top = std::clamp(fy, 0.0, maxR), bottom = std::clamp(fy + 1.0, 0.0, maxR);
            c0 = std::min(c0, left);
            c1 = std::max(c1, right);
            r0 = std::min(r0, top);
            r1 = std::max(r1, bottom);
            for (double y : {top, bottom})
                for (double x : {left, right}) pixels.emplace_back(static_cast<int>(x), static_cast<int>(y));
        }
    // Our own filter blurs just those pixels; OpenCV's blurs the area that
    // holds them.
    if (detail::ownGaussianBlurInUse() &&
        detail::ownGaussianBlurPixels(context.gray, pixels, context.sigma, context.blurred))
        return;
    // A region of one row or column would be blurred along one axis only.
    if (c1 == c0) {
        // Widens to the right when there is room, otherwise to the left; it stays one column only
        // when the crop itself is one column wide.
        if (c1 < maxC) c1 += 1.0;
        else if (c0 > 0.0) c0 -= 1.0;
    }
    if (r1 == r0) {
        if (r1 < maxR) r1 += 1.0;
        else if (r0 > 0.0) r0 -= 1.0;
    }
    // The bounds are inclusive pixel indices, hence the + 1 on each size.
    const cv::Rect area(static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(c1 - c0) + 1,
                        static_cast<int>(r1 - r0) + 1);
    // A region of the crop, not a copy: the blur reads the crop's pixels
    // around it as its neighbours and replicates only the crop's own border,
    // just as the blur of the whole crop does.
    detail::gaussianBlurArea(context.gray, area, context.sigma, context.blurred);
}

// Needs a CV_32F image. Example: point (2.25, 3.5) reads columns 2 and 3 and rows 3 and 4 with
// weights 0.375, 0.125, 0.375 and 0.125; past the right edge both columns clamp to the last one,
// which replicates it.
double bilinearSampleReplicate(const cv::Mat& image, cv::Point2d point) {
    if (image.empty() || !std::isfinite(point.x) || !std::isfinite(point.y)) return 0.0;
    const double fx0 = std::floor(point.x), fy0 = std::floor(point.y);
    const double fx = point.x - fx0, fy = point.y - fy0;
    const double maxC = image.cols - 1, maxR = image.rows - 1;
    // Clamped as doubles so that far-off points never overflow the conversion.
    int c0 = static_cast<int>(std::clamp(fx0, 0.0, maxC));
    int c1 = static_cast<int>(std::clamp(fx0 + 1.0, 0.0, maxC));
    int r0 = static_cast<int>(std::clamp(fy0, 0.0, maxR));
    int r1 = static_cast<int>(std::clamp(fy0 + 1.0, 0.0, maxR));
    double v = 0.0;
    v += (1 - fy) * (1 - fx) * image.at<float>(r0, c0);
    v += (1 - fy) * fx * image.at<float>(r0, c1);
    v += fy * (1 - fx) * image.at<float>(r1, c0);
    v += fy * fx * image.at<float>(r1, c1);
    return v;
}

// Does not check context.ok; pixelRead does that before calling.
std::vector<NamedSignal> pixelSignalsFromContext(const SharedPixelContext& context,
                                                 const ModuleGrid& grid) {
    SignalGrid highpass{}, pixel{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            cv::Point2d p = cv::Point2d(grid[r][c].x, grid[r][c].y) - context.origin;
            double g = bilinearSampleReplicate(context.gray, p);
            double b = bilinearSampleReplicate(context.blurred, p);
            // Blurred minus grey is positive where a module is darker than its neighbourhood,
            // which cancels slow lighting changes.
            highpass[r][c] = b - g;
            pixel[r][c] = 255.0 - g;
        }
    // The sweep tries signals in this order, so the detrended high-pass gets the first decoder
    // calls.
    return {{"highpass detrended", detrendPoly2(highpass)},
            {"highpass darkness", highpass},
            {"pixel darkness", pixel}};
}

SweepResult pixelRead(const SharedPixelContext& context, const ModuleGrid& grid,
                      const dmdecode::Profile& profile, bool flipRowsOnly) {
    if (!context.ok || !gridIsFinite(grid)) return SweepResult{};
    // With Otsu these make six thresholds per signal, so at most 18 decoder calls for the three
    // signals, fewer when grids repeat.
    static const std::vector<double> kPercentiles = {30, 40, 50, 60, 70};
    return sweepDecode(pixelSignalsFromContext(context, grid), kPercentiles, profile, flipRowsOnly);
}

BorderMask borderDarkMask(bool flipRowsOnly) {
    // The half-turn pattern (as forceObservedFinders writes it); an upright
    // symbol's lattice is its left-right mirror.
    BorderMask m{};
    // Example for flipRowsOnly: column c = 0 maps to k = 31, dark in every row; without it the
    // pattern equals forceObservedFinders' at each border module.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            int k = flipRowsOnly ? 31 - c : c;
            bool dark = false;
            if (r == 0 || k == 15 || k == 31) dark = true;
            else if (r == 7) dark = k % 2 == 1;
            else if (k == 0 || k == 16) dark = r % 2 == 0;
            // Mirroring maps border columns onto border columns (0 and 31, 15 and 16), so testing
            // c instead of k selects the same 88 modules.
            m[r * 32 + c] = isBorder(r, c) && dark ? 1 : 0;
        }
    return m;
}

double finderContrast(const SharedPixelContext& context, const ModuleGrid& grid, bool flipRowsOnly) {
    std::array<double, 256> d{};
    // Only border modules are sampled; the rest stay 0 and contrastOf skips them.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c)
            if (isBorder(r, c)) d[r * 32 + c] = darkness(context, cv::Point2d(grid[r][c].x, grid[r][c].y));
    return contrastOf(d, borderDarkMask(flipRowsOnly));
}

double finderContrastWithOffsets(const ModuleGrid& grid, const CornerOffsets& offsets,
                                 const SharedPixelContext& context, const BorderMask& expectedDark) {
    std::array<double, 256> d{};
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 32; ++k) {
            if (!isBorder(r, k)) continue;
            cv::Point2d off = detail::cornerOffsetAt(r, k, offsets);
            d[r * 32 + k] = darkness(context, cv::Point2d(grid[r][k].x, grid[r][k].y) + off);
        }
    double penalty = 0.0;
    // Example: all six offsets at (2, 0) px give penalty 6 x 4 = 24, so 0.12 comes off the
    // contrast, which keeps the search from bending far for a small gain.
    for (const auto& o : offsets) penalty += o.dot(o);
    return contrastOf(d, expectedDark) - 0.005 * penalty;
}

ModuleGrid gridFromExpandedQuad(const std::array<cv::Point2f, 4>& quad, double rowOffset,
                                double columnOffset) {
    // The quad corners are the outer module edges, half a module outside the corner centres, so
    // module (r, c) sits at lattice point (c, r).
    const cv::Point2f src[4] = {{-0.5f, -0.5f}, {31.5f, -0.5f}, {31.5f, 7.5f}, {-0.5f, 7.5f}};
    const cv::Point2f dst[4] = {quad[0], quad[1], quad[2], quad[3]};
    cv::Mat H = cv::getPerspectiveTransform(src, dst, cv::DECOMP_LU);
    ModuleGrid out{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            // Offsets are in modules: rowOffset 0.5 moves every centre half a module toward row 7.
            double x = c + columnOffset, y = r + rowOffset;
            double u = H.at<double>(0, 0) * x + H.at<double>(0, 1) * y + H.at<double>(0, 2);
            double v = H.at<double>(1, 0) * x + H.at<double>(1, 1) * y + H.at<double>(1, 2);
            double w = H.at<double>(2, 0) * x + H.at<double>(2, 1) * y + H.at<double>(2, 2);
            // Perspective divide by the homogeneous coordinate w.
            out[r][c] = cv::Point2f(static_cast<float>(u / w), static_cast<float>(v / w));
        }
    return out;
}

}  // namespace orvel::localizer::rect_relaxed_f
