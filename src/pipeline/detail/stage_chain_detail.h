#pragma once
// Pieces of the stage chain that its tests drive directly: the orientation
// mode and retry gate, the phase offsets, the soft-confirm rule, the relaxed
// decoder's options and fixed grid, and the relaxed decoder's trace lines.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "localizer/registration.h"
#include "localizer/rect_relaxed_f/driver.h"
#include "pipeline/pipeline.h"

namespace orvel::pipeline::detail {

// "mu_orient_mode" resolved for one symbol.
struct OrientationMode {
    std::string name;      // after "auto" was resolved; "brute" for an unknown text
    bool lMode = false;    // read at the L corner
    int fixedCorner = -1;  // 0..3 for "fixed0".."fixed3"
    bool single = false;   // one orientation only (neutral, L mode or a fixed corner)
    bool known = true;     // false: the text was not a mode (warn once, act as "brute")
};

// "auto" becomes "l" with a canonical square decoder model, else "brute".
OrientationMode resolveOrientationMode(const std::string& mode, bool rect, bool canonical);

// "mu_orient_retry_gate": what may open the orientation retry. Any other text
// gives Off with known false. The numbers are the "dp." statistics' values.
struct RetryGate {
    enum class Kind {
        Off = 0,            // "off": the retry is always open
        LWeak = 1,          // "l_weak": a weak or undecided L polarity opens it
        Streak = 2,         // "streak": a run of frames without a code opens it
        LWeakOrStreak = 3,  // "l_weak_or_streak"
    };
    Kind kind = Kind::Off;
    bool known = true;
};
RetryGate parseRetryGate(const std::string& text);

// Whether the orientation retry is open before L polarity was measured.
bool retryOpenAtStart(bool retryOn, RetryGate::Kind gate, int32_t streak0, int frames);

// Phase-search offsets (dx, dy) within radius n, nearest first (|dx| + |dy|),
// ties in the order dy, then dx ascending.
std::vector<cv::Point> phaseOffsets(int n);

// The soft-confirm rule over the held candidate.
struct SoftHeld {
    std::string code;
    int64_t time_ns = 0;
};
struct SoftDecision {
    bool confirmed = false;  // the read stands
    bool dropped = false;    // an earlier held candidate was dropped
};
// A hard read confirms and drops any hold; a soft read confirms only a held
// code seen again within the window, otherwise it is held from now.
SoftDecision softConfirmStep(std::optional<SoftHeld>& held, double windowMs, bool softRead,
                             const std::string& code, int64_t nowNs);

// The relaxed decoder's options from the configuration; registrationPitch is
// the geometry seed's second pitch, joint the kept registration diagnostics.
localizer::rect_relaxed_f::RectRelaxedFOptions relaxedOptions(const nlohmann::json& cfg,
                                                              double registrationPitch,
                                                              const localizer::RegDiagnostics* joint);

// The fixed grid of "rect_relaxed_f_registered_grid_mode" m (> 0) over the
// registered quadrilateral (normalised) and its L corner.
localizer::rect_relaxed_f::RegisteredGrid registeredGrid(int mode, const Quad2f& quad, int lCorner,
                                                         int W, int H, double rowPhaseOffset,
                                                         double colPhaseOffset);

// The "[joint]", "[fixedgrid]" and "[geometryselect]" lines asked for by the options.
std::string relaxedTraceLines(const localizer::rect_relaxed_f::RectRelaxedFOptions& options,
                              const localizer::rect_relaxed_f::RectRelaxedFStats& stats,
                              bool jointGrid, bool valid);
// One "[pitchtrial]" line.
std::string pitchTrialLine(int index, const localizer::rect_relaxed_f::PitchTrial& trial);

}  // namespace orvel::pipeline::detail
