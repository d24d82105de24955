#pragma once
// Classical module sampler: divides a rectified gray image of a symbol into
// modules of a known pitch, averages a centred window of each module and
// classifies modules as dark or light against their local background, in
// both polarities, with a fixed-pattern score to choose between them.
//
// Grids are row-major with row 0 at the top of the symbol and column 0 at its
// left edge.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>

namespace orvel::grid {

// A rows x cols grid of values, row-major (index r * cols + c). A bool grid
// keeps one byte per module, 0 light and 1 dark, so that its elements are
// addressable and comparable with 0 and 1 (no packed bit vector).
template <typename T>
struct Grid2D {
    using value_type = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;

    int rows = 0;
    int cols = 0;
    std::vector<value_type> data;

    value_type& at(int r, int c) { return data[static_cast<std::size_t>(r) * cols + c]; }
    const value_type& at(int r, int c) const { return data[static_cast<std::size_t>(r) * cols + c]; }
    // True when the sizes are positive and the data holds exactly rows * cols values.
    bool wellFormed() const {
        return rows > 0 && cols > 0 && data.size() == static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    }
};

// Sampler settings.
struct GridConfig {
    int module_px = 8;           // module pitch in pixels (every caller sets it)
    double center_frac = 0.6;    // fraction of a module, per axis, covered by the averaging window
    int bg_radius = 2;           // radius in modules of the local background window (side 2r + 1)
    double mad_k = 2.0;          // multiplier of the local spread in the dark/light threshold
    double min_delta = 3.0;      // smallest threshold, gray levels
    double mad_floor = 1.0;      // smallest local spread, gray levels
    double refine_conf = 0.6;    // apply_refine touches modules below this confidence
    std::string refine = "off";  // "majority3x3" enables apply_refine
};

// Full result of calculate.
struct GridData {
    int rows = 0;
    int cols = 0;
    Grid2D<double> means;       // mean gray value of each module window
    Grid2D<double> background;  // local median of the means
    Grid2D<double> spread;      // local median absolute deviation, at least mad_floor
    Grid2D<double> contrast;    // means - background
    Grid2D<bool> dark_bits;     // dark modules on a light background
    Grid2D<double> dark_conf;
    Grid2D<bool> light_bits;    // light modules on a dark background
    Grid2D<double> light_conf;
    Grid2D<bool> bits;          // the polarity chosen by select_polarity
    Grid2D<double> conf;
    std::string polarity;       // "dark" or "light" after select_polarity
    int dark_score = 0;         // finder_score of dark_bits
    int light_score = 0;        // finder_score of light_bits
    bool valid = false;         // calculate ran on a non-empty image
};

// rows x cols means of centred module windows of an 8-bit gray image (zeros for an empty image).
Grid2D<double> calculate_means(const cv::Mat& image, int rows, int cols, const GridConfig& config);
// Means, local background and both polarities' bits with confidences.
GridData calculate(const cv::Mat& image, int rows, int cols, const GridConfig& config);
// calculate with rows and cols from the image size and the module pitch.
GridData calculate(const cv::Mat& image, const GridConfig& config);
// Chooses "dark" or "light" (mode forces one) and fills bits, conf and polarity.
std::string select_polarity(GridData& data, const std::string& mode);
// Agreement of a 14 x 14 bit grid with the ECC 200 fixed pattern (0 .. 56; 0 for other sizes).
int finder_score(const Grid2D<bool>& bits);
// Writes the fixed pattern into a 14 x 14 bit grid, keeping the timing phase it shows.
void apply_finder_enforcement(Grid2D<bool>& bits);
// 3 x 3 majority repair of weak interior modules when config.refine is "majority3x3".
void apply_refine(Grid2D<bool>& bits, const Grid2D<double>& confidence, const GridConfig& config);
// Debug renderings, px x px pixels per module, 8-bit one channel; empty for an empty grid.
cv::Mat render_heatmap(const Grid2D<double>& values, int px);
cv::Mat render_bits(const Grid2D<bool>& bits, int px, bool invert);
cv::Mat render_confidence(const Grid2D<double>& values, int px);
cv::Mat render_score_heatmap(const Grid2D<double>& values, int px);

}  // namespace orvel::grid
