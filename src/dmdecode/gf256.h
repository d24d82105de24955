#pragma once
// Arithmetic in GF(2^8) as ISO/IEC 16022 defines it for ECC 200: modulus
// polynomial x^8 + x^5 + x^3 + x^2 + 1 (0x12D), primitive element alpha = 2.
//
// Polynomials are byte vectors; the storage order is given per function.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::dmdecode {

// alpha^(i mod 255) for i = 0 ... 509, the powers written twice so that a sum of
// two logarithms needs no reduction; entries 510 and 511 are 0 and never read.
extern std::uint8_t gfExp[512];
// gfLog[alpha^i] = i; gfLog[0] = 0 is never used as a logarithm.
extern std::uint8_t gfLog[256];

// Fills gfExp and gfLog once, thread-safely; later calls do nothing.
void ensureTablesInit();

// Product; 0 when either operand is 0. The tables must be filled.
inline std::uint8_t gfMul(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return gfExp[gfLog[a] + gfLog[b]];
}

// a / b; throws std::runtime_error("gf256: division by zero") when b is 0.
std::uint8_t gfDiv(std::uint8_t a, std::uint8_t b);

// a^k for k >= 0; a^0 is 1 even for a = 0.
std::uint8_t gfPow(std::uint8_t a, int k);

// Multiplicative inverse; throws std::runtime_error("gf256: inverse of zero") for 0.
std::uint8_t gfInverse(std::uint8_t a);

// Value at x of a polynomial stored highest power first (Horner); empty gives 0.
std::uint8_t polyEval(const std::vector<std::uint8_t>& coefficients, std::uint8_t x);
std::uint8_t polyEval(const std::uint8_t* coefficients, std::size_t length, std::uint8_t x);

// Value at x of a polynomial stored lowest power first; empty gives 0.
std::uint8_t polyEvalAsc(const std::vector<std::uint8_t>& coefficients, std::uint8_t x);

// Product of two polynomials (either storage order, the same for both);
// empty when either is empty.
std::vector<std::uint8_t> polyMul(const std::vector<std::uint8_t>& p,
                                  const std::vector<std::uint8_t>& q);

}  // namespace orvel::dmdecode
