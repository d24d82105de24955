// Hard and soft decode attempts over the ranked orientations of a grid.
#include "dmutil/dmutil.h"
#include "support/dmsymbols/dm_symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace orvel::dmutil;
using namespace orvel::testsupport;
using orvel::dmdecode::Profile;

namespace {

// rejectAll refuses every text; sixteenDigits checks only that the text has 16 characters, not
// that they are digits.
bool rejectAll(const std::string&) { return false; }
bool sixteenDigits(const std::string& text) { return text.size() == 16; }

// The fixture set is loaded once, on the first call, and searched by file name; an unknown name
// throws, so a misspelt fixture fails the test rather than passing on an empty symbol.
const FixtureSymbol& fixture(const std::string& file) {
    static const auto all = loadFixtureSymbols();
    for (const auto& f : all)
        if (f.file == file) return f;
    throw std::runtime_error("no fixture " + file);
}

// The turns that bring a grid turned by k back upright.
int undo(int k) { return (4 - k) % 4; }

}  // namespace

// Every fixture decodes in every orientation the attempts try (all four
// quarter turns of the square, the half turn of the rectangle), with its edge
// modules damaged for good measure.
TEST(Attempts, FixturesInEveryOrientation) {
    std::mt19937 rng(12);
    for (const auto& f : loadFixtureSymbols()) {
        const bool square = f.profile->rows == f.profile->cols;
        // Squares are tried at all four turns; rectangles only at 0 and 2, since a quarter turn
        // makes the 8x32 grid 32x8.
        for (int k : square ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0, 2}) {
            SCOPED_TRACE(f.file + " turned " + std::to_string(k));
            BitMatrix upright = f.bits;
            // Damage a few edge modules; the attempt repairs the fixed pattern.
            const int H = f.profile->rows, W = f.profile->cols;
            // On 14x14 this flips top-row module (0, 2) and clears (13, 7) on the bottom row and
            // (7, 0) on the left column.
            upright[0][2] = !upright[0][2];
            upright[H - 1][W / 2] = false;
            upright[H / 2][0] = false;
            const BitMatrix turned = rotateBitsQuarterTurns(upright, k);

            const DecodeAttemptResult hard = decodeNormalizedDirect(turned, *f.profile);
            EXPECT_TRUE(hard.found);
            EXPECT_TRUE(hard.valid);  // no validator: any digit text, 16 digits or not
            EXPECT_EQ(hard.text, f.text);
            EXPECT_EQ(hard.route, "dmdecode");
            // The attempt reports the turn that brings the grid back upright: turned by 1 it
            // reports 3, by 2 it reports 2, and by 0 it reports 0.
            EXPECT_EQ(hard.quarterTurns, undo(k));
            EXPECT_EQ(hard.erasures, 0);
            EXPECT_EQ(hard.codewords.size(), static_cast<size_t>(f.profile->totalCodewords));
            EXPECT_TRUE(hard.image.empty());

            const DecodeAttemptResult soft =
                decodeNormalizedDirectSoft(toProbabilities(turned, 0.8f, 0.3f), *f.profile, 0);
            // The 12-digit fixtures split here: the hard attempt reports them valid for want of a
            // validator, while the soft one reports nothing found and quarterTurns -1.
            if (f.text.size() == 16) {
                EXPECT_TRUE(soft.valid);
                EXPECT_EQ(soft.text, f.text);
                EXPECT_EQ(soft.route, "dmdecode_soft");
                EXPECT_EQ(soft.quarterTurns, undo(k));
            } else {
                // The soft decoder accepts only a 16-digit UIN.
                EXPECT_FALSE(soft.found);
                EXPECT_FALSE(soft.valid);
                EXPECT_EQ(soft.quarterTurns, -1);
            }
            EXPECT_TRUE(soft.image.empty());
        }
    }
}

// The grid is turned by 2, so an accepted decode would report 2 turns; a rejected text keeps found
// and the text but clears route, codewords and the turn count.
TEST(Attempts, ValidatorDecides) {
    const auto& f = fixture("sq14_1234567890123456.txt");
    const BitMatrix turned = rotateBitsQuarterTurns(f.bits, 2);
    const auto probs = toProbabilities(turned);
    for (const DecodeAttemptResult& r :
         {decodeNormalizedDirect(turned, *f.profile, rejectAll),
          decodeNormalizedDirectSoft(probs, *f.profile, 0, rejectAll)}) {
        EXPECT_TRUE(r.found);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(r.text, f.text);
        EXPECT_TRUE(r.route.empty());
        EXPECT_EQ(r.quarterTurns, -1);
        EXPECT_TRUE(r.codewords.empty());
    }
    // The same grid with a validator that accepts 16 characters becomes valid and reports the 2
    // turns.
    const DecodeAttemptResult ok = decodeNormalizedDirect(turned, *f.profile, sixteenDigits);
    EXPECT_TRUE(ok.valid);
    EXPECT_EQ(ok.quarterTurns, 2);

    // The 12-digit fixture is passed upright: it decodes, but sixteenDigits turns it down, so
    // found holds while valid does not.
    const auto& twelve = fixture("sq14_123456789012.txt");
    const DecodeAttemptResult shortText = decodeNormalizedDirect(twelve.bits, *twelve.profile,
                                                                 sixteenDigits);
    EXPECT_TRUE(shortText.found);
    EXPECT_FALSE(shortText.valid);
    EXPECT_EQ(shortText.text, "123456789012");
}

TEST(Attempts, CorrectionsAndErasuresAreReported) {
    const auto& f = fixture("rect8x32_1234567890123456.txt");
    const Profile& p = *f.profile;
    // The codewords of the undamaged grid are the reference that every repaired result below is
    // compared with.
    const auto clean = orvel::dmdecode::decode(f.bits, p).rawCodewords;
    BitMatrix bits = f.bits;
    // XOR with 0x3C corrupts codewords 1, 4 and 9 in place. The hard attempt corrects these 3 and
    // reports the repaired codewords as clean, while rawCodewords still holds what was read.
    for (int i : {1, 4, 9}) writeCodeword(bits, p, i, clean[i] ^ 0x3C);
    const DecodeAttemptResult hard = decodeNormalizedDirect(rotateBitsQuarterTurns(bits, 2), p);
    EXPECT_TRUE(hard.valid);
    EXPECT_EQ(hard.corrected, 3);
    EXPECT_EQ(hard.codewords, clean);
    EXPECT_NE(hard.rawCodewords, clean);

    // Seven wrong codewords are beyond errors-only correction; made weak, the
    // soft attempt erases them.
    for (int i : {0, 2, 6, 11, 13, 17, 20}) writeCodeword(bits, p, i, clean[i] ^ 0x81);
    // The grid now has ten wrong codewords, 1, 4 and 9 plus these seven. Every module starts at
    // 0.95 or 0.05 before the ten damaged codewords are marked weak below.
    auto probs = toProbabilities(bits, 0.95f, 0.05f);
    // Each placement entry that belongs to one of the ten damaged codewords is pulled to 0.55 or
    // 0.45 on its own side of 0.5. Its bit still reads wrong, but the soft attempt erases it,
    // giving 10 erasures and 10 corrections.
    for (int e = 0; e < p.placementSize; ++e) {
        const auto& pe = p.placement[e];
        for (int i : {0, 1, 2, 4, 6, 9, 11, 13, 17, 20})
            if (pe.codeword == i) probs[pe.row][pe.col] = probs[pe.row][pe.col] > 0.5f ? 0.55f : 0.45f;
    }
    // The hard attempt sees only bits, so for it the ten wrong codewords cannot be corrected.
    EXPECT_FALSE(decodeNormalizedDirect(rotateBitsQuarterTurns(bits, 2), p).valid);
    const DecodeAttemptResult soft =
        decodeNormalizedDirectSoft(rotateProbsQuarterTurns(probs, 2), p, 0);
    EXPECT_TRUE(soft.valid);
    EXPECT_EQ(soft.text, f.text);
    EXPECT_EQ(soft.quarterTurns, 2);
    EXPECT_EQ(soft.erasures, 10);
    EXPECT_EQ(soft.corrected, 10);
    EXPECT_EQ(soft.codewords, clean);
}

TEST(Attempts, DebugImage) {
    const auto& f = fixture("sq14_1234567890123456.txt");
    const BitMatrix turned = rotateBitsQuarterTurns(f.bits, 1);
    // Arguments 8 and 2 give 8 pixels per module and a 2-module quiet zone: (14 + 2 * 2) * 8 =
    // 144. The image matches the upright fixture, so the grid is drawn after being turned back.
    const DecodeAttemptResult r = decodeNormalizedDirect(turned, *f.profile, 8, 2, true, nullptr);
    ASSERT_TRUE(r.valid);
    ASSERT_EQ(r.image.size(), cv::Size(144, 144));
    EXPECT_EQ(cv::norm(r.image, renderDM(f.bits, 8, 2), cv::NORM_INF), 0.0);

    // Nothing decodes: the best-ranked orientation, repaired, is drawn.
    BitMatrix blank(14, std::vector<bool>(14, false));
    // At 4 pixels and no quiet zone the image is 14 * 4 = 56 square. A blank grid scores the same
    // in every orientation, and ties keep ascending turns, so turn 0 is the one repaired and
    // drawn.
    const DecodeAttemptResult none = decodeNormalizedDirect(blank, *f.profile, 4, 0, true, nullptr);
    EXPECT_FALSE(none.found);
    BitMatrix repaired = blank;
    enforceDMEdges(repaired);
    ASSERT_EQ(none.image.size(), cv::Size(56, 56));
    EXPECT_EQ(cv::norm(none.image, renderDM(repaired, 4, 0), cv::NORM_INF), 0.0);

    // A rejected text keeps the image of that decode.
    const DecodeAttemptResult rejected =
        decodeNormalizedDirect(turned, *f.profile, 8, 2, true, rejectAll);
    EXPECT_FALSE(rejected.image.empty());

    // An empty grid still yields an image: the 1x1 white pixel that renderDM draws for an empty
    // grid.
    const DecodeAttemptResult empty = decodeNormalizedDirect({}, *f.profile, 8, 2, true, nullptr);
    EXPECT_FALSE(empty.found);
    ASSERT_EQ(empty.image.size(), cv::Size(1, 1));
    EXPECT_EQ(empty.image.at<std::uint8_t>(0, 0), 255);
}

TEST(Attempts, EmptyAndRaggedGridsAreRefused) {
    const auto& f = fixture("sq14_2191066004830774.txt");
    BitMatrix ragged = rotateBitsQuarterTurns(f.bits, 2);
    ragged[4].pop_back();
    BitMatrix longRow = f.bits;
    longRow[9].push_back(true);
    // BitMatrix{{}} is one row of width zero; ragged has a short row 4, and longRow has one extra
    // module in row 9.
    for (const BitMatrix& g : {BitMatrix{}, BitMatrix{{}}, ragged, longRow}) {
        const DecodeAttemptResult hard = decodeNormalizedDirect(g, *f.profile);
        EXPECT_FALSE(hard.found);
        EXPECT_EQ(hard.quarterTurns, -1);
        const DecodeAttemptResult soft =
            decodeNormalizedDirectSoft(toProbabilities(g), *f.profile, 0);
        EXPECT_FALSE(soft.found);
        // Even a refused grid comes back with a debug image when drawing is requested.
        const DecodeAttemptResult drawn = decodeNormalizedDirect(g, *f.profile, 2, 1, true, nullptr);
        EXPECT_FALSE(drawn.image.empty());
    }
    // The same symbol with regular rows decodes.
    EXPECT_TRUE(decodeNormalizedDirect(rotateBitsQuarterTurns(f.bits, 2), *f.profile).valid);
}
