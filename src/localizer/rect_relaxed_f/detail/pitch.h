#pragma once
// Internals of the pitch estimators that tests pin down.

#include <optional>

#include "localizer/rect_relaxed_f/pitch.h"

namespace orvel::localizer::rect_relaxed_f::detail {

// The pitch window of allCodeRowPitch's histogram for a prior: lower end and
// bin count (bins of 0.04 pixel); nullopt when the window is empty.
struct PitchWindow {
    double lo = 0.0;
    int bins = 0;
};
std::optional<PitchWindow> pitchHistogramWindow(double prior);

// Appends h unless an accepted hypothesis lies within 5.5 % of it
// (|G - pitch| < 0.055 min(G, pitch)); true when appended.
bool appendDistinctHypothesis(PitchHypotheses& out, const PitchHypothesis& h);

// Channel-0 peak thresholds both row estimators try, in this order.
inline constexpr float kRowPeakLadder[5] = {0.18f, 0.22f, 0.26f, 0.30f, 0.34f};

}  // namespace orvel::localizer::rect_relaxed_f::detail
