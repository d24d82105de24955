#pragma once
// Hypotheses of the 8 x 32 symbol's alignment pair (the solid column and the
// alternating column beside it) from channel-0 module peaks.

#include <array>
#include <span>
#include <vector>

#include <opencv2/core/types.hpp>

#include "localizer/rect_relaxed_f/geometry.h"

namespace orvel::localizer::rect_relaxed_f {

// One hypothesis. A "column" is 8 module centres along the row direction,
// indexed 0 .. 7 along the row step.
struct RelaxedCandidate {
    double score = 0.0;           // baseScore + 2.5 * finderScore; the sort key
    double baseScore = 0.0;       // structural score less the pitch-prior penalty
    double finderScore = 0.0;     // exp(-0.5 * (2 * finderDistance)^2)
    double finderDistance = 0.0;  // long arm to the column's nearer end, in row pitches
    double rowPitch = 0.0;        // frame pixels
    double seedPosition = 0.0;    // seed peak along the long arm, 0 first peak .. 1 last
    double angleError = 0.0;      // degrees off perpendicular to the long arm
    int solidCount = 0;
    int timingCount = 0;
    int rowSign = 1;              // row step along +/- rowDir
    int colSign = 1;              // alternating column along +/- longDir
    int parity = 0;               // alternating peaks beside solid points parity, +2, +4, +6
    int finderEnd = 0;            // 0 or 7: the solid point nearer the long arm
    bool skipFinderRow = false;
    std::array<int, 8> solidPeak{};       // matched peak index, -1 when none was left
    std::array<int, 4> timingPeak{};
    std::array<bool, 8> solidMatched{};   // counts in solidCount
    std::array<bool, 4> timingMatched{};
    std::array<double, 8> solidDistance{};  // +infinity when no peak
    std::array<double, 4> timingDistance{};
    std::array<cv::Point2d, 8> solidPredicted{};
    std::array<cv::Point2d, 4> timingPredicted{};
    std::array<cv::Point2d, 8> solidPoints{};  // matched peak, else the predicted point
};

// Scored, thinned hypotheses, best first, at most max(capacity, 1). `values`
// is channel 0 (rows x cols), `peaks` its frame peaks; the stop predicate is
// asked once per seed and pitch.
std::vector<RelaxedCandidate> generateRelaxedCandidates(
    std::span<const float> values, int rows, int cols, const CropBox& box,
    const FramePeaks& peaks, const GeometryContext& context, bool skipFinderRow, int capacity,
    const std::array<double, 3>& rowPitches, const StopPredicate& stop);

// Both lists of generateRelaxedCandidates (without and with skipFinderRow),
// the same as two calls, from one search that shares the peak matching.
// When the stop predicate ends the search the second list is empty.
struct RelaxedCandidateLists {
    std::vector<RelaxedCandidate> plain;
    std::vector<RelaxedCandidate> skipFinderRow;
};
RelaxedCandidateLists generateRelaxedCandidateLists(
    std::span<const float> values, int rows, int cols, const CropBox& box,
    const FramePeaks& peaks, const GeometryContext& context, int capacity,
    const std::array<double, 3>& rowPitches, const StopPredicate& stop);

}  // namespace orvel::localizer::rect_relaxed_f
