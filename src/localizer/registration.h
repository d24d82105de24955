#pragma once
// Line registration: the symbol's four border lines, its outline, finder corner
// and module counts from the module-centre peaks of a constellation heatmap.
//
// Geometry is in heatmap cells (x column, y row downward, a cell's centre has
// integer coordinates) unless a field says frame pixels; angles are degrees,
// atan2(dy, dx) with y downward.

#include <array>
#include <optional>
#include <vector>

#include <opencv2/core/types.hpp>

#include "localizer/aligned/heatmap.h"

namespace orvel::localizer {

// Outcome of register_lines.
struct RegResult {
    bool ok = false;
    std::array<cv::Point2f, 4> quad{};  // outer corners, ordered clockwise from the one nearest the origin
    int rows = 0;                       // modules along quad[0]-quad[3] and quad[1]-quad[2]
    int cols = 0;                       // modules along quad[0]-quad[1] and quad[3]-quad[2]
    int l_corner = -1;                  // index in quad where the finder sides meet; -1 none
};

// Optional stages and pitch measures; a null pointer means every option off.
struct RegOptions {
    int far_short_dir = 0;        // far short side correction: 0 off, 1 copy direction, 2+ search first
    float pooled_gate_deg = 0.0f; // that correction leaves sides within this angle alone (<= 0: no gate)
    float scale_x = 1.0f;         // frame pixels per heatmap cell along x
    float scale_y = 1.0f;         // frame pixels per heatmap cell along y
    int side_pitch = 0;           // non-zero: measure the pitch along each side
    int axis_pitch = 0;           // non-zero: separate pitches along the two rectangle axes
    bool box_trim = false;        // true: side bands stop at the rectangle's corners
};

// One finder arm as registration saw it.
struct RegArm {
    int side = -1;
    bool fitted = false;
    cv::Point2f fit_dir{};        // fitted direction (only when fitted)
    float span = 0.0f;            // extent of the side's points along it (only when fitted)
    cv::Point2f rect_dir{};       // unit direction of the bounding-rectangle side
    float rect_length = 0.0f;
};

// Geometry registration leaves behind for the relaxed rectangular decoder.
struct RegGeometrySeed {
    bool ok = false;              // both finder sides were fitted
    int l_side = -1;
    int l_next_side = -1;
    RegArm arm_a;                 // side l_side
    RegArm arm_b;                 // side l_next_side
    float pitch = 0.0f;
    float pitch_u = 0.0f;
    float pitch_v = 0.0f;
    cv::Point2f axis_u{};
    cv::Point2f axis_v{};
};

// Values of RegDiagnostics::status and RegSideDiag::status, which traces and
// logs carry as plain numbers.
namespace reg_status {
constexpr int kOk = 0;            // RegDiagnostics: registered
constexpr int kFewPeaks = 1;      // fewer than 8 peaks
constexpr int kNoSpacing = 2;     // no module spacing measured
constexpr int kSideMissing = 3;   // a side had no line (missing_side says which)
constexpr int kNoCorner = 4;      // two adjacent sides do not intersect
constexpr int kSideFitted = 0;    // RegSideDiag: the side's line was fitted
constexpr int kSideDegenerate = 1;  // the bounding-rectangle side is degenerate
constexpr int kSideFewBand = 2;   // fewer than 3 peaks in the side's band
constexpr int kSideNoFit = 3;     // no line fit
constexpr int kSideFewLine = 4;   // fewer than 2 points on the fitted line
}  // namespace reg_status

// Diagnostics of one bounding-rectangle side.
struct RegSideDiag {
    int status = 0;               // 0 fitted, 1 degenerate, 2 < 3 band points, 3 no line fit, 4 < 2 line points
    float rect_length = 0.0f;
    float rect_angle = 0.0f;
    int band_count = 0;
    int inliers = 0;
    float span = 0.0f;
    float fit_angle = 0.0f;
    float density = 0.0f;
    bool refined = false;         // the line was changed after the peak fit
    float refined_span = 0.0f;
    float refined_angle = 0.0f;
    float along_pitch = 0.0f;
    float across_pitch = 0.0f;
    cv::Point2f first{};
    cv::Point2f last{};
    cv::Point2f refined_first{};
    cv::Point2f refined_last{};
    std::array<float, 4> line{};  // point x, y, direction x, y of the peak fit
    cv::Point2f refined_point{};
    cv::Point2f refined_dir{};
    int role = 0;                 // 0 none, 1 finder, 2 timing
};

// Everything register_lines measured, for traces and the relaxed decoder's joint mode.
struct RegDiagnostics {
    int status = 0;               // 0 ok, 1 < 8 peaks, 2 no spacing, 3 side missing, 4 sides do not intersect
    int missing_side = -1;
    int n_peaks = 0;
    int n_used = 0;
    float pitch = 0.0f;
    float pitch_u = 0.0f;
    float pitch_v = 0.0f;
    cv::Point2f axis_u{};
    cv::Point2f axis_v{};
    float half_pitch = 0.0f;
    std::array<RegSideDiag, 4> sides{};
    int l_side = -1;
    int l_next_side = -1;
    int far_corner = -1;
    int far_corner_index = -1;
    float far_corner_coverage = 1.0f;
    bool far_corner_moved = false;
    std::array<cv::Point2f, 4> quad_fitted{};
    std::array<cv::Point2f, 4> quad_fitted_outer{};
    std::array<cv::Point2f, 4> quad_corners{};
    std::array<cv::Point2f, 4> quad_out{};
    bool recovery_tried = false;
    int recovery_side = -1;
    float recovery_offset = 0.0f;
    float recovery_mean = 0.0f;
    float recovery_fraction = 0.0f;
    bool recovery_scanned = false;
    int recovery_on_line = 0;
    bool recovery_extent_measured = false;
    float recovery_distance = 0.0f;
    bool recovery_distance_valid = false;
    int recovery_status = 0;      // 2 preconditions unmet, 3-5 scan failed, 6 too close, 7 bad geometry, 8 recovered
    int far_side = -1;
    float far_angle = 0.0f;
    bool far_angle_valid = false;
    int far_action = 0;           // 1 direction copied, 2 fitted side replaced by a scan, 3 missing side found
    bool far_done = false;
};

// Where the heatmap lies in the frame: cell (x, y) is at frame pixel
// (crop_x + x * stride * crop_width / frame_side, crop_y + y * stride * crop_height / frame_side).
struct HeatmapMap {
    float stride = 0.0f;
    float frame_side = 0.0f;
    float crop_width = 0.0f;
    float crop_height = 0.0f;
    float crop_x = 0.0f;
    float crop_y = 0.0f;
    cv::Rect crop_rect;           // the pipeline's integer crop rectangle; registration ignores it
};

// The finder arms of a geometry seed in frame pixels.
struct FrameSeed {
    bool ok = false;
    int long_side = -1;
    int short_side = -1;
    float long_length = 0.0f;
    float short_length = 0.0f;
    bool long_fitted = false;
    bool short_fitted = false;
    float long_angle = 0.0f;      // degrees
    float short_angle = 0.0f;     // degrees
    float long_span = 0.0f;
    float short_span = 0.0f;
    float long_pitch = 0.0f;
    float short_pitch = 0.0f;
};

// Registers the symbol's border lines from the channel-0 peaks; modules_a and
// modules_b are its module counts (14, 14 or 8, 32). Diagnostics, options and
// seed may be null.
RegResult register_lines(const std::vector<cv::Point2f>& peaks, int modules_a, int modules_b,
                         const Heatmap& heatmap, RegDiagnostics* diagnostics,
                         const RegOptions* options, RegGeometrySeed* seed);

// Converts a geometry seed into frame-pixel measures.
FrameSeed toFrameSeed(const RegGeometrySeed& seed, const HeatmapMap& map);

// Intersection of the lines (p, d) and (q, e); none when they are (nearly) parallel.
std::optional<cv::Point2f> intersect_lines(cv::Point2f p, cv::Point2f d, cv::Point2f q,
                                           cv::Point2f e);

}  // namespace orvel::localizer
