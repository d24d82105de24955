#pragma once
// The module spacing the peaks themselves show, shared by registration and the
// lattice refit.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace orvel::localizer::detail {

// Each point's distance to its nearest neighbour, and of those the element at
// index n/2 of the ascending values; infinity for one point, 0 for none.
// Works for cv::Point2f and cv::Point2d (differences in the point's own type,
// squares summed in double).
template <class Point>
double nearestNeighbourMedian(const std::vector<Point>& pts) {
    const size_t n = pts.size();
    if (n == 0) return 0.0;
    std::vector<double> nn(n, std::numeric_limits<double>::infinity());  // squared
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            const Point d = pts[j] - pts[i];
            const double d2 = static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y;
            nn[i] = std::min(nn[i], d2);
            nn[j] = std::min(nn[j], d2);
        }
    // The square root keeps the order, so the median of the squares gives the median.
    std::nth_element(nn.begin(), nn.begin() + n / 2, nn.end());
    return std::sqrt(nn[n / 2]);
}

}  // namespace orvel::localizer::detail
