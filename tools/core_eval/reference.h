#pragma once
// A reference for the core's figures: each rendered scene read with its true
// geometry. The renderer's module-to-frame map places every module exactly, so
// the only question left is whether the module intensities the camera kept
// still carry the code. The reference samples each module centre, thresholds
// against the local mean and decodes (soft and hard) under a few sampling and
// window choices; a scene counts as read when any choice gives its own UIN.
// Nothing here sees the networks: a scene the reference cannot read has lost
// its code to contrast, blur, noise, glare or compression, as far as module
// sampling can tell.
//
// Contents:
//   referenceRead     one frame, one module-to-frame map
//   perturbedMap      the true map with random corner errors

#include <cstdint>
#include <random>

#include <opencv2/core.hpp>

#include "scenes/scene.h"

namespace orvel::core_eval {

// True when sampling `image` (BGR or gray) through `moduleToFrame` (module
// coordinates, column along x, to frame pixels) decodes the symbol of `truth`
// to its UIN.
bool referenceRead(const cv::Mat& image, const scenes::SceneTruth& truth,
                   const cv::Matx33d& moduleToFrame);

// The truth's map with each symbol corner moved by a normal error of
// `sigmaModules` module pitches per axis (0 gives the true map).
cv::Matx33d perturbedMap(const scenes::SceneTruth& truth, double sigmaModules, std::mt19937_64& rng);

}  // namespace orvel::core_eval
