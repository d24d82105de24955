#pragma once
// Geometry between the angle detector and the constellation model: the centred
// search region, the completion of a box cut by the region's edge, the affine map
// that turns the symbol upright into a square crop, the crop warp, and the
// heatmap made from the constellation field's logits.
//
// Boxes are {x0, y0, x1, y1} (left, top, right, bottom) in frame pixels, x to the
// right and y downward; angles are radians, the direction of the symbol's long
// axis in image coordinates; `rect` is true for the 8 x 32 symbol.

#include <array>
#include <string>

#include <opencv2/core.hpp>

#include "localizer/aligned/heatmap.h"

namespace orvel::localizer::aligned {

// A rectangle in frame pixels.
struct Region {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// {x0, y0, x1, y1}: left, top, right, bottom in frame pixels.
using Box = std::array<double, 4>;

// Code width over code length of the 8 x 32 symbol as the detector's boxes give it.
inline constexpr double kRectAspect = 0.423;
// Side of the square aligned crop for each symbol, and the height of its code band.
inline constexpr int kRectSide = 360;
inline constexpr int kSquareSide = 152;
inline constexpr int kBand = 152;

// The centred region of the given fraction of the frame (a fraction <= 0 or > 1 acts as 0.5).
Region searchRegion(int frameWidth, int frameHeight, double fraction);

// Least-squares length of a code of the given aspect whose rotated box is boxWidth x boxHeight.
double codeLengthFromBox(double boxWidth, double boxHeight, double angle, double aspect);

// Extends a box cut by the region's edge to the symbol's aspect; `mode` receives
// "inside", "corner", "both_x", "both_y", "x", "y", "x_noop" or "y_noop".
Box completeBox(const Box& box, double angle, bool rect, const Region& region, std::string& mode);

// Affine map (2 x 3, CV_64F) of the box onto an S x 152 image; empty when the box
// has no usable code length (zero, negative or not finite).
cv::Mat boxInputMatrix(const Box& box, double angle, bool rect, int& side, int& band);

// Affine map (2 x 3, CV_64F) of the box onto the S x S aligned frame with the
// 152-row band centred; empty when the box has no usable code length.
cv::Mat alignedFrameMatrix(const Box& box, double angle, bool rect, int& side, int& band);

// Warps the source with the 2 x 3 affine into width x height, blurring first when
// the map shrinks; throws std::invalid_argument for a matrix that is not 2 x 3 and finite.
cv::Mat warpLikePython(const cv::Mat& source, const cv::Mat& affine, int width, int height);

// Sigmoid heatmap of side frameSide / 2 from channels x (fieldHeight/2) x (fieldWidth/2)
// logits, placed in the rows the field occupies in the aligned frame.
Heatmap fieldLogitsToHeatmap(const float* logits, int channels, int fieldWidth, int fieldHeight,
                             int frameSide);

}  // namespace orvel::localizer::aligned
