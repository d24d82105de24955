#pragma once
// The reader cascade: one candidate quadrilateral of the symbol in the frame,
// warped for each reader in turn (16-module decoder, micro U-Net with an
// optional orientation retry, grid sampler in several placements), the first
// valid result out, else the most useful invalid one, else nothing. Around it,
// the small geometry the stage chain needs: pixel corners, the rectangle's long
// side first, the L-polarity measure.
//
// Contents:
//   LPolarityMeasure, ReaderCall, CascadeContext, GeneralPlacement   records
//   quadToPixels, orientRectQuad, measureLPolarity,
//   expandQuadOneModule, applyLPolarity                            geometry
//   putLCornerLast, startAtCorner, planGeneralPath,
//   warpMu16, warpMain, warpLCornerLast                            the warps readers see
//   rawBoxQuad                                                     the raw candidate
//   decodeQuad                                                     the cascade
//
// Corner order: a quadrilateral is top-left, top-right, bottom-right,
// bottom-left of the image its warp produces. The L corner (0..3, -1 unknown)
// names the corner where the symbol's two solid edges meet; "L corner last"
// is [q(l+1), q(l+2), q(l+3), q(l)], which puts it at the warp's bottom-left as
// ISO/IEC 16022 draws the symbol.

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "imgproc/imgproc.h"
#include "models/cancel.h"
#include "pipeline/pipeline.h"
#include "pipeline/stage_stats.h"

namespace orvel::pipeline {

class MicroUNet16Pipeline;

using QuadF = imgproc::QuadF;

// Result of measureLPolarity.
struct LPolarityMeasure {
    bool ok = false;          // the measure is complete
    int32_t samples = 0;      // module triples sampled
    float arm_mean = 0.0f;    // modules of the two L arms
    float inner_mean = 0.0f;  // their neighbours one module inside
    float outer_mean = 0.0f;  // their neighbours one module outside
    float margin = 0.0f;      // decisiveness of the verdict, gray levels
    float pitch = 0.0f;       // mean module pitch, pixels
    int32_t verdict = 0;      // -1 L darker than both, +1 lighter than both, 0 undecided
};

// One reader as the cascade calls it; an empty call is an absent reader.
using ReaderCall = std::function<std::unique_ptr<Result>(const Frame&, const nlohmann::json&)>;

// The pass state decodeQuad reads; the stage chain fills it before the first
// call and may change it between calls (the invert flag, the retry gate).
struct CascadeContext {
    bool invertL = false;                // invert every warp (L-polarity verdict)
    StageStats* stats = nullptr;         // "dp." statistics; null counts as disabled
    bool mu16Enabled = false;            // square, reader built, "mu16_square_enabled"
    int W = 0;                           // frame size the quadrilaterals are normalised to
    int H = 0;
    const Frame* frame = nullptr;        // the pass's frame (image, timestamp, index)
    bool detDebug = false;               // "det_debug"
    ReaderCall microUNet16;              // the 16-module reader
    ReaderCall microUNet;                // the micro U-Net reader
    ReaderCall gridSampler;              // the grid sampler
    const CancelToken* cancel = nullptr; // the pipeline's token
    const nlohmann::json* cfg = nullptr;    // the job's configuration
    const nlohmann::json* muCfg = nullptr;  // the micro U-Net reader's configuration (null: cfg)
    std::string mu16DumpDir;             // "mu16_dump_dir"
    std::string debugDir = "_scratch/detdbg";  // "det_debug_dir"
    std::string muDumpDir;               // "mu_dump_dir"
    bool rect = false;                   // the 8 x 32 symbol
    bool lMode = false;                  // orientation mode resolved to the L corner
    int fixedCorner = -1;                // 0..3 for a fixed-corner mode
    cv::Size decoderInput{112, 112};     // 256 x 64 for the rectangle
    std::string classText = "dm_square"; // "dm_rect" for the rectangle
    bool retryAllowed = false;           // the orientation retry may run
    bool rectGsAligned = true;           // "rect_gs_aligned"
};

// How the general path places a candidate: the quadrilateral after turning the
// rectangle long side first, its L corner, and the (maybe re-ordered) quadrilateral
// of the main warp.
struct GeneralPlacement {
    // Whether the main warp starts at the asked corner; the numbers are the
    // values of the "dp.mu_align" statistic.
    enum class Align {
        Refused = -1,  // a quarter turn would stand the rectangle on its short side
        NotAsked = 0,  // no L corner or fixed corner to start at
        Aligned = 1,
    };
    QuadF oriented{};     // normalised, rectangle long side first
    int lCorner = -1;     // L corner of `oriented`, -1 unknown
    Align align = Align::NotAsked;
    QuadF main{};         // normalised quadrilateral of the main warp
};

// Each corner (x W, y H) truncated toward zero.
std::array<cv::Point, 4> quadToPixels(const QuadF& quad, int W, int H);
// [q3, q0, q1, q2] when q0q3 is longer than q0q1 (x scaled by W, y by H), else unchanged.
QuadF orientRectQuad(const QuadF& quad, int W, int H);
// Whether the L arms of the symbol under a pixel quadrilateral are darker or lighter
// than the modules on either side of them.
LPolarityMeasure measureLPolarity(const cv::Mat& gray, const QuadF& quadPx, int lCorner, int rows,
                                  int cols, float margin);
// The pixel quadrilateral of a 14 x 14 symbol grown by one module on every side.
QuadF expandQuadOneModule(const QuadF& quadPx);
// Inverts the image in place when asked, counting "dp.n_l_polarity_invert".
void applyLPolarity(bool invert, StageStats* stats, cv::Mat& image);

// [q(l+1), q(l+2), q(l+3), q(l)]; unchanged for l outside 0..3.
QuadF putLCornerLast(const QuadF& quad, int lCorner);
// [q(k), q(k+1), q(k+2), q(k+3)], indices modulo 4.
QuadF startAtCorner(const QuadF& quad, int k);
// Steps 1 to 3 of the general path: orientation of the rectangle and alignment.
GeneralPlacement planGeneralPath(const QuadF& quad, int lCorner, bool rect, bool lMode,
                                 int fixedCorner, int W, int H);

// The 16-module reader's 128 x 128 crop: L corner last, one module of margin.
cv::Mat warpMu16(const cv::Mat& image, const QuadF& quad, int lCorner, int W, int H);
// The main warp: the quadrilateral's truncated pixel corners onto the input size.
cv::Mat warpMain(const cv::Mat& image, const QuadF& quad, int W, int H, cv::Size input);
// The grid sampler's warp with the L corner put last.
cv::Mat warpLCornerLast(const cv::Mat& image, const QuadF& quad, int lCorner, int W, int H,
                        cv::Size input);

// Normalised quadrilateral of the detector box (x1, y1)-(x2, y2) in a W x H crop;
// for the rectangle only the centred 152-row band of the crop, where the aligned
// crop puts the symbol.
QuadF rawBoxQuad(double x1, double y1, double x2, double y2, int W, int H, bool rect);

// Reads one candidate; null when no reader ran or none returned a result.
// Throws OperationCancelled at its checkpoints and a runtime error when a crop
// dump cannot be written.
std::unique_ptr<Result> decodeQuad(const CascadeContext& ctx, int lCorner, const std::string& tag,
                                   QuadF quad);

// The cascade's view of a reader; null gives an absent reader.
ReaderCall readerCall(Pipeline* reader);
ReaderCall readerCall(MicroUNet16Pipeline* reader);

}  // namespace orvel::pipeline
