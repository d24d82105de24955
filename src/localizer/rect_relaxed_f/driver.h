#pragma once
// The relaxed decoder of the rectangular 8 x 32 symbol: module lattices from
// the constellation heatmap's peaks, read from heatmap channel 0 and, when
// that fails and time is left, from the frame's pixels, under a deadline.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "dmdecode/dmdecode.h"
#include "dmutil/dmutil.h"
#include "localizer/aligned/heatmap.h"
#include "localizer/rect_relaxed_f/geometry.h"
#include "localizer/rect_relaxed_f/signals.h"
#include "models/cancel.h"

namespace orvel::localizer {
struct RegDiagnostics;  // line registration's diagnostics (joint mode input)
}

namespace orvel::localizer::rect_relaxed_f {

// A lattice handed in by the caller (fixed-grid mode).
struct RegisteredGrid {
    ModuleGrid grid;
    std::array<cv::Point2f, 4> quad{};  // outer corners, order as gridFromExpandedQuad
    bool flipRowsOnly = false;          // orientation of reads of this lattice
    bool phaseSearch = false;           // run the phase search
};

// Milliseconds since a process-wide origin taken on the first call of any
// function this returns (steady clock).
std::function<double()> steadyClockMs();

struct RectRelaxedFOptions {
    bool enabled = true;                  // false: no result, statistics zero
    bool robustPitchHypotheses = false;   // general mode: several pitch hypotheses
    int robustPitchTopK = 3;              // row-pitch hypotheses, clamped to 1 .. 4
    int robustCandidateCapacity = 8;      // candidates per pitch triple, clamped to 3 .. 12
    double registrationPitch = 0.0;       // copied into the statistics only
    double colPitchOverride = 0.0;        // above 1e-6: the column pitch
    bool robustPhaseHypotheses = false;   // row phases 0, -0.25, +0.25 for every grid
    bool traceTrials = false;             // leaves the default read order
    int geometrySelectOne = 0;            // grid selection mode 0 .. 6
    double rowPhaseOffset = 0.0;          // modules
    double colPhaseOffset = 0.0;          // comb pitches
    double deadlineMs = 20.0;             // time budget of the call
    double pixelStartGuardMs = 2.5;       // least budget left to start a pixel read
    std::optional<RegisteredGrid> registeredGrid;     // present: fixed-grid mode
    const RegDiagnostics* jointRegistration = nullptr;  // non-null: joint mode first
    double jointMinSupport = 0.0;         // least border contrast for the joint mode
    std::function<double()> clock = steadyClockMs();  // time source of the deadline
};

// One grid trial of the general mode.
struct PitchTrial {
    bool skipFinderRow = false;
    bool grid = false;            // recoverGrid succeeded
    bool ch0Tried = false;
    bool ch0Ok = false;
    bool pixelTried = false;
    bool pixelOk = false;
    double score = 0.0;           // the candidate's score and row pitch
    double rowPitch = 0.0;
    int solid = 0;
    int timing = 0;
    int rowSign = 0;
    int colSign = 0;
    int parity = 0;
    double phase = 0.0;           // the candidate's seedPosition
    double rowPhase = 0.0;
    std::array<double, 2> origin{};
    std::array<double, 2> rowStep{};
    std::array<double, 2> comb{};  // pitch, perspective
    double finder = 0.0;
    double signal = 0.0;
};

struct RectRelaxedFStats {
    int candidates = 0;            // generated without skipFinderRow
    int skipRowCandidates = 0;     // generated with skipFinderRow
    int ch0Reads = 0;
    int pixelReads = 0;
    double elapsedMs = 0.0;
    bool deadlineHit = false;
    double rowPhase = 0.0;
    double colPhase = 0.0;
    double rowPhaseEnd = 0.0;
    double colPhaseEnd = 0.0;
    double finderScore = 0.0;
    double margin = 0.0;
    double rowPitch = 0.0;         // central row pitch used
    bool pitchInferred = false;    // it came from allCodeRowPitch
    double rowPitchPrior = 0.0;
    double shortPitch = 0.0;
    double longPitch = 0.0;
    double registrationPitch = 0.0;
    double colPitch = 0.0;
    double allCodePitch = 0.0;
    double allCodeMedian = 0.0;
    bool robust = false;
    int rowHypothesisCount = 0;
    std::array<double, 4> rowHypotheses{};
    std::array<double, 4> rowHypothesisScores{};
    int colHypothesisCount = 0;
    std::array<double, 3> colHypotheses{};
    std::array<double, 3> colHypothesisScores{};
    std::vector<PitchTrial> trials;
};

struct RectRelaxedFResult {
    dmutil::DecodeAttemptResult attempt;
    std::array<cv::Point2f, 4> quad{};  // outer corners, frame pixels
    ModuleGrid grid{};                  // the lattice that was read
    RectRelaxedFStats stats;
    std::string stage;                  // "ch0" or "pixel"
};

// Reads the 8 x 32 symbol. `ch1Peaks` are channel-1 peaks in frame pixels;
// rowAngleDeg and rowPitchPrior the registration seed's short arm;
// pitchOverride (lower, central, upper) replaces the inferred row pitch.
// Throws only OperationCancelled (token set at a check); a null statistics
// pointer is allowed.
std::optional<RectRelaxedFResult> decodeRectRelaxedF(
    const cv::Mat& frame, const Heatmap& heatmap, const CropBox& box,
    const std::vector<cv::Point2d>& ch1Peaks, double rowAngleDeg, double rowPitchPrior,
    const std::optional<std::array<double, 3>>& pitchOverride, const dmdecode::Profile& profile,
    const RectRelaxedFOptions& options, const CancelToken* cancel, RectRelaxedFStats* stats);

}  // namespace orvel::localizer::rect_relaxed_f
