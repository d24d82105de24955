#pragma once
// Systematic ECC 200 Reed-Solomon encoder for tests: appends nsym check
// codewords (generator roots alpha^1 ... alpha^nsym) to the data codewords.
// It is checked against the independent encoder's check codewords before the
// tests use it for blocks that encoder cannot produce.

#include "dmdecode/gf256.h"

#include <cstdint>
#include <vector>

namespace orvel::testsupport {

inline std::vector<std::uint8_t> rsEncode(const std::vector<std::uint8_t>& data, int nsym) {
    using namespace dmdecode;
    ensureTablesInit();
    std::vector<std::uint8_t> gen{1};
    for (int i = 1; i <= nsym; ++i) gen = polyMul(gen, {1, gfExp[i]});
    // Remainder of data(x) * x^nsym divided by the monic generator.
    std::vector<std::uint8_t> rem(data);
    rem.resize(data.size() + static_cast<std::size_t>(nsym), 0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint8_t coef = rem[i];
        if (coef == 0) continue;
        for (std::size_t j = 1; j < gen.size(); ++j) rem[i + j] ^= gfMul(gen[j], coef);
    }
    std::vector<std::uint8_t> block(data);
    block.insert(block.end(), rem.begin() + static_cast<std::ptrdiff_t>(data.size()), rem.end());
    return block;
}

}  // namespace orvel::testsupport
