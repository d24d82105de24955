/*
 * Maps between heatmap cells and frame pixels for a crop box, with cells sampled at their centres,
 * samples heatmap channels, and turns a channel's local maxima into one peak per plateau.
 * buildGeometryContext fits the long arm of the L by scoring every pair of points as a line and
 * fits the short arm among the points left over. It orders both arms along their lines, numbers
 * the long arm's peaks on a ruler and fits a perspective-aware index-to-position model with
 * outlier trimming. Median spacings give the short and long pitches. PeakLadder finds maxima once
 * and regroups them at higher thresholds.
 */
#include "localizer/rect_relaxed_f/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "localizer/rect_relaxed_f/detail/math.h"

namespace orvel::localizer::rect_relaxed_f {

namespace detail {

// The argument is taken by value, so the reordering never reaches the caller, and an empty list
// gives 0. For {4, 1, 3, 2}, n/2 = 2, nth_element puts 3 there with 1 and 2 before it, and the
// result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    // The middle values of the sorted list without sorting it: the upper
    // middle in place, the lower middle the largest value before it.
    const size_t n = values.size();
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.end());
    if (n % 2 == 1) return *mid;
    return 0.5 * (*std::max_element(values.begin(), mid) + *mid);
}

// Finds the direction of greatest spread about the centroid from the closed-form angle of the 2 x
// 2 covariance. The second pass compares spread along u and across it, and turns u a quarter turn
// when the across spread is larger, so dir is the major axis. dir is flipped to x ≥ 0 so both
// signs of one line agree. No points gives centre (0, 0) and dir (1, 0).
Axis principalAxis(std::span<const cv::Point2d> points) {
    Axis axis{cv::Point2d(0, 0), cv::Point2d(1, 0)};
    if (points.empty()) return axis;
    cv::Point2d c(0, 0);
    for (const auto& p : points) c += p;
    c *= 1.0 / static_cast<double>(points.size());
    double sxx = 0, syy = 0, sxy = 0;
    for (const auto& p : points) {
        double dx = p.x - c.x, dy = p.y - c.y;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
    cv::Point2d u(std::cos(angle), std::sin(angle));
    cv::Point2d normal(-u.y, u.x);
    double along = 0, across = 0;
    for (const auto& p : points) {
        double a = (p - c).dot(u), b = (p - c).dot(normal);
        along += a * a;
        across += b * b;
    }
    if (across > along) u = cv::Point2d(std::sin(angle), -std::cos(angle));
    if (u.x < 0) u = -u;
    axis.centre = c;
    axis.dir = u;
    return axis;
}

// Rounds halves away from zero, so 2.5 gives 3 and −2.5 gives −3.
long long nearestInt(double x) { return static_cast<long long>(std::llround(x)); }

// Gaussian elimination with partial pivoting on a copy augmented with rhs, so m and rhs stay
// untouched. A pivot below 1e-12 in magnitude, or NaN, returns false before out is written.
bool solve3(double m[3][3], double rhs[3], double out[3]) {
    double a[3][4];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) a[r][c] = m[r][c];
        a[r][3] = rhs[r];
    }
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        if (!(std::fabs(a[pivot][col]) >= 1e-12)) return false;
        if (pivot != col)
            for (int c = 0; c < 4; ++c) std::swap(a[pivot][c], a[col][c]);
        for (int r = col + 1; r < 3; ++r) {
            double f = a[r][col] / a[col][col];
            for (int c = col; c < 4; ++c) a[r][c] -= f * a[col][c];
        }
    }
    for (int r = 2; r >= 0; --r) {
        double s = a[r][3];
        for (int c = r + 1; c < 3; ++c) s -= a[r][c] * out[c];
        out[r] = s / a[r][r];
    }
    return true;
}

}  // namespace detail

using detail::cross;

// Cell centres sit half a cell in, with hw cells spanning w pixels from x0. With x0 = 100, w = 200
// and hw = 50, cell 0 maps to 102 and cell 1 to 106.
cv::Point2d heatmapToFrameHalfCell(cv::Point2d cell, const CropBox& box) {
    return {box.x0 + box.w * (cell.x + 0.5) / box.hw, box.y0 + box.h * (cell.y + 0.5) / box.hh};
}

// Exact inverse of heatmapToFrameHalfCell; in that example, 102 maps back to cell 0.
cv::Point2d frameToHeatmapHalfCell(cv::Point2d point, const CropBox& box) {
    return {box.hw * (point.x - box.x0) / box.w - 0.5, box.hh * (point.y - box.y0) / box.h - 0.5};
}

double bilinearSampleHalfCell(std::span<const float> values, int rows, int cols,
                              cv::Point2d point, const CropBox& box) {
    // An unusable plane gives 0. Cells outside the plane count as 0, so samples fade toward zero
    // across the last cell at each edge.
    if (rows <= 0 || cols <= 0 || values.size() < static_cast<size_t>(rows) * cols) return 0.0;
    cv::Point2d uv = frameToHeatmapHalfCell(point, box);
    // Far outside the grid (or not a number) nothing contributes; the bound
    // also keeps the integer conversion below defined.
    if (!(uv.x > -2.0 && uv.x < cols + 1.0 && uv.y > -2.0 && uv.y < rows + 1.0)) return 0.0;
    double fc = std::floor(uv.x), fr = std::floor(uv.y);
    int c0 = static_cast<int>(fc), r0 = static_cast<int>(fr);
    double fx = uv.x - fc, fy = uv.y - fr;
    auto at = [&](int r, int c) -> double {
        if (r < 0 || r >= rows || c < 0 || c >= cols) return 0.0;
        return values[static_cast<size_t>(r) * cols + c];
    };
    return at(r0, c0) * (1 - fy) * (1 - fx) + at(r0, c0 + 1) * (1 - fy) * fx +
           at(r0 + 1, c0) * fy * (1 - fx) + at(r0 + 1, c0 + 1) * fy * fx;
}

namespace {

// The channel's plane, or an empty span when the channel or the record's
// size is not usable.
std::span<const float> channelPlane(const Heatmap& heatmap, int channel) {
    if (channel < 0 || channel >= heatmap.channels || heatmap.height <= 0 || heatmap.width <= 0)
        return {};
    size_t plane = static_cast<size_t>(heatmap.height) * heatmap.width;
    // Planes are stored one after another, so data must hold exactly height × width × channels
    // values, and channel k starts k planes in.
    if (heatmap.data.size() != plane * static_cast<size_t>(heatmap.channels)) return {};
    return std::span<const float>(heatmap.data).subspan(plane * channel, plane);
}

}  // namespace

namespace {

// Local maxima: 1 where a cell lies above the threshold and no neighbour is
// greater, and the list of those cells in row-major order.
struct LocalMaxima {
    std::vector<unsigned char> isMax;
    std::vector<size_t> cells;
};

// A cell counts when it exceeds the threshold and no 8-neighbour is strictly greater, so every
// cell of a flat top is marked. Edge cells compare only the neighbours that exist. Apart from the
// cell's own value, being a maximum does not depend on the threshold, which PeakLadder relies on.
LocalMaxima localMaxima(std::span<const float> v, int rows, int cols, float threshold) {
    LocalMaxima out;
    std::vector<unsigned char>& isMax = out.isMax;
    isMax.assign(v.size(), 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            float x = v[static_cast<size_t>(r) * cols + c];
            if (!(x > threshold)) continue;
            bool max = true;
            for (int dr = -1; dr <= 1 && max; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    int rr = r + dr, cc = c + dc;
                    if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
                    if (v[static_cast<size_t>(rr) * cols + cc] > x) {
                        max = false;
                        break;
                    }
                }
            if (max) {
                isMax[static_cast<size_t>(r) * cols + c] = 1;
                out.cells.push_back(static_cast<size_t>(r) * cols + c);
            }
        }
    }
    return out;
}

// One peak per 8-connected plateau of the local maxima above the threshold
// (`maxima` from localMaxima at this threshold or a lower one): its greatest
// cell, the first in row-major order on a tie. Plateaus are met in the
// row-major order of their first cell.
std::vector<cv::Point2f> groupPlateaus(std::span<const float> v, int rows, int cols,
                                       const std::vector<unsigned char>& isMax,
                                       const std::vector<size_t>& maxCells, float threshold) {
    std::vector<cv::Point2f> peaks;
    // A cell joins a plateau only if it is marked and above this threshold. Marks made at a lower
    // threshold plus this test give the same set as a fresh search at this threshold.
    auto candidate = [&](size_t i) { return isMax[i] && v[i] > threshold; };
    std::vector<unsigned char> visited(v.size(), 0);
    std::vector<size_t> stack;
    // Depth-first flood fill over 8-connected candidates; visited keeps each cell in one plateau
    // only.
    for (size_t start : maxCells) {
        if (!candidate(start) || visited[start]) continue;
        visited[start] = 1;
        stack.assign(1, start);
        size_t best = start;
        while (!stack.empty()) {
            size_t idx = stack.back();
            stack.pop_back();
            // Row-major indices order cells by row, then column, so the
            // smaller index wins a tie.
            if (v[idx] > v[best] || (v[idx] == v[best] && idx < best)) best = idx;
            int ir = static_cast<int>(idx / cols), ic = static_cast<int>(idx % cols);
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    int rr = ir + dr, cc = ic + dc;
                    if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
                    size_t n = static_cast<size_t>(rr) * cols + cc;
                    if (candidate(n) && !visited[n]) {
                        visited[n] = 1;
                        stack.push_back(n);
                    }
                }
        }
        // The peak is reported as (column, row) in cell units.
        peaks.emplace_back(static_cast<float>(best % cols), static_cast<float>(best / cols));
    }
    return peaks;
}

// Converts each peak to frame pixels at its cell centre and keeps its channel value; the clamp
// keeps the lookup inside the plane.
FramePeaks toFramePeaks(const std::vector<cv::Point2f>& cells, std::span<const float> v,
                        const Heatmap& heatmap, const CropBox& box) {
    FramePeaks out;
    for (const auto& p : cells) {
        out.points.push_back(heatmapToFrameHalfCell(cv::Point2d(p.x, p.y), box));
        int c = std::clamp(static_cast<int>(p.x), 0, heatmap.width - 1);
        int r = std::clamp(static_cast<int>(p.y), 0, heatmap.height - 1);
        out.values.push_back(v[static_cast<size_t>(r) * heatmap.width + c]);
    }
    return out;
}

}  // namespace

// Returns no peaks when the channel's plane is unusable.
std::vector<cv::Point2f> plateauPeaks(const Heatmap& heatmap, int channel, float threshold) {
    std::span<const float> v = channelPlane(heatmap, channel);
    if (v.empty()) return {};
    const int rows = heatmap.height, cols = heatmap.width;
    const LocalMaxima maxima = localMaxima(v, rows, cols, threshold);
    return groupPlateaus(v, rows, cols, maxima.isMax, maxima.cells, threshold);
}

FramePeaks framePeaksHalfCell(const Heatmap& heatmap, int channel, float threshold,
                              const CropBox& box) {
    std::span<const float> v = channelPlane(heatmap, channel);
    if (v.empty()) return {};
    return toFramePeaks(plateauPeaks(heatmap, channel, threshold), v, heatmap, box);
}

// Finds the maxima once at the lowest threshold; an unusable channel leaves the marks empty.
PeakLadder::PeakLadder(const Heatmap& heatmap, int channel, float lowest, const CropBox& box)
    : heatmap_(heatmap), channel_(channel), lowest_(lowest), box_(box) {
    std::span<const float> v = channelPlane(heatmap, channel);
    if (v.empty()) return;
    LocalMaxima maxima = localMaxima(v, heatmap.height, heatmap.width, lowest);
    isMax_ = std::move(maxima.isMax);
    maxCells_ = std::move(maxima.cells);
}

FramePeaks PeakLadder::at(float threshold) const {
    std::span<const float> v = channelPlane(heatmap_, channel_);
    if (v.empty()) return {};
    // Below the lowest threshold the marks miss cells: test them afresh.
    if (!(threshold >= lowest_)) return framePeaksHalfCell(heatmap_, channel_, threshold, box_);
    // At or above lowest, regrouping the stored marks gives the same peaks as framePeaksHalfCell
    // at this threshold, without rescanning neighbourhoods.
    return toFramePeaks(groupPlateaus(v, heatmap_.height, heatmap_.width, isMax_, maxCells_, threshold), v,
                        heatmap_, box_);
}

// Sorts by projection onto dir measured from origin. The sort is stable, so points with equal
// projections keep their input order.
std::vector<cv::Point2d> orderedByProjection(const std::vector<cv::Point2d>& points,
                                             cv::Point2d origin, cv::Point2d dir) {
    std::vector<size_t> order(points.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<double> key(points.size());
    for (size_t i = 0; i < points.size(); ++i) key[i] = (points[i] - origin).dot(dir);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return key[a] < key[b]; });
    std::vector<cv::Point2d> out;
    out.reserve(points.size());
    for (size_t i : order) out.push_back(points[i]);
    return out;
}

// Tries every pair of points as a line and keeps the one with the most points within
// inlierDistance. Ties go to the longer extent along the line, then to the earlier pair. The
// winner is refined twice: principal axis of its inliers, then inliers of that axis and a final
// principal axis. Fewer than two points, only coincident pairs, or a stop returns the default
// LineFit.
LineFit ransacLine(const std::vector<cv::Point2d>& points, double inlierDistance,
                   const StopPredicate& stop) {
    LineFit fit;
    const size_t n = points.size();
    if (n < 2) return fit;
    // The search is cubic in the number of points. A symbol's peaks (up to a
    // hundred or so, under a million point tests) are never interrupted, so a
    // short deadline cannot fail a clean symbol here; a noisy map can hold
    // thousands of peaks and would take seconds, so past that first million
    // tests (about 2 ms) the stop predicate is asked after every batch of 4096
    // point tests (a few microseconds).
    constexpr long long kTestsBeforeFirstCheck = 1LL << 20;
    constexpr long long kTestsPerStopCheck = 4096;
    long long testsUntilCheck = kTestsBeforeFirstCheck;
    bool found = false;
    size_t bestCount = 0;
    double bestSpread = 0.0;
    size_t bestI = 0, bestJ = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (stop && testsUntilCheck <= 0) {
                testsUntilCheck = kTestsPerStopCheck;
                if (stop()) return LineFit{};
            }
            // Each pair costs n point tests, charged before they run.
            testsUntilCheck -= static_cast<long long>(n);
            cv::Point2d diff = points[j] - points[i];
            double len = std::hypot(diff.x, diff.y);
            // Coincident pairs define no direction and are skipped.
            if (len < 1e-6) continue;
            cv::Point2d d = diff * (1.0 / len);
            size_t count = 0;
            double lo = 0, hi = 0;
            for (size_t k = 0; k < n; ++k) {
                cv::Point2d q = points[k] - points[i];
                if (!(std::fabs(cross(q, d)) < inlierDistance)) continue;
                double t = q.dot(d);
                if (count == 0) {
                    lo = hi = t;
                } else {
                    lo = std::min(lo, t);
                    hi = std::max(hi, t);
                }
                ++count;
            }
            double spread = hi - lo;
            if (!found || count > bestCount || (count == bestCount && spread > bestSpread)) {
                found = true;
                bestCount = count;
                bestSpread = spread;
                bestI = i;
                bestJ = j;
            }
        }
    }
    if (!found) return fit;

    auto inliersOf = [&](cv::Point2d point, cv::Point2d dir) {
        std::vector<unsigned char> flags(n, 0);
        std::vector<cv::Point2d> in;
        for (size_t k = 0; k < n; ++k)
            if (std::fabs(cross(points[k] - point, dir)) < inlierDistance) {
                flags[k] = 1;
                in.push_back(points[k]);
            }
        return std::make_pair(flags, in);
    };
    cv::Point2d d0 = points[bestJ] - points[bestI];
    d0 *= 1.0 / std::hypot(d0.x, d0.y);
    auto [pairFlags, pairInliers] = inliersOf(points[bestI], d0);
    detail::Axis first = detail::principalAxis(pairInliers);
    // The flags come from the second inlier pass, so callers split points by the refined line, not
    // by the seed pair.
    auto [flags, finalInliers] = inliersOf(first.centre, first.dir);
    if (finalInliers.empty()) return fit;
    detail::Axis final = detail::principalAxis(finalInliers);
    fit.ok = true;
    fit.inliers = std::move(flags);
    fit.point = final.centre;
    fit.dir = final.dir;
    return fit;
}

GeometryContext buildGeometryContext(const std::vector<cv::Point2d>& points, double rowAngleDeg,
                                     double rowPitchPrior, const StopPredicate& stop) {
    GeometryContext ctx;
    ctx.rowPitchPrior = rowPitchPrior;
    // Returns a copy of the context as filled so far, with ok cleared and the reason set.
    auto fail = [&](const char* reason) {
        ctx.ok = false;
        ctx.reason = reason;
        return ctx;
    };
    bool stopped = false;
    StopPredicate watched;
    // watched forwards stop and remembers whether it fired, so a failed fit can be reported as
    // stopped rather than as a missing line.
    if (stop) watched = [&] { return stopped = stop(); };

    // The long arm is fitted first with a band of 4. The short arm is then sought only among the
    // remaining points, with a band of 5.
    LineFit l1 = ransacLine(points, 4.0, watched);
    if (!l1.ok) return fail(stopped ? "stopped" : "cannot_fit_line");
    std::vector<cv::Point2d> rest, longArm;
    for (size_t i = 0; i < points.size(); ++i)
        (l1.inliers[i] ? longArm : rest).push_back(points[i]);
    LineFit l2 = ransacLine(rest, 5.0, watched);
    if (!l2.ok) return fail(stopped ? "stopped" : "cannot_fit_line");
    std::vector<cv::Point2d> shortArm;
    for (size_t i = 0; i < rest.size(); ++i)
        if (l2.inliers[i]) shortArm.push_back(rest[i]);

    ctx.longPoints = orderedByProjection(longArm, l1.point, l1.dir);
    std::vector<cv::Point2d> shortPoints = orderedByProjection(shortArm, l2.point, l2.dir);
    // The long arm needs at least four peaks and the short arm at least two.
    if (ctx.longPoints.size() < 4 || shortPoints.size() < 2) return fail("ch1_lines_too_short");

    ctx.longPoint = l1.point;
    ctx.longDir = l1.dir;
    // axis runs from the first to the last ordered long arm peak, and span must reach 1 before
    // dividing by it. axisOrigin is the first peak's projection on axis.
    cv::Point2d diff = ctx.longPoints.back() - ctx.longPoints.front();
    ctx.span = std::hypot(diff.x, diff.y);
    if (ctx.span < 1.0) return fail("long_L_span_too_short");
    ctx.axis = diff * (1.0 / ctx.span);
    ctx.axisOrigin = ctx.axis.dot(ctx.longPoints.front());

    double a = rowAngleDeg * CV_PI / 180.0;
    ctx.rowDir = cv::Point2d(std::cos(a), std::sin(a));

    // Ruler indices: a gap of several median spacings means missing peaks,
    // counted as skipped modules (at most four in a row).
    const size_t n = ctx.longPoints.size();
    std::vector<double> t(n), gaps;
    for (size_t i = 0; i < n; ++i) t[i] = ctx.longPoints[i].dot(ctx.longDir);
    for (size_t i = 0; i + 1 < n; ++i) gaps.push_back(t[i + 1] - t[i]);
    double unit = detail::median(gaps);
    std::vector<double> k(n, 0.0);
    for (size_t i = 1; i < n; ++i) {
        long long step = 1;
        // For example, gaps 10, 10, 21, 10 give a median of 10, steps 1, 1, 2, 1 and indices 0, 1,
        // 2, 4, 5. A zero median counts every gap as one step.
        if (unit != 0.0) step = std::clamp<long long>(detail::nearestInt(gaps[i - 1] / unit), 1, 5);
        k[i] = k[i - 1] + static_cast<double>(step);
    }
    ctx.rulerIndex = k;

    // t (1 + c k) = a k + b, least squares over the selected rows.
    auto fitRuler = [&](const std::vector<size_t>& rows, double out[3]) {
        // Rearranged as t = a k + b − c k t, the model is linear in a, b and c. Each peak
        // therefore adds the row [k, 1, −k t] to the normal equations, which solve3 then solves.
        double m[3][3] = {}, rhs[3] = {};
        for (size_t i : rows) {
            double row[3] = {k[i], 1.0, -k[i] * t[i]};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) m[r][c] += row[r] * row[c];
                rhs[r] += row[r] * t[i];
            }
        }
        return detail::solve3(m, rhs, out);
    };
    std::vector<size_t> all(n);
    std::iota(all.begin(), all.end(), size_t{0});
    double abc[3];
    if (!fitRuler(all, abc)) return fail("ruler_singular");
    // Two trimming rounds, each a refit on the peaks whose residual is within 2.5 median
    // residuals, but never a limit below 0.35. Fewer than four survivors, or a singular refit,
    // keeps the previous coefficients.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<double> residual(n);
        for (size_t i = 0; i < n; ++i)
            residual[i] = std::fabs((abc[0] * k[i] + abc[1]) / (abc[2] * k[i] + 1.0) - t[i]);
        double limit = std::max(0.35, 2.5 * detail::median(residual));
        std::vector<size_t> kept;
        for (size_t i = 0; i < n; ++i)
            if (residual[i] <= limit) kept.push_back(i);
        if (kept.size() < 4) break;
        double refit[3];
        if (!fitRuler(kept, refit)) break;
        std::copy(refit, refit + 3, abc);
    }
    ctx.rulerA = abc[0];
    ctx.rulerB = abc[1];
    ctx.rulerC = abc[2];

    // The pitches are medians of straight-line distances between neighbouring ordered peaks, which
    // a minority of wide gaps over missing peaks cannot pull far.
    std::vector<double> shortGaps, longGaps;
    for (size_t i = 0; i + 1 < shortPoints.size(); ++i) {
        cv::Point2d d = shortPoints[i + 1] - shortPoints[i];
        shortGaps.push_back(std::hypot(d.x, d.y));
    }
    for (size_t i = 0; i + 1 < n; ++i) {
        cv::Point2d d = ctx.longPoints[i + 1] - ctx.longPoints[i];
        longGaps.push_back(std::hypot(d.x, d.y));
    }
    ctx.shortPitch = detail::median(shortGaps);
    ctx.longPitch = detail::median(longGaps);
    ctx.ok = true;
    return ctx;
}

}  // namespace orvel::localizer::rect_relaxed_f
