// Writes the committed fixture symbols of tests/data/dmdecode with the
// independent encoder (libdmtx), one text grid per symbol plus a manifest.
//
//   build/tests/dmdecode/dmdecode_make_fixtures tests/data/dmdecode
#include "support/dmtx/dmtx_encoder.h"

#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace orvel::testsupport;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <output folder>\n";
        return 2;
    }
    const std::string dir = argv[1];
    // A fixed seed gives the same generator sequence on every run, so the randomUin items are
    // drawn the same way each time the fixtures are remade.
    std::mt19937 rng(16022);
    struct Item { std::string text; SymbolSize size; };
    std::vector<Item> items{
        {"1234567890123456", SymbolSize::Square14},
        {"1234567890123456", SymbolSize::Rect8x32},  // data ends with padding
        {randomUin(rng), SymbolSize::Square14},
        {randomUin(rng), SymbolSize::Square14},
        {randomUin(rng), SymbolSize::Rect8x32},
        {randomUin(rng), SymbolSize::Rect8x32},
        {"123456789012", SymbolSize::Square14},       // 12-digit payload
        {"987654321098", SymbolSize::Rect8x32},
    };
    // The manifest gets one line per item, in the order of items: the grid's file name, its size
    // tag and the encoded text.
    std::ofstream manifest(dir + "/symbols.txt");
    manifest << "# file size text (made by dmdecode_make_fixtures with libdmtx)\n";
    for (const Item& item : items) {
        const bool square = item.size == SymbolSize::Square14;
        const std::string size = square ? "14x14" : "8x32";
        auto m = encodeDataMatrix(item.text, item.size);
        // An encoding failure exits with 1 at once, so grids and manifest lines written for
        // earlier items stay on disk.
        if (!m) {
            std::cerr << "cannot encode " << item.text << "\n";
            return 1;
        }
        // The size prefix keeps the same text in two sizes apart, as for the first two items,
        // which share "1234567890123456".
        const std::string file = (square ? "sq14_" : "rect8x32_") + item.text + ".txt";
        // The temporary stream is closed at the end of this statement, so each grid file is
        // complete before the next item.
        std::ofstream(dir + "/" + file) << matrixToText(*m);
        manifest << file << " " << size << " " << item.text << "\n";
    }
    return 0;
}
