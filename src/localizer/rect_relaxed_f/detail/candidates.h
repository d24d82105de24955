#pragma once
// Internals of the candidate generator that tests pin down.

#include <vector>

#include "localizer/rect_relaxed_f/candidates.h"

namespace orvel::localizer::rect_relaxed_f::detail {

// Walks a best-first list and drops a candidate when an accepted one has the
// same colSign, a mean solid point closer than 0.45 row pitches and a row
// pitch within 12 %; stops once `capacity` (at least one) are accepted.
std::vector<RelaxedCandidate> thinCandidates(const std::vector<RelaxedCandidate>& sorted,
                                             int capacity);
// The same walk over list[order[0]], list[order[1]], ...
std::vector<RelaxedCandidate> thinCandidates(const std::vector<RelaxedCandidate>& list,
                                             const std::vector<int>& order, int capacity);

}  // namespace orvel::localizer::rect_relaxed_f::detail
