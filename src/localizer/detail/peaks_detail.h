#pragma once
// Internals of the peak measures, exposed for tests.

namespace orvel::localizer::detail {

// Full width at half maximum of the peak at integer cell (x, y) of one channel
// plane (row-major, width x height) along x or y; 0 when either side of the
// profile rises again or does not fall to half maximum within 17 cells.
float half_max_width(const float* data, int width, int height, int x, int y, bool along_x);

}  // namespace orvel::localizer::detail
