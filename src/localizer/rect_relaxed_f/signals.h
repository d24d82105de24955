#pragma once
// Per-module operations of a relaxed 8 x 32 read: signals sampled at the
// module centres, trend removal, thresholds, bits and their upright form.
//
// Grids are indexed [row][column] in the lattice orientation (row 0 the
// finder row; see grid.h). A larger signal value means a darker module.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core/types.hpp>

#include "dmutil/dmutil.h"
#include "localizer/rect_relaxed_f/geometry.h"

namespace orvel::localizer::rect_relaxed_f {

using ModuleGrid = std::array<std::array<cv::Point2f, 32>, 8>;   // module centres, frame pixels
using SignalGrid = std::array<std::array<double, 32>, 8>;
using BitGrid = std::array<std::array<std::uint8_t, 32>, 8>;     // 1 = dark

// One heatmap channel (rows x cols) sampled bilinearly at the module centres.
SignalGrid sampleModuleGrid(std::span<const float> values, int rows, int cols, const CropBox& box,
                            const ModuleGrid& grid);

// The signal less its least-squares fit by 1, x, y, x^2, y^2, xy; unchanged when singular.
SignalGrid detrendPoly2(const SignalGrid& signal);

// Otsu's threshold of the signal, through an 8-bit image of its range.
double otsuThreshold(const SignalGrid& signal);

// Linear-interpolated percentile, p in percent (clamped to 0 .. 100).
double percentile(const SignalGrid& signal, double p);

// percentile at each of ps, the values sorted once.
std::vector<double> percentiles(const SignalGrid& signal, const std::vector<double>& ps);

// 1 where the value is strictly above the threshold.
BitGrid thresholdToBits(const SignalGrid& signal, double threshold);

// The bits with the fixed finder, timing and alignment modules written in, as
// they lie in a grid that is the upright symbol turned a half turn.
BitGrid forceObservedFinders(const BitGrid& bits);

// The bits turned upright as the decoder's rows (row 0 the symbol's top).
dmutil::BitMatrix orientBits(const BitGrid& bits, bool flipRowsOnly);

}  // namespace orvel::localizer::rect_relaxed_f
