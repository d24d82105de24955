#pragma once
// Scenes for the reader tests: symbols from the independent encoder rendered
// into a crop at a chosen pitch, angle and look (polarity, blur, gradient,
// noise, contrast), with the quadrilateral and L corner a registration would
// hand the cascade.

#include <string>

#include <opencv2/core.hpp>

#include "pipeline/cascade.h"
#include "support/dmtx/dmtx_encoder.h"

namespace orvel::testsupport {

using testsupport::ModuleMatrix;
using testsupport::SymbolSize;

// How the symbol looks.
struct Look {
    int dark = 40;          // gray of a dark module
    int light = 210;        // gray of a light module and of the quiet zone
    bool inverted = false;  // light modules on a dark ground (dark and light swapped)
    double blur = 0.0;      // Gaussian sigma, pixels
    double gradient = 0.0;  // gray levels added from left (-g/2) to right (+g/2)
    double noise = 0.0;     // Gaussian noise sigma, gray levels
    unsigned seed = 1;      // noise seed
};

// A symbol placed in a crop.
struct Scene {
    cv::Mat image;              // 8-bit BGR crop
    pipeline::QuadF quad{};     // normalised corners in image order (top-left first)
    int lCorner = -1;           // index in quad of the corner where the solid L meets
    std::string text;           // the encoded digits
    ModuleMatrix modules;       // row 0 top, true dark
};

// Encodes the text (nullopt-free: the test fails when it does not fit).
ModuleMatrix encode(const std::string& text, SymbolSize size);

// Renders the symbol into a W x H crop: centre (cx, cy), module pitch in pixels,
// turned by angleDeg clockwise (image coordinates, y down).
Scene makeScene(const ModuleMatrix& modules, int W, int H, double cx, double cy, double pitch,
                double angleDeg, const Look& look);

// A scene centred in the crop.
Scene centredScene(const std::string& text, SymbolSize size, int W, int H, double pitch,
                   double angleDeg, const Look& look = {});

// Mean gray of the central half of module (r, c) of an image showing rows x cols
// modules edge to edge.
double moduleMean(const cv::Mat& image, int rows, int cols, int r, int c);

}  // namespace orvel::testsupport
