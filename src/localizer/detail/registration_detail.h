#pragma once
// Internals of line registration shared by its stages and exposed for tests.

#include <array>
#include <utility>

#include <opencv2/core/types.hpp>

#include "localizer/aligned/heatmap.h"
#include "localizer/registration.h"

namespace orvel::localizer::detail {

// Working record of one side of the peaks' bounding rectangle.
struct RegSide {
    bool fitted = false;
    cv::Point2f point{};          // a point of the side's line
    cv::Point2f dir{};            // unit direction of the line
    cv::Point2f first{};          // extreme points along the line
    cv::Point2f last{};
    bool ends_valid = false;
    double modules = 0.0;         // modules covered between first and last
    double density = 0.0;         // points per module
    double ch1_mean = 0.0;        // finder-line evidence along the side
    double ch2_mean = 0.0;        // timing-line evidence along the side
    int role = -1;                // 0 none, 1 finder, 2 timing; -1 before the finder is chosen
    cv::Point2f mid{};            // the rectangle side's midpoint, unit direction and length
    cv::Point2f rect_dir{};
    float rect_length = 0.0f;
    int band_count = 0;
    cv::Point2f fit_dir{};        // direction and span of the first fit; later stages keep them
    float span = 0.0f;
    float along_pitch = 0.0f;
    float across_pitch = 0.0f;
};

// Result of scan_line_profile.
struct LineScan {
    cv::Point2f point{};          // a point of the found line
    cv::Point2f dir{};            // normalised scan direction
    float t_min = 0.0f;           // extent along dir from point of the samples above 0.2
    float t_max = 0.0f;
    float offset = 0.0f;          // best perpendicular offset, cells
    float mean = 0.0f;
    float fraction = 0.0f;
    int on_line = 0;
    bool scanned = false;
    bool extent_measured = false;
    int status = 0;               // 1 invalid, 3 weak or short, 4 not distinct, 5 at search edge, 8 found
};

// Status values of LineScan and of the recovery.
inline constexpr int kScanInvalid = 1;
inline constexpr int kScanFound = 8;

// Everything the refinement stages need from register_lines.
struct StageInput {
    const Heatmap* heatmap = nullptr;
    const RegOptions* options = nullptr;
    int modules_a = 0;
    int modules_b = 0;
    float m = 0.0f;               // working pitch, cells
    int l_side = -1;
    int l_next_side = -1;
};

// Mean of the map over the (2 radius + 1)^2 window round the rounded point,
// clipped to the map; 0 for an empty window.
float window_mean(const float* plane, int height, int width, int radius, float x, float y);

// Looks for a line along direction near centre by a profile scan across it.
void scan_line_profile(LineScan& out, const float* plane, int height, int width,
                       const float* direction, float centre_x, float centre_y, float length,
                       float pitch);

// The three stages after the finder choice: refit each fitted side to its line
// channel, recover one missing timing side, correct the rectangle's far short side.
void refine_sides(std::array<RegSide, 4>& sides, const StageInput& in, RegDiagnostics* diag);

// Corners ordered clockwise on screen, starting from the one nearest the origin.
std::array<cv::Point2f, 4> order_quad(const std::array<cv::Point2f, 4>& pts);

// Half pitches (along quad edge 0-1, along the other edges) by which the
// corner quad grows to the outline, from the sides' along pitches.
std::pair<float, float> outline_half_pitches(const std::array<RegSide, 4>& sides,
                                             const std::array<cv::Point2f, 4>& q, float m);

// Writes every refined field of a side's diagnostics from its current line.
void record_refined(RegSideDiag& d, const RegSide& s);

}  // namespace orvel::localizer::detail
