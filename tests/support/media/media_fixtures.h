#pragma once
// Video and image fixtures made at test time, in a scratch folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "foundation/test_env.h"

namespace orvel::testsupport {

// A fresh folder under the system temporary folder, removed with its contents.
using ScratchDir = orvel::test::TempDir;

// BGR frames of one grey level each.
std::vector<cv::Mat> solidFrames(const std::vector<int>& greys, cv::Size size);

// BGR microscope scenes with a rendered Data Matrix symbol, one seed each.
std::vector<cv::Mat> sceneFrames(int count, cv::Size size, uint64_t seed);

// Writes the frames as an MJPG AVI with OpenCV's own MJPEG writer; throws
// std::runtime_error when the writer cannot open.
void writeMjpgClip(const std::string& path, const std::vector<cv::Mat>& frames, double fps);

// Mean of the first channel.
double meanLevel(const cv::Mat& image);

}  // namespace orvel::testsupport
