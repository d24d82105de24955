#pragma once
// The relaxed decoder run on a generated scene, as its tests call it.
//
// Contents:
//   frozenClock    options whose clock never moves, so no deadline can strike
//   readRelaxed    decodeRectRelaxedF over a scene's frame, heatmap and priors

#include <array>
#include <optional>

#include "localizer/rect_relaxed_f/driver.h"
#include "support/rect_scene/rect_scene.h"

namespace orvel::testsupport {

// Options with the given deadline and a clock that stands still.
inline localizer::rect_relaxed_f::RectRelaxedFOptions frozenClock(double deadlineMs = 20.0) {
    localizer::rect_relaxed_f::RectRelaxedFOptions o;
    o.deadlineMs = deadlineMs;
    o.clock = [] { return 1000.0; };
    return o;
}

// The 8 x 32 read of a scene; `pitch` overrides the column-pitch triple.
inline std::optional<localizer::rect_relaxed_f::RectRelaxedFResult> readRelaxed(
    const RectScene& s, const localizer::rect_relaxed_f::RectRelaxedFOptions& o,
    localizer::rect_relaxed_f::RectRelaxedFStats* st, const CancelToken* token = nullptr,
    std::optional<std::array<double, 3>> pitch = std::nullopt) {
    return localizer::rect_relaxed_f::decodeRectRelaxedF(s.frame, s.heatmap, s.box, s.ch1Peaks, s.rowAngleDeg,
                                                         s.rowPitchPrior, pitch, dmdecode::profile8x32(), o,
                                                         token, st);
}

}  // namespace orvel::testsupport
