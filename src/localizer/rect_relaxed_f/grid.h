#pragma once
// The 8 x 32 module-centre lattice from one alignment-pair hypothesis.
//
// Grid convention: row 0 is the solid finder row (on the long L arm), column
// k grows along the context's longDir. An upright symbol has its solid finder
// column on the left and its finder row at the bottom, the alternating
// alignment column at 15 and the solid one at 16. When the alternating column
// lies before the solid one along longDir the grid's columns already run left
// to right and only its rows are upside down (flipRowsOnly); otherwise the
// grid is the symbol turned a half turn.

#include <array>
#include <string>

#include <opencv2/core/types.hpp>

#include "localizer/rect_relaxed_f/candidates.h"
#include "localizer/rect_relaxed_f/geometry.h"

namespace orvel::localizer::rect_relaxed_f {

// A one-dimensional perspective comb of 32 module positions along a line.
struct CombFit {
    double cost = 0.0;         // best search cost; +infinity when no comb was valid
    double pitch = 0.0;        // module pitch at the anchor, frame pixels
    double perspective = 0.0;  // perspective coefficient per module
    double positionRms = 0.0;  // over the 27 best-fitting comb positions
    double pointRms = 0.0;     // over the best-fitting point projections
    std::array<double, 32> positions{};  // p (k - anchor) / (1 + c (k - anchor))
    int anchor = 0;            // column placed at the origin
};

// Module centres of one hypothesis.
struct RelaxedGrid {
    bool ok = false;
    // "solid_ok_lt_2": fewer than two matched solid-column points;
    // "comb_not_found": no valid comb (or stopped before one was found).
    std::string reason;
    int solidColumn = 15;      // 15, or 16 when flipRowsOnly; the comb's anchor
    bool flipRowsOnly = false;
    cv::Point2d origin;        // solid column, row 0
    cv::Point2d rowStep;
    CombFit comb;
    std::array<std::array<cv::Point2f, 32>, 8> grid{};  // [row][column]
    std::array<cv::Point2f, 4> quad{};  // outer corners: (-0.5,-0.5) (31.5,-0.5) (31.5,7.5) (-0.5,7.5)
};

// Best comb anchored at `anchor` for the projections of points on dir
// (unit) relative to origin; three-pass grid search.
CombFit projectiveComb(const std::vector<cv::Point2d>& points, cv::Point2d origin, cv::Point2d dir,
                       int anchor, const StopPredicate& stop);

// The lattice of one candidate. Not ok when the candidate's solid column has
// fewer than two matched points or no comb fits the long arm.
RelaxedGrid recoverGrid(const RelaxedCandidate& candidate, const GeometryContext& context,
                        const StopPredicate& stop);

}  // namespace orvel::localizer::rect_relaxed_f
