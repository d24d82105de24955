#pragma once
// The presence gate: is an item under the microscope?
//
// The picture is a bright or dark disc (the optical aperture) with the item
// inside it, or nothing at all. The gate measures the texture inside the
// aperture and its brightness and answers pass, empty, overexposed or
// underexposed. Pure image arithmetic: no state, no threads, no files.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace orvel::pipeline {

// Gate parameters; the configuration key of each stands beside it.
struct PresenceParams {
    int32_t white_level = 200;         // "presence_white_level": below it a pixel is aperture
    int32_t grid = 192;                // "presence_grid": side of the analysis image
    int32_t tile = 24;                 // "presence_tile": side of one analysis tile
    float min_std_p90 = 22.0f;         // "presence_min_std_p90": texture needed to pass
    float disc_mean_max = 200.0f;      // "presence_disc_mean_max": above it, overexposed
    float disc_mean_min = 20.0f;       // "presence_disc_mean_min": below it, underexposed
    bool circle_enabled = true;        // "presence_circle_enabled"
    float circle_whole_frac = 0.95f;   // "presence_circle_whole_frac": aperture share that starts the circle search
    float hough_param1 = 100.0f;       // upper edge threshold of the circle search
    float circle_param2 = 35.0f;       // "presence_circle_param2": accumulator threshold
    float min_radius_frac = 0.22f;     // smallest circle radius, share of the smaller side
    float max_radius_frac = 0.75f;     // largest circle radius, likewise
    float ring_delta = 12.0f;          // "presence_circle_ring_delta": median step across the edge
    float ring_cons = 0.85f;           // "presence_circle_ring_cons": share of edge samples brighter outside
    int32_t inset_px = 8;              // "presence_circle_inset_px": taken off the circle's radius
    float tile_cover = 0.9f;           // "presence_tile_cover": share of a tile inside (outside) the mask
    float outside_max_p90 = 22.0f;     // "presence_circle_outside_max_p90": texture allowed outside the circle
};

// Verdicts of the gate.
enum PresenceVerdict : int32_t {
    kPresencePass = 0,
    kPresenceEmpty = 1,
    kPresenceOverexposed = 2,
    kPresenceUnderexposed = 3,
};

// What the gate measured.
struct PresenceResult {
    int32_t verdict = kPresencePass;  // PresenceVerdict
    float std_p90 = 0.0f;             // 90th percentile of the tiles' standard deviations
    float disc_mean = 0.0f;           // mean brightness inside the mask
    cv::Rect aperture;                // the measured part of the frame
    bool circle_used = false;         // a circular aperture restricted the mask
    int32_t tiles = 0;                // tiles measured
};

// A circle in pixels; r is -1 when there is none.
struct ApertureCircle {
    float cx = 0.0f;
    float cy = 0.0f;
    float r = -1.0f;
};

// "empty", "overexposed", "underexposed"; "pass" for 0 and any other value.
std::string presenceVerdictText(int32_t verdict);

// The parameters from the configuration object (lenient reads with the defaults
// above); values that the measure cannot work with fall back to their defaults.
PresenceParams presenceParamsFrom(const nlohmann::json& cfg);

// Measures an 8-bit gray or BGR image; an empty image is "empty".
PresenceResult measurePresence(const cv::Mat& image, const PresenceParams& params);

// Bounding box of the largest dark region (the aperture), else the whole image.
cv::Rect findAperture(const cv::Mat& gray, int white_level);

// The best circular aperture edge in a quarter-size gray image, in its coordinates.
ApertureCircle findApertureCircle(const cv::Mat& gray, const PresenceParams& params);

}  // namespace orvel::pipeline
