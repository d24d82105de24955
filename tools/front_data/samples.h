#pragma once
// Training and evaluation samples for the aligned front's networks, cut from a
// synthetic scene by the scanner's own code: the angle detector's letterboxed
// input (angle_head::preprocess) and the constellation fields' band of the
// aligned crop (alignedFrameMatrix + warpLikePython), with their labels.
//
// Include as "front_data/samples.h" (target orvel::front_data, tools/ on the path).
//
// Label conventions (the networks are trained to these; change them only
// together with tools/train_front/README.md)
// - Detector box: the axis-aligned box of the rotated rectangle L x r*L centred
//   on the symbol, long side along the symbol's long axis, where
//   L = (long module count + 2 * kQuietModules) * pitch and r = 0.423 (8 x 32)
//   or 1 (14 x 14). codeLengthFromBox gives L back, so the aligned crop shows
//   the symbol with about one module of quiet zone on each end.
// - Detector angle: direction of the long axis (the column axis of the matrix)
//   in image coordinates; features sin 2t, cos 2t, sin 4t, cos 4t.
// - Field targets at heatmap cell p = x / 2 of band pixel x: channel 0 one
//   Gaussian peak per module of the finder's colour (true modules of the
//   matrix), channel 1 the finder L's modules, channel 2 every module of the
//   two alternating edges. Values in [0, 1].

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "localizer/aligned/aligned_geometry.h"
#include "scenes/scene.h"
#include "yolo/angle_detector.h"

namespace orvel::front_data {

// Quiet zone, in modules, that the detector's box includes on each end of the long axis.
inline constexpr int kQuietModules = 1;
// Field input band and heatmap sizes (the band is the aligned frame's middle 152 rows).
inline constexpr int kBand = localizer::aligned::kBand;
inline constexpr int kFieldChannels = 3;

// The box the detector should answer for a scene, in frame pixels, and the angle.
struct SymbolBox {
    localizer::aligned::Box box{};
    double angle = 0.0;   // radians, long axis, image coordinates
    double length = 0.0;  // L in frame pixels
    bool rect = false;
};

// Detector label: box as fractions of the 256-pixel input.
struct DetectorLabel {
    bool present = false;
    std::array<float, 4> box{};  // x1, y1, x2, y2
    int cls = 0;                 // 0: 8 x 32, 1: 14 x 14
    std::array<float, 4> angle{};  // sin 2t, cos 2t, sin 4t, cos 4t
    float visible = 0.0f;        // share of the box inside the letterboxed image
};

struct DetectorSample {
    std::vector<std::uint8_t> input;  // 3 x 256 x 256 planar RGB bytes (buffer * 255)
    yolo::angle_head::Letterbox letterbox;
    DetectorLabel label;
};

// One module centre in the field band, band pixels.
struct ModulePoint {
    float x = 0, y = 0;
    bool ink = false, finder = false, timing = false;
};

struct FieldSample {
    bool rect = false;
    int side = 0;                      // aligned frame side S (360 or 152)
    cv::Mat affine;                    // frame -> aligned frame, 2 x 3 CV_64F
    cv::Mat crop;                      // the S x S aligned frame as the front warps it
    std::vector<std::uint8_t> input;   // kBand x S gray bytes (network input * 255)
    std::vector<std::uint8_t> target;  // 3 x (kBand/2) x (S/2), value * 255
    std::vector<ModulePoint> modules;  // every module, band pixels
    double pitchCells = 0;             // module pitch in heatmap cells
};

// Box jitter of the field data: the detector's errors the fields must tolerate.
struct Jitter {
    double centre = 0.03;  // centre shift sd, fraction of L per axis
    double scale = 0.06;   // sd of the log of the box size factor
    double angleDeg = 2.5; // angle error sd
};

// The detector box of a scene's truth.
SymbolBox symbolBox(const scenes::SceneTruth& truth);

// Moves the symbol so its detector box lies inside the search region of the
// given fraction (when it fits); returns false when it cannot.
bool placeInsideRegion(scenes::SceneParams& params, double regionFrac, std::mt19937_64& rng);

// Letterboxed input and label of a scene; a grey frame is expanded to BGR first.
DetectorSample makeDetectorSample(const scenes::Scene& scene, double regionFrac);

// Detector label of a known box for a letterbox (used by the evaluation as well).
DetectorLabel labelFor(const SymbolBox& sb, const yolo::angle_head::Letterbox& lb);

// The field band cut from a (possibly jittered) detector box, with its targets.
FieldSample makeFieldSample(const scenes::Scene& scene, const localizer::aligned::Box& box,
                            double angle, bool rect);

// The same surface with the symbol moved out of view, for crops cut where the
// symbol was: the fields must not draw a lattice from the crop's position alone.
scenes::Scene withoutSymbol(const scenes::Scene& scene);

// A detector box with realistic errors around the truth's box.
SymbolBox jitterBox(const SymbolBox& sb, const Jitter& j, std::mt19937_64& rng);

// Intersection over union of two boxes.
double iou(const localizer::aligned::Box& a, const localizer::aligned::Box& b);

// Smallest difference between two angles of the given period, radians.
double angleDiff(double a, double b, double period);

}  // namespace orvel::front_data
