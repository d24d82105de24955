#pragma once
// Fixture symbols for the decoder tests: the committed libdmtx symbols of
// tests/data/dmdecode, probability grids made from bit grids, and symbols
// built from chosen codewords (payload edge cases the encoder cannot make).

#include "dmdecode/dmdecode.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvel::testsupport {

// One committed symbol of tests/data/dmdecode/symbols.txt.
struct FixtureSymbol {
    std::string file;
    const dmdecode::Profile* profile = nullptr;
    std::string text;
    dmdecode::BitMatrix bits;
};

// Every symbol of the manifest; an unreadable fixture fails the calling test.
std::vector<FixtureSymbol> loadFixtureSymbols();

// Dark modules get `dark`, light ones `light`.
dmdecode::ProbabilityMatrix toProbabilities(const dmdecode::BitMatrix& bits, float dark = 0.9f,
                                            float light = 0.1f);

// Writes a codeword's eight modules through the profile's placement.
void writeCodeword(dmdecode::BitMatrix& bits, const dmdecode::Profile& profile, int index,
                   std::uint8_t value);

// A symbol with the given data codewords, their check codewords and the fixed
// edges, laid out through the profile's placement.
dmdecode::BitMatrix symbolFromData(const std::vector<std::uint8_t>& data,
                                   const dmdecode::Profile& profile);

// Matrices of the profile's shape filled with one value.
dmdecode::BitMatrix blankBits(const dmdecode::Profile& profile);

}  // namespace orvel::testsupport
