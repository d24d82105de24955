/*
 * Finds local maxima in one heatmap channel and measures how wide they are and how deep the dips
 * between neighbouring peaks go. heatmap_peaks keeps each cell above the threshold that no
 * 8-neighbour exceeds, with an optional parabolic sub-cell offset. heatmap_peak_spread averages
 * those peaks' half-maximum widths along x and y through detail::half_max_width, and the valley
 * depth towards each peak's nearest peak. Both measure nothing for a missing channel or for data
 * shorter than channels x height x width.
 */
#include "localizer/peaks.h"

#include <algorithm>
#include <cmath>

#include "localizer/detail/peaks_detail.h"

namespace orvel::localizer {
namespace {

// Longest distance, in cells, a half-maximum crossing is looked for on one side.
constexpr int kMaxHalfWidthWalk = 17;

// Cells off the map read as 0, so a walk that leaves the map crosses half maximum there instead of
// failing.
float cellValue(const float* plane, int width, int height, int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0.0f;
    return plane[static_cast<size_t>(y) * width + x];
}

bool validChannel(const Heatmap& hm, int channel) {
    // Guards every plane access: the data must hold all channels' planes, not just the requested
    // one.
    if (channel < 0 || channel >= hm.channels || hm.height <= 0 || hm.width <= 0) return false;
    const size_t need = static_cast<size_t>(hm.channels) * hm.height * hm.width;
    return hm.data.size() >= need;
}

const float* channelPlane(const Heatmap& hm, int channel) {
    return hm.data.data() + static_cast<size_t>(channel) * hm.height * hm.width;
}

// One side of the half-maximum width: distance from the peak to where the
// profile crosses h, walking in direction step; negative when it fails.
float halfSide(const float* plane, int width, int height, int x, int y, int sx, int sy, float e,
               float h) {
    // f is the last value above h and kf its distance; the crossing is interpolated linearly
    // between cells kf and k. Example: e = 1, h = 0.5, cells 0.8 then 0.3 give kf = 1 and 1 + (0.8
    // - 0.5) / (0.8 - 0.3) = 1.6.
    float f = e;
    int kf = 0;
    for (int k = 1; k <= kMaxHalfWidthWalk; ++k) {
        const float g = cellValue(plane, width, height, x + k * sx, y + k * sy);
        if (g <= h) {
            const float denom = f - g;
            const float frac = denom <= 1e-9f ? 0.0f : (f - h) / denom;
            return static_cast<float>(kf) + frac;
        }
        // Equal values continue the walk, so a flat shoulder is allowed; only a strict rise fails.
        if (g > f) return -1.0f;  // rises again before half maximum: another peak
        f = g;
        kf = k;
    }
    return -1.0f;
}

}  // namespace

namespace detail {

float half_max_width(const float* data, int width, int height, int x, int y, bool along_x) {
    const float e = cellValue(data, width, height, x, y);
    // The negated test also rejects NaN; a zero or negative peak has no half maximum to find.
    if (!(e > 0.0f)) return 0.0f;
    const float h = e / 2.0f;
    const int sx = along_x ? 1 : 0;
    const int sy = along_x ? 0 : 1;
    const float left = halfSide(data, width, height, x, y, -sx, -sy, e, h);
    const float right = halfSide(data, width, height, x, y, sx, sy, e, h);
    // Both sides must succeed; a width found on one side alone is not doubled.
    if (left > 0.0f && right > 0.0f) return left + right;
    return 0.0f;
}

}  // namespace detail

std::vector<cv::Point2f> heatmap_peaks(const Heatmap& hm, int channel, float threshold,
                                       bool subpixel) {
    std::vector<cv::Point2f> out;
    if (!validChannel(hm, channel)) return out;
    const float* p = channelPlane(hm, channel);
    const int w = hm.width;
    const int h = hm.height;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float v = p[static_cast<size_t>(y) * w + x];
            // Strict and written negated, so cells at the threshold and NaN cells are skipped.
            if (!(v > threshold)) continue;
            bool isPeak = true;
            for (int dy = -1; dy <= 1 && isPeak; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    const int nx = x + dx;
                    const int ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    // Only a strictly higher neighbour rejects, so two equal adjacent cells are
                    // both reported; off-map neighbours are ignored, so edge cells can be peaks.
                    if (p[static_cast<size_t>(ny) * w + nx] > v) {
                        isPeak = false;
                        break;
                    }
                }
            }
            if (!isPeak) continue;
            float ox = 0.0f;
            float oy = 0.0f;
            // The sub-cell fit needs both neighbours on each axis, so border peaks stay on whole
            // cells.
            if (subpixel && x >= 1 && x <= w - 2 && y >= 1 && y <= h - 2) {
                const float l = p[static_cast<size_t>(y) * w + x - 1];
                const float r = p[static_cast<size_t>(y) * w + x + 1];
                const float u = p[static_cast<size_t>(y - 1) * w + x];
                const float d = p[static_cast<size_t>(y + 1) * w + x];
                const float cx = l - 2.0f * v + r;
                // Vertex of the parabola through l, v, r, taken only for negative curvature and
                // clamped to half a cell. Example: l = 0.6, v = 1, r = 0.8 gives cx = -0.6 and ox
                // = 0.167, towards the higher side.
                if (cx < -1e-12f) ox = std::clamp(0.5f * (l - r) / cx, -0.5f, 0.5f);
                const float cy = u - 2.0f * v + d;
                if (cy < -1e-12f) oy = std::clamp(0.5f * (u - d) / cy, -0.5f, 0.5f);
            }
            // Peaks come out in row-major order of their cells.
            out.emplace_back(static_cast<float>(x) + ox, static_cast<float>(y) + oy);
        }
    }
    return out;
}

PeakSpread heatmap_peak_spread(const Heatmap& hm, int channel,
                               const std::vector<cv::Point2f>& peaks) {
    PeakSpread s;
    if (!validChannel(hm, channel) || peaks.empty()) return s;
    const float* p = channelPlane(hm, channel);
    const int w = hm.width;
    const int h = hm.height;

    // std::lround rounds halves away from zero, which is the rounding wanted here;
    // the clamp keeps absurd coordinates off the map without overflowing.
    auto rx = [](float v) { return static_cast<int>(std::lround(std::clamp(v, -1e6f, 1e6f))); };

    double sumX = 0.0;
    double sumY = 0.0;
    int count = 0;
    for (const auto& pk : peaks) {
        if (!std::isfinite(pk.x) || !std::isfinite(pk.y)) continue;
        const int x = rx(pk.x);
        const int y = rx(pk.y);
        // Peaks rounding onto the border rows or columns are skipped, and a peak counts only with
        // both widths measured, so fwhm_x and fwhm_y average the same peaks.
        if (x <= 0 || y <= 0 || x >= w - 1 || y >= h - 1) continue;
        const float fx = detail::half_max_width(p, w, h, x, y, true);
        const float fy = detail::half_max_width(p, w, h, x, y, false);
        if (fx > 0.0f && fy > 0.0f) {
            sumX += fx;
            sumY += fy;
            ++count;
        }
    }
    s.n_measured = count;
    if (count > 0) {
        s.fwhm_x = static_cast<float>(sumX / count);
        s.fwhm_y = static_cast<float>(sumY / count);
    }

    double valleySum = 0.0;
    int valleyCount = 0;
    const size_t n = peaks.size();
    for (size_t i = 0; i < n; ++i) {
        // Brute-force search for the nearest other peak, O(n^2); a lone peak has none and is
        // skipped, and two mutual nearest peaks count once from each side.
        double best = 1e30;
        size_t bj = n;
        for (size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double dx = static_cast<double>(peaks[j].x) - peaks[i].x;
            const double dy = static_cast<double>(peaks[j].y) - peaks[i].y;
            const double d2 = dx * dx + dy * dy;
            if (d2 < best) {
                best = d2;
                bj = j;
            }
        }
        if (bj == n) continue;
        const cv::Point2f& a = peaks[i];
        const cv::Point2f& b = peaks[bj];
        if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y))
            continue;
        const int mx = rx((a.x + b.x) * 0.5f);
        const int my = rx((a.y + b.y) * 0.5f);
        const float vi = cellValue(p, w, h, rx(a.x), rx(a.y));
        const float vj = cellValue(p, w, h, rx(b.x), rx(b.y));
        const float lower = std::min(vi, vj);
        // Depth compares the midpoint cell with the lower peak cell: peaks 0.9 and 0.8 with 0.2
        // between give 1 - 0.2 / 0.8 = 0.75, and a midpoint above the lower peak clamps to 0. A
        // near-zero lower peak is skipped rather than divided by.
        if (lower > 1e-6f) {
            const float depth = 1.0f - cellValue(p, w, h, mx, my) / lower;
            valleySum += std::clamp(depth, 0.0f, 1.0f);
            ++valleyCount;
        }
    }
    s.n_valley = valleyCount;
    if (valleyCount > 0) s.valley = static_cast<float>(valleySum / valleyCount);
    return s;
}

}  // namespace orvel::localizer
