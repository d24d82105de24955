#pragma once
// TEMPORARY: stand-ins for the reader cascade's warp builders and the readers'
// preprocessing, with the cascade's signatures, until the pipeline library
// provides them. The data tool must end up calling the pipeline's own code so
// that the networks learn exactly what the scanner shows them; delete this
// file then.

#include <array>
#include <string>

#include <opencv2/core.hpp>

#include "imgproc/imgproc.h"

namespace orvel::decoder_data::tmp {

using QuadF = imgproc::QuadF;

struct ModelProfile {
    std::string name;
    int inH, inW, outH, outW;
};
inline const ModelProfile kProfileSquare{"square", 112, 112, 14, 14};
inline const ModelProfile kProfileRect{"rect", 64, 256, 8, 32};

struct GeneralPlacement {
    QuadF oriented{};
    int lCorner = -1;
    int align = 0;
    QuadF main{};
};

std::array<cv::Point, 4> quadToPixels(const QuadF& quad, int W, int H);
QuadF orientRectQuad(const QuadF& quad, int W, int H);
QuadF expandQuadOneModule(const QuadF& quadPx);
QuadF putLCornerLast(const QuadF& quad, int lCorner);
QuadF startAtCorner(const QuadF& quad, int k);
GeneralPlacement planGeneralPath(const QuadF& quad, int lCorner, bool rect, bool lMode,
                                 int fixedCorner, int W, int H);
cv::Mat warpMu16(const cv::Mat& image, const QuadF& quad, int lCorner, int W, int H);
cv::Mat warpMain(const cv::Mat& image, const QuadF& quad, int W, int H, cv::Size input);
QuadF rawBoxQuad(double x1, double y1, double x2, double y2, int W, int H, bool rect);
// The micro U-Net reader's preprocessing.
cv::Mat preprocess(const cv::Mat& image, const ModelProfile& profile, double sigma);
// The 16-module reader's preprocessing.
cv::Mat preprocess16(const cv::Mat& image, double sigma);

}  // namespace orvel::decoder_data::tmp
