/*
 * Samples a rectified 8-bit gray symbol image into a grid of modules and classifies each module as
 * dark or light. calculate_means averages a centred window per module. calculate then takes a
 * local median background and median absolute deviation around each module, thresholds the
 * contrast into both polarities and scores each against the 14 x 14 fixed pattern. select_polarity
 * copies one polarity into bits and conf, which apply_finder_enforcement and apply_refine can then
 * correct in place.
 */
#include "grid/grid_sampler.h"

#include <algorithm>
#include <cmath>

namespace orvel::grid {
namespace {

// Fixed size of the symbol the finder pattern operations know.
constexpr int kFinderSide = 14;

// Sizes the data from a size_t product, so a large rows x cols cannot overflow int; every element
// starts at fill.
template <typename T>
Grid2D<T> makeGrid(int rows, int cols, typename Grid2D<T>::value_type fill = {}) {
    Grid2D<T> g;
    g.rows = rows;
    g.cols = cols;
    g.data.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), fill);
    return g;
}

// Element of rank floor(n / 2) (n is odd for the background windows).
double medianOf(std::vector<double>& v) {
    // Reorders v in place, so callers must not rely on its order afterwards; with 25 values
    // (radius 2) the result is the element of rank 12.
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

bool isFinderGrid(const Grid2D<bool>& bits) {
    return bits.rows == kFinderSide && bits.cols == kFinderSide &&
           bits.data.size() == static_cast<std::size_t>(kFinderSide * kFinderSide);
}

// Empty image for a grid without modules or whose data does not hold them all.
template <typename T, typename F>
cv::Mat renderBlocks(const Grid2D<T>& g, int px, F valueOf) {
    if (!g.wellFormed()) return cv::Mat();
    // Pitches below 2, zero and negative ones included, draw one pixel per module.
    const int p = px < 2 ? 1 : px;
    cv::Mat out(g.rows * p, g.cols * p, CV_8UC1);
    for (int r = 0; r < g.rows; ++r) {
        for (int c = 0; c < g.cols; ++c) {
            out(cv::Rect(c * p, r * p, p, p)).setTo(cv::Scalar(valueOf(g.at(r, c))));
        }
    }
    return out;
}

}  // namespace

Grid2D<double> calculate_means(const cv::Mat& image, int rows, int cols, const GridConfig& config) {
    // Negative sizes mean no modules: their product must not size the grid.
    const int gr = std::max(0, rows), gc = std::max(0, cols);
    Grid2D<double> means = makeGrid<double>(gr, gc, 0.0);
    if (image.empty() || gr == 0 || gc == 0) return means;

    // Example with module_px 8 and center_frac 0.6: s = trunc(4.8) = 4 and o = 1.6, so module row
    // 2 starts at trunc(16 + 1.6) = 17 and averages pixel rows 17 to 20; s never drops below one
    // pixel.
    const double p = config.module_px;
    const double f = config.center_frac;
    const double s = std::max(1.0, std::trunc(f * p));
    const double o = (1.0 - f) * p * 0.5;
    // Bounds are worked out in double and clipped to the image before any
    // conversion, so no window can index outside it.
    for (int i = 0; i < gr; ++i) {
        const double y0 = std::trunc(p * i + o);
        const double yb = std::max(0.0, y0), ye = std::min<double>(image.rows, y0 + s);
        for (int j = 0; j < gc; ++j) {
            const double x0 = std::trunc(p * j + o);
            const double xb = std::max(0.0, x0), xe = std::min<double>(image.cols, x0 + s);
            if (!(ye > yb) || !(xe > xb)) continue;
            const int ya = static_cast<int>(yb), yz = static_cast<int>(ye);
            const int xa = static_cast<int>(xb), xz = static_cast<int>(xe);
            double sum = 0.0;
            for (int y = ya; y < yz; ++y) {
                const uchar* row = image.ptr<uchar>(y);
                for (int x = xa; x < xz; ++x) sum += row[x];
            }
            // Divides by the clipped area, so a window cut by the image edge still gives the mean
            // of the pixels it covers; a window wholly outside keeps 0.0.
            means.at(i, j) = sum / (static_cast<double>(yz - ya) * (xz - xa));
        }
    }
    return means;
}

GridData calculate(const cv::Mat& image, int rows, int cols, const GridConfig& config) {
    GridData d;
    d.rows = std::max(0, rows);
    d.cols = std::max(0, cols);
    // An empty image returns with valid false and no grids; a non-empty one with zero rows or cols
    // still ends valid, with empty grids.
    if (image.empty()) return d;

    const int R = d.rows, C = d.cols;
    d.means = calculate_means(image, R, C, config);
    d.background = makeGrid<double>(R, C);
    d.spread = makeGrid<double>(R, C);
    d.contrast = makeGrid<double>(R, C);
    d.dark_bits = makeGrid<bool>(R, C);
    d.light_bits = makeGrid<bool>(R, C);
    d.dark_conf = makeGrid<double>(R, C);
    d.light_conf = makeGrid<double>(R, C);

    // A negative radius would leave the window empty; it shrinks to the module itself.
    const int rad = std::max(0, config.bg_radius);
    std::vector<double> window, dev;
    window.reserve(static_cast<std::size_t>(2 * rad + 1) * (2 * rad + 1));
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j) {
            window.clear();
            for (int di = -rad; di <= rad; ++di) {
                // Indices are clamped to the border, so edge modules reuse edge means and every
                // window holds exactly (2r + 1)^2 values, an odd count with a true middle element.
                const int ii = std::clamp(i + di, 0, R - 1);
                for (int dj = -rad; dj <= rad; ++dj) {
                    window.push_back(d.means.at(ii, std::clamp(j + dj, 0, C - 1)));
                }
            }
            const double bg = medianOf(window);
            dev.clear();
            for (double v : window) dev.push_back(std::abs(v - bg));
            d.background.at(i, j) = bg;
            d.spread.at(i, j) = std::max(config.mad_floor, medianOf(dev));
        }
    }

    for (std::size_t k = 0; k < d.means.data.size(); ++k) {
        const double h = d.means.data[k] - d.background.data[k];
        d.contrast.data[k] = h;
        // Example with mad_k 2 and min_delta 3: mean 80, background 120 and spread 5 give t =
        // max(3, 10) = 10 and h = -40, so the module is dark with confidence 1; h = -6 is neither,
        // with confidence 0.6.
        const double t = std::max(config.min_delta, config.mad_k * d.spread.data[k]);
        // The 1e-9 keeps the division finite should t be zero; both polarities get this same
        // confidence.
        const double conf = std::min(1.0, std::abs(h) / (t + 1e-9));
        d.dark_bits.data[k] = h < -t ? 1 : 0;
        d.light_bits.data[k] = h > t ? 1 : 0;
        d.dark_conf.data[k] = conf;
        d.light_conf.data[k] = conf;
    }
    d.dark_score = finder_score(d.dark_bits);
    d.light_score = finder_score(d.light_bits);
    d.valid = true;
    return d;
}

GridData calculate(const cv::Mat& image, const GridConfig& config) {
    // Integer division drops partial modules: a 115-pixel side at pitch 8 gives 14 modules and
    // ignores 3 pixels. A non-positive pitch or an image smaller than one module gives an invalid
    // result.
    if (image.empty() || config.module_px <= 0) return GridData{};
    const int rows = image.rows / config.module_px;
    const int cols = image.cols / config.module_px;
    if (rows == 0 || cols == 0) return GridData{};
    return calculate(image, rows, cols, config);
}

std::string select_polarity(GridData& data, const std::string& mode) {
    std::string chosen;
    if (mode == "dark" || mode == "light") {
        chosen = mode;
    } else {
        // Any mode other than dark or light chooses automatically; dark wins ties, so light is
        // taken only when its score is strictly higher.
        chosen = data.dark_score < data.light_score ? "light" : "dark";
    }
    if (chosen == "dark") {
        data.bits = data.dark_bits;
        data.conf = data.dark_conf;
    } else {
        data.bits = data.light_bits;
        data.conf = data.light_conf;
    }
    data.polarity = chosen;
    return chosen;
}

int finder_score(const Grid2D<bool>& bits) {
    if (!isFinderGrid(bits)) return 0;
    constexpr int last = kFinderSide - 1;
    auto dark = [&](int r, int c) { return bits.at(r, c) == 1; };
    auto light = [&](int r, int c) { return bits.at(r, c) == 0; };
    // The left column and bottom row should be solid dark, 14 points each, with the bottom-left
    // corner counted in both; the top row and right column add up to 14 each, for at most 56.
    int score = 0;
    for (int k = 0; k < kFinderSide; ++k) {
        score += dark(k, 0) ? 1 : 0;
        score += dark(last, k) ? 1 : 0;
    }
    // The timing edges count in whichever phase fits better, so the score
    // does not depend on which way the timing pattern was read.
    int even = 0, odd = 0;
    for (int c = 0; c < kFinderSide; ++c) {
        const bool evenDark = c % 2 == 0;
        even += (evenDark ? dark(0, c) : light(0, c)) ? 1 : 0;
        odd += (evenDark ? light(0, c) : dark(0, c)) ? 1 : 0;
    }
    score += std::max(even, odd);
    even = odd = 0;
    for (int r = 0; r < kFinderSide; ++r) {
        const bool evenDark = r % 2 == 0;
        even += (evenDark ? dark(r, last) : light(r, last)) ? 1 : 0;
        odd += (evenDark ? light(r, last) : dark(r, last)) ? 1 : 0;
    }
    score += std::max(even, odd);
    return score;
}

void apply_finder_enforcement(Grid2D<bool>& bits) {
    if (!isFinderGrid(bits)) return;
    constexpr int last = kFinderSide - 1;
    for (int k = 0; k < kFinderSide; ++k) {
        bits.at(k, 0) = 1;
        bits.at(last, k) = 1;
    }
    int matches = 0;
    for (int c = 1; c <= last - 1; ++c) {
        const bool evenDark = c % 2 == 0;
        matches += (bits.at(0, c) == (evenDark ? 1 : 0)) ? 1 : 0;
    }
    // Phase is voted on the 12 interior top-row modules; 6 or more even-column matches, a tie
    // included, keep even columns dark. Column 0 keeps the dark the L gave it.
    const bool evenColumnsDark = matches >= 6;
    for (int c = 1; c <= last; ++c) bits.at(0, c) = ((c % 2 == 0) == evenColumnsDark) ? 1 : 0;

    matches = 0;
    for (int r = 1; r <= last - 1; ++r) {
        const bool evenDark = r % 2 == 0;
        matches += (bits.at(r, last) == (evenDark ? 1 : 0)) ? 1 : 0;
    }
    const bool evenRowsDark = matches >= 6;
    // This loop runs last, so its phase decides the top-right module, which the top-row loop also
    // wrote; row 13 stays dark from the L.
    for (int r = 0; r <= last - 1; ++r) bits.at(r, last) = ((r % 2 == 0) == evenRowsDark) ? 1 : 0;
}

void apply_refine(Grid2D<bool>& bits, const Grid2D<double>& confidence, const GridConfig& config) {
    if (config.refine != "majority3x3") return;
    if (!bits.wellFormed() || bits.rows < 3 || bits.cols < 3) return;
    // A confidence grid of another shape says nothing about these modules.
    if (confidence.rows != bits.rows || confidence.cols != bits.cols ||
        confidence.data.size() != bits.data.size()) {
        return;
    }
    // Votes read the unmodified copy, so a repaired module does not sway its neighbours in the
    // same pass; border modules are never changed.
    const Grid2D<bool> copy = bits;
    for (int r = 1; r < bits.rows - 1; ++r) {
        for (int c = 1; c < bits.cols - 1; ++c) {
            // Written as not-below, so a NaN confidence leaves the module alone.
            if (!(confidence.at(r, c) < config.refine_conf)) continue;
            int darkCount = 0;
            for (int dr = -1; dr <= 1; ++dr) {
                for (int dc = -1; dc <= 1; ++dc) darkCount += copy.at(r + dr, c + dc) == 1 ? 1 : 0;
            }
            // Five of the nine modules, the module itself included, make the majority.
            bits.at(r, c) = darkCount >= 5 ? 1 : 0;
        }
    }
}

cv::Mat render_heatmap(const Grid2D<double>& values, int px) {
    if (!values.wellFormed()) return cv::Mat();
    const auto [mn, mx] = std::minmax_element(values.data.begin(), values.data.end());
    const double lo = *mn;
    double range = *mx - *mn;
    // A flat grid gets range 1 and renders all black; otherwise, for values 10 to 30, 20 maps to
    // trunc(127.5) = 127.
    if (range < 1e-9) range = 1.0;
    return renderBlocks(values, px, [&](double v) { return std::trunc((v - lo) / range * 255.0); });
}

cv::Mat render_bits(const Grid2D<bool>& bits, int px, bool invert) {
    return renderBlocks(bits, px, [&](std::uint8_t b) {
        const bool dark = b != 0;
        return (dark != invert) ? 0.0 : 255.0;
    });
}

cv::Mat render_confidence(const Grid2D<double>& values, int px) {
    return renderBlocks(values, px, [](double v) { return std::trunc(255.0 * std::clamp(v, 0.0, 1.0)); });
}

cv::Mat render_score_heatmap(const Grid2D<double>& values, int px) {
    if (!values.wellFormed()) return cv::Mat();
    double m = 0.0;
    for (double v : values.data) m = std::max(m, std::abs(v));
    if (m < 1e-9) m = 1.0;
    // Zero maps to mid-gray 128 and the largest magnitude m to 1 or 255, so sign stays visible:
    // with m = 40, a value of -20 gives trunc(64.5) = 64.
    return renderBlocks(values, px, [&](double v) { return std::trunc(v / m * 127.0 + 128.0); });
}

}  // namespace orvel::grid
