#pragma once
// The Gaussian blur of the pixel path: OpenCV's float blur of a region,
// computed by a filter of our own where it gives the very same values.

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace orvel::localizer::rect_relaxed_f::detail {

// cv::GaussianBlur of `area` of a CV_32F image (sigma on both axes, the
// kernel size it picks, borders of the whole image replicated) into the same
// area of `out`, a CV_32F image of the same size. Our own filter runs when a
// check at first use found it equal to OpenCV's, value for value; otherwise
// OpenCV's runs.
void gaussianBlurArea(const cv::Mat& image, cv::Rect area, double sigma, cv::Mat& out);

// Our own filter alone; false (nothing written) when this machine cannot run
// it, the kernel is not symmetric or the image is a single row or column
// (which OpenCV blurs along one axis only).
bool ownGaussianBlurArea(const cv::Mat& image, cv::Rect area, double sigma, cv::Mat& out);

// gaussianBlurArea's values at the given pixels only (all inside the image),
// by our own filter: each is written into `out`, nothing else is. False
// (nothing written) where ownGaussianBlurArea would be.
bool ownGaussianBlurPixels(const cv::Mat& image, const std::vector<cv::Point>& pixels, double sigma,
                           cv::Mat& out);

// Whether gaussianBlurArea runs our own filter.
bool ownGaussianBlurInUse();

}  // namespace orvel::localizer::rect_relaxed_f::detail
