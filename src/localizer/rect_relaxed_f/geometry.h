#pragma once
// Geometric footing of the relaxed 8 x 32 decoder: the map between heatmap
// cells and frame pixels, heatmap peaks, robust line fits and the geometry of
// the solid L finder.
//
// Unless a name says otherwise, points are frame pixels (x right, y down).

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "localizer/aligned/heatmap.h"

namespace orvel::localizer::rect_relaxed_f {

// Asked between units of work; true ends the work early (deadline or
// cancellation). An empty function never stops.
using StopPredicate = std::function<bool()>;

// The frame rectangle that a heatmap covers. Heatmap cell (i, j) stands for
// the centre of its share of the box: x0 + w * (i + 0.5) / hw, y0 + h * (j + 0.5) / hh.
struct CropBox {
    double x0 = 0.0;  // frame position of the heatmap's outer top-left corner
    double y0 = 0.0;
    double w = 0.0;   // frame width and height covered by the heatmap
    double h = 0.0;
    int hh = 0;       // heatmap rows
    int hw = 0;       // heatmap columns
};

// Peaks of one heatmap channel in frame pixels.
struct FramePeaks {
    std::vector<cv::Point2d> points;
    std::vector<double> values;  // channel value at each peak's cell
};

// Outcome of ransacLine.
struct LineFit {
    bool ok = false;
    std::vector<unsigned char> inliers;  // one per input point, 1 = inlier of the final line
    cv::Point2d point;                   // centroid of the final inliers
    cv::Point2d dir;                     // unit direction, x >= 0
};

// The long arm of the L finder and the row direction of one symbol.
struct GeometryContext {
    bool ok = false;
    // "cannot_fit_line", "ch1_lines_too_short", "long_L_span_too_short",
    // "ruler_singular", or "stopped" when the stop predicate ended the line fits.
    std::string reason;
    std::vector<cv::Point2d> longPoints;  // long-arm peaks, ordered along longDir
    cv::Point2d longPoint;                // fitted long-arm line
    cv::Point2d longDir;
    cv::Point2d axis;                     // unit vector first -> last of longPoints
    double span = 0.0;                    // distance first -> last of longPoints
    double axisOrigin = 0.0;              // dot(axis, first of longPoints)
    cv::Point2d rowDir;                   // direction in which the row index steps
    double shortPitch = 0.0;              // median peak spacing of the short arm
    double longPitch = 0.0;               // median peak spacing of the long arm
    double rowPitchPrior = 0.0;
    // Ruler: projection on longDir of module index k is (A k + B) / (C k + 1).
    double rulerA = 0.0;
    double rulerB = 0.0;
    double rulerC = 0.0;
    std::vector<double> rulerIndex;       // module index of each of longPoints
};

// Frame point of a (fractional) heatmap cell (x = column, y = row).
cv::Point2d heatmapToFrameHalfCell(cv::Point2d cell, const CropBox& box);

// Heatmap cell (fractional) of a frame point; inverse of heatmapToFrameHalfCell.
cv::Point2d frameToHeatmapHalfCell(cv::Point2d point, const CropBox& box);

// Bilinear sample of one channel (rows x cols, row-major) at a frame point;
// cells outside the grid count as 0 and the weights are not renormalised.
double bilinearSampleHalfCell(std::span<const float> values, int rows, int cols,
                              cv::Point2d point, const CropBox& box);

// One peak (x = column, y = row) per plateau of local maxima above threshold.
std::vector<cv::Point2f> plateauPeaks(const Heatmap& heatmap, int channel, float threshold);

// plateauPeaks in frame pixels, with the channel value at each peak.
FramePeaks framePeaksHalfCell(const Heatmap& heatmap, int channel, float threshold,
                              const CropBox& box);

// framePeaksHalfCell of one channel at several thresholds: whether a cell is
// a local maximum does not depend on the threshold, so that test runs once,
// for every cell above the lowest threshold.
class PeakLadder {
public:
    PeakLadder(const Heatmap& heatmap, int channel, float lowest, const CropBox& box);
    // framePeaksHalfCell(heatmap, channel, threshold, box).
    FramePeaks at(float threshold) const;

private:
    const Heatmap& heatmap_;
    int channel_;
    float lowest_;
    CropBox box_;
    std::vector<unsigned char> isMax_;  // local maxima above `lowest_`, row-major
    std::vector<size_t> maxCells_;      // their indices, ascending
};

// Points sorted (stably) by their projection on dir relative to origin.
std::vector<cv::Point2d> orderedByProjection(const std::vector<cv::Point2d>& points,
                                             cv::Point2d origin, cv::Point2d dir);

// Exhaustive two-point line search with a principal-axis refit. The stop
// predicate, when it fires, ends the search with ok false.
LineFit ransacLine(const std::vector<cv::Point2d>& points, double inlierDistance,
                   const StopPredicate& stop = {});

// Long and short arm of the L from channel-1 peaks; rowAngleDeg and
// rowPitchPrior come from the registration seed.
GeometryContext buildGeometryContext(const std::vector<cv::Point2d>& points, double rowAngleDeg,
                                     double rowPitchPrior, const StopPredicate& stop = {});

}  // namespace orvel::localizer::rect_relaxed_f
