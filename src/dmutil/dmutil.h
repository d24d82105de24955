#pragma once
// Between the module grids the readers produce (network logits or
// probabilities, thresholded bits) and the ECC 200 decoder: conversion,
// turning, the fixed edge pattern, orientation ranking, decode attempts and
// debug images.
//
// Grids have row 0 at the top and column 0 at the left of the whole symbol (no
// quiet zone); dark is true or a high probability. A grid's width is the length
// of its first row; a shorter row reads as light where it has no module, and
// the decode attempts refuse a grid whose rows differ in length.

#include "dmdecode/dmdecode.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::dmutil {

using BitMatrix = dmdecode::BitMatrix;
using ProbabilityMatrix = dmdecode::ProbabilityMatrix;
using LogitMatrix = std::vector<std::vector<float>>;

// Accepts or rejects a decoded text; a null validator accepts every text.
using Validator = bool (*)(const std::string& text);

// One orientation of a grid, ranked by how well its edges match ECC 200.
struct OrientationCandidate {
    int quarterTurns = 0;  // 0 ... 3, clockwise
    int score = 0;         // solid + timing
    int solid = 0;         // agreeing modules of the solid edges
    int timing = 0;        // agreeing modules of the timing edges
};

// Outcome of one decode attempt on a module grid.
struct DecodeAttemptResult {
    std::string text;                        // the accepted text, or the first one found
    bool found = false;                      // some text was decoded
    bool valid = false;                      // the text was accepted
    cv::Mat image;                           // debug image of the attempt, may be empty
    std::string route;                       // "dmdecode", "dmdecode_soft", "rect_relaxed_f"
    int corrected = 0;                       // corrected codewords of the accepted decode
    int erasures = 0;                        // erasures of the accepted decode
    int quarterTurns = -1;                   // clockwise turns before the accepted decode
    std::vector<std::uint8_t> codewords;     // corrected codewords of the accepted decode
    std::vector<std::uint8_t> rawCodewords;  // codewords as read in the accepted decode
};

// 1 / (1 + e^-x) in single precision.
float sigmoid(float x);

// sigmoid of every logit.
ProbabilityMatrix sigmoidGrid(const LogitMatrix& logits);

// True where p > threshold.
BitMatrix thresholdBits(const ProbabilityMatrix& probabilities, float threshold);

// True where sigmoid(logit) > threshold.
BitMatrix applyThreshold(const LogitMatrix& logits, float threshold);

// A copy.
BitMatrix copyBits(const BitMatrix& bits);

// A quarter turn clockwise: W rows of H, out[i][j] = in[H-1-j][i].
BitMatrix rotateBits90CW(const BitMatrix& bits);

// k clockwise quarter turns (k taken modulo 4, so -1 is three turns).
BitMatrix rotateBitsQuarterTurns(const BitMatrix& bits, int k);
ProbabilityMatrix rotateProbsQuarterTurns(const ProbabilityMatrix& probabilities, int k);

// A half turn.
BitMatrix rotate180(const BitMatrix& bits);

// Left-right mirror.
BitMatrix flipBitsH(const BitMatrix& bits);

// Top-bottom mirror.
BitMatrix flipBitsV(const BitMatrix& bits);

// Writes the fixed ECC 200 edge pattern (and the 8 x 32 region border) in place.
void enforceDMEdges(BitMatrix& bits);

// rotateBitsQuarterTurns followed by enforceDMEdges.
BitMatrix normalizeBitsForDecode(const BitMatrix& bits, int k);

// Counts the modules that agree with the solid and with the timing edges.
void scoreCanonicalEdges(const BitMatrix& bits, int& solid, int& timing);

// The orientations worth trying, best first.
std::vector<OrientationCandidate> rankOrientationCandidates(const BitMatrix& bits);

// Hard attempt: the two best orientations, edges repaired, through dmdecode::decode;
// with render set the result carries a debug image of the symbol.
DecodeAttemptResult decodeNormalizedDirect(const BitMatrix& bits, const dmdecode::Profile& profile,
                                           int modulePx, int quietModules, bool render,
                                           Validator validator);

// The hard attempt without a debug image.
DecodeAttemptResult decodeNormalizedDirect(const BitMatrix& bits, const dmdecode::Profile& profile,
                                           Validator validator = nullptr);

// Soft attempt: the two best orientations of the probabilities through dmdecode::decodeSoft.
DecodeAttemptResult decodeNormalizedDirectSoft(const ProbabilityMatrix& probabilities,
                                               const dmdecode::Profile& profile, int maxErasures,
                                               Validator validator = nullptr);

// 8-bit gray image of the grid, modulePx pixels a module, a white quiet zone around.
cv::Mat renderDM(const BitMatrix& bits, int modulePx, int quietModules);

// renderDM without quiet zone.
cv::Mat renderBitsImage(const BitMatrix& bits, int modulePx);

// 8-bit gray image of the probabilities (floor(255 p) a module).
cv::Mat renderProbabilityMap(const ProbabilityMatrix& probabilities, int modulePx);

// Colour copy of the image with a status square: green valid, yellow found, red neither.
cv::Mat drawResultIndicator(const cv::Mat& image, bool found, bool valid);

}  // namespace orvel::dmutil
