#pragma once
// Small numeric helpers shared by the relaxed decoder's stages.

#include <span>
#include <vector>

#include <opencv2/core/types.hpp>

namespace orvel::localizer::rect_relaxed_f::detail {

// Middle of the sorted values, mean of the two middle ones for an even count, 0 for none.
double median(std::vector<double> values);

// Line through a point set: its mean and the unit direction of greatest
// spread, with x >= 0. An empty set gives the origin and (1, 0).
struct Axis {
    cv::Point2d centre;
    cv::Point2d dir;
};
Axis principalAxis(std::span<const cv::Point2d> points);

// Nearest integer, halves away from zero.
long long nearestInt(double x);

inline double cross(cv::Point2d a, cv::Point2d b) { return a.x * b.y - a.y * b.x; }

// Distance of p from the line through `point` with unit direction `dir`.
inline double lineDistance(cv::Point2d p, cv::Point2d point, cv::Point2d dir) {
    double c = cross(p - point, dir);
    return c < 0 ? -c : c;
}

// Solves the 3 x 3 system m x = rhs by Gaussian elimination with partial
// pivoting; false when a pivot is below 1e-12 in absolute value.
bool solve3(double m[3][3], double rhs[3], double out[3]);

}  // namespace orvel::localizer::rect_relaxed_f::detail
