#pragma once
// Internals of the lattice refit exposed for tests.

#include <optional>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

namespace orvel::localizer::detail {

// Normalised direct linear transform from lattice points to positions;
// none with fewer than 4 pairs or a degenerate or non-finite solution.
std::optional<cv::Matx33d> fit_homography(const std::vector<cv::Point2d>& lattice,
                                          const std::vector<cv::Point2d>& positions);

}  // namespace orvel::localizer::detail
