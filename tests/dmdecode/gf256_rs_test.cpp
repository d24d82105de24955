// GF(256) arithmetic and the two Reed-Solomon decoders.
#include "dmdecode/gf256.h"
#include "dmdecode/reed_solomon.h"
#include "support/dmsymbols/rs_test_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

using namespace orvel::dmdecode;
using orvel::testsupport::rsEncode;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Data and check codewords of "1234567890123456" from the independent encoder.
const Bytes kBlock14{142, 164, 186, 208, 220, 142, 164, 186,
                    104, 181, 130, 213, 139, 56, 22, 146, 56, 45};
// Tests GF(256) arithmetic over the ECC 200 field polynomial 0x12D and the two Reed-Solomon
// decoders: rsDecode for errors only and rsDecodeErasures for errors plus flagged erasures.
// Reference blocks come from an independent encoder, and random valid blocks come from the
// rsEncode test helper. Random blocks are damaged by XORing nonzero bytes into distinct positions
// and then checked against the capacity 2 x errors + erasures <= nsym. Tests also check that
// refusals leave blocks unchanged (or, in one case, with erasures zeroed) and that no success
// changes more bytes than the check codewords allow.
const Bytes kBlock8x32{142, 164, 186, 208, 220, 142, 164, 186, 129, 101,
                       55, 62, 56, 74, 164, 136, 35, 242, 67, 37, 93};

class Gf256 : public ::testing::Test {
protected:
    // gfExp and gfLog are read directly in these tests, so the tables must be built first.
    void SetUp() override { ensureTablesInit(); }
};

// Distinct random positions in [0, n).
std::vector<int> pickPositions(std::mt19937& rng, int n, int count) {
    std::vector<int> all(n);
    for (int i = 0; i < n; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    return all;
}

// Draws n - nsym random data bytes and lets rsEncode append nsym check bytes, giving a valid
// codeword of length n.
Bytes randomBlock(std::mt19937& rng, int n, int nsym) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes data(n - nsym);
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    return rsEncode(data, nsym);
}

void corrupt(Bytes& block, const std::vector<int>& positions, std::mt19937& rng) {
    std::uniform_int_distribution<int> nonzero(1, 255);
    // A nonzero XOR always changes the byte, so each listed position is a real error.
    for (int p : positions) block[p] ^= static_cast<std::uint8_t>(nonzero(rng));
}

// Counts changed positions outside the erasure list, which is the number the correction bound
// limits.
int changedOutside(const Bytes& before, const Bytes& after, const std::vector<int>& erased) {
    int n = 0;
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i] && std::find(erased.begin(), erased.end(), int(i)) == erased.end())
            ++n;
    return n;
}

}  // namespace

TEST_F(Gf256, TablesFollowTheEcc200Field) {
    // 0x80 x 2 = 0x100 overflows a byte; XOR with 0x12D leaves 0x2D, which is also 2^8 in gfExp.
    EXPECT_EQ(gfMul(0x80, 2), 0x2D);  // 0x100 reduced by 0x12D
    EXPECT_EQ(gfExp[8], 0x2D);
    EXPECT_EQ(gfLog[2], 1);
    EXPECT_EQ(gfInverse(1), 1);
    EXPECT_EQ(gfPow(0, 0), 1);
    EXPECT_EQ(gfPow(0, 5), 0);
    EXPECT_EQ(gfPow(2, 255), 1);
    // gfExp repeats with period 255 up to index 509, and its last two entries are zero.
    EXPECT_EQ(gfExp[510], 0);
    EXPECT_EQ(gfExp[511], 0);
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(gfExp[i], gfExp[i + 255]);
        EXPECT_EQ(gfLog[gfExp[i]], i);
    }
    for (int x = 1; x < 256; ++x) {
        const auto b = static_cast<std::uint8_t>(x);
        EXPECT_EQ(gfDiv(b, b), 1) << x;
        EXPECT_EQ(gfMul(b, gfInverse(b)), 1) << x;
        EXPECT_EQ(gfDiv(0, b), 0);
        EXPECT_EQ(gfMul(b, 0), 0);
    }
}

TEST_F(Gf256, DivisionByZeroThrowsWithItsMessage) {
    try {
        gfDiv(7, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "gf256: division by zero");
    }
    try {
        gfInverse(0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "gf256: inverse of zero");
    }
}

TEST_F(Gf256, PolynomialHelpers) {
    // p(x) = 3x^2 + 0x + 5 highest first; p(2) = 3*4 + 5 = 12 ^ 5.
    EXPECT_EQ(polyEval(Bytes{3, 0, 5}, 2), gfMul(3, 4) ^ 5);
    EXPECT_EQ(polyEvalAsc(Bytes{5, 0, 3}, 2), gfMul(3, 4) ^ 5);
    const Bytes p{3, 0, 5};
    EXPECT_EQ(polyEval(p.data(), p.size(), 9), polyEval(p, 9));
    EXPECT_EQ(polyEval(Bytes{}, 9), 0);
    EXPECT_EQ(polyEvalAsc(Bytes{}, 9), 0);
    EXPECT_TRUE(polyMul(Bytes{}, Bytes{1, 2}).empty());
    // (x + 1)(x + 1) = x^2 + 1 in characteristic 2.
    EXPECT_EQ(polyMul(Bytes{1, 1}, Bytes{1, 1}), (Bytes{1, 0, 1}));
    // The product is checked by evaluating at all 256 field elements.
    const Bytes q{7, 1}, prod = polyMul(p, q);
    for (int x = 0; x < 256; ++x)
        EXPECT_EQ(polyEval(prod, x), gfMul(polyEval(p, x), polyEval(q, x)));
}

TEST(ReedSolomon, ErrorStrings) {
    EXPECT_EQ(rsErrorString(RSError::NoError), "no error");
    EXPECT_EQ(rsErrorString(RSError::TooManyErrors), "rs: too many errors to correct");
    EXPECT_EQ(rsErrorString(RSError::SyndromeCheckFailed),
              "rs: syndrome check failed after correction");
    EXPECT_EQ(rsErrorString(RSError::SingularMatrix),
              "rs: singular matrix in Gaussian elimination");
    // A value outside the enumeration maps to the generic message.
    EXPECT_EQ(rsErrorString(static_cast<RSError>(9)), "rs: unknown error");
}

TEST(ReedSolomon, TestEncoderMatchesTheIndependentEncoder) {
    // Matching the reference blocks confirms that randomBlock produces genuine codewords.
    EXPECT_EQ(rsEncode(Bytes(kBlock14.begin(), kBlock14.begin() + 8), 10), kBlock14);
    EXPECT_EQ(rsEncode(Bytes(kBlock8x32.begin(), kBlock8x32.begin() + 10), 11), kBlock8x32);
}

TEST(ReedSolomon, ValidCodewordsPassUnchanged) {
    for (const Bytes& block : {kBlock14, kBlock8x32}) {
        const int nsym = block.size() == 18 ? 10 : 11;
        Bytes a = block;
        EXPECT_EQ(rsDecode(a, nsym), RSError::NoError);
        EXPECT_EQ(a, block);
        // Erased bytes are zeroed and then restored.
        Bytes b = block;
        // Erasing valid bytes at 0, 5 and 17 rebuilds them exactly.
        EXPECT_EQ(rsDecodeErasures(b, nsym, {0, 5, 17}), RSError::NoError);
        EXPECT_EQ(b, block);
    }
}

TEST(ReedSolomon, NoCheckCodewords) {
    Bytes block{1, 2, 3};
    EXPECT_EQ(rsDecode(block, 0), RSError::NoError);
    EXPECT_EQ(rsDecodeErasures(block, 0, {}), RSError::NoError);
    // With nsym 0, a single erasure exceeds capacity and is refused without touching the block.
    EXPECT_EQ(rsDecodeErasures(block, 0, {1}), RSError::TooManyErrors);
    EXPECT_EQ(block, (Bytes{1, 2, 3}));
}

TEST(ReedSolomon, ErasureListIsCleanedBeforeCounting) {
    // Duplicates and out-of-range entries do not count: 10 distinct erasures
    // plus junk still decode with 10 check codewords.
    Bytes block = kBlock14;
    // Ten distinct positions are corrupted. The list below repeats 3 and 0 and includes -1, 18 and
    // 1000; after cleaning it holds exactly those ten, which equals nsym.
    for (int p : {0, 3, 4, 7, 9, 11, 12, 15, 16, 17}) block[p] ^= 0x5A;
    Bytes work = block;
    EXPECT_EQ(rsDecodeErasures(work, 10, {0, 3, 3, -1, 4, 18, 7, 9, 0, 11, 12, 15, 1000, 16, 17}),
              RSError::NoError);
    EXPECT_EQ(work, kBlock14);
    // nsym + 1 distinct erasures are refused before any byte changes.
    work = block;
    // Eleven distinct erasures exceed nsym = 10.
    EXPECT_EQ(rsDecodeErasures(work, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
              RSError::TooManyErrors);
    EXPECT_EQ(work, block);
}

TEST(ReedSolomon, ErrorsAtEitherEndAreFound) {
    for (int pos : {0, 17}) {
        Bytes block = kBlock14;
        block[pos] ^= 0xFF;
        EXPECT_EQ(rsDecode(block, 10), RSError::NoError) << pos;
        EXPECT_EQ(block, kBlock14) << pos;
    }
}

TEST(ReedSolomon, TooManyErrorsLeavesTheBlockUnchanged) {
    std::mt19937 rng(11);
    int refused = 0;
    for (int trial = 0; trial < 200; ++trial) {
        // Eight errors exceed the capacity of five; the decoder may refuse or miscorrect, and only
        // refusals are checked for an unchanged block.
        Bytes block = randomBlock(rng, 18, 10);
        corrupt(block, pickPositions(rng, 18, 8), rng);
        Bytes work = block;
        const RSError r = rsDecode(work, 10);
        if (r == RSError::TooManyErrors) {
            EXPECT_EQ(work, block);
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
}

// Every pattern with 2 * errors + erasures <= nsym is corrected exactly, by
// the errors-only decoder when there are no erasures.
TEST(ReedSolomon, CorrectsEveryPatternWithinCapacity) {
    std::mt19937 rng(2024);
    struct Size { int n, nsym; };
    for (Size s : {Size{18, 10}, Size{21, 11}}) {
        // Enumerates every erasure count e and error count nu with 2 nu + e <= nsym. Even trials
        // without erasures use rsDecode; the rest use the erasure decoder, with an empty list when
        // e is 0.
        for (int e = 0; e <= s.nsym; ++e) {
            for (int nu = 0; 2 * nu + e <= s.nsym; ++nu) {
                for (int trial = 0; trial < 20; ++trial) {
                    const Bytes clean = randomBlock(rng, s.n, s.nsym);
                    const std::vector<int> pos = pickPositions(rng, s.n, e + nu);
                    // The first e positions are flagged as erasures, and the remaining nu stay as
                    // unflagged errors.
                    const std::vector<int> erased(pos.begin(), pos.begin() + e);
                    Bytes block = clean;
                    corrupt(block, pos, rng);
                    Bytes work = block;
                    RSError r;
                    if (e == 0 && trial % 2 == 0) {
                        r = rsDecode(work, s.nsym);
                    } else {
                        r = rsDecodeErasures(work, s.nsym,
                                             std::vector<std::int32_t>(erased.begin(), erased.end()));
                    }
                    ASSERT_EQ(r, RSError::NoError) << "n " << s.n << " e " << e << " nu " << nu;
                    ASSERT_EQ(work, clean) << "n " << s.n << " e " << e << " nu " << nu;
                }
            }
        }
    }
}

// Beyond capacity a decoder may land on another codeword, but never by
// changing more bytes than its check codewords can vouch for: a success
// changes at most (nsym - erasures) / 2 bytes outside the erasures.
TEST(ReedSolomon, SuccessNeverExceedsTheCorrectionBound) {
    std::mt19937 rng(77);
    struct Size { int n, nsym; };
    int successes = 0;
    for (Size s : {Size{18, 10}, Size{21, 11}}) {
        for (int e = 0; e <= s.nsym; ++e) {
            // nuLimit is the largest error count that still fits: with nsym 10 and e 3 it is 3, so
            // nu runs from 4 to 6.
            const int nuLimit = (s.nsym - e) / 2;
            for (int nu = nuLimit + 1; nu <= nuLimit + 3 && e + nu <= s.n; ++nu) {
                for (int trial = 0; trial < 300; ++trial) {
                    const Bytes clean = randomBlock(rng, s.n, s.nsym);
                    const std::vector<int> pos = pickPositions(rng, s.n, e + nu);
                    const std::vector<int> erased(pos.begin(), pos.begin() + e);
                    Bytes block = clean;
                    corrupt(block, pos, rng);
                    Bytes work = block;
                    const RSError r = rsDecodeErasures(
                        work, s.nsym, std::vector<std::int32_t>(erased.begin(), erased.end()));
                    if (r == RSError::TooManyErrors || r == RSError::SingularMatrix) {
                        // Refused after the erasures were zeroed: they stay zero.
                        for (int p : erased) ASSERT_EQ(work[p], 0);
                    }
                    if (r != RSError::NoError) continue;
                    ++successes;
                    const int changed = changedOutside(block, work, erased);
                    // A success must satisfy 2 x changed + e <= nsym, the same bound a correct
                    // decode obeys.
                    ASSERT_LE(2 * changed + e, s.nsym)
                        << "n " << s.n << " e " << e << " nu " << nu << " trial " << trial;
                }
            }
        }
    }
    EXPECT_GT(successes, 0);  // the bound was exercised, not only refusals
}

TEST(ReedSolomon, FourErasuresAndThreeErrors) {
    Bytes block = kBlock14;
    // Four erasures and three errors: 2 x 3 + 4 = 10 = nsym, exactly at capacity.
    for (int p : {1, 6, 10, 14, 2, 9, 17}) block[p] ^= 0x33;
    EXPECT_EQ(rsDecodeErasures(block, 10, {1, 6, 10, 14}), RSError::NoError);
    EXPECT_EQ(block, kBlock14);
}

TEST(ReedSolomon, AllCheckCodewordsSpentOnErasuresAlwaysGiveACodeword) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 100; ++trial) {
        // Ten erasures on arbitrary bytes use all ten check codewords; rsDecode then confirms that
        // the filled block is a codeword.
        Bytes block(18);
        for (auto& b : block) b = static_cast<std::uint8_t>(byte(rng));
        const std::vector<int> pos = pickPositions(rng, 18, 10);
        EXPECT_EQ(rsDecodeErasures(block, 10, std::vector<std::int32_t>(pos.begin(), pos.end())),
                  RSError::NoError);
        Bytes check = block;
        EXPECT_EQ(rsDecode(check, 10), RSError::NoError);
        EXPECT_EQ(check, block);
    }
}
