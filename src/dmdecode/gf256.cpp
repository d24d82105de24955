/*
 * Builds the exponent and logarithm tables of GF(2^8) and the arithmetic that runs on them.
 * ensureTablesInit must run before anything here or gfMul, since all of them index gfExp and
 * gfLog. Multiplication, division, powers and inverses become sums and differences of logarithms.
 */
#include "dmdecode/gf256.h"

#include <mutex>
#include <stdexcept>

namespace orvel::dmdecode {

std::uint8_t gfExp[512];
std::uint8_t gfLog[256];

namespace {
constexpr unsigned kModulus = 0x12D;  // x^8 + x^5 + x^3 + x^2 + 1
}

void ensureTablesInit() {
    static std::once_flag once;
    // call_once makes concurrent first callers wait until the tables are complete.
    std::call_once(once, [] {
        unsigned a = 1;
        for (int i = 0; i < 255; ++i) {
            gfExp[i] = static_cast<std::uint8_t>(a);
            gfExp[i + 255] = static_cast<std::uint8_t>(a);
            gfLog[a] = static_cast<std::uint8_t>(i);
            a <<= 1;
            // Doubling past 255 sets bit 8, and XOR with the modulus clears it and reduces. For
            // example, 0x80 doubled is 0x100, which becomes 0x2D.
            if (a >= 256) a ^= kModulus;
        }
        gfExp[510] = 0;
        gfExp[511] = 0;
        gfLog[0] = 0;
    });
}

std::uint8_t gfDiv(std::uint8_t a, std::uint8_t b) {
    if (b == 0) throw std::runtime_error("gf256: division by zero");
    if (a == 0) return 0;
    // Adding 255 keeps the index positive: log a - log b + 255 lies in 1 ... 509.
    return gfExp[gfLog[a] + 255 - gfLog[b]];
}

std::uint8_t gfPow(std::uint8_t a, int k) {
    if (k == 0) return 1;
    if (a == 0) return 0;
    return gfExp[(static_cast<long long>(gfLog[a]) * k) % 255];
}

std::uint8_t gfInverse(std::uint8_t a) {
    if (a == 0) throw std::runtime_error("gf256: inverse of zero");
    // 255 - log a is the logarithm of the inverse. For a = 1 it is 255, which the doubled table
    // maps to 1.
    return gfExp[255 - gfLog[a]];
}

std::uint8_t polyEval(const std::uint8_t* p, std::size_t length, std::uint8_t x) {
    if (length == 0) return 0;
    if (x == 0) return p[length - 1];
    // Horner's rule with x kept as a logarithm: one table step per coefficient.
    const unsigned lx = gfLog[x];
    std::uint8_t r = p[0];
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t rx = r == 0 ? 0 : gfExp[gfLog[r] + lx];
        r = static_cast<std::uint8_t>(rx ^ p[i]);
    }
    return r;
}

std::uint8_t polyEval(const std::vector<std::uint8_t>& p, std::uint8_t x) {
    return polyEval(p.data(), p.size(), x);
}

std::uint8_t polyEvalAsc(const std::vector<std::uint8_t>& p, std::uint8_t x) {
    std::uint8_t r = 0;
    std::uint8_t power = 1;
    for (std::uint8_t c : p) {
        r ^= gfMul(c, power);
        power = gfMul(power, x);
    }
    return r;
}

std::vector<std::uint8_t> polyMul(const std::vector<std::uint8_t>& p,
                                  const std::vector<std::uint8_t>& q) {
    if (p.empty() || q.empty()) return {};
    std::vector<std::uint8_t> r(p.size() + q.size() - 1, 0);
    for (std::size_t j = 0; j < q.size(); ++j)
        for (std::size_t i = 0; i < p.size(); ++i) r[i + j] ^= gfMul(p[i], q[j]);
    return r;
}

}  // namespace orvel::dmdecode
