#pragma once
// Internals of the pixel path shared with the joint mode.

#include <opencv2/core/types.hpp>

#include "localizer/rect_relaxed_f/pixel.h"

namespace orvel::localizer::rect_relaxed_f::detail {

// Offset of module (row, column) interpolated from the six corner offsets:
// bilinear over each half of the lattice (columns 0 .. 15.5 and 15.5 .. 31).
cv::Point2d cornerOffsetAt(int row, int column, const CornerOffsets& offsets);

}  // namespace orvel::localizer::rect_relaxed_f::detail
