#pragma once
// Ideal constellation heatmaps of a symbol whose place in the camera frame is
// known, for driving the detector pipeline without a network.
//
// A scene is a module matrix and its outline in frame pixels. Given the affine
// the front cut its crop with, renderSceneHeatmap answers what a perfect
// constellation model would: the synthetic toolkit's channels drawn where the
// symbol lies in the crop, one cell per 2 x 2 crop pixels, only inside the
// field's band of rows.

#include <array>

#include <opencv2/core.hpp>

#include "localizer/aligned/heatmap.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/synth/synth_heatmap.h"
#include "yolo/angle_detector.h"

namespace orvel::testsupport {

// A symbol in the frame: its matrix and its outer corners, in the matrix's
// order (top-left, top-right, bottom-right, bottom-left), in frame pixels.
struct SymbolScene {
    ModuleMatrix matrix;
    std::array<cv::Point2f, 4> frame_quad;
};

// A scene of a symbol of the given module pitch (frame pixels), centred at
// `centre` and turned by `angle` radians (clockwise on screen).
SymbolScene makeScene(ModuleMatrix matrix, cv::Point2f centre, double pitch, double angle);

// Paints the symbol (dark modules 20, light 230, a quiet zone of one module)
// into a BGR frame.
void drawScene(cv::Mat& frame, const SymbolScene& scene);

// The detection a perfect detector gives for the scene: the box of the code
// as the detector frames it (see the rectangle aspect in aligned_geometry.h),
// its long-axis angle and its kind.
yolo::AngleDetection perfectDetection(const SymbolScene& scene, float score);

// The affine the aligned front cuts its crop with for a detection in a frame
// of the given size searched at regionFrac; side receives the crop's side.
cv::Matx<double, 2, 3> frontAffine(const yolo::AngleDetection& det, int frameWidth,
                                   int frameHeight, double regionFrac, int& side);

// The heatmap of the crop of the given side cut with frameToCrop, as a
// constellation field of the given height would answer; truth receives the
// synthetic symbol (outline in heatmap cells) when not null.
localizer::Heatmap renderSceneHeatmap(const SymbolScene& scene,
                                      const cv::Matx<double, 2, 3>& frameToCrop, int side,
                                      int fieldHeight, SynthSymbol* truth = nullptr);

}  // namespace orvel::testsupport
