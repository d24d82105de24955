// The fixture encoder must hand out matrices in our orientation convention:
// solid L along the left column and the bottom row, alternating timing
// modules along the top row and the right column (dark at the top-left and
// bottom-right ends).
#include "support/dmtx/dmtx_encoder.h"

#include <gtest/gtest.h>

using namespace orvel::testsupport;

TEST(DmtxEncoder, MatricesFollowOurOrientation) {
    struct Case { SymbolSize size; size_t rows, cols; };
    for (Case c : {Case{SymbolSize::Square14, 14, 14}, Case{SymbolSize::Rect8x32, 8, 32}}) {
        auto m = encodeDataMatrix("1234567890123456", c.size);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->size(), c.rows);
        ASSERT_EQ((*m)[0].size(), c.cols);
        for (size_t r = 0; r < c.rows; ++r) {
            EXPECT_TRUE((*m)[r][0]) << "left column, row " << r;
            EXPECT_EQ((*m)[r][c.cols - 1], (c.rows - 1 - r) % 2 == 0) << "right column, row " << r;
        }
        for (size_t col = 0; col < c.cols; ++col) {
            EXPECT_TRUE((*m)[c.rows - 1][col]) << "bottom row, column " << col;
            EXPECT_EQ((*m)[0][col], col % 2 == 0) << "top row, column " << col;
        }
        EXPECT_EQ(matrixFromText(matrixToText(*m)), *m);
    }
}

TEST(DmtxEncoder, RefusesTextThatDoesNotFit) {
    EXPECT_FALSE(encodeDataMatrix(std::string(40, '7'), SymbolSize::Square14));
}
