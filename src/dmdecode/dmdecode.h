#pragma once
// Data Matrix ECC 200 decoding of the two symbols we read (14 x 14 and 8 x 32):
// module placement, Reed-Solomon correction and digit-pair payloads of exactly
// 16 digits (the item's UIN).
//
// Module matrices have row 0 at the top and column 0 at the left of the whole
// symbol (finder and timing edges included, no quiet zone); dark is true, or a
// high probability.

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::dmdecode {

using BitMatrix = std::vector<std::vector<bool>>;
using ProbabilityMatrix = std::vector<std::vector<float>>;

// One data module: where it sits and which codeword bit it carries.
struct PlacementEntry {
    std::int32_t row;       // whole-symbol row
    std::int32_t col;       // whole-symbol column
    std::int32_t codeword;  // 0 = first codeword of the symbol
    std::int32_t bit;       // 0 = most significant bit (value 128) ... 7
};

// A symbol size and its codeword layout.
struct Profile {
    std::string name;                      // "14x14" or "8x32"
    int rows = 0;                          // symbol height in modules
    int cols = 0;                          // symbol width in modules
    int dataCodewords = 0;
    int eccCodewords = 0;                  // Reed-Solomon check codewords (nsym)
    int totalCodewords = 0;
    const PlacementEntry* placement = nullptr;
    int placementSize = 0;
};

// Outcome of one decode.
struct DecodeResult {
    std::string text;                         // the decoded digits, when any
    std::vector<std::uint8_t> codewords;      // after correction (as read without one)
    std::vector<std::uint8_t> rawCodewords;   // as read from the matrix (hard decision)
    int corrected = 0;                        // positions changed by the correction
    int erasuresUsed = 0;                     // erasures of decodeSoft's successful attempt
    std::string error;  // "", "invalid_rows", "invalid_cols", "placement_oob",
                        // "ecc_failed", "ascii_failed" or "payload_invalid"
    bool ok = false;    // the text is exactly 16 digits and passed every check
};

// The square 14 x 14 symbol: 8 data and 10 check codewords.
const Profile& profile14x14();

// The rectangular 8 x 32 symbol: 10 data and 11 check codewords.
const Profile& profile8x32();

// Decodes a hard module matrix.
DecodeResult decode(const BitMatrix& bits, const Profile& profile);

// Decodes a probability matrix, erasing more and more of the least reliable
// codewords (at most maxErasures; 0 or less means as many as the symbol allows).
DecodeResult decodeSoft(const ProbabilityMatrix& probabilities, const Profile& profile,
                        int maxErasures);

}  // namespace orvel::dmdecode
