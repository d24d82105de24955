#pragma once
// Synthetic scenes of one rectangular 8 x 32 symbol: the camera frame, the
// crop box and constellation heatmap behind it, the channel-1 peaks and the
// registration seed that the relaxed decoder is given, and the ground truth
// (module-centre grid, orientation flag, text).
//
// The symbol comes from the independent encoder (support/dmtx). Its module
// (row, column) is centred at (column + 0.5, row + 0.5) in module units; a
// homography maps module units to frame pixels:
//   centred (X, Y) = (column + 0.5 - 16, row + 0.5 - 4),
//   w = 1 + perspective * X,
//   frame = centre + R(rotation) * pitch * (X, Y) / w,
// with R turning the symbol clockwise on screen (y runs down) and a further
// half turn for HalfTurn. Perspective thus changes the pitch along the long
// side only, the kind of distortion the relaxed decoder models.

#include <array>
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "localizer/aligned/heatmap.h"
#include "localizer/rect_relaxed_f/geometry.h"
#include "support/dmtx/dmtx_encoder.h"

namespace orvel::testsupport {

// How the symbol sits in the frame before the extra rotation.
enum class RectOrientation { Upright, HalfTurn };

struct RectSceneOptions {
    std::string text = "4610012345678903";  // encoded text (16 digits for a UIN)
    double pitch = 9.0;                 // module pitch in frame pixels (8 .. 11 in use)
    double rotationDeg = 0.0;           // clockwise on screen; keep within (-80, 80)
    RectOrientation orientation = RectOrientation::Upright;
    cv::Point2d offset{0.37, -0.23};    // symbol centre from the frame centre, pixels
    double perspective = 0.0;           // change of 1/pitch per module along the long side
    cv::Size frameSize{0, 0};           // 0 x 0: large enough for the crop box
    // Shift the crop box (by a fraction of a cell) so that module (0, 0)'s
    // centre falls on a cell centre; with no rotation, no perspective and a
    // pitch of a whole number of cells every module centre then does, and
    // heatmap peaks carry no quantisation error.
    bool alignModulesToCells = false;

    // Frame pixels.
    bool renderFrame = true;            // false: leave the frame empty (heatmap-only tests)
    int supersample = 4;                // samples per pixel and axis
    double darkLevel = 50.0;            // grey levels of dark and light modules
    double lightLevel = 190.0;
    double gradient = 0.0;              // relative brightness change across the frame width
    double blurSigma = 0.0;             // Gaussian blur, pixels
    double noiseSigma = 0.0;            // Gaussian noise, grey levels

    // Heatmap (2 frame pixels per cell).
    double blobSigma = 0.25;            // channel-0 blob sigma, in pitches
    double lineSigma = 0.3;             // channel-1 and channel-2 blob sigma, in pitches
    double amplitudeSpread = 0.12;      // blob amplitudes uniform in [1 - spread, 1]
    double heatmapNoise = 0.0;          // uniform noise amplitude added to every channel
    bool scrambleChannel0Data = false;  // channel 0 shows random data modules instead of the symbol's

    // Registration seed handed to the decoder.
    double rowPitchScale = 1.0;         // prior = scale * true row pitch
    double rowAngleErrorDeg = 0.0;      // added to the true row angle
    bool rowAngleTowardFinder = false;  // true: the row direction points at the finder row

    uint32_t seed = 1;                  // amplitudes, noise, scrambling
};

struct RectScene {
    ModuleMatrix matrix;                // row 0 top, column 0 left, true = dark
    std::string text;
    cv::Mat frame;                      // CV_8UC3 BGR
    orvel::localizer::rect_relaxed_f::CropBox box;
    orvel::localizer::Heatmap heatmap;  // 3 channels, box.hh x box.hw
    std::vector<cv::Point2d> ch1Peaks;  // channel-1 peaks at 0.15, frame pixels
    double rowAngleDeg = 0.0;           // registration seed's short-arm angle
    double rowPitchPrior = 0.0;         // registration seed's short-arm pitch
    cv::Matx33d moduleToFrame;          // (column, row) in module units -> frame pixels

    // Ground truth in the decoder's grid convention: row 0 is the finder row,
    // column k grows along the long arm's direction with x >= 0.
    std::array<std::array<cv::Point2d, 32>, 8> grid{};
    bool flipRowsOnly = false;          // grid[r][k] is module (7 - r, k), else (7 - r, 31 - k)
    int solidColumn = 16;               // grid column of the solid alignment column
    double longPitch = 0.0;             // true module pitch along the long side at the centre
    double rowPitch = 0.0;              // true module pitch across the rows at the centre
};

// Builds the scene; throws std::invalid_argument when the text does not fit.
RectScene makeRectScene(const RectSceneOptions& options);

// Frame position of the centre of module (row, column) of the matrix.
cv::Point2d moduleCentre(const RectScene& scene, double row, double column);

}  // namespace orvel::testsupport
