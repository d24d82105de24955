#pragma once
// Internals of the comb search that tests pin down.

#include <vector>

namespace orvel::localizer::rect_relaxed_f::detail {

// Cost of the comb (pitch, perspective) for projections t; +infinity when
// the comb is not valid (a denominator below 0.4 or a gap outside 3 .. 30).
double combCost(const std::vector<double>& t, int anchor, double pitch, double perspective);

// Point projections that count in the comb cost for n points.
int combPointCount(int n);

}  // namespace orvel::localizer::rect_relaxed_f::detail
