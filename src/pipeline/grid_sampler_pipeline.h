#pragma once
// The classical reader: from a warp that shows the symbol filling the image at
// a known module pitch, the mean gray value of every module, the orientation
// from the ECC 200 edge pattern (solid L against alternating clock edges) or
// from the caller's L corner, dark and light levels from the edge modules, a
// threshold, the fixed pattern, and the ECC 200 decode.
//
// Contents:
//   OrientationChoice, LevelEstimate   records of the orientation and level steps
//   GridSamplerPipeline               the reader and its grid operations
//   checkGridSamplerSettings          refusal of unusable keys when settings are assembled
//
// Grids are rows of doubles (or bools), row 0 at the top, column 0 at the left.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/pipeline.h"

namespace orvel::pipeline {

class GridSamplerPipeline : public Pipeline {
public:
    using Grid = std::vector<std::vector<double>>;
    using Bits = std::vector<std::vector<bool>>;

    enum class Rotation { R0 = 0, R90 = 90, R180 = 180, R270 = 270 };

    // Result of select_orientation.
    struct OrientationChoice {
        Rotation rotation = Rotation::R0;
        double score = -1.0;
        double solid = 0.0;   // bottom mean + left mean
        double timing = 0.0;  // right mean + top mean
        double left_mean = 0.0, left_median = 0.0;
        double bottom_mean = 0.0, bottom_median = 0.0;
        double top_mean = 0.0, top_median = 0.0;
        double right_mean = 0.0, right_median = 0.0;
        bool valid = false;
    };

    // Result of estimate_levels.
    struct LevelEstimate {
        double dark = 0.0;
        double light = 0.0;
        double threshold = 0.0;
        std::string method;  // "edge_phase" or "median_fallback"
        bool from_edges = false;
        int n_dark = 0;
        int n_light = 0;
    };

    static constexpr double kDefaultBGSigma = 7.0;
    static constexpr double kDefaultCenterFrac = 0.6;
    static constexpr int kDefaultModulePx = 8;

    // Ranges the reader clamps its keys to: a module of 1 to 64 pixels covers every
    // warp the cascade makes with room to spare; a background sigma above 64 pixels
    // only builds ever larger kernels; a window of less than a twentieth of a module
    // samples noise, and more than a whole module samples the neighbours.
    static constexpr int kModulePxMin = 1;
    static constexpr int kModulePxMax = 64;
    static constexpr double kBGSigmaMax = 64.0;
    static constexpr double kCenterFracMin = 0.05;
    static constexpr double kCenterFracMax = 1.0;

    std::string name() const override { return "gridsampler"; }
    // Reads the frame's image; the keys are read strictly (a present value of an
    // unsuitable JSON type throws the JSON library's type error).
    std::unique_ptr<Result> process(const Frame& frame, const json& cfg) override;

    // A zero grid.
    static Grid make_2d(int rows, int cols);
    // Orientation from the caller's L corner (0..3) or from the edge pattern.
    static OrientationChoice select_orientation(const Grid& grid, bool square, int lCorner);
    // The grid turned by the rotation (quarter turns only on a square).
    static Grid rotate_grid(const Grid& grid, Rotation rotation, bool square);
    // (mean, median) of the absolute differences of neighbouring values.
    static std::pair<double, double> edge_diff_stats(const std::vector<double>& values);
    // Dark and light levels from the edge modules, or the median fallback.
    static LevelEstimate estimate_levels(const Grid& grid, bool square, bool excludeFinder);
    // Module values the fixed pattern makes dark.
    static std::vector<double> collect_one_edge_values(const Grid& grid, bool square,
                                                       bool excludeFinder);
    // Module values the fixed pattern makes light.
    static std::vector<double> collect_zero_edge_values(const Grid& grid, bool square);
    // Median of every value (0 for an empty grid).
    static double median_all(const Grid& grid);
    // Median of a list (0 for an empty list); an even count takes the mean of the middle two.
    static double median_value(std::vector<double> values);
    // The first column, the last column (top to bottom), the first and the last row.
    static std::vector<double> edge_left(const Grid& grid);
    static std::vector<double> edge_right(const Grid& grid);
    static std::vector<double> edge_top(const Grid& grid);
    static std::vector<double> edge_bottom(const Grid& grid);
    // The validity rule of select_orientation.
    static bool orientation_valid(double solid, double timing);
    // The median-fallback estimate.
    static LevelEstimate fallback_levels(const Grid& grid);
    // Exactly 16 ASCII digits.
    static bool validate_code(const std::string& text);
    // True (dark) where the value is below the threshold.
    static Bits build_bits_dark(const Grid& grid, double threshold);
    // Writes the fixed ECC 200 edge pattern (and the 8 x 32 region border) in place.
    static void enforce_edges(Bits& bits);
};

// Removes the grid sampler's keys whose value would make every frame throw or
// that lie outside the ranges above, so their defaults apply; returns one error
// text per refused key (empty when every key is usable). Called where the
// configuration object is assembled from the settings.
std::vector<std::string> checkGridSamplerSettings(nlohmann::json& cfg);

}  // namespace orvel::pipeline
