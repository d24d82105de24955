#pragma once
// Module pitch estimates of the relaxed 8 x 32 decoder, from distances
// between heatmap peaks in frame pixels.

#include <optional>
#include <vector>

#include <opencv2/core/types.hpp>

#include "localizer/aligned/heatmap.h"
#include "localizer/rect_relaxed_f/geometry.h"

namespace orvel::localizer::rect_relaxed_f {

// Outcome of allCodeRowPitch.
struct RowPitchEstimate {
    bool ok = false;        // pitch found and above 1e-6
    double pitch = 0.0;     // median pair pitch in the winning histogram window
    double allMedian = 0.0; // median of all pair pitches collected
    int keptCount = 0;      // pair pitches in the winning window
    int pairCount = 0;      // all pair pitches collected
    bool stopped = false;   // the stop predicate ended the estimate (not ok)
    // Channel-0 peaks at kCandidatePeakThreshold, as framePeaksHalfCell
    // finds them, when the estimate came that far (the candidates use them).
    std::optional<FramePeaks> candidatePeaks;
};

// The channel-0 peak threshold of the lattice candidates.
inline constexpr float kCandidatePeakThreshold = 0.3f;

struct PitchHypothesis {
    double pitch = 0.0;  // frame pixels
    double score = 0.0;  // comb score of its peak
    int support = 0;     // pair distances that agree with it
};

// Outcome of the hypothesis estimators; hypotheses best first.
struct PitchHypotheses {
    bool ok = false;
    std::vector<PitchHypothesis> hypotheses;
    int pairCount = 0;
    int thresholdsUsed = 0;  // thresholds of the ladder that contributed pairs
};

// Row pitch from channel-0 peak pairs in the same module column, by a
// weighted histogram around the context's row pitch prior. The stop
// predicate is asked before each peak threshold and every few thousand
// pairs (a noisy map has hundreds of thousands); when it answers true the
// estimate ends with `stopped` set.
RowPitchEstimate allCodeRowPitch(const Heatmap& heatmap, const CropBox& box,
                                 const GeometryContext& context, const StopPredicate& stop = {});

// Up to maxHypotheses ranked row pitches from channel-0 peak pairs (harmonic comb).
PitchHypotheses robustRowPitchHypotheses(const Heatmap& heatmap, const CropBox& box,
                                         const GeometryContext& context, int maxHypotheses);

// Up to maxHypotheses ranked pitches of points along one line (harmonic comb).
PitchHypotheses robustLinePitchHypotheses(const std::vector<cv::Point2d>& points, cv::Point2d dir,
                                          int maxHarmonic, int maxHypotheses);

}  // namespace orvel::localizer::rect_relaxed_f
