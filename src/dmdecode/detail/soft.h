#pragma once
// Internals of the soft decoder, exposed for tests.

#include "dmdecode/dmdecode.h"

#include <vector>

namespace orvel::dmdecode::detail {

// Erasure counts decodeSoft tries, in order, for this profile and cap.
std::vector<int> softErasureCounts(const Profile& profile, int maxErasures);

// Reliability of each codeword: the smallest |logit| of its eight modules;
// a NaN module counts as 0. Expects a matrix of the profile's shape.
std::vector<float> codewordReliabilities(const ProbabilityMatrix& probabilities,
                                         const Profile& profile);

}  // namespace orvel::dmdecode::detail
