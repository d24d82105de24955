#pragma once
// Internals of the soft decoder, exposed for tests.

#include "dmdecode/dmdecode.h"

#include <cstdint>
#include <vector>

namespace orvel::dmdecode::detail {

// Erasure counts decodeSoft tries, in order, for this profile and cap.
std::vector<int> softErasureCounts(const Profile& profile, int maxErasures);

// Reliability of each codeword: the smallest |logit| of its eight modules;
// a NaN module counts as 0. Expects a matrix of the profile's shape.
std::vector<float> codewordReliabilities(const ProbabilityMatrix& probabilities,
                                         const Profile& profile);

// Codewords that a correction changed outside the erasures: the errors it
// found, each of which cost two check codewords.
int errorsOutside(const std::vector<std::uint8_t>& corrected, const std::vector<std::uint8_t>& read,
                  const std::vector<std::int32_t>& erasures);

}  // namespace orvel::dmdecode::detail
