#pragma once
// The modes of decodeRectRelaxedF besides the default read order, and the
// pieces of them that tests examine on their own.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "localizer/rect_relaxed_f/driver.h"
#include "localizer/rect_relaxed_f/pixel.h"
#include "localizer/registration.h"

namespace orvel::localizer::rect_relaxed_f::detail {

// Everything one call hands to the mode it runs.
struct CallInputs {
    const cv::Mat& frame;
    const Heatmap& heatmap;
    const CropBox& box;
    const std::vector<cv::Point2d>& ch1Peaks;
    double rowAngleDeg;
    double rowPitchPrior;
    const std::optional<std::array<double, 3>>& pitchOverride;
    const dmdecode::Profile& profile;
    const RectRelaxedFOptions& options;
    const CancelToken* cancel;
    std::function<double()> elapsed;  // milliseconds since the call started
    StopPredicate stop;               // token set or budget spent
    RectRelaxedFStats* stats;         // may be null
};

// The outcome of a mode that may decline to run.
struct ModeOutcome {
    bool ended = false;  // false: the mode could not set itself up; nothing read or written
    std::optional<RectRelaxedFResult> result;
};

// Pitch hypotheses, candidate lists, phase shifts and ordered grid trials.
std::optional<RectRelaxedFResult> runGeneralMode(const CallInputs& in);

// The lattice from the registration's four side lines, bent to the border pattern.
ModeOutcome runJointMode(const CallInputs& in, const RegDiagnostics& reg);

// The caller's lattice, optionally after a search over four phase offsets.
std::optional<RectRelaxedFResult> runFixedGridMode(const CallInputs& in, const RegisteredGrid& given);

// ---- general mode pieces ----

// A row pitch offered as a hypothesis, with its score.
struct PitchOffer {
    double pitch = 0.0;
    double score = 0.0;
};

// The offers kept, in order: within 3.5 .. 13 px, apart from every kept one
// by 5.5 % of the smaller, at most 4.
std::vector<PitchOffer> keepRowPitches(const std::vector<PitchOffer>& offers);

// True when a and b differ by at least 5.5 % of the smaller.
bool pitchesDisagree(double a, double b);

// Reading class of a trial (0 first) from its row phase and pitch, the
// central pitch and the short-arm pitch.
int pitchClass(const PitchTrial& trial, double centralPitch, double shortPitch);

// Separation of a detrended signal at its Otsu threshold; -1e30 when a side
// holds fewer than 32 modules.
double signalScore(const SignalGrid& detrended);

// ---- joint mode pieces ----

// Module steps of a timing side: o + 2 i s is the i-th dark timing module
// from the corner module Q = o.
struct TimingFit {
    bool ok = false;
    bool stopped = false;  // the stop predicate ended the search
    cv::Point2d origin;
    cv::Point2d step;
    double residual = 0.0;
};

// Best corner-plus-three fit over every ordered triple of the timing points
// (sorted by distance to Q); L is the registration pitch in cells.
TimingFit fitTimingSide(cv::Point2d q, const std::vector<cv::Point2d>& timing, double pitch,
                        const StopPredicate& stop);

// The lattice bent by the offsets, in single precision.
ModuleGrid applyCornerOffsets(const ModuleGrid& grid, const CornerOffsets& offsets);

// Coordinate search of the offsets (steps 3, 1.5, 0.75, 0.375 px, each
// coordinate within +/- 10 px) maximising finderContrastWithOffsets from
// `score`, which it updates. Empty when the stop predicate ended it.
std::optional<CornerOffsets> searchCornerOffsets(const ModuleGrid& grid,
                                                 const SharedPixelContext& context,
                                                 const BorderMask& mask, double& score,
                                                 const StopPredicate& stop);

// ---- fixed-grid mode piece ----

// Lattice of the quad with row phases q0 (column 0), q1 (column 31) and
// column phases q2 (row 0), q3 (row 7), in modules.
ModuleGrid phasedGrid(const std::array<cv::Point2f, 4>& quad, const std::array<double, 4>& phases);

}  // namespace orvel::localizer::rect_relaxed_f::detail
