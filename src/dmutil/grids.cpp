/*
 * Converts, turns, mirrors, scores and repairs module grids. Most functions take the width from
 * the first row and read missing cells through cellOr as light or 0, so they return rectangular
 * grids even from ragged input. enforceDMEdges and scoreCanonicalEdges share one edge layout: a
 * dark left column and bottom row, an alternating top row and right column, and, for 8 x 32 only,
 * an inner timing and solid column pair. rankOrientationCandidates scores each allowed turn
 * against that layout. normalizeBitsForDecode then applies a chosen turn and repairs the edges
 * before decoding.
 */
#include "dmutil/dmutil.h"

#include "dmutil/detail/grid_access.h"

#include <algorithm>
#include <cmath>

namespace orvel::dmutil {

using detail::cellOr;
using detail::gridWidth;

namespace {

constexpr std::size_t kRectRows = 8;
constexpr std::size_t kRectCols = 32;
// Right timing column of the 8 x 32 symbol's first data region and the solid
// left column of its second.
constexpr std::size_t kRectTimingCol = 15;
constexpr std::size_t kRectSolidCol = 16;

// Only the 8 x 32 size gets its inner region border scored and repaired. Every other size is
// handled on its outer edges only.
bool isRect8x32(std::size_t H, std::size_t W) { return H == kRectRows && W == kRectCols; }

// Writes a module only where the row has one.
void setIfPresent(BitMatrix& bits, std::size_t r, std::size_t c, bool dark) {
    // A short row is skipped rather than grown, so repairing a ragged grid leaves each row's
    // length unchanged.
    if (c < bits[r].size()) bits[r][c] = dark;
}

// Generic quarter turn of any grid: W rows of H, out[i][j] = in[H-1-j][i].
template <class T>
std::vector<std::vector<T>> turnOnce(const std::vector<std::vector<T>>& in, T missing) {
    const std::size_t H = in.size(), W = gridWidth(in);
    if (H == 0) return {};
    // The output has W rows of length H, so an 8 x 32 grid becomes 32 rows of 8. For H = 2 and W =
    // 3, out[0][0] = in[1][0] and out[0][1] = in[0][0]. A grid whose rows are all empty turns into
    // an empty grid.
    std::vector<std::vector<T>> out(W, std::vector<T>(H));
    for (std::size_t i = 0; i < W; ++i)
        for (std::size_t j = 0; j < H; ++j) out[i][j] = cellOr(in, H - 1 - j, i, missing);
    return out;
}

template <class T>
std::vector<std::vector<T>> turn(const std::vector<std::vector<T>>& in, int k, T missing) {
    std::vector<std::vector<T>> out = in;
    // k & 3 maps any k into 0..3: -1 gives 3 and 5 gives 1. When k is a multiple of 4 the input is
    // copied unchanged, ragged rows included, with no padding.
    for (int i = 0; i < (k & 3); ++i) out = turnOnce(out, missing);
    return out;
}

}  // namespace

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

ProbabilityMatrix sigmoidGrid(const LogitMatrix& logits) {
    const std::size_t W = gridWidth(logits);
    // Cells that a short row lacks become probability 0, and rows longer than the first row are
    // cut to W.
    ProbabilityMatrix out(logits.size(), std::vector<float>(W));
    for (std::size_t r = 0; r < logits.size(); ++r)
        for (std::size_t c = 0; c < W; ++c)
            out[r][c] = c < logits[r].size() ? sigmoid(logits[r][c]) : 0.0f;
    return out;
}

BitMatrix thresholdBits(const ProbabilityMatrix& probabilities, float threshold) {
    const std::size_t W = gridWidth(probabilities);
    BitMatrix out(probabilities.size(), std::vector<bool>(W));
    for (std::size_t r = 0; r < probabilities.size(); ++r)
        for (std::size_t c = 0; c < W; ++c)
            out[r][c] = c < probabilities[r].size() && probabilities[r][c] > threshold;
    return out;
}

BitMatrix applyThreshold(const LogitMatrix& logits, float threshold) {
    const std::size_t W = gridWidth(logits);
    BitMatrix out(logits.size(), std::vector<bool>(W));
    for (std::size_t r = 0; r < logits.size(); ++r)
        for (std::size_t c = 0; c < W; ++c)
            out[r][c] = c < logits[r].size() && sigmoid(logits[r][c]) > threshold;
    return out;
}

BitMatrix copyBits(const BitMatrix& bits) { return bits; }

BitMatrix rotateBits90CW(const BitMatrix& bits) { return turnOnce(bits, false); }

BitMatrix rotateBitsQuarterTurns(const BitMatrix& bits, int k) { return turn(bits, k, false); }

ProbabilityMatrix rotateProbsQuarterTurns(const ProbabilityMatrix& probabilities, int k) {
    return turn(probabilities, k, 0.0f);
}

BitMatrix rotate180(const BitMatrix& bits) {
    const std::size_t H = bits.size(), W = gridWidth(bits);
    BitMatrix out(H, std::vector<bool>(W));
    for (std::size_t i = 0; i < H; ++i)
        for (std::size_t j = 0; j < W; ++j) out[i][j] = cellOr(bits, H - 1 - i, W - 1 - j, false);
    return out;
}

BitMatrix flipBitsH(const BitMatrix& bits) {
    const std::size_t H = bits.size(), W = gridWidth(bits);
    BitMatrix out(H, std::vector<bool>(W));
    for (std::size_t i = 0; i < H; ++i)
        for (std::size_t j = 0; j < W; ++j) out[i][j] = cellOr(bits, i, W - 1 - j, false);
    return out;
}

// Only the order of the rows is reversed, so a ragged grid stays ragged, unlike the turns and the
// other mirror, which pad.
BitMatrix flipBitsV(const BitMatrix& bits) { return BitMatrix(bits.rbegin(), bits.rend()); }

void enforceDMEdges(BitMatrix& bits) {
    if (bits.empty() || bits[0].empty()) return;
    const std::size_t H = bits.size(), W = bits[0].size();
    for (std::size_t r = 0; r < H; ++r) {
        setIfPresent(bits, r, 0, true);
        // The right column is dark on odd rows: for H = 10, rows 1, 3, 5, 7 and 9 are dark and row
        // 0 is light.
        setIfPresent(bits, r, W - 1, r % 2 == 1);
    }
    if (isRect8x32(H, W)) {
        for (std::size_t r = 0; r < H; ++r) {
            setIfPresent(bits, r, kRectTimingCol, r % 2 == 1);
            setIfPresent(bits, r, kRectSolidCol, true);
        }
    }
    // The rows are written after the columns, so the top row's alternation and the all-dark bottom
    // row override the column writes at the four corners.
    for (std::size_t c = 0; c < W; ++c) {
        setIfPresent(bits, 0, c, c % 2 == 0);
        setIfPresent(bits, H - 1, c, true);
    }
    // Indexing is in range because W is the first row's length. The corner is forced light even
    // when W is odd, where the top-row pattern (dark at even columns) would have made it dark.
    bits[0][W - 1] = false;
}

BitMatrix normalizeBitsForDecode(const BitMatrix& bits, int k) {
    // The edges are repaired after the turn, so the pattern lands in the frame the decoder reads.
    BitMatrix out = rotateBitsQuarterTurns(bits, k);
    enforceDMEdges(out);
    return out;
}

void scoreCanonicalEdges(const BitMatrix& bits, int& solid, int& timing) {
    solid = 0;
    timing = 0;
    const std::size_t H = bits.size(), W = gridWidth(bits);
    if (H == 0 || W == 0) return;
    for (std::size_t r = 0; r < H; ++r) {
        solid += cellOr(bits, r, 0, false);
        // A timing module counts when it matches either way (light where light is expected counts
        // too), while a solid module counts only when dark.
        timing += cellOr(bits, r, W - 1, false) == (r % 2 == 1);
    }
    for (std::size_t c = 0; c < W; ++c) {
        solid += cellOr(bits, H - 1, c, false);
        timing += cellOr(bits, 0, c, false) == (c % 2 == 0);
    }
    if (isRect8x32(H, W)) {
        for (std::size_t r = 0; r < H; ++r) {
            solid += cellOr(bits, r, kRectSolidCol, false);
            timing += cellOr(bits, r, kRectTimingCol, false) == (r % 2 == 1);
        }
    }
}

std::vector<OrientationCandidate> rankOrientationCandidates(const BitMatrix& bits) {
    // An empty grid gives no candidates, so the decode attempts try nothing.
    if (bits.empty() || bits[0].empty()) return {};
    // A rectangular grid keeps its shape only under a half turn.
    const std::vector<int> turns =
        bits.size() == bits[0].size() ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0, 2};
    std::vector<OrientationCandidate> out;
    for (int k : turns) {
        OrientationCandidate c;
        c.quarterTurns = k;
        scoreCanonicalEdges(rotateBitsQuarterTurns(bits, k), c.solid, c.timing);
        c.score = c.solid + c.timing;
        out.push_back(c);
    }
    // The order is higher score first, then more timing matches, then more solid matches, then
    // fewer turns. For example, two turns that both score 30, with timing 16 and 14, rank the 16
    // first. The turn counts are distinct, so the order is fully determined.
    std::stable_sort(out.begin(), out.end(),
                     [](const OrientationCandidate& a, const OrientationCandidate& b) {
                         if (a.score != b.score) return a.score > b.score;
                         if (a.timing != b.timing) return a.timing > b.timing;
                         if (a.solid != b.solid) return a.solid > b.solid;
                         return a.quarterTurns < b.quarterTurns;
                     });
    return out;
}

}  // namespace orvel::dmutil
