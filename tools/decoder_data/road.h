#pragma once
// Training and evaluation samples of the three decoder networks: a scene goes
// the road a camera frame takes in the scanner (detector box and angle, the
// aligned crop of the front, the localizer's quadrilateral and L corner, the
// cascade's warp, the reader's preprocessing), with the errors each step makes,
// and comes out as the exact network input with the module grid it shows.
//
// Label grids hold the symbol's modules in the warp's own orientation (row 0 at
// the warp's top; true = a dark module in the ISO/IEC 16022 sense, whatever the
// polarity of the marking): the decode attempts after the network find the turn.
// The 16-module network's grid has a light ring of quiet zone around the symbol.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "scenes/scene.h"

namespace orvel::decoder_data {

// The three decoder networks.
enum class Network { Square, Rect, Square16 };

// How the warp's quadrilateral came about.
enum class Placement : std::uint8_t {
    Aligned = 0,    // localizer quadrilateral with its L corner put first/last by the cascade
    Unaligned = 1,  // localizer quadrilateral as found (no L mode, or a rectangle refused)
    Raw = 2,        // the detector box alone (L corner unknown)
};

// Error sizes of the road (module units where it says so).
struct RoadOptions {
    double boxJitter = 0.03;         // sigma of each box edge, fraction of the box side
    double angleJitterDeg = 1.5;     // sigma of the detector angle
    double cornerJitter = 0.15;      // largest sigma of the corner errors, modules
    double shiftJitter = 0.15;       // largest sigma of a shift common to all corners, modules
    double wrongLCorner = 0.12;      // chance of a wrong L corner
    double rawShare = 0.12;          // chance of the raw-box warp (square and rectangle nets)
    double lModeShare = 0.65;        // chance that the cascade aligns the L corner
    double invertShare = 0.4;        // chance that a light-on-dark warp is inverted (L polarity)
};

// Sets the road option that a command-line flag names ("--corner-jitter" and
// "--shift-jitter", in modules); false for any other flag or a value that is
// not a number from 0 to 2.
bool parseRoadFlag(const std::string& flag, const std::string& value, RoadOptions& road);

// One network input and its answer.
struct Sample {
    cv::Mat warp;                         // the reader's frame image (the cascade's warp)
    cv::Mat input;                        // CV_8UC1, exactly what the engine's infer receives
    std::vector<std::uint8_t> label;      // outH x outW, row-major, 1 = dark module
    std::string uin;                      // the symbol's text
    scenes::Difficulty difficulty = scenes::Difficulty::Medium;
    scenes::Polarity polarity = scenes::Polarity::DarkOnLight;
    Placement placement = Placement::Aligned;
    bool wrongL = false;                  // the L corner handed on was not the finder corner
    int quarterTurns = 0;                 // clockwise turns of the matrix in the warp
};

// Input and output sizes of a network.
cv::Size inputSize(Network n);
cv::Size outputSize(Network n);
const char* toString(Network n);
bool parseNetwork(const std::string& s, Network& n);

// Symbol a network reads.
scenes::Symbol symbolOf(Network n);

// Up to `count` samples of one scene (fewer when a road draw leaves the symbol
// unreadable by construction, e.g. a rectangle stood on its short side).
std::vector<Sample> makeSamples(const scenes::Scene& scene, Network net, std::uint64_t seed,
                                int count, const RoadOptions& road);

}  // namespace orvel::decoder_data
