/*
 * Reads a Data Matrix code from an image already warped to fill the frame. process converts it to
 * gray, subtracts a blurred background and averages each module of a 14 x 14 grid, or 8 x 32 when
 * the class hint is "dm_rect". It then turns the grid so the solid L sits left and bottom, derives
 * a dark/light threshold from the fixed edge modules, binarizes, rewrites the fixed pattern and
 * hands the bits to the ECC 200 decoder. The static helpers work on nested row-major vectors and
 * are chained in that order by process, which records each stage's time in the result's stats.
 * checkGridSamplerSettings is a separate step that strips unusable keys before process reads them.
 */
#include "pipeline/grid_sampler_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "dmdecode/dmdecode.h"
#include "grid/grid_sampler.h"
#include "imgproc/imgproc.h"
#include "pipeline/detail/timing.h"

namespace orvel::pipeline {

namespace {

using detail::Clock;
using detail::msSince;
using Grid = GridSamplerPipeline::Grid;

// Columns are taken from row 0 only, so helpers built on these expect rectangular grids.
int rowsOf(const Grid& g) { return static_cast<int>(g.size()); }
int colsOf(const Grid& g) { return g.empty() ? 0 : static_cast<int>(g[0].size()); }

// Flattens row by row, e.g. {{1,2},{3,4}} becomes rows 2, cols 2, data 1,2,3,4; used for the
// heatmap after rotation.
grid::Grid2D<double> toGrid2D(const Grid& g) {
    grid::Grid2D<double> out;
    out.rows = rowsOf(g);
    out.cols = colsOf(g);
    out.data.reserve(static_cast<std::size_t>(out.rows) * out.cols);
    for (const auto& row : g) out.data.insert(out.data.end(), row.begin(), row.end());
    return out;
}

// Same flattening for bits, storing true as 1 and false as 0 for render_bits.
grid::Grid2D<bool> toGrid2D(const GridSamplerPipeline::Bits& b) {
    grid::Grid2D<bool> out;
    out.rows = static_cast<int>(b.size());
    out.cols = b.empty() ? 0 : static_cast<int>(b[0].size());
    out.data.reserve(static_cast<std::size_t>(out.rows) * out.cols);
    for (const auto& row : b)
        for (bool v : row) out.data.push_back(v ? 1 : 0);
    return out;
}

// A value that is not a number falls back to the default rather than poisoning
// every module mean.
double clampOr(double v, double lo, double hi, double fallback) {
    // NaN is tested first because every comparison with NaN is false, so std::clamp would hand it
    // back unchanged.
    if (std::isnan(v)) return fallback;
    return std::clamp(v, lo, hi);
}

// Strict integer read clamped in floating point first: a huge number must not
// reach an int conversion. A value of an unsuitable type still throws the JSON
// library's type error, as every strict read does.
int strictIntClamped(const json& cfg, const char* key, int fallback, int lo, int hi) {
    // The default is passed as a double so the stored value is read as floating point whether the
    // JSON holds an integer or a float.
    const double v = cfg.value(key, static_cast<double>(fallback));
    // Truncates toward zero after clamping, e.g. module_px 1e12 becomes 64 and 3.9 becomes 3; NaN
    // yields the fallback.
    return static_cast<int>(std::trunc(clampOr(v, lo, hi, fallback)));
}

}  // namespace

std::unique_ptr<Result> GridSamplerPipeline::process(const Frame& frame, const json& cfg) {
    auto result = std::make_unique<Result>();
    result->pipeline = name();
    // An absent or empty image returns only the pipeline name, with no stats, frame index or
    // route.
    if (!frame.image || frame.image->empty()) return result;

    const auto t0 = Clock::now();
    // bg_sigma is clamped to -1 .. 64.
    const double bgSigma = clampOr(cfg.value("bg_sigma", kDefaultBGSigma), -1.0, kBGSigmaMax,
                                   kDefaultBGSigma);
    const double centerFrac = clampOr(cfg.value("center_frac", kDefaultCenterFrac),
                                      kCenterFracMin, kCenterFracMax, kDefaultCenterFrac);
    const int modulePx =
        strictIntClamped(cfg, "module_px", kDefaultModulePx, kModulePxMin, kModulePxMax);
    const bool debug = cfg.value("debug_frames", false);
    const bool excludeFinder = cfg.value("gs_exclude_finder_levels", true);
    // Outside 0..3 the corner is unknown; -1 and 4 stand for every such value.
    const int lCorner = strictIntClamped(cfg, "gs_l_corner", -1, -1, 4);

    // Any class hint other than "dm_rect" is read as the 14 x 14 square symbol.
    const bool rect = frame.class_hint == "dm_rect";
    const int rows = rect ? 8 : 14;
    const int cols = rect ? 32 : 14;
    // square decides later between four and two candidate orientations and between the one-region
    // and two-region edge patterns.
    const bool square = rows == cols;

    result->frame_index = frame.index;
    result->frame_ts_ms = frame.timestamp_ms;
    result->route = "dmdecode";
    std::vector<DebugFrame> debugFrames;
    if (debug) {
        debugFrames.reserve(7);
        // Cloned so the debug frame does not share pixels with the caller's image.
        debugFrames.push_back({"input", frame.image->clone()});
    }
    auto& stats = result->stats;

    auto t = Clock::now();
    const cv::Mat gray = imgproc::to_gray(*frame.image);
    stats["preprocess_gray"] = msSince(t);

    t = Clock::now();
    const cv::Mat norm = imgproc::normalize_background_subtract(gray, bgSigma);
    stats["bg_norm"] = msSince(t);
    if (debug) debugFrames.push_back({"bg_norm", norm.clone()});

    t = Clock::now();
    // Only module_px and center_frac come from cfg; the remaining grid settings are fixed here.
    grid::GridConfig gc;
    gc.module_px = modulePx;
    gc.center_frac = centerFrac;
    gc.bg_radius = 2;
    gc.mad_k = 2.0;
    gc.min_delta = 3.0;
    gc.mad_floor = 1.0;
    gc.refine_conf = 0.6;
    gc.refine = "off";
    const grid::Grid2D<double> means = grid::calculate_means(norm, rows, cols, gc);
    // Copies the flat means into the nested Grid the static helpers take.
    Grid values = make_2d(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) values[r][c] = means.at(r, c);
    stats["grid_mean"] = msSince(t);
    if (debug) debugFrames.push_back({"grid_mean", grid::render_heatmap(means, 10)});

    t = Clock::now();
    // An lCorner of -1 or 4 makes select_orientation score the edges instead.
    const OrientationChoice orientation = select_orientation(values, square, lCorner);
    const Grid turned = rotate_grid(values, orientation.rotation, square);
    stats["orientation"] = msSince(t);
    if (debug) debugFrames.push_back({"after_rotate", grid::render_heatmap(toGrid2D(turned), 10)});

    t = Clock::now();
    // Levels are read from the turned grid because the edge positions they sample assume the L at
    // left and bottom.
    const LevelEstimate levels = estimate_levels(turned, square, excludeFinder);
    stats["levels"] = msSince(t);

    t = Clock::now();
    Bits bits = build_bits_dark(turned, levels.threshold);
    stats["binarize"] = msSince(t);
    if (debug) debugFrames.push_back({"dm_render", grid::render_bits(toGrid2D(bits), 10, false)});

    t = Clock::now();
    // The fixed edges are overwritten before decoding, so sampling noise in the L and clock
    // modules never reaches the decoder; the profile follows the same rect flag as the grid size.
    enforce_edges(bits);
    const dmdecode::DecodeResult decoded =
        dmdecode::decode(bits, rect ? dmdecode::profile8x32() : dmdecode::profile14x14());
    stats["decode"] = msSince(t);

    t = Clock::now();
    // valid demands exactly 16 digits while found reports any decoded text, so found can be true
    // with valid false.
    result->valid = validate_code(decoded.text);
    result->found = !decoded.text.empty();
    result->code = decoded.text;
    if (debug) result->debug_frames = std::move(debugFrames);
    stats["validate_debug"] = msSince(t);

    // total runs from before the settings were read, so it includes the debug clones.
    stats["total"] = msSince(t0);
    return result;
}

// Negative sizes give an empty grid instead of a huge size_t allocation.
Grid GridSamplerPipeline::make_2d(int rows, int cols) {
    return Grid(static_cast<std::size_t>(std::max(0, rows)),
                std::vector<double>(static_cast<std::size_t>(std::max(0, cols)), 0.0));
}

// With a usable corner, edge scoring is skipped and score and the edge statistics keep their
// defaults.
GridSamplerPipeline::OrientationChoice GridSamplerPipeline::select_orientation(const Grid& grid,
                                                                               bool square,
                                                                               int lCorner) {
    OrientationChoice best;
    // The caller knows where the L meets: turn it to the bottom-left. A rectangle
    // can only be turned by a half turn, so only corners 1 and 3 are usable there.
    if (lCorner >= 0 && lCorner <= 3 && (square || lCorner % 2 == 1)) {
        // Corner 3 needs no turn, so it is the bottom-left; with rotate_grid's clockwise R90 the
        // rest follow as 2 bottom-right, 1 top-right, 0 top-left, e.g. corner 1 takes a half turn
        // to reach the bottom-left.
        static constexpr Rotation kByCorner[4] = {Rotation::R270, Rotation::R180, Rotation::R90,
                                                  Rotation::R0};
        best.rotation = kByCorner[lCorner];
        best.valid = true;
        return best;
    }
    static constexpr Rotation kSquare[] = {Rotation::R0, Rotation::R90, Rotation::R180,
                                           Rotation::R270};
    static constexpr Rotation kRect[] = {Rotation::R0, Rotation::R180};
    // A rectangle tries only R0 and R180, since a quarter turn would not keep its 8 x 32 shape.
    const int n = square ? 4 : 2;
    for (int i = 0; i < n; ++i) {
        const Rotation r = square ? kSquare[i] : kRect[i];
        const Grid g = rotate_grid(grid, r, square);
        const auto [lm, lmed] = edge_diff_stats(edge_left(g));
        const auto [bm, bmed] = edge_diff_stats(edge_bottom(g));
        const auto [tm, tmed] = edge_diff_stats(edge_top(g));
        const auto [rm, rmed] = edge_diff_stats(edge_right(g));
        // The solid L is nearly constant and has small differences while clock edges alternate and
        // have large ones, so the right turn maximizes timing, which is weighted twice. Example:
        // perfect edges of contrast 40 give timing 80, solid 0, score 160; the wrong half turn
        // swaps the sums and scores -80.
        const double solid = bm + lm;
        const double timing = rm + tm;
        const double score = 2.0 * timing - solid;
        // The strict comparison keeps the earlier rotation on ties; if no rotation scores above
        // the initial -1, R0 stays with zero statistics and is judged invalid.
        if (score > best.score) {
            best.rotation = r;
            best.score = score;
            best.solid = solid;
            best.timing = timing;
            best.left_mean = lm;
            best.left_median = lmed;
            best.bottom_mean = bm;
            best.bottom_median = bmed;
            best.top_mean = tm;
            best.top_median = tmed;
            best.right_mean = rm;
            best.right_median = rmed;
        }
    }
    best.valid = orientation_valid(best.solid, best.timing);
    return best;
}

// R0 and empty grids return a copy of the input.
Grid GridSamplerPipeline::rotate_grid(const Grid& grid, Rotation rotation, bool square) {
    const int nr = rowsOf(grid), nc = colsOf(grid);
    if (nr == 0 || nc == 0 || rotation == Rotation::R0) return grid;
    if (rotation == Rotation::R180) {
        Grid out = make_2d(nr, nc);
        for (int i = 0; i < nr; ++i)
            for (int j = 0; j < nc; ++j) out[i][j] = grid[nr - 1 - i][nc - 1 - j];
        return out;
    }
    // Quarter turns exist only for the square; a grid that is not square in fact
    // is returned unturned too, whatever the caller claims.
    if (!square || nr != nc) return grid;
    const int n = nr;
    Grid out = make_2d(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            out[i][j] = rotation == Rotation::R90 ? grid[n - 1 - j][i] : grid[j][n - 1 - i];
    return out;
}

// Example: a clock edge 10, 40, 10, 40 gives differences 30, 30, 30 and returns (30, 30); a solid
// edge 10, 10, 12 gives (1, 1). Fewer than two values give (0, 0).
std::pair<double, double> GridSamplerPipeline::edge_diff_stats(const std::vector<double>& values) {
    if (values.size() < 2) return {0.0, 0.0};
    std::vector<double> d;
    d.reserve(values.size() - 1);
    double sum = 0.0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        d.push_back(std::abs(values[i] - values[i - 1]));
        sum += d.back();
    }
    return {sum / static_cast<double>(d.size()), median_value(std::move(d))};
}

// Positions follow enforce_edges: the L (left column, bottom row) only when excludeFinder is
// false, plus the dark clock modules. For 14 x 14 without the L that is top columns 2, 4, ..., 12
// and right rows 1, 3, ..., 11, twelve values.
std::vector<double> GridSamplerPipeline::collect_one_edge_values(const Grid& grid, bool square,
                                                                 bool excludeFinder) {
    std::vector<double> out;
    const int nr = rowsOf(grid), nc = colsOf(grid);
    if (nr == 0 || nc == 0) return out;
    if (!excludeFinder) {
        for (int r = 0; r < nr; ++r) out.push_back(grid[r][0]);
        for (int c = 0; c < nc; ++c) out.push_back(grid[nr - 1][c]);
    }
    for (int c = 2; c <= nc - 2; c += 2) out.push_back(grid[0][c]);
    for (int r = 1; r <= nr - 2; r += 2) out.push_back(grid[r][nc - 1]);
    // The 8 x 32 symbol's two data regions meet at columns 15 (clock) and 16 (solid).
    if (!square && nc > 16) {
        if (!excludeFinder)
            for (int r = 0; r < nr; ++r) out.push_back(grid[r][16]);
        for (int r = 1; r <= nr - 2; r += 2) out.push_back(grid[r][15]);
    }
    return out;
}

// Light clock modules: top row odd columns up to the second last, right column even rows from 2 to
// the second last, and the same rows of column 15 for 8 x 32; for 14 x 14 that is twelve values.
std::vector<double> GridSamplerPipeline::collect_zero_edge_values(const Grid& grid, bool square) {
    std::vector<double> out;
    const int nr = rowsOf(grid), nc = colsOf(grid);
    if (nr == 0 || nc == 0) return out;
    for (int c = 1; c <= nc - 2; c += 2) out.push_back(grid[0][c]);
    for (int r = 2; r <= nr - 2; r += 2) out.push_back(grid[r][nc - 1]);
    if (!square && nc > 16)
        for (int r = 2; r <= nr - 2; r += 2) out.push_back(grid[r][15]);
    return out;
}

// The threshold is the midpoint of the two medians, e.g. dark 30 and light 90 give 60.
GridSamplerPipeline::LevelEstimate GridSamplerPipeline::estimate_levels(const Grid& grid,
                                                                       bool square,
                                                                       bool excludeFinder) {
    const std::vector<double> dark = collect_one_edge_values(grid, square, excludeFinder);
    const std::vector<double> light = collect_zero_edge_values(grid, square);
    if (!dark.empty() && !light.empty()) {
        const double d = median_value(dark);
        const double l = median_value(light);
        // Only a dark median strictly below the light one is accepted; equal or inverted levels,
        // or an empty list, fall back to the overall median.
        if (d < l) {
            LevelEstimate e;
            e.dark = d;
            e.light = l;
            e.threshold = (d + l) / 2.0;
            e.method = "edge_phase";
            e.from_edges = true;
            e.n_dark = static_cast<int>(dark.size());
            e.n_light = static_cast<int>(light.size());
            return e;
        }
    }
    return fallback_levels(grid);
}

double GridSamplerPipeline::median_all(const Grid& grid) {
    std::vector<double> all;
    for (const auto& row : grid) all.insert(all.end(), row.begin(), row.end());
    return median_value(std::move(all));
}

// Taken by value so sorting leaves the caller's list alone; e.g. 1, 2, 3, 10 gives 2.5 and 3, 1, 2
// gives 2.
double GridSamplerPipeline::median_value(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Empty rows are skipped, so a ragged grid yields a shorter edge.
std::vector<double> GridSamplerPipeline::edge_left(const Grid& grid) {
    std::vector<double> out;
    for (const auto& row : grid)
        if (!row.empty()) out.push_back(row.front());
    return out;
}

std::vector<double> GridSamplerPipeline::edge_right(const Grid& grid) {
    std::vector<double> out;
    for (const auto& row : grid)
        if (!row.empty()) out.push_back(row.back());
    return out;
}

std::vector<double> GridSamplerPipeline::edge_top(const Grid& grid) {
    return grid.empty() ? std::vector<double>{} : grid.front();
}

std::vector<double> GridSamplerPipeline::edge_bottom(const Grid& grid) {
    return grid.empty() ? std::vector<double>{} : grid.back();
}

// When solid is not positive any positive timing passes; otherwise timing must be at least 20
// percent above solid, e.g. solid 50 needs timing 60.
bool GridSamplerPipeline::orientation_valid(double solid, double timing) {
    if (timing <= 0.0) return false;
    if (solid <= 0.0) return true;
    return timing >= 1.2 * solid;
}

// Every level equals the median of all modules, so about half the modules fall below the
// threshold; n_dark and n_light stay 0.
GridSamplerPipeline::LevelEstimate GridSamplerPipeline::fallback_levels(const Grid& grid) {
    LevelEstimate e;
    const double x = median_all(grid);
    e.dark = e.light = e.threshold = x;
    e.method = "median_fallback";
    e.from_edges = false;
    return e;
}

// Signs, spaces and any other non-digit characters fail the character test.
bool GridSamplerPipeline::validate_code(const std::string& text) {
    if (text.size() != 16) return false;
    return std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

GridSamplerPipeline::Bits GridSamplerPipeline::build_bits_dark(const Grid& grid,
                                                               double threshold) {
    Bits out;
    out.reserve(grid.size());
    for (const auto& row : grid) {
        std::vector<bool> b(row.size());
        // A value exactly at the threshold counts as light.
        for (std::size_t c = 0; c < row.size(); ++c) b[c] = row[c] < threshold;
        out.push_back(std::move(b));
    }
    return out;
}

// Afterwards column 0 and the bottom row are dark, the top row alternates from dark at column 0,
// the right column is dark on odd rows and the top-right corner is light; with two regions column
// 15 copies the right column and column 16 is solid dark.
void GridSamplerPipeline::enforce_edges(Bits& bits) {
    const int nr = static_cast<int>(bits.size());
    if (nr == 0) return;
    const int nc = static_cast<int>(bits[0].size());
    if (nc == 0) return;
    // Any non-square grid wider than 16 columns is treated as having two regions.
    const bool twoRegions = nr != nc && nc > 16;
    for (int r = 0; r < nr; ++r) {
        auto& row = bits[r];
        // Rows whose length differs from row 0 are padded with light or cut to its width so the
        // writes below stay in range.
        if (static_cast<int>(row.size()) != nc) row.resize(nc, false);
        const bool odd = r % 2 == 1;
        row[0] = true;
        row[nc - 1] = odd;
        if (twoRegions) {
            row[15] = odd;
            row[16] = true;
        }
    }
    // The top row is written after the columns and overrides them in row 0; the bottom row then
    // makes the bottom-right corner dark.
    for (int c = 0; c < nc; ++c) bits[0][c] = c % 2 == 0;
    for (int c = 0; c < nc; ++c) bits[nr - 1][c] = true;
    // With an even width this corner is already light; setting it keeps it light for an odd width
    // too.
    bits[0][nc - 1] = false;
}

// ---- Settings check ---------------------------------------------------------

namespace {

// The value is quoted before the key is erased; erasing it lets the reader's default apply.
void refuse(nlohmann::json& cfg, const char* key, const std::string& why,
            std::vector<std::string>& errors) {
    std::ostringstream msg;
    msg << "pipeline setting \"" << key << "\" = " << cfg[key].dump() << " refused (" << why
        << "); its default is used";
    errors.push_back(msg.str());
    cfg.erase(key);
}

// Absent keys pass; integers and floats both count as numbers and are compared as doubles.
void checkNumber(nlohmann::json& cfg, const char* key, double lo, double hi,
                 std::vector<std::string>& errors) {
    if (!cfg.contains(key)) return;
    const auto& v = cfg[key];
    if (!v.is_number()) {
        refuse(cfg, key, "not a number", errors);
        return;
    }
    const double d = v.get<double>();
    // NaN is refused explicitly because both range comparisons are false for it.
    if (std::isnan(d) || d < lo || d > hi) {
        std::ostringstream range;
        range << "outside " << lo << " .. " << hi;
        refuse(cfg, key, range.str(), errors);
    }
}

void checkBool(nlohmann::json& cfg, const char* key, std::vector<std::string>& errors) {
    if (cfg.contains(key) && !cfg[key].is_boolean()) refuse(cfg, key, "not true or false", errors);
}

}  // namespace

// Keys are checked independently and the object is changed in place, so one refusal does not stop
// the others.
std::vector<std::string> checkGridSamplerSettings(nlohmann::json& cfg) {
    std::vector<std::string> errors;
    // A non-object configuration is left as it is, with no errors.
    if (!cfg.is_object()) return errors;
    using G = GridSamplerPipeline;
    // bg_sigma gets no lower bound here; the reader clamps it at -1.
    checkNumber(cfg, "bg_sigma", std::numeric_limits<double>::lowest(), G::kBGSigmaMax, errors);
    checkNumber(cfg, "center_frac", G::kCenterFracMin, G::kCenterFracMax, errors);
    checkNumber(cfg, "module_px", G::kModulePxMin, G::kModulePxMax, errors);
    // Only -1 to 3 pass here, while the reader clamps to -1 .. 4 and treats both ends as an
    // unknown corner.
    checkNumber(cfg, "gs_l_corner", -1, 3, errors);
    checkBool(cfg, "debug_frames", errors);
    checkBool(cfg, "gs_exclude_finder_levels", errors);
    return errors;
}

}  // namespace orvel::pipeline
