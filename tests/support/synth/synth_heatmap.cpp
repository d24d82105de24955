/*
 * Renders ideal constellation heatmaps for a module matrix. renderSymbol fits a perspective map
 * from module units to heatmap cells using a rotated, keystoned outline. It then max-composites
 * Gaussian blobs for dark modules in channel 0, dark finder modules in channel 1 and dark timing
 * modules in channel 2, recording each channel-0 blob centre as a peak. moduleCentre,
 * nearestCorner and modulesAlongEdge read the outline and homography back for tests.
 */
#include "support/synth/synth_heatmap.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace orvel::testsupport {
namespace {

constexpr double kPi = 3.14159265358979323846;

cv::Point2f applyH(const cv::Matx33d& h, double x, double y) {
    const double w = h(2, 0) * x + h(2, 1) * y + h(2, 2);
    return {static_cast<float>((h(0, 0) * x + h(0, 1) * y + h(0, 2)) / w),
            static_cast<float>((h(1, 0) * x + h(1, 1) * y + h(1, 2)) / w)};
}

// Local module pitch at a module position, from the homography's Jacobian.
double localPitch(const cv::Matx33d& h, double x, double y) {
    const cv::Point2f p = applyH(h, x, y);
    const cv::Point2f px = applyH(h, x + 1.0, y);
    const cv::Point2f py = applyH(h, x, y + 1.0);
    return 0.5 * (cv::norm(px - p) + cv::norm(py - p));
}

// Max-composites one Gaussian blob into a channel plane.
void stamp(std::vector<float>& data, int channel, int size, cv::Point2f c, double sigma,
           double amplitude) {
    // Blobs are cut off at 3 sigma and clipped to the N x N plane. Each cell's distance is
    // measured from its integer index to the blob centre.
    const double r = 3.0 * sigma;
    const int x0 = std::max(0, static_cast<int>(std::floor(c.x - r)));
    const int x1 = std::min(size - 1, static_cast<int>(std::ceil(c.x + r)));
    const int y0 = std::max(0, static_cast<int>(std::floor(c.y - r)));
    const int y1 = std::min(size - 1, static_cast<int>(std::ceil(c.y + r)));
    const double k = 1.0 / (2.0 * sigma * sigma);
    float* plane = data.data() + static_cast<size_t>(channel) * size * size;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const double dx = x - c.x;
            const double dy = y - c.y;
            const float v = static_cast<float>(amplitude * std::exp(-(dx * dx + dy * dy) * k));
            float& cell = plane[static_cast<size_t>(y) * size + x];
            cell = std::max(cell, v);
        }
    }
}

}  // namespace

SynthSymbol renderSymbol(const ModuleMatrix& matrix, const SynthOptions& o) {
    // Rejects an empty matrix, a non-positive map size, a pitch that is not positive (NaN
    // included, through the negated comparison), and channel counts other than 2 or 3.
    if (matrix.empty() || matrix.front().empty())
        throw std::invalid_argument("renderSymbol: empty module matrix");
    if (o.map_size <= 0 || !(o.pitch > 0.0f) || o.channels < 2 || o.channels > 3)
        throw std::invalid_argument("renderSymbol: bad map size, pitch or channel count");

    SynthSymbol s;
    s.rows = static_cast<int>(matrix.size());
    s.cols = static_cast<int>(matrix.front().size());
    s.pitch = o.pitch;
    const int R = s.rows;
    const int C = s.cols;
    const int N = o.map_size;

    // Outline corners in module units around the symbol's centre, turned by the
    // orientation's quarter turns plus the extra rotation (clockwise on screen,
    // y down), scaled to cells and moved to the map centre.
    const double theta =
        (90.0 * static_cast<int>(o.orientation) + static_cast<double>(o.rotation_deg)) * kPi / 180.0;
    const double ct = std::cos(theta);
    const double st = std::sin(theta);
    // The map centre is (N - 1) / 2 in cell indices, for example 31.5 for N 64, plus the caller's
    // offset.
    const double cx = (N - 1) * 0.5 + o.centre_offset.x;
    const double cy = (N - 1) * 0.5 + o.centre_offset.y;
    const std::array<cv::Point2d, 4> mod = {cv::Point2d(0, 0), cv::Point2d(C, 0),
                                            cv::Point2d(C, R), cv::Point2d(0, R)};
    std::array<cv::Point2d, 4> cell{};
    for (int i = 0; i < 4; ++i) {
        double x = (mod[i].x - C * 0.5) * o.pitch;
        double y = (mod[i].y - R * 0.5) * o.pitch;
        // Keystone narrows the top edge (corners 0 and 1) before rotation; keystone 0.1 makes the
        // top 90 percent as wide as the bottom.
        if (i < 2) x *= 1.0 - o.keystone;  // the matrix's top edge is the far one
        cell[i] = {cx + x * ct - y * st, cy + x * st + y * ct};
    }
    std::vector<cv::Point2f> src(4);
    std::vector<cv::Point2f> dst(4);
    for (int i = 0; i < 4; ++i) {
        src[i] = cv::Point2f(static_cast<float>(mod[i].x), static_cast<float>(mod[i].y));
        dst[i] = cv::Point2f(static_cast<float>(cell[i].x), static_cast<float>(cell[i].y));
        s.quad[i] = dst[i];
    }
    // The four corner pairs fix the homography exactly. The outline doubles as the quad, and
    // corner 3, the matrix's bottom-left, is where the finder L meets.
    s.module_to_cell = cv::Matx33d(cv::getPerspectiveTransform(src, dst));
    s.l_corner = s.quad[3];

    s.heatmap.channels = o.channels;
    s.heatmap.height = N;
    s.heatmap.width = N;
    s.heatmap.data.assign(static_cast<size_t>(o.channels) * N * N, 0.0f);

    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<double> amp(0.85, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);

    // Finder modules are the left column and bottom row. Timing modules are the top row and right
    // column except where the finder takes them, such as (0, 0) and (R - 1, C - 1).
    auto isFinder = [&](int r, int c) { return c == 0 || r == R - 1; };
    auto isTiming = [&](int r, int c) { return !isFinder(r, c) && (r == 0 || c == C - 1); };
    auto onBlankSide = [&](int r, int c) {
        // Only a timing module on the side chosen by blank_timing is blanked; any other setting
        // blanks nothing.
        if (!isTiming(r, c)) return false;
        if (o.blank_timing == TimingSide::Top) return r == 0;
        if (o.blank_timing == TimingSide::Right) return c == C - 1;
        return false;
    };

    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            if (!matrix[r][c]) continue;
            const double mx = c + 0.5;
            const double my = r + 0.5;
            const double lp = localPitch(s.module_to_cell, mx, my);
            cv::Point2f centre = applyH(s.module_to_cell, mx, my);
            // Draw every random number whatever the knobs, so that one knob does
            // not reshuffle the others' choices.
            const double a = amp(rng);
            const double jx = gauss(rng);
            const double jy = gauss(rng);
            const bool dropped = unit(rng) < o.drop_fraction;
            // Channel-1 and channel-2 blobs sit at the exact centre with fixed amplitudes 0.92 and
            // 0.9, and are drawn even when the module is dropped from channel 0. A blank side
            // loses its channel-2 line only when blank_timing_line is also set.
            if (isFinder(r, c)) stamp(s.heatmap.data, 1, N, centre, o.line_sigma * lp, 0.92);
            if (o.channels >= 3 && isTiming(r, c) && !(onBlankSide(r, c) && o.blank_timing_line))
                stamp(s.heatmap.data, 2, N, centre, o.line_sigma * lp, 0.9);
            if (dropped || onBlankSide(r, c)) continue;
            // Jitter is a Gaussian offset measured in local pitches. It moves only the channel-0
            // blob and its recorded peak.
            centre.x += static_cast<float>(jx * o.jitter * lp);
            centre.y += static_cast<float>(jy * o.jitter * lp);
            stamp(s.heatmap.data, 0, N, centre, o.blob_sigma * lp, a);
            s.peaks.push_back(centre);
        }
    }

    // Spurious channel-0 blobs go at shuffled light interior modules, capped at the number
    // available. They use the nominal pitch rather than the local one, and each draws a fresh
    // amplitude.
    std::vector<std::pair<int, int>> light;
    for (int r = 1; r < R - 1; ++r)
        for (int c = 1; c < C - 1; ++c)
            if (!matrix[r][c]) light.emplace_back(r, c);
    std::shuffle(light.begin(), light.end(), rng);
    const int extras = std::min<int>(o.extra_random, static_cast<int>(light.size()));
    for (int i = 0; i < extras; ++i) {
        const auto [r, c] = light[i];
        const cv::Point2f centre = applyH(s.module_to_cell, c + 0.5, r + 0.5);
        stamp(s.heatmap.data, 0, N, centre, o.blob_sigma * o.pitch, amp(rng));
        s.peaks.push_back(centre);
    }
    // Caller-given points are in cell coordinates; each is stamped and recorded as a peak
    // unchanged.
    for (const auto& p : o.extra_points) {
        stamp(s.heatmap.data, 0, N, p, o.blob_sigma * o.pitch, amp(rng));
        s.peaks.push_back(p);
    }

    if (o.noise > 0.0f) {
        // Adds uniform noise in [0, noise) to every channel, clipped at 1.
        std::uniform_real_distribution<float> nz(0.0f, o.noise);
        for (float& v : s.heatmap.data) v = std::min(1.0f, v + nz(rng));
    }
    return s;
}

cv::Point2f moduleCentre(const SynthSymbol& s, int row, int col) {
    return applyH(s.module_to_cell, col + 0.5, row + 0.5);
}

int nearestCorner(const SynthSymbol& s, cv::Point2f p) {
    int best = 0;
    double bd = 1e300;
    // Scans the four corners for the smallest distance; on a tie the lower index is kept.
    for (int i = 0; i < 4; ++i) {
        const double d = cv::norm(s.quad[i] - p);
        if (d < bd) {
            bd = d;
            best = i;
        }
    }
    return best;
}

int modulesAlongEdge(const SynthSymbol& s, cv::Point2f a, cv::Point2f b) {
    const int ia = nearestCorner(s, a);
    const int ib = nearestCorner(s, b);
    const int lo = std::min(ia, ib);
    const int hi = std::max(ia, ib);
    // Edges 0-1 and 2-3 run along the columns, 1-2 and 3-0 along the rows.
    if (lo == 0 && hi == 1) return s.cols;
    if (lo == 2 && hi == 3) return s.cols;
    if (lo == 1 && hi == 2) return s.rows;
    if (lo == 0 && hi == 3) return s.rows;
    return 0;
}

}  // namespace orvel::testsupport
