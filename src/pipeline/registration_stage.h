#pragma once
// The registration stage of the stage chain: line registration of the module
// peaks, the optional lattice refit of the square symbol, and the geometry
// test that keeps impossible quadrilaterals away from the readers. It hands the
// chain normalised quadrilaterals (x / W, y / H of the crop) with their L
// corners, and writes its part of the debug record and the "dp." statistics.
//
// Contents:
//   RefitMode, RegistrationKeys, RegistrationOutcome, RegistrationInput,
//   RegistrationStageResult                                   records
//   readRefitMode, readRegistrationKeys                       configuration
//   cellSize, registrationOptions, refitOptions               options
//   cellToCrop, cellToNormalised, quadGeometryOk             geometry
//   runRegistrationStage                                      the stage

#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "localizer/aligned/heatmap.h"
#include "localizer/refit.h"
#include "localizer/registration.h"
#include "pipeline/pipeline.h"
#include "pipeline/stage_stats.h"

namespace orvel::pipeline {

// "reg_refit_all_peaks": off, replace the registration by the refit, or offer
// the refit as a second candidate.
enum class RefitMode { Off, Replace, Retry };

// The registration keys of one pass.
struct RegistrationKeys {
    int far_short_dir = 0;         // "reg_far_short_dir" (rectangle only)
    float pooled_gate_deg = 0.0f;  // "reg_pooled_gate_deg"
    int side_pitch = 0;            // "reg_side_pitch" (rectangle only)
    bool box_trim = false;         // "reg_box_trim", resolved by the chain
    RefitMode refit = RefitMode::Off;
};

// A quadrilateral for the readers (normalised to the crop) with its L corner,
// and the quadrilateral line registration itself found. The refit-retry
// candidate uses the same record: the refit in quad_a, zeros and -1 in the
// second pair, ok meaning "offered".
struct RegistrationOutcome {
    Quad2f quad_a{};
    int l_corner_a = -1;
    Quad2f quad_b{};
    int l_corner_b = -1;
    bool ok = false;
};

// What the chain hands the stage.
struct RegistrationInput {
    const std::vector<cv::Point2f>* peaks = nullptr;  // channel 0, heatmap cells
    const localizer::Heatmap* heatmap = nullptr;
    localizer::HeatmapMap map;                        // heatmap cell -> crop pixel
    int rows = 0;                                     // module grid: 8 x 32 or 14 x 14
    int cols = 0;
    int W = 0;                                        // crop size
    int H = 0;
    StageStats* stats = nullptr;                      // may be null
    bool det_debug = false;
    LocalizerDebug* debug = nullptr;                  // may be null
    localizer::RegDiagnostics* diagnostics = nullptr; // may be null
    localizer::RegGeometrySeed* seed = nullptr;       // filled by registration
};

struct RegistrationStageResult {
    RegistrationOutcome outcome;     // what the readers get
    RegistrationOutcome refit_retry; // ok when the refit is offered as a second candidate
};

// "reg_refit_all_peaks": "replace", "retry", other text off; a boolean or number: non-zero replaces.
RefitMode readRefitMode(const nlohmann::json& cfg);
// The stage's keys; the far-short direction and side pitch are read for the rectangle only.
RegistrationKeys readRegistrationKeys(const nlohmann::json& cfg, bool rect, bool boxTrim);

// Size of one heatmap cell in crop pixels (stride x crop size / frame side).
cv::Point2f cellSize(const localizer::HeatmapMap& map);
// register_lines' options, or none when every option that needs them is off
// (registration then uses its own defaults).
std::optional<localizer::RegOptions> registrationOptions(const RegistrationKeys& keys,
                                                         cv::Point2f cell);
// The refit's bounds as the pipeline sets them.
localizer::PeakIndexOptions refitOptions(cv::Point2f cell);

// A heatmap point in crop pixels.
cv::Point2f cellToCrop(cv::Point2f p, const localizer::HeatmapMap& map);
// A heatmap point normalised to the crop, clamped to [0, 1] (0 where W or H is not positive).
cv::Point2f cellToNormalised(cv::Point2f p, const localizer::HeatmapMap& map, int W, int H);
// Finite, inside the image grown by a quarter each way, sides of 4 pixels or more,
// area of 256 square pixels or more, and convex.
bool quadGeometryOk(const Quad2f& px, int W, int H);

// Registers the lines, refits when asked, tests the geometry. Exceptions of
// the localizer pass through.
RegistrationStageResult runRegistrationStage(const RegistrationInput& in, const RegistrationKeys& keys);

}  // namespace orvel::pipeline
