#pragma once
// Lattice refit of the square symbol: every channel-0 peak gets a row and a
// column on the module lattice seeded by line registration, a homography is
// fitted to them, and the 14 x 14 window holding the finder and timing pattern
// gives the refitted outline. Peaks and corners are in heatmap cells; the work
// is done in frame pixels.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "localizer/registration.h"

namespace orvel::localizer {

// Why a refit was refused; to_string names them.
enum class PeakIndexFail {
    none = 0,        // accepted
    not_applicable,  // registration failed, the symbol is not square, or fewer than 10 modules a side
    few_peaks,       // fewer peaks than min_count
    bad_seed,        // the registration quad gives no usable lattice, or no seed peak
    index,           // too few peaks indexed, a homography fit failed, or the cells spread too far
    resid,           // reprojection residuals too large
    pattern,         // finder and timing pattern not found well enough
    ambiguous,       // another window placement or orientation scores almost as well
    jump,            // a corner moved too far from the registration corner
};

// Bounds and scales of a refit; the defaults are the pipeline's values.
struct PeakIndexOptions {
    float scale_x = 1.0f;              // frame pixels per heatmap cell along x
    float scale_y = 1.0f;              // frame pixels per heatmap cell along y
    float match_radius = 0.3f;         // neighbour match distance, in pitches
    float reindex_resid = 0.35f;       // largest normalised residual to claim a cell when re-indexing
    int min_count = 40;                // least peaks given, grown and inside the window
    float min_inside_fraction = 0.7f;  // least share of all peaks inside the window
    float max_resid_median = 0.2f;     // module cells
    float max_resid_p90 = 0.35f;       // module cells
    float min_pattern = 0.8f;          // least pattern score
    float min_pattern_margin = 0.06f;  // least lead of the best pattern score over the second
    float max_jump = 2.0f;             // largest corner move, module cells
};

// Outcome of a refit; the figures computed before a refusal stay filled.
struct PeakIndexResult {
    bool ok = false;
    PeakIndexFail fail = PeakIndexFail::none;
    std::array<cv::Point2f, 4> quad{};  // heatmap cells, one to one with the registration quad
    int l_corner = -1;                  // index in quad of the finder corner
    int peaks = 0;                      // peaks given
    int grown = 0;                      // peaks indexed by growth
    int indexed = 0;                    // peaks indexed after re-indexing
    int inside = 0;                     // indexed peaks inside the window
    int conflicts = 0;                  // growth candidates whose cell was taken
    float resid_med = 0.0f;             // median normalised residual
    float p90 = 0.0f;                   // 90th percentile normalised residual
    float pattern = 0.0f;               // best pattern score
    float pattern_second = 0.0f;        // second-best pattern score
    float jump = 0.0f;                  // largest corner move, module cells
    bool l_changed = false;             // l_corner differs from the registration's
    std::vector<uint8_t> occupancy;     // N x N, row-major: 1 where a window cell holds a peak
};

// Re-derives the square symbol's outline from every peak on its module lattice.
PeakIndexResult refit_all_peaks(const std::vector<cv::Point2f>& peaks, int modules_a, int modules_b,
                                const RegResult& registration, const PeakIndexOptions& options);

// Name of a refusal reason ("none", "not_applicable", ...); "?" for other values.
const char* to_string(PeakIndexFail fail);

}  // namespace orvel::localizer
