// Grid conversion, turning, the fixed edge pattern and orientation ranking.
#include "dmutil/dmutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvel::dmutil;

namespace {

BitMatrix filled(int rows, int cols, bool dark) {
    return BitMatrix(rows, std::vector<bool>(cols, dark));
}

// A grid whose every module is distinguishable: dark where (r * 7 + c * 3) % 5 < 2.
BitMatrix patterned(int rows, int cols) {
    BitMatrix b = filled(rows, cols, false);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) b[r][c] = (r * 7 + c * 3) % 5 < 2;
    return b;
}

}  // namespace

TEST(Grids, SigmoidAndThresholds) {
    EXPECT_FLOAT_EQ(sigmoid(0.0f), 0.5f);
    // 1 / (1 + e^-2) = 0.880797.
    EXPECT_NEAR(sigmoid(2.0f), 0.880797f, 1e-6f);
    EXPECT_TRUE(sigmoidGrid({}).empty());
    // Their sigmoids are about 0.047, 0.5 and 0.953, so at 0.5 only the last is dark.
    const LogitMatrix logits{{-3.0f, 0.0f, 3.0f}};
    const ProbabilityMatrix p = sigmoidGrid(logits);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FLOAT_EQ(p[0][1], 0.5f);
    EXPECT_FLOAT_EQ(p[0][2], sigmoid(3.0f));
    // Strictly greater: 0.5 at a threshold of 0.5 is light.
    EXPECT_EQ(thresholdBits(p, 0.5f), (BitMatrix{{false, false, true}}));
    EXPECT_EQ(applyThreshold(logits, 0.5f), (BitMatrix{{false, false, true}}));
    // applyThreshold compares the sigmoid of each logit rather than the logit itself: at 0.01 even
    // sigmoid(-3), about 0.047, lies above it, so every module is dark.
    EXPECT_EQ(applyThreshold(logits, 0.01f), (BitMatrix{{true, true, true}}));
    const BitMatrix b = patterned(3, 4);
    EXPECT_EQ(copyBits(b), b);
}

TEST(Grids, Turns) {
    const BitMatrix b = patterned(3, 5);
    const BitMatrix cw = rotateBits90CW(b);
    ASSERT_EQ(cw.size(), 5u);
    ASSERT_EQ(cw[0].size(), 3u);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(cw[i][j], b[2 - j][i]);
    // Turn counts are taken modulo 4, so 4 is the identity and -1 equals 3.
    EXPECT_EQ(rotateBitsQuarterTurns(b, 4), b);
    EXPECT_EQ(rotateBitsQuarterTurns(b, -1), rotateBitsQuarterTurns(b, 3));
    EXPECT_EQ(rotateBitsQuarterTurns(b, 2), rotate180(b));
    EXPECT_EQ(rotate180(b), flipBitsH(flipBitsV(b)));
    // flipBitsH mirrors columns, taking column 0 from column 4, and flipBitsV mirrors rows, taking
    // row 0 from row 2.
    EXPECT_EQ(flipBitsH(b)[1][0], b[1][4]);
    EXPECT_EQ(flipBitsV(b)[0], b[2]);
    EXPECT_TRUE(rotateBits90CW({}).empty());
    const BitMatrix rect = rotateBitsQuarterTurns(filled(8, 32, false), 1);
    EXPECT_EQ(rect.size(), 32u);
    EXPECT_EQ(rect[0].size(), 8u);
    // Probabilities turn the same way as bits.
    ProbabilityMatrix p(3, std::vector<float>(5));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) p[r][c] = b[r][c] ? 0.9f : 0.1f;
    // Dark modules map to 0.9 and light to 0.1, so for every k from -1 to 4 the thresholded turned
    // probabilities must equal the turned bits.
    for (int k = -1; k <= 4; ++k)
        EXPECT_EQ(thresholdBits(rotateProbsQuarterTurns(p, k), 0.5f), rotateBitsQuarterTurns(b, k));
}

TEST(Grids, FixedEdgePattern) {
    // A repaired 8x32 scores 48 on each pattern: its outer edges give 32 + 8, and the middle
    // columns add 8. An unrepaired dark 8x32 matches half of each alternating line: 4 + 16 + 4.
    struct Case { int rows, cols; bool dark; bool repair; int solid, timing; };
    const Case cases[] = {
        {14, 14, false, true, 28, 28}, {14, 14, true, true, 28, 28},
        {14, 14, true, false, 28, 14},  // 7 dark odd rows on the right, 7 dark even columns on top
        {14, 14, false, false, 0, 14},  {8, 32, false, true, 48, 48},
        {8, 32, true, true, 48, 48},    {8, 32, true, false, 48, 4 + 16 + 4},
    };
    for (const Case& c : cases) {
        BitMatrix b = filled(c.rows, c.cols, c.dark);
        if (c.repair) enforceDMEdges(b);
        int solid = -1, timing = -1;
        scoreCanonicalEdges(b, solid, timing);
        EXPECT_EQ(solid, c.solid) << c.rows << "x" << c.cols << " dark " << c.dark;
        EXPECT_EQ(timing, c.timing) << c.rows << "x" << c.cols << " dark " << c.dark;
        if (c.repair) {
            // Repair leaves the top-right corner light even on an all-dark grid.
            EXPECT_FALSE(b[0][c.cols - 1]);  // top-right corner light
        }
    }
    BitMatrix rect = filled(8, 32, false);
    enforceDMEdges(rect);
    // On 8x32, repair makes column 15 dark on odd rows and column 16 dark on every row.
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(rect[r][15], r % 2 == 1);
        EXPECT_TRUE(rect[r][16]);
    }
    // Columns 15 and 16 are ordinary data on other sizes.
    BitMatrix other = filled(8, 31, false);
    enforceDMEdges(other);
    EXPECT_FALSE(other[2][16]);
    BitMatrix empty;
    enforceDMEdges(empty);
    EXPECT_TRUE(empty.empty());
    // An all-light square looks the same after any turn, so the expected normalized grid is just
    // the repaired one.
    EXPECT_EQ(normalizeBitsForDecode(filled(14, 14, false), 1), [] {
        BitMatrix b = filled(14, 14, false);
        enforceDMEdges(b);
        return b;
    }());
}

TEST(Grids, OrientationRanking) {
    // An empty grid and a grid of zero width both yield no candidates.
    EXPECT_TRUE(rankOrientationCandidates({}).empty());
    EXPECT_TRUE(rankOrientationCandidates(BitMatrix{{}}).empty());

    BitMatrix rect = filled(8, 32, false);
    enforceDMEdges(rect);
    // A rectangle has only two candidates. The half-turned repaired grid ranks turn 2 first with
    // 48 + 48 = 96, and turn 0 second.
    auto r = rankOrientationCandidates(rotateBitsQuarterTurns(rect, 2));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].quarterTurns, 2);
    EXPECT_EQ(r[0].score, 96);
    EXPECT_EQ(r[0].solid + r[0].timing, r[0].score);
    EXPECT_EQ(r[1].quarterTurns, 0);

    BitMatrix sq = filled(14, 14, false);
    enforceDMEdges(sq);
    // Turned by 1, the square is ranked best at 3 turns, the one that restores it, with a full 28
    // on both patterns.
    r = rankOrientationCandidates(rotateBitsQuarterTurns(sq, 1));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].quarterTurns, 3);
    EXPECT_EQ(r[0].solid, 28);
    EXPECT_EQ(r[0].timing, 28);

    // Equal scores keep ascending turns.
    r = rankOrientationCandidates(filled(14, 14, false));
    ASSERT_EQ(r.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i].quarterTurns, i);
}

// Grids whose rows differ in length are read as light where a row is short;
// nothing reads or writes outside a row.
TEST(Grids, RaggedGridsStayInBounds) {
    std::vector<BitMatrix> grids;
    BitMatrix shortRow = patterned(14, 14);
    shortRow[5].resize(9);
    grids.push_back(shortRow);
    BitMatrix emptyRow = patterned(14, 14);
    emptyRow[13].clear();
    grids.push_back(emptyRow);
    BitMatrix longRow = patterned(8, 32);
    longRow[3].resize(40, true);
    grids.push_back(longRow);
    BitMatrix shortRect = patterned(8, 32);
    shortRect[2].resize(15);
    grids.push_back(shortRect);

    for (const BitMatrix& g : grids) {
        // Output width follows the first row, so longRow stays 32 wide even though its row 3 holds
        // 40 modules.
        const std::size_t H = g.size(), W = g[0].size();
        for (int k = 1; k <= 3; ++k) {
            const BitMatrix t = rotateBitsQuarterTurns(g, k);
            const std::size_t rows = k % 2 ? W : H, cols = k % 2 ? H : W;
            ASSERT_EQ(t.size(), rows);
            for (const auto& row : t) EXPECT_EQ(row.size(), cols);
        }
        for (const BitMatrix& t : {rotate180(g), flipBitsH(g)}) {
            ASSERT_EQ(t.size(), H);
            for (const auto& row : t) EXPECT_EQ(row.size(), W);
        }
        ProbabilityMatrix p;
        for (const auto& row : g) {
            std::vector<float> pr;
            for (bool b : row) pr.push_back(b ? 0.9f : 0.1f);
            p.push_back(pr);
        }
        const BitMatrix th = thresholdBits(p, 0.5f);
        const ProbabilityMatrix sg = sigmoidGrid(p);
        ASSERT_EQ(th.size(), H);
        for (std::size_t r = 0; r < H; ++r) {
            ASSERT_EQ(th[r].size(), W);
            ASSERT_EQ(sg[r].size(), W);
            for (std::size_t c = 0; c < W; ++c) {
                // Beyond a short row, thresholding gives light and sigmoidGrid gives 0.0, not
                // sigmoid(0) = 0.5.
                if (c >= g[r].size()) {
                    EXPECT_FALSE(th[r][c]);  // missing reads light
                    EXPECT_EQ(sg[r][c], 0.0f);
                } else {
                    EXPECT_EQ(th[r][c], g[r][c]);
                }
            }
        }
        EXPECT_EQ(rotateProbsQuarterTurns(p, 1).size(), W);

        BitMatrix repaired = g;
        enforceDMEdges(repaired);
        // Repair writes only inside existing rows, so every row keeps its length.
        for (std::size_t r = 0; r < H; ++r) EXPECT_EQ(repaired[r].size(), g[r].size());
        int solid = 0, timing = 0;
        // The scores are discarded; the call is checked only for staying inside each row.
        scoreCanonicalEdges(g, solid, timing);
        EXPECT_FALSE(rankOrientationCandidates(g).empty());
    }
}
