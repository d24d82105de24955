/*
 * Corrects one Reed-Solomon block in place. rsDecode handles errors only: syndromes,
 * Berlekamp-Massey for the locator, a Chien search for positions, a linear solve for values and a
 * final syndrome check. rsDecodeErasures zeroes the listed bytes and folds them out of the
 * syndromes as Forney syndromes. It then finds the remaining errors the same way and computes all
 * errata values with the Forney formula from the errata locator and evaluator.
 */
#include "dmdecode/reed_solomon.h"

#include "dmdecode/gf256.h"

#include <algorithm>
#include <cstddef>

namespace orvel::dmdecode {

namespace {

using Bytes = std::vector<std::uint8_t>;

// S_i = c(alpha^(i+1)), i = 0 ... nsym-1.
Bytes syndromes(const Bytes& block, int nsym) {
    Bytes s(static_cast<std::size_t>(nsym));
    for (int i = 0; i < nsym; ++i) s[i] = polyEval(block, gfExp[i + 1]);
    return s;
}

bool allZero(const Bytes& v) {
    return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

// Locator of the byte at index p in a block of n bytes.
std::uint8_t locator(int n, int p) { return gfExp[(n - 1 - p) % 255]; }

// Solves sum_k X_k^(r+1) e_k = S_r, r = 0 ... L-1, by Gauss-Jordan elimination.
bool solveErrorValues(const Bytes& X, const Bytes& S, Bytes& values) {
    const std::size_t L = X.size(), w = L + 1;
    Bytes m(L * w);  // row-major augmented matrix
    auto at = [&](std::size_t r, std::size_t c) -> std::uint8_t& { return m[r * w + c]; };
    for (std::size_t r = 0; r < L; ++r) {
        for (std::size_t k = 0; k < L; ++k) at(r, k) = gfPow(X[k], static_cast<int>(r + 1));
        at(r, L) = S[r];
    }
    for (std::size_t k = 0; k < L; ++k) {
        std::size_t pivot = k;
        while (pivot < L && at(pivot, k) == 0) ++pivot;
        // If a column has no nonzero entry at or below the diagonal, the system has no unique
        // solution.
        if (pivot == L) return false;
        if (pivot != k)
            for (std::size_t c = 0; c < w; ++c) std::swap(at(pivot, c), at(k, c));
        const std::uint8_t inv = gfInverse(at(k, k));
        for (std::size_t c = k; c < w; ++c) at(k, c) = gfMul(at(k, c), inv);
        for (std::size_t r = 0; r < L; ++r) {
            const std::uint8_t f = at(r, k);
            if (r == k || f == 0) continue;
            for (std::size_t c = k; c < w; ++c) at(r, c) ^= gfMul(f, at(k, c));
        }
    }
    values.resize(L);
    for (std::size_t k = 0; k < L; ++k) values[k] = at(k, L);
    return true;
}

}  // namespace

std::string rsErrorString(RSError error) {
    switch (error) {
        case RSError::NoError: return "no error";
        case RSError::TooManyErrors: return "rs: too many errors to correct";
        case RSError::SyndromeCheckFailed: return "rs: syndrome check failed after correction";
        case RSError::SingularMatrix: return "rs: singular matrix in Gaussian elimination";
    }
    return "rs: unknown error";
}

RSError rsDecode(Bytes& codewords, int nsym) {
    ensureTablesInit();
    // With no check codewords nothing can be tested, so the block is accepted unchanged. All-zero
    // syndromes mean the block already is a codeword.
    if (nsym <= 0) return RSError::NoError;
    const int n = static_cast<int>(codewords.size());
    const Bytes S = syndromes(codewords, nsym);
    if (allZero(S)) return RSError::NoError;

    // Berlekamp-Massey; Lambda and B lowest power first.
    Bytes lambda(nsym + 1, 0), prev(nsym + 1, 0);
    lambda[0] = 1;
    prev[0] = 1;
    int L = 0, m = 1;
    std::uint8_t b = 1;
    Bytes t(lambda.size());
    for (int r = 0; r < nsym; ++r) {
        std::uint8_t d = S[r];
        // d is the discrepancy between S_r and what the current locator predicts from the previous
        // L syndromes.
        for (int i = 1; i <= L; ++i) d ^= gfMul(lambda[i], S[r - i]);
        if (d == 0) {
            ++m;
            continue;
        }
        t = lambda;
        const std::uint8_t coef = gfDiv(d, b);
        if (m <= nsym)
            for (int j = 0; j <= nsym - m; ++j) lambda[m + j] ^= gfMul(coef, prev[j]);
        // The locator length grows only when 2L <= r. The old Lambda then becomes B and its
        // discrepancy becomes b, and the shift m restarts at 1.
        if (r < 2 * L) {
            ++m;
        } else {
            prev = t;
            L = r + 1 - L;
            m = 1;
            b = d;
        }
    }
    // More than nsym/2 errors are beyond this decoder; nsym = 10 allows 5.
    if (L == 0 || 2 * L > nsym) return RSError::TooManyErrors;
    lambda.resize(L + 1);

    // Chien search: position j is in error when Lambda(X_j^-1) = 0.
    std::vector<int> positions;
    Bytes X;
    for (int j = 0; j < n; ++j) {
        // gfExp[256 - n + j] is the inverse of the locator alpha^(n-1-j). Because n <= 255, the
        // index stays within 1 ... 255.
        if (polyEvalAsc(lambda, gfExp[256 - n + j]) == 0) {
            positions.push_back(j);
            X.push_back(locator(n, j));
        }
    }
    // A root count different from the locator's degree means Lambda does not describe errors
    // inside this block.
    if (static_cast<int>(positions.size()) != L) return RSError::TooManyErrors;

    Bytes values;
    if (L == 1) {
        values = {gfMul(S[0], gfInverse(X[0]))};
    } else if (!solveErrorValues(X, S, values)) {
        return RSError::TooManyErrors;
    }
    for (int k = 0; k < L; ++k) codewords[positions[k]] ^= values[k];
    // The recheck catches a locator that fit the syndromes but left a block that is still no
    // codeword.
    return allZero(syndromes(codewords, nsym)) ? RSError::NoError : RSError::SyndromeCheckFailed;
}

RSError rsDecodeErasures(Bytes& codewords, int nsym, const std::vector<std::int32_t>& erasures) {
    ensureTablesInit();
    const int n = static_cast<int>(codewords.size());
    std::vector<int> kept;
    for (std::int32_t p : erasures)
        if (p >= 0 && p < n && std::find(kept.begin(), kept.end(), p) == kept.end())
            kept.push_back(p);
    const int e = static_cast<int>(kept.size());
    if (e > nsym) return RSError::TooManyErrors;
    if (e == 0) return rsDecode(codewords, nsym);

    // The erased bytes are zeroed first, so their unknown values become errata values solved for
    // below.
    for (int p : kept) codewords[p] = 0;
    const Bytes S = syndromes(codewords, nsym);
    if (allZero(S)) return RSError::NoError;

    // Forney syndromes: the first nsym - e entries no longer see the erasures.
    Bytes F = S;
    if (nsym > 1) {
        for (int p : kept) {
            const std::uint8_t x = locator(n, p);
            // Each erasure's locator is folded into F by a multiply-and-shift step. After all e
            // folds, the first nsym - e entries depend only on errors outside the erasures.
            for (int j = 0; j + 1 < nsym; ++j) F[j] = gfMul(F[j], x) ^ F[j + 1];
        }
    }

    // Error locator of the remaining errors; highest power first.
    Bytes err{1}, old{1};
    // Berlekamp-Massey runs on the Forney syndromes only, with err and old stored highest power
    // first. old gains a trailing 0 each round, which is a multiplication by x.
    for (int K = 0; K < nsym - e; ++K) {
        std::uint8_t delta = F[K];
        const int len = static_cast<int>(err.size());
        for (int j = 1; j < len; ++j) delta ^= gfMul(err[len - 1 - j], F[K - j]);
        old.push_back(0);
        if (delta != 0) {
            // When the shifted old is longer, the roles swap: old becomes err divided by delta,
            // and err becomes old scaled by delta.
            if (old.size() > err.size()) {
                Bytes scaled(old.size());
                for (std::size_t i = 0; i < old.size(); ++i) scaled[i] = gfMul(old[i], delta);
                const std::uint8_t inv = gfInverse(delta);
                old.resize(err.size());
                for (std::size_t i = 0; i < err.size(); ++i) old[i] = gfMul(err[i], inv);
                err = std::move(scaled);
            }
            // err += old * delta, aligned at the constant ends.
            if (old.size() > err.size()) err.insert(err.begin(), old.size() - err.size(), 0);
            const std::size_t shift = err.size() - old.size();
            for (std::size_t i = 0; i < old.size(); ++i) err[shift + i] ^= gfMul(old[i], delta);
        }
    }
    std::size_t lead = 0;
    while (lead < err.size() && err[lead] == 0) ++lead;
    err.erase(err.begin(), err.begin() + static_cast<std::ptrdiff_t>(lead));
    const int nu = static_cast<int>(err.size()) - 1;

    // Each error costs two check codewords, each erasure one.
    if (2 * nu + e > nsym) return RSError::TooManyErrors;

    std::vector<int> errata = kept;
    const Bytes errRev(err.rbegin(), err.rend());
    int found = 0;
    for (int i = 0; i < n; ++i) {
        // errRev read highest power first is x^nu err(1/x). It has a root at alpha^i exactly when
        // err has one at alpha^-i, which names the byte n - 1 - i.
        if (polyEval(errRev, gfExp[i % 255]) == 0) {
            errata.push_back(n - 1 - i);
            ++found;
        }
    }
    if (found != nu) return RSError::TooManyErrors;

    // Errata locator Gamma = prod (X_k x + 1) and evaluator W, highest power first.
    Bytes X(errata.size());
    Bytes gamma{1};
    for (std::size_t k = 0; k < errata.size(); ++k) {
        X[k] = locator(n, errata[k]);
        // Bytes{X, 1} is X x + 1 stored highest first. The product Gamma has the inverses of the
        // errata locators as roots.
        gamma = polyMul(gamma, Bytes{X[k], 1});
    }
    Bytes shifted(nsym + 1);
    shifted[nsym] = 0;
    for (int i = 0; i < nsym; ++i) shifted[nsym - 1 - i] = S[i];
    const Bytes product = polyMul(shifted, gamma);
    // The last gamma.size() coefficients are the low-order terms of S(x) Gamma(x), that is, the
    // product modulo x^(deg Gamma + 1).
    const Bytes W(product.end() - static_cast<std::ptrdiff_t>(gamma.size()), product.end());

    Bytes values(errata.size());
    for (std::size_t k = 0; k < errata.size(); ++k) {
        const std::uint8_t Y = gfInverse(X[k]);
        std::uint8_t D = 1;
        for (std::size_t j = 0; j < errata.size(); ++j)
            if (j != k) D = gfMul(D, gfMul(Y, X[j]) ^ 1);
        if (D == 0) return RSError::SingularMatrix;
        values[k] = gfDiv(polyEval(W, Y), D);
    }
    for (std::size_t k = 0; k < errata.size(); ++k) codewords[errata[k]] ^= values[k];
    return allZero(syndromes(codewords, nsym)) ? RSError::NoError : RSError::SyndromeCheckFailed;
}

}  // namespace orvel::dmdecode
