#pragma once
// Module-centre peaks of a constellation heatmap channel and how sharp they are.
//
// Coordinates are heatmap cells: x is the column, y the row, and a cell's
// centre has integer coordinates.

#include <vector>

#include <opencv2/core/types.hpp>

#include "localizer/aligned/heatmap.h"

namespace orvel::localizer {

// Sharpness and separation of a set of peaks; all zero when nothing was measurable.
struct PeakSpread {
    int n_measured = 0;   // peaks whose half-maximum width was measured along both axes
    float fwhm_x = 0.0f;  // mean half-maximum width along x, cells
    float fwhm_y = 0.0f;  // mean half-maximum width along y, cells
    float valley = 0.0f;  // mean valley depth towards each peak's nearest neighbour, [0, 1]
    int n_valley = 0;     // peaks that contributed a valley depth
};

// Local maxima of one channel strictly above threshold, row-major, with an
// optional parabolic sub-cell offset (clamped to +-0.5) for interior cells.
// An invalid channel gives no points.
std::vector<cv::Point2f> heatmap_peaks(const Heatmap& heatmap, int channel, float threshold,
                                       bool subpixel);

// Mean half-maximum widths and nearest-neighbour valley depth of the given peaks.
PeakSpread heatmap_peak_spread(const Heatmap& heatmap, int channel,
                               const std::vector<cv::Point2f>& peaks);

}  // namespace orvel::localizer
