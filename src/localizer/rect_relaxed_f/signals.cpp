/*
 * Turns per-module samples of a lattice into bit grids for the decoder: heatmap sampling at the
 * module centres, removal of a quadratic brightness trend, Otsu and percentile thresholds,
 * thresholding, stamping of the fixed pattern modules and reorientation to the upright symbol. The
 * functions keep no state; the sweep calls them once per signal and threshold, always in the order
 * threshold, force patterns, orient.
 */
#include "localizer/rect_relaxed_f/signals.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace orvel::localizer::rect_relaxed_f {

SignalGrid sampleModuleGrid(std::span<const float> values, int rows, int cols, const CropBox& box,
                            const ModuleGrid& grid) {
    SignalGrid out{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c)
            out[r][c] = bilinearSampleHalfCell(values, rows, cols,
                                               cv::Point2d(grid[r][c].x, grid[r][c].y), box);
    return out;
}

// Fits the six-term polynomial by normal equations over all 256 modules, with x and y scaled so
// column 0 and row 0 are -1, column 31 and row 7 are +1.
SignalGrid detrendPoly2(const SignalGrid& signal) {
    double m[6][6] = {}, rhs[6] = {};
    auto basis = [](int r, int c, double f[6]) {
        double x = 2.0 * c / 31.0 - 1.0, y = 2.0 * r / 7.0 - 1.0;
        f[0] = 1.0;
        f[1] = x;
        f[2] = y;
        f[3] = x * x;
        f[4] = y * y;
        f[5] = x * y;
    };
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            double f[6];
            basis(r, c, f);
            for (int i = 0; i < 6; ++i) {
                for (int j = 0; j < 6; ++j) m[i][j] += f[i] * f[j];
                rhs[i] += f[i] * signal[r][c];
            }
        }
    // Gaussian elimination with partial pivoting on the 6 x 6 system.
    for (int col = 0; col < 6; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 6; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
        // Written as a negated test so a NaN pivot also returns the input unchanged.
        if (!(std::fabs(m[pivot][col]) >= 1e-12)) return signal;
        if (pivot != col) {
            for (int j = 0; j < 6; ++j) std::swap(m[pivot][j], m[col][j]);
            std::swap(rhs[pivot], rhs[col]);
        }
        for (int r = col + 1; r < 6; ++r) {
            double f = m[r][col] / m[col][col];
            for (int j = col; j < 6; ++j) m[r][j] -= f * m[col][j];
            rhs[r] -= f * rhs[col];
        }
    }
    double coef[6];
    // Back substitution from the last unknown upward.
    for (int r = 5; r >= 0; --r) {
        double s = rhs[r];
        for (int j = r + 1; j < 6; ++j) s -= m[r][j] * coef[j];
        coef[r] = s / m[r][r];
    }
    SignalGrid out{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            double f[6];
            basis(r, c, f);
            double fit = 0.0;
            for (int i = 0; i < 6; ++i) fit += coef[i] * f[i];
            out[r][c] = signal[r][c] - fit;
        }
    return out;
}

double otsuThreshold(const SignalGrid& signal) {
    double lo = signal[0][0], hi = signal[0][0];
    for (const auto& row : signal)
        for (double v : row) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    // The floor keeps a constant grid from dividing by zero.
    double range = std::max(1e-6, hi - lo);
    cv::Mat img(8, 32, CV_8UC1);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            double v = std::clamp((signal[r][c] - lo) / range * 255.0, 0.0, 255.0);
            // A NaN sample becomes 0 rather than an undefined cast.
            img.at<uchar>(r, c) = static_cast<uchar>(std::isfinite(v) ? v : 0.0);
        }
    double t = cv::threshold(img, img, 0, 255, cv::THRESH_OTSU);
    // Maps the 8-bit threshold back: lo 10, hi 60 and t 102 give 10 + 0.4 x 50 = 30.
    return lo + t / 255.0 * range;
}

namespace {

std::vector<double> sortedValues(const SignalGrid& signal) {
    std::vector<double> v;
    v.reserve(256);
    for (const auto& row : signal) v.insert(v.end(), row.begin(), row.end());
    std::sort(v.begin(), v.end());
    return v;
}

double percentileOfSorted(const std::vector<double>& v, double p) {
    // Clamped: an index outside 0 .. 255 would read past the values.
    double h = 255.0 * (std::clamp(std::isnan(p) ? 0.0 : p, 0.0, 100.0) / 100.0);
    double f = std::floor(h), g = std::ceil(h);
    size_t fi = static_cast<size_t>(f), gi = static_cast<size_t>(g);
    if (fi == gi) return v[fi];
    return (1.0 - (h - f)) * v[fi] + (h - f) * v[gi];
}

}  // namespace

double percentile(const SignalGrid& signal, double p) { return percentileOfSorted(sortedValues(signal), p); }

// One sort serves every requested percentile.
std::vector<double> percentiles(const SignalGrid& signal, const std::vector<double>& ps) {
    const std::vector<double> v = sortedValues(signal);
    std::vector<double> out;
    out.reserve(ps.size());
    for (double p : ps) out.push_back(percentileOfSorted(v, p));
    return out;
}

BitGrid thresholdToBits(const SignalGrid& signal, double threshold) {
    BitGrid out{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) out[r][c] = signal[r][c] > threshold ? 1 : 0;
    return out;
}

BitGrid forceObservedFinders(const BitGrid& bits) {
    // Row writes come first and column writes override them where they cross; the result matches
    // borderDarkMask(false) at every border module.
    BitGrid out = bits;
    for (int c = 0; c < 32; ++c) {
        out[0][c] = 1;                 // finder row
        out[7][c] = c % 2 == 1;        // timing row
    }
    for (int r = 0; r < 8; ++r) {
        out[r][15] = out[r][31] = 1;   // solid alignment column, finder column
        bool even = r % 2 == 0;
        out[r][0] = out[r][16] = even; // timing column, alternating alignment column
    }
    // Corners follow the rows.
    out[0][0] = out[0][16] = 1;
    out[7][0] = out[7][16] = 0;
    out[7][15] = out[7][31] = 1;
    return out;
}

dmutil::BitMatrix orientBits(const BitGrid& bits, bool flipRowsOnly) {
    // Rows reversed, or the half turn (rows and columns reversed), written
    // straight into the matrix: a sweep orients some hundred grids per read.
    dmutil::BitMatrix rows(8, std::vector<bool>(32));
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) rows[7 - r][flipRowsOnly ? c : 31 - c] = bits[r][c] != 0;
    return rows;
}

}  // namespace orvel::localizer::rect_relaxed_f
