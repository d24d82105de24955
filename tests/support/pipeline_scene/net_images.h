#pragma once
// Module-block images for the pooling test decoders, which give each 8 x 8 block
// the logit 8 * mean / 255 - 4: a bright block reads as a dark module. These
// images are drawn in that polarity, so the decoders act as threshold readers.

#include <vector>

#include <opencv2/core.hpp>

#include "dmdecode/dmdecode.h"
#include "support/dmtx/dmtx_encoder.h"

namespace orvel::testsupport {

constexpr int kNetDark = 230;   // a dark module as the pooling decoders want it
constexpr int kNetLight = 25;   // a light module and the margin

// The modules as px x px blocks, with `margin` light modules around.
cv::Mat netImage(const testsupport::ModuleMatrix& m, int px, int margin);

// Sets module (r, c) of a net image to a gray value.
void paintModule(cv::Mat& img, int px, int margin, int r, int c, int value);

// One module of each of `n` distinct codewords (every other one from the first),
// taken from the placement of the profile.
std::vector<cv::Point> modulesOfCodewords(const dmdecode::Profile& profile, int n);

}  // namespace orvel::testsupport
