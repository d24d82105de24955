#pragma once
// The pixel path of a relaxed 8 x 32 read: a shared blurred grey crop of the
// frame, pixel signals at the module centres, the border-contrast scores of a
// lattice and the lattice of an expanded corner quadrilateral.

#include <array>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "dmdecode/dmdecode.h"
#include "localizer/rect_relaxed_f/signals.h"
#include "localizer/rect_relaxed_f/sweep.h"

namespace orvel::localizer::rect_relaxed_f {

// Grey crop of the frame around a set of lattices, built once per stage.
struct SharedPixelContext {
    bool ok = false;
    cv::Mat gray;     // CV_32F, 0 .. 255
    cv::Mat blurred;  // gray after a Gaussian blur of 1.5 module sizes (3 .. 30 px)
    cv::Point2d origin;  // frame position of the crop's top-left pixel
    double sigma = 0.0;  // of the blur
    bool blurredAll = false;  // false: only what blurAroundLattice reached holds the blur
};

// How much of the crop buildSharedPixelContext blurs.
enum class BlurExtent {
    Crop,      // all of it: any point near the lattices may be sampled
    OnDemand,  // nothing yet (zeros): blurAroundLattice blurs what a lattice samples
};

// Six frame-pixel offsets that bend a lattice: row 0 at column 0, middle and
// column 31, then row 7 at the same places.
using CornerOffsets = std::array<cv::Point2d, 6>;

// 1 where the border pattern of a lattice of that orientation is dark, row-major.
using BorderMask = std::array<std::uint8_t, 256>;

// The crop, grey image and blur for the lattices; not ok for an empty set, a
// frame that is not 8-bit BGR, a point that is not finite or a crop outside the frame.
SharedPixelContext buildSharedPixelContext(const cv::Mat& frame, const std::vector<ModuleGrid>& grids,
                                          BlurExtent extent = BlurExtent::Crop);

// Blurs the pixels that the module centres of the lattice sample (with their
// bilinear neighbours) in an on-demand context, to the very values a blur of
// the whole crop gives there: the crop's margin holds every pixel the kernel
// reaches. Nothing for a context blurred whole, not ok, or a lattice with a
// point that is not finite.
void blurAroundLattice(SharedPixelContext& context, const ModuleGrid& grid);

// Bilinear sample of a one-channel float image, borders replicated; 0 for an
// empty image or a point that is not finite.
double bilinearSampleReplicate(const cv::Mat& image, cv::Point2d point);

// "highpass detrended", "highpass darkness" (blurred - grey), "pixel darkness" (255 - grey).
std::vector<NamedSignal> pixelSignalsFromContext(const SharedPixelContext& context,
                                                 const ModuleGrid& grid);

// The three pixel signals swept at Otsu and the 30th .. 70th percentiles.
SweepResult pixelRead(const SharedPixelContext& context, const ModuleGrid& grid,
                      const dmdecode::Profile& profile, bool flipRowsOnly);

// The 88 border modules of a lattice in its own orientation: flipRowsOnly
// lattices have the upright symbol's columns, the others its half turn.
BorderMask borderDarkMask(bool flipRowsOnly);

// Mean darkness (blurred - grey) of the border modules the pattern marks dark
// less that of those it marks light.
double finderContrast(const SharedPixelContext& context, const ModuleGrid& grid, bool flipRowsOnly);

// finderContrast of the lattice bent by the offsets, less 0.005 x the sum of
// their squared lengths; `expectedDark` chooses the pattern.
double finderContrastWithOffsets(const ModuleGrid& grid, const CornerOffsets& offsets,
                                 const SharedPixelContext& context, const BorderMask& expectedDark);

// Module centres of the quadrilateral (corners row 0/column 0, row 0/column 31,
// row 7/column 31, row 7/column 0), shifted by the row and column offsets in modules.
ModuleGrid gridFromExpandedQuad(const std::array<cv::Point2f, 4>& quad, double rowOffset,
                                double columnOffset);

}  // namespace orvel::localizer::rect_relaxed_f
