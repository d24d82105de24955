// ECC 200 decoding of the 14 x 14 and 8 x 32 symbols: placement, correction,
// digit-pair payloads and the soft decoder's erasure attempts.
#include "dmdecode/detail/soft.h"
#include "dmdecode/dmdecode.h"
#include "dmdecode/placement_tables.h"
#include "support/dmsymbols/dm_symbols.h"
#include "support/dmtx/dmtx_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

using namespace orvel::dmdecode;
using namespace orvel::testsupport;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests the ECC 200 decoder on the 14 x 14 and 8 x 32 profiles, covering placement tables, profile
// attributes, hard decoding, correction, payload checks and the soft decoder's erasure attempts.
// Committed fixture symbols are the ground truth: decode() recovers their clean codewords, which
// are then damaged through writeCodeword or through probability grids. The hard decoder reports
// distinct errors (invalid_rows, invalid_cols, placement_oob, ecc_failed, ascii_failed,
// payload_invalid), while the soft decoder reports every payload failure as ecc_failed. kData
// holds the eight data codewords shared by many tests: each is 130 plus a digit pair, so 142 gives
// "12" and 220 gives "90".
const Bytes kData = {142, 164, 186, 208, 220, 142, 164, 186};  // "1234567890123456"

// Turns n distinct codewords of a clean symbol into other values.
std::vector<int> corruptCodewords(BitMatrix& bits, const Profile& profile, const Bytes& clean,
                                  int n, std::mt19937& rng) {
    // Shuffling every index and keeping the first n yields n distinct codewords, so n must not
    // exceed totalCodewords.
    std::vector<int> idx(profile.totalCodewords);
    for (int i = 0; i < profile.totalCodewords; ++i) idx[i] = i;
    std::shuffle(idx.begin(), idx.end(), rng);
    idx.resize(n);
    std::uniform_int_distribution<int> nonzero(1, 255);
    // XOR with a value from 1 to 255 always changes the byte, so each chosen codeword is really
    // wrong; the indices are returned so callers can check rawCodewords.
    for (int i : idx) writeCodeword(bits, profile, i, clean[i] ^ nonzero(rng));
    return idx;
}

// Makes the given codewords the least reliable of the grid.
void weaken(ProbabilityMatrix& p, const Profile& profile, const std::vector<int>& codewords) {
    // Moves the modules of the listed codewords to 0.6 or 0.4. They stay on the same side of 0.5,
    // so the hard bits are unchanged, but they become less certain than the 0.95/0.05 or 0.8/0.2
    // modules elsewhere.
    for (int i = 0; i < profile.placementSize; ++i) {
        const auto& e = profile.placement[i];
        if (std::find(codewords.begin(), codewords.end(), e.codeword) != codewords.end())
            p[e.row][e.col] = p[e.row][e.col] > 0.5f ? 0.6f : 0.4f;
    }
}

}  // namespace

TEST(Placement, TablesCoverTheDataAreaOnce) {
    struct Case { const Profile* p; int entries; };
    for (Case c : {Case{&profile14x14(), 144}, Case{&profile8x32(), 168}}) {
        const Profile& p = *c.p;
        // 144 = 18 codewords x 8 bits and 168 = 21 x 8, so each table holds exactly one entry per
        // codeword bit.
        ASSERT_EQ(p.placementSize, c.entries);
        std::set<std::pair<int, int>> seen;
        std::vector<int> perCodeword(p.totalCodewords, 0);
        for (int i = 0; i < p.placementSize; ++i) {
            const PlacementEntry& e = p.placement[i];
            // Listed codeword by codeword, bits 0 ... 7.
            EXPECT_EQ(e.codeword, i / 8);
            EXPECT_EQ(e.bit, i % 8);
            // Never on the finder or timing edges (or the 8 x 32 region border).
            EXPECT_GT(e.row, 0);
            EXPECT_LT(e.row, p.rows - 1);
            EXPECT_GT(e.col, 0);
            EXPECT_LT(e.col, p.cols - 1);
            // The 8 x 32 symbol has two data regions, and columns 15 and 16 form the border
            // between them.
            if (p.cols == 32) {
                EXPECT_TRUE(e.col != 15 && e.col != 16) << e.col;
            }
            // insert returns false for a module that is already in the set, so two entries sharing
            // a module fail here.
            EXPECT_TRUE(seen.insert({e.row, e.col}).second) << e.row << "," << e.col;
            ++perCodeword[e.codeword];
        }
        for (int n : perCodeword) EXPECT_EQ(n, 8);
    }
}

// Spot-checks the first codeword's eight modules in both tables against the standard's layout.
TEST(Placement, KnownModulesOfTheStandard) {
    const std::vector<std::pair<int, int>> cw0_14{{7, 11}, {7, 12}, {8, 11}, {8, 12},
                                                  {4, 1},  {9, 11}, {9, 12}, {5, 1}};
    const std::vector<std::pair<int, int>> cw0_8{{4, 1},  {5, 1},  {6, 1},  {1, 29},
                                                 {1, 30}, {2, 30}, {3, 30}, {4, 30}};
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(std::make_pair(placement14x14[b].row, placement14x14[b].col), cw0_14[b]);
        EXPECT_EQ(std::make_pair(placement8x32[b].row, placement8x32[b].col), cw0_8[b]);
    }
    // Entries 8 and 9 are bits 0 and 1 of codeword 1, which begins at the top-left of the 14 x 14
    // data area.
    EXPECT_EQ(std::make_pair(placement14x14[8].row, placement14x14[8].col), std::make_pair(1, 1));
    EXPECT_EQ(std::make_pair(placement14x14[9].row, placement14x14[9].col), std::make_pair(1, 2));
}

TEST(Profiles, Attributes) {
    const Profile& a = profile14x14();
    EXPECT_EQ(a.name, "14x14");
    // dataCodewords + eccCodewords = totalCodewords in both profiles: 8 + 10 = 18 and 10 + 11 =
    // 21.
    EXPECT_EQ(std::make_tuple(a.rows, a.cols, a.dataCodewords, a.eccCodewords, a.totalCodewords),
              std::make_tuple(14, 14, 8, 10, 18));
    EXPECT_EQ(a.placement, placement14x14);
    const Profile& b = profile8x32();
    EXPECT_EQ(b.name, "8x32");
    EXPECT_EQ(std::make_tuple(b.rows, b.cols, b.dataCodewords, b.eccCodewords, b.totalCodewords),
              std::make_tuple(8, 32, 10, 11, 21));
    EXPECT_EQ(b.placement, placement8x32);
    // Each call returns the same object, which is what makes comparisons such as f.profile != &p
    // in later tests meaningful.
    EXPECT_EQ(&profile14x14(), &a);
}

// The committed symbols of the independent encoder decode, hard and soft.
TEST(Decode, IndependentFixtures) {
    const auto fixtures = loadFixtureSymbols();
    ASSERT_GE(fixtures.size(), 8u);
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.file);
        const DecodeResult r = decode(f.bits, *f.profile);
        EXPECT_EQ(r.text, f.text);
        EXPECT_EQ(r.corrected, 0);
        EXPECT_EQ(r.erasuresUsed, 0);
        EXPECT_EQ(r.codewords, r.rawCodewords);
        // Fixtures whose text is not 16 characters are valid symbols with a non-UIN payload: the
        // hard decoder reads them but reports payload_invalid.
        const bool uin = f.text.size() == 16;
        EXPECT_EQ(r.ok, uin);
        EXPECT_EQ(r.error, uin ? "" : "payload_invalid");

        // A maxErasures of 0 means no cap, so the profile's full erasure limit applies (see
        // ErasureCountsTried). The soft decoder still reports ecc_failed with empty text for
        // non-UIN payloads.
        const DecodeResult s = decodeSoft(toProbabilities(f.bits), *f.profile, 0);
        EXPECT_EQ(s.ok, uin);
        EXPECT_EQ(s.text, uin ? f.text : "");
        EXPECT_EQ(s.error, uin ? "" : "ecc_failed");
    }
}

TEST(Decode, CodewordsOfTheReferenceText) {
    for (const auto& f : loadFixtureSymbols()) {
        if (f.text != "1234567890123456") continue;
        const DecodeResult r = decode(f.bits, *f.profile);
        // The reference 14 x 14 block is the eight data codewords followed by ten check codewords.
        // The 8 x 32 block adds two more data codewords before its eleven check codewords.
        Bytes expected = kData;
        if (f.profile->cols == 14) {
            expected.insert(expected.end(), {104, 181, 130, 213, 139, 56, 22, 146, 56, 45});
        } else {
            expected.insert(expected.end(), {129, 101, 55, 62, 56, 74, 164, 136, 35, 242, 67, 37, 93});
        }
        EXPECT_EQ(r.rawCodewords, expected) << f.file;
    }
}

TEST(Decode, FreshRandomUinsFromTheIndependentEncoder) {
    // A fixed seed keeps the random UINs reproducible; even iterations encode a square symbol and
    // odd ones a rectangle.
    std::mt19937 rng(20261216);
    for (int i = 0; i < 40; ++i) {
        const std::string uin = randomUin(rng);
        const bool square = i % 2 == 0;
        const auto m = encodeDataMatrix(uin, square ? SymbolSize::Square14 : SymbolSize::Rect8x32);
        ASSERT_TRUE(m) << uin;
        const Profile& p = square ? profile14x14() : profile8x32();
        const DecodeResult r = decode(*m, p);
        EXPECT_TRUE(r.ok) << uin << " " << r.error;
        EXPECT_EQ(r.text, uin);
        // The probabilities are unequal but still fall on the right side of 0.5, so every hard bit
        // is correct and the first attempt, with no erasures, succeeds.
        const DecodeResult s = decodeSoft(toProbabilities(*m, 0.7f, 0.2f), p, 0);
        EXPECT_EQ(s.text, uin);
        EXPECT_EQ(s.erasuresUsed, 0);
    }
}

TEST(Decode, CorrectsOneToFiveWrongCodewords) {
    std::mt19937 rng(99);
    for (const auto& f : loadFixtureSymbols()) {
        if (f.text.size() != 16) continue;
        const Bytes clean = decode(f.bits, *f.profile).rawCodewords;
        // At most five errors fit errors-only correction: 10 / 2 = 5 for 14 x 14, and 11 / 2
        // rounded down = 5 for 8 x 32.
        for (int n = 1; n <= 5; ++n) {
            BitMatrix bits = f.bits;
            const auto wrong = corruptCodewords(bits, *f.profile, clean, n, rng);
            const DecodeResult r = decode(bits, *f.profile);
            SCOPED_TRACE(f.file + " errors " + std::to_string(n));
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.text, f.text);
            EXPECT_EQ(r.corrected, n);
            EXPECT_EQ(r.codewords, clean);
            // rawCodewords keeps the values as read, so every corrupted index still differs from
            // the clean block.
            for (int i : wrong) EXPECT_NE(r.rawCodewords[i], clean[i]);
        }
    }
}

TEST(Decode, ShapeErrors) {
    const Profile& sq = profile14x14();
    BitMatrix thirteenRows(13, std::vector<bool>(14, false));
    BitMatrix shortRow = blankBits(sq);
    shortRow[6].pop_back();
    // An 8 x 32 matrix fails the 14 x 14 profile on its row count (8 != 14) before its columns are
    // examined.
    BitMatrix rectAsSquare = blankBits(profile8x32());
    struct Case { const BitMatrix* bits; const char* error; };
    for (Case c : {Case{&thirteenRows, "invalid_rows"}, Case{&shortRow, "invalid_cols"},
                   Case{&rectAsSquare, "invalid_rows"}}) {
        for (const DecodeResult& r :
             {decode(*c.bits, sq), decodeSoft(toProbabilities(*c.bits), sq, 0)}) {
            EXPECT_EQ(r.error, c.error);
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.text.empty());
            EXPECT_TRUE(r.codewords.empty());
            EXPECT_TRUE(r.rawCodewords.empty());
        }
    }
    // A profile whose placement leaves the matrix.
    static const PlacementEntry outside[] = {{0, 20, 0, 0}};
    Profile bad = sq;
    bad.placement = outside;
    bad.placementSize = 1;
    EXPECT_EQ(decode(blankBits(sq), bad).error, "placement_oob");
    EXPECT_EQ(decodeSoft(toProbabilities(blankBits(sq)), bad, 0).error, "placement_oob");
}

TEST(Decode, AllLightSymbol) {
    // All-zero codewords form a valid block, but 0 is not a digit pair.
    const auto light = blankBits(profile14x14());
    const DecodeResult r = decode(light, profile14x14());
    EXPECT_EQ(r.error, "ascii_failed");
    EXPECT_TRUE(r.text.empty());
    EXPECT_EQ(r.codewords, Bytes(18, 0));
    const DecodeResult s = decodeSoft(toProbabilities(light), profile14x14(), 0);
    EXPECT_EQ(s.error, "ecc_failed");
    EXPECT_EQ(s.rawCodewords, Bytes(18, 0));
}

TEST(Decode, UncorrectableSymbolKeepsItsCodewords) {
    std::mt19937 rng(3);
    std::bernoulli_distribution coin(0.5);
    int failures = 0;
    // Random 14 x 14 bits seldom lie within five errors of a codeword, hence the expectation of
    // more than 40 failures in 50 trials.
    for (int trial = 0; trial < 50; ++trial) {
        BitMatrix bits = blankBits(profile14x14());
        for (auto& row : bits)
            for (size_t c = 0; c < row.size(); ++c) row[c] = coin(rng);
        const DecodeResult r = decode(bits, profile14x14());
        if (r.error != "ecc_failed") continue;
        ++failures;
        EXPECT_TRUE(r.text.empty());
        EXPECT_EQ(r.corrected, 0);
        // A failed correction leaves codewords equal to rawCodewords and counts no corrections.
        EXPECT_EQ(r.codewords, r.rawCodewords);
    }
    EXPECT_GT(failures, 40);
}

// Digit pairs up to the first 129; the text must be exactly 16 digits.
TEST(Decode, PayloadTable) {
    struct Case {
        const Profile* profile;
        Bytes data;
        std::string text;
        std::string error;
    };
    const Bytes eight = kData;
    // Appends the given codewords to kData to fill the ten data codewords of 8 x 32.
    auto with = [&](std::initializer_list<std::uint8_t> tail) {
        Bytes d = eight;
        d.insert(d.end(), tail);
        return d;
    };
    // 130 and 229 are pairs 00 and 99, and 129 ends the text. Ending at 14 or 18 digits gives
    // payload_invalid with the partial text. 128, 230 or 5 before the end gives ascii_failed with
    // empty text. Codewords after the first 129 are never read, so 0, 255 or 7 there has no
    // effect.
    const std::vector<Case> cases{
        {&profile14x14(), eight, "1234567890123456", ""},
        {&profile14x14(), {130, 229, 130, 229, 130, 229, 130, 229}, "0099009900990099", ""},
        {&profile14x14(), {142, 164, 186, 208, 220, 142, 164, 129}, "12345678901234", "payload_invalid"},
        {&profile14x14(), {142, 164, 186, 129, 0, 0, 0, 0}, "123456", "payload_invalid"},
        {&profile14x14(), {142, 164, 186, 208, 128, 142, 164, 186}, "", "ascii_failed"},
        {&profile14x14(), {142, 164, 186, 208, 230, 142, 164, 186}, "", "ascii_failed"},
        {&profile8x32(), with({129, 0}), "1234567890123456", ""},
        {&profile8x32(), with({129, 255}), "1234567890123456", ""},
        {&profile8x32(), with({150, 129}), "123456789012345620", "payload_invalid"},
        {&profile8x32(), with({150, 151}), "12345678901234562021", "payload_invalid"},
        {&profile8x32(), {129, 142, 164, 186, 208, 220, 142, 164, 186, 7}, "", "payload_invalid"},
        {&profile8x32(), with({5, 129}), "", "ascii_failed"},
    };
    for (const Case& c : cases) {
        // Builds a correct symbol from the data codewords, so any failure below comes from the
        // payload and not from correction.
        const BitMatrix bits = symbolFromData(c.data, *c.profile);
        const DecodeResult r = decode(bits, *c.profile);
        SCOPED_TRACE(c.profile->name + " " + c.text + " " + c.error);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.ok, c.error.empty());
        // The soft decoder only reports a 16-digit success or "ecc_failed".
        const DecodeResult s = decodeSoft(toProbabilities(bits), *c.profile, 0);
        EXPECT_EQ(s.ok, c.error.empty());
        EXPECT_EQ(s.error, c.error.empty() ? "" : "ecc_failed");
    }
}

TEST(DecodeSoft, ErasureCountsTried) {
    // The tried erasure counts are even, start at 0 and stop at the smaller of the cap and the
    // profile limit: 8 for 14 x 14 (10 check codewords) and 10 for 8 x 32 (11). A cap of 0 or
    // below means no cap, and an odd cap rounds down, so 3 gives {0, 2} and 9 gives up to 8.
    struct Case { const Profile* p; int maxErasures; std::vector<int> counts; };
    const std::vector<int> upTo8{0, 2, 4, 6, 8}, upTo10{0, 2, 4, 6, 8, 10};
    const std::vector<Case> cases{
        {&profile14x14(), 1, {0}},       {&profile14x14(), 3, {0, 2}},
        {&profile14x14(), 0, upTo8},     {&profile14x14(), -1, upTo8},
        {&profile14x14(), 9, upTo8},     {&profile14x14(), 10, upTo8},
        {&profile14x14(), 25, upTo8},    {&profile8x32(), 0, upTo10},
        {&profile8x32(), 10, upTo10},    {&profile8x32(), 11, upTo10},
        {&profile8x32(), 4, {0, 2, 4}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::softErasureCounts(*c.p, c.maxErasures), c.counts)
            << c.p->name << " max " << c.maxErasures;
}

TEST(DecodeSoft, Reliabilities) {
    const Profile& p = profile14x14();
    // Every module starts at 0.5, which carries no information, so codeword 6 keeps reliability 0.
    auto grid = toProbabilities(blankBits(p), 0.5f, 0.5f);
    auto setCodeword = [&](int cw, float v) {
        for (int i = 0; i < p.placementSize; ++i)
            if (p.placement[i].codeword == cw) grid[p.placement[i].row][p.placement[i].col] = v;
    };
    setCodeword(0, 0.0f);
    setCodeword(1, 1e-6f);
    setCodeword(2, 1.0f);
    setCodeword(3, 0.999999f);
    setCodeword(4, 0.9f);
    setCodeword(5, 0.9f);
    // Entries are listed codeword by codeword, so index 5 * 8 + 3 is bit 3 of codeword 5.
    grid[p.placement[5 * 8 + 3].row][p.placement[5 * 8 + 3].col] =
        std::numeric_limits<float>::quiet_NaN();
    const auto rel = detail::codewordReliabilities(grid, p);
    EXPECT_FLOAT_EQ(rel[0], rel[1]);  // clamped
    EXPECT_FLOAT_EQ(rel[2], rel[3]);
    // Probabilities are clamped to 1e-6 from either end: |ln((1 - 1e-6) / 1e-6)| is about 13.8155,
    // so 0 and 1e-6 match, and so do 1 and 0.999999.
    EXPECT_NEAR(rel[0], 13.8155f, 1e-3f);
    // 0.9 gives ln(0.9 / 0.1) = ln 9, about 2.197.
    EXPECT_NEAR(rel[4], std::log(9.0f), 1e-5f);
    EXPECT_EQ(rel[5], 0.0f);  // one NaN module makes the codeword the weakest
    EXPECT_EQ(rel[6], 0.0f);  // 0.5 says nothing either
}

TEST(DecodeSoft, HalfAndNaNReadAsLight) {
    const Profile& p = profile14x14();
    ProbabilityMatrix grid = toProbabilities(blankBits(p), 0.5f, 0.5f);
    // Only values above 0.5 read as dark, so codeword 0 becomes 255. The NaN at entry 8 (codeword
    // 1, bit 0) and the 0.5 modules read as light, leaving every other codeword 0.
    for (int i = 0; i < 8; ++i) grid[p.placement[i].row][p.placement[i].col] = 0.51f;
    grid[p.placement[8].row][p.placement[8].col] = std::numeric_limits<float>::quiet_NaN();
    const DecodeResult s = decodeSoft(grid, p, 0);
    Bytes expected(18, 0);
    expected[0] = 255;
    EXPECT_EQ(s.rawCodewords, expected);
}

// A NaN codeword is erased first, before codewords that merely look unsure.
TEST(DecodeSoft, NaNModulesAreErasedFirst) {
    for (const auto& f : loadFixtureSymbols()) {
        if (f.text.size() != 16) continue;
        const Profile& p = *f.profile;
        const Bytes clean = decode(f.bits, p).rawCodewords;
        std::mt19937 rng(4);
        BitMatrix bits = f.bits;
        // More wrong codewords than errors-only correction handles; each has
        // one NaN module, and the clean codewords are made unsure.
        const auto wrong = corruptCodewords(bits, p, clean, p.eccCodewords / 2 + 1, rng);
        ProbabilityMatrix grid = toProbabilities(bits, 0.8f, 0.2f);
        std::vector<int> others;
        for (int i = 0; i < p.totalCodewords; ++i)
            if (std::find(wrong.begin(), wrong.end(), i) == wrong.end()) others.push_back(i);
        // Every clean codeword is set to 0.6/0.4, so the wrong codewords rank lowest only because
        // of their single NaN module, and erasing them first is what lets decoding succeed.
        weaken(grid, p, others);
        for (int cw : wrong) {
            const auto& e = p.placement[cw * 8];
            grid[e.row][e.col] = std::numeric_limits<float>::quiet_NaN();
        }
        const DecodeResult s = decodeSoft(grid, p, 0);
        EXPECT_TRUE(s.ok) << f.file;
        EXPECT_EQ(s.text, f.text) << f.file;
    }
}

TEST(DecodeSoft, EqualReliabilitiesEraseAscendingIndices) {
    // Five wrong codewords at indices 0 ... 4 with every module equally sure:
    // two erasures at 0 and 1 leave three errors, within the remaining capacity
    // with a check codeword to spare.
    const Profile& p = profile14x14();
    for (const auto& f : loadFixtureSymbols()) {
        if (f.profile != &p || f.text.size() != 16) continue;
        const Bytes clean = decode(f.bits, p).rawCodewords;
        BitMatrix bits = f.bits;
        // toProbabilities gives every module the same certainty, so reliabilities tie and the
        // decoder erases the lowest indices first. Erasing 0 and 1 leaves three errors: 2 x 3 + 2
        // = 8 < 10.
        for (int i = 0; i < 5; ++i) writeCodeword(bits, p, i, clean[i] ^ 0xA5);
        const DecodeResult s = decodeSoft(toProbabilities(bits), p, 0);
        EXPECT_TRUE(s.ok) << f.file;
        EXPECT_EQ(s.erasuresUsed, 2);
        EXPECT_EQ(s.corrected, 5);
        EXPECT_EQ(s.codewords, clean);
    }
}

// With w wrong codewords that are also the weakest, erasing g of them leaves
// w - g errors. The first even g within the cap with 2 (w - g) + g < nsym
// succeeds: one check codeword always stays unspent, so a wrong fill of the
// erasures (or a miscorrection) cannot pass unnoticed.
TEST(DecodeSoft, RecoversErasuresUpToItsCap) {
    struct Case { const Profile* p; int wrong; int cap; bool ok; int erasures; };
    // Traces of the rule above, with nsym = 10 for 14 x 14 and 11 for 8 x 32. Five wrong: g = 0
    // gives 10, not < 10, while g = 2 gives 8. Seven wrong with cap 7: g = 6 gives 8. Eight wrong
    // with cap 4: g = 4 gives 12, which fails. Ten wrong on 8 x 32: g = 10 gives 10 < 11, but cap
    // 9 stops at g = 8, giving 12.
    const std::vector<Case> cases{
        {&profile14x14(), 4, 0, true, 0},   {&profile14x14(), 5, 0, true, 2},
        {&profile14x14(), 6, 0, true, 4},   {&profile14x14(), 8, 0, true, 8},
        {&profile14x14(), 8, 4, false, 0},  {&profile14x14(), 8, 7, false, 0},
        {&profile14x14(), 7, 7, true, 6},
        // Eight erasures and one error, or ten erasures, would spend every
        // check codeword: refused rather than guessed.
        {&profile14x14(), 9, 0, false, 0},  {&profile14x14(), 10, 0, false, 0},
        {&profile14x14(), 10, 10, false, 0},
        {&profile8x32(), 5, 0, true, 0},    {&profile8x32(), 9, 0, true, 8},
        {&profile8x32(), 10, 0, true, 10},  {&profile8x32(), 10, 9, false, 0},
        {&profile8x32(), 11, 0, false, 0},
    };
    std::mt19937 rng(8);
    for (const auto& f : loadFixtureSymbols()) {
        if (f.text.size() != 16) continue;
        for (const Case& c : cases) {
            if (c.p != f.profile) continue;
            SCOPED_TRACE(f.file + " wrong " + std::to_string(c.wrong) + " cap " +
                         std::to_string(c.cap));
            const Bytes clean = decode(f.bits, *c.p).rawCodewords;
            BitMatrix bits = f.bits;
            const auto wrong = corruptCodewords(bits, *c.p, clean, c.wrong, rng);
            ProbabilityMatrix grid = toProbabilities(bits, 0.95f, 0.05f);
            // Makes the wrong codewords the least reliable, so the decoder erases them before any
            // clean codeword.
            weaken(grid, *c.p, wrong);
            const DecodeResult s = decodeSoft(grid, *c.p, c.cap);
            EXPECT_EQ(s.ok, c.ok) << s.error;
            EXPECT_EQ(s.erasuresUsed, c.erasures);
            if (c.ok) {
                EXPECT_EQ(s.text, f.text);
                EXPECT_EQ(s.codewords, clean);
                EXPECT_EQ(s.corrected, c.wrong);
                // rawCodewords keeps the corrupted values even when the correction succeeds.
                EXPECT_NE(s.rawCodewords, clean);
            } else {
                // A refusal reports no erasures used and leaves codewords as read.
                EXPECT_EQ(s.error, "ecc_failed");
                EXPECT_TRUE(s.text.empty());
                EXPECT_EQ(s.codewords, s.rawCodewords);
                EXPECT_EQ(s.corrected, 0);
            }
        }
    }
}

// Noise and garbage must never come out as a wrong UIN: the soft decoder
// spends at most all but one check codeword on erasures.
TEST(DecodeSoft, NoWrongUinFromNoiseOrGarbage) {
    std::mt19937 rng(160221);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const auto fixtures = loadFixtureSymbols();
    int wrong = 0, right = 0, grids = 0;
    for (const Profile* p : {&profile14x14(), &profile8x32()}) {
        for (int trial = 0; trial < 6000; ++trial) {
            ProbabilityMatrix grid(p->rows, std::vector<float>(p->cols));
            std::string truth;
            // Even trials are uniform random grids with no true text, so any success counts as
            // wrong. Odd trials are noisy fixture symbols.
            if (trial % 2 == 0) {
                for (auto& row : grid)
                    for (float& v : row) v = uniform(rng);
            } else {
                // A real symbol under heavy noise, in logit space.
                const auto& f = fixtures[(trial / 2) % fixtures.size()];
                // Skips fixtures of the other profile or with non-UIN text; such trials are not
                // counted in grids.
                if (f.profile != p || f.text.size() != 16) continue;
                truth = f.text;
                const float sigma = 0.5f + 3.0f * uniform(rng);
                for (int r = 0; r < p->rows; ++r)
                    for (int c = 0; c < p->cols; ++c) {
                        // Each module's logit is +1.5 or -1.5 plus Gaussian noise with sigma from
                        // 0.5 to 3.5, mapped back to a probability by the logistic function.
                        const float logit = (f.bits[r][c] ? 1.5f : -1.5f) + sigma * noise(rng);
                        grid[r][c] = 1.0f / (1.0f + std::exp(-logit));
                    }
            }
            ++grids;
            const DecodeResult s = decodeSoft(grid, *p, 0);
            if (!s.ok) continue;
            if (s.text == truth) ++right; else ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << grids << " grids, " << right << " read right";
    // Requiring some right reads shows that the noise was sometimes mild enough to decode, so a
    // zero wrong count is not met trivially.
    EXPECT_GT(right, 0);
}
