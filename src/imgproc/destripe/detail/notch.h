#pragma once
// Internals of the notch gains, exposed for tests.

#include <vector>

namespace orvel::imgproc::detail {

// Frequencies (cycles per row) the notch fits for a period on a profile of
// n rows: the harmonics folded into 0 .. 0.5, kept in [1/64, 0.49] and
// without near-duplicates (closer than 0.5 / n).
std::vector<double> notchFrequencies(double period, int harmonics, int n);

}  // namespace orvel::imgproc::detail
