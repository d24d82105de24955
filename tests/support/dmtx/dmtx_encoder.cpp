/*
 * Wraps libdmtx to produce reference Data Matrix symbols as boolean module grids with row 0 at the
 * top. It also converts those grids to and from a '#'/'.' text form used for committed fixtures,
 * and randomUin supplies random 16-digit payloads.
 */
#include "support/dmtx/dmtx_encoder.h"

#include <dmtx.h>

#include <sstream>

namespace orvel::testsupport {

std::optional<ModuleMatrix> encodeDataMatrix(const std::string& text, SymbolSize size) {
    DmtxEncode* enc = dmtxEncodeCreate();
    if (!enc) return std::nullopt;
    dmtxEncodeSetProp(enc, DmtxPropSizeRequest,
                      size == SymbolSize::Square14 ? DmtxSymbol14x14 : DmtxSymbol8x32);
    dmtxEncodeSetProp(enc, DmtxPropScheme, DmtxSchemeAscii);
    // A module size of 1 and no margin make each image pixel exactly one module with no quiet
    // zone, so pixels map straight onto the module grid.
    dmtxEncodeSetProp(enc, DmtxPropModuleSize, 1);
    dmtxEncodeSetProp(enc, DmtxPropMarginSize, 0);
    std::vector<unsigned char> bytes(text.begin(), text.end());
    // Text that does not fit the requested size makes the encode fail, which is reported as
    // nullopt.
    if (dmtxEncodeDataMatrix(enc, static_cast<int>(bytes.size()), bytes.data()) != DmtxPass) {
        dmtxEncodeDestroy(&enc);
        return std::nullopt;
    }
    const int rows = enc->region.symbolRows;
    const int cols = enc->region.symbolCols;
    ModuleMatrix m(rows, std::vector<bool>(cols, false));
    // The encoder's image has its origin at the bottom-left corner.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int value = 0;
            // The y coordinate is flipped so that module row 0 reads the top image row. A
            // channel-0 value below 128 counts as dark.
            dmtxImageGetPixelValue(enc->image, c, rows - 1 - r, 0, &value);
            m[r][c] = value < 128;
        }
    }
    dmtxEncodeDestroy(&enc);
    return m;
}

std::string randomUin(std::mt19937& rng) {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string s(16, '0');
    for (char& ch : s) ch = static_cast<char>('0' + digit(rng));
    return s;
}

std::string matrixToText(const ModuleMatrix& m) {
    std::string out;
    for (const auto& row : m) {
        for (bool dark : row) out += dark ? '#' : '.';
        out += '\n';
    }
    return out;
}

ModuleMatrix matrixFromText(const std::string& text) {
    ModuleMatrix m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Empty lines are skipped, and any character other than '#' or '.', such as a trailing
        // '\r', is dropped; row lengths are not checked against each other.
        if (line.empty()) continue;
        std::vector<bool> row;
        for (char ch : line) {
            if (ch == '#') row.push_back(true);
            else if (ch == '.') row.push_back(false);
        }
        m.push_back(std::move(row));
    }
    return m;
}

}  // namespace orvel::testsupport
