#pragma once
// An independent Data Matrix ECC 200 encoder for test fixtures (libdmtx).
//
// Symbols made with our own placement tables would hide a fault in them, so
// every fixture symbol comes from this encoder.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvel::testsupport {

enum class SymbolSize { Square14, Rect8x32 };

// Module matrix without quiet zone: row 0 is the top of the symbol, column 0
// its left edge, true is a dark module (the solid L runs along the left column
// and the bottom row).
using ModuleMatrix = std::vector<std::vector<bool>>;

// Encodes text in the given size; nullopt when it does not fit.
std::optional<ModuleMatrix> encodeDataMatrix(const std::string& text, SymbolSize size);

// A random 16-digit UIN (digits only, leading zeros allowed).
std::string randomUin(std::mt19937& rng);

// Text form: one line per row, '#' dark and '.' light.
std::string matrixToText(const ModuleMatrix& m);
ModuleMatrix matrixFromText(const std::string& text);

}  // namespace orvel::testsupport
