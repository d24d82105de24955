/*
 * Builds the decoder tests' input symbols: it loads the committed fixtures listed in a manifest,
 * turns bit grids into probability grids, and assembles symbols from chosen data codewords.
 * symbolFromData adds Reed-Solomon check codewords, draws the fixed edge patterns, then lays every
 * codeword out through writeCodeword and the profile's placement table.
 */
#include "support/dmsymbols/dm_symbols.h"

#include "support/dmsymbols/rs_test_encoder.h"
#include "support/dmtx/dmtx_encoder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include "support/paths/paths.h"

namespace orvel::testsupport {

std::vector<FixtureSymbol> loadFixtureSymbols() {
    const std::string dir = testsupport::testDataDir() + "/dmdecode/";
    std::ifstream manifest(dir + "symbols.txt");
    if (!manifest) throw std::runtime_error("missing fixture manifest " + dir + "symbols.txt");
    std::vector<FixtureSymbol> out;
    std::string line;
    while (std::getline(manifest, line)) {
        // Blank lines and lines starting with # are comments in the manifest.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        FixtureSymbol s;
        std::string size;
        // Each manifest line holds a file name, a size word and the expected text, split on
        // whitespace, so the text itself cannot contain spaces.
        fields >> s.file >> size >> s.text;
        // Only the exact word 8x32 selects the rectangular profile; any other word, including a
        // missing one, falls back to 14x14.
        s.profile = size == "8x32" ? &dmdecode::profile8x32() : &dmdecode::profile14x14();
        std::ifstream in(dir + s.file);
        if (!in) throw std::runtime_error("missing fixture " + s.file);
        std::stringstream text;
        text << in.rdbuf();
        s.bits = matrixFromText(text.str());
        out.push_back(std::move(s));
    }
    return out;
}

dmdecode::ProbabilityMatrix toProbabilities(const dmdecode::BitMatrix& bits, float dark,
                                            float light) {
    dmdecode::ProbabilityMatrix p;
    for (const auto& row : bits) {
        std::vector<float> r;
        for (bool b : row) r.push_back(b ? dark : light);
        p.push_back(std::move(r));
    }
    return p;
}

void writeCodeword(dmdecode::BitMatrix& bits, const dmdecode::Profile& profile, int index,
                   std::uint8_t value) {
    for (int i = 0; i < profile.placementSize; ++i) {
        const auto& e = profile.placement[i];
        // Bit 0 of a placement entry is the codeword's most significant bit, so for value 0x80
        // only the module tagged bit 0 turns dark. All entries are scanned, and an index the
        // profile never places writes nothing.
        if (e.codeword == index) bits[e.row][e.col] = (value >> (7 - e.bit)) & 1;
    }
}

dmdecode::BitMatrix blankBits(const dmdecode::Profile& profile) {
    return dmdecode::BitMatrix(profile.rows, std::vector<bool>(profile.cols, false));
}

dmdecode::BitMatrix symbolFromData(const std::vector<std::uint8_t>& data,
                                   const dmdecode::Profile& profile) {
    // block is the data followed by profile.eccCodewords check codewords, indexed the same way as
    // the placement's codeword numbers.
    const auto block = rsEncode(data, profile.eccCodewords);
    auto bits = blankBits(profile);
    const int H = profile.rows, W = profile.cols;
    // Left column and bottom row are solid, the right column is dark on odd rows and the top row
    // on even columns. With 14 rows, the top-left module and the bottom-right module (row 13) both
    // end up dark.
    for (int r = 0; r < H; ++r) {
        bits[r][0] = true;
        bits[r][W - 1] = r % 2 == 1;
    }
    for (int c = 0; c < W; ++c) {
        bits[0][c] = c % 2 == 0;
        bits[H - 1][c] = true;
    }
    // Columns 15 and 16 of the 8x32 symbol get an alternating column and a solid column between
    // its two halves.
    if (H == 8 && W == 32) {
        for (int r = 0; r < H; ++r) {
            bits[r][15] = r % 2 == 1;
            bits[r][16] = true;
        }
    }
    // Codewords are written after the edges; any placed codeword beyond block.size() keeps its
    // light modules.
    for (int i = 0; i < static_cast<int>(block.size()); ++i) writeCodeword(bits, profile, i, block[i]);
    return bits;
}

}  // namespace orvel::testsupport
