/*
 * Turns a module matrix of one of the two Profile sizes into the 16-digit text it carries. decode
 * takes dark/light modules and decodeSoft takes darkness probabilities. Both check the matrix
 * shape and that every placement entry lies inside it, OR each dark module's bit into its
 * codeword, correct with Reed-Solomon, read digit pairs and match the pattern. decodeSoft also
 * ranks codewords by reliability and retries with more and more of the weakest erased. It returns
 * the first attempt that keeps a check codeword in reserve and yields a valid payload. Failures
 * set DecodeResult.error and leave ok false.
 */
#include "dmdecode/dmdecode.h"

#include "dmdecode/detail/soft.h"
#include "dmdecode/gf256.h"
#include "dmdecode/placement_tables.h"
#include "dmdecode/reed_solomon.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <regex>

namespace orvel::dmdecode {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kPadCodeword = 129;   // ends the data; the rest is padding
// Codeword 130 + n stands for the two digits of n, for n = 0 ... 99.
constexpr int kDigitPairLow = 130;  // "00"
constexpr int kDigitPairHigh = 229; // "99"

// Probabilities are clamped before the logit so that 0 and 1 stay finite.
constexpr float kProbabilityFloor = 1e-6f;
constexpr float kProbabilityCeil = 0.999999f;

// The pattern is built once and shared by every call. With regex_match, the anchors require
// exactly 16 digits and nothing else.
const std::regex& uinPattern() {
    static const std::regex pattern("^\\d{16}$");
    return pattern;
}

// Shape checks shared by both entry points; returns the error word or "".
const char* shapeError(std::size_t rows, const std::vector<std::size_t>& widths,
                       const Profile& profile) {
    // Rows are checked before any width, so a matrix wrong in both reports invalid_rows.
    if (rows != static_cast<std::size_t>(profile.rows)) return "invalid_rows";
    for (std::size_t w : widths)
        if (w != static_cast<std::size_t>(profile.cols)) return "invalid_cols";
    return "";
}

template <class Row>
std::vector<std::size_t> rowWidths(const std::vector<Row>& m) {
    std::vector<std::size_t> widths;
    widths.reserve(m.size());
    for (const auto& row : m) widths.push_back(row.size());
    return widths;
}

bool inside(const PlacementEntry& e, const Profile& profile) {
    return e.row >= 0 && e.row < profile.rows && e.col >= 0 && e.col < profile.cols;
}

// Digit pairs up to the first pad codeword; false on any other value.
bool digitPayload(const Bytes& codewords, int dataCodewords, std::string& text) {
    text.clear();
    // Reading stops at the pad codeword or after dataCodewords values, so check codewords are
    // never read. For example, 175 gives pair 45 and appends "45". The 14x14 symbol's 8 data
    // codewords hold exactly 16 digits with no pad.
    for (int i = 0; i < dataCodewords; ++i) {
        const int v = codewords[i];
        if (v == kPadCodeword) break;
        if (v < kDigitPairLow || v > kDigitPairHigh) return false;
        const int pair = v - kDigitPairLow;
        text.push_back(static_cast<char>('0' + pair / 10));
        text.push_back(static_cast<char>('0' + pair % 10));
    }
    return true;
}

int countDifferences(const Bytes& a, const Bytes& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

}  // namespace

// ISO/IEC 16022 ECC 200 symbol attributes of the two sizes.
const Profile& profile14x14() {
    static const Profile p{"14x14", 14, 14, 8, 10, 18, placement14x14, 144};
    return p;
}

const Profile& profile8x32() {
    static const Profile p{"8x32", 8, 32, 10, 11, 21, placement8x32, 168};
    return p;
}

DecodeResult decode(const BitMatrix& bits, const Profile& profile) {
    static const std::regex& pattern = uinPattern();
    ensureTablesInit();
    DecodeResult result;
    if (const char* err = shapeError(bits.size(), rowWidths(bits), profile); *err) {
        result.error = err;
        return result;
    }

    Bytes read(static_cast<std::size_t>(profile.totalCodewords), 0);
    // An entry with bit 3 ORs in 0x80 >> 3 = 0x10. A codeword with no dark module stays 0.
    for (int i = 0; i < profile.placementSize; ++i) {
        const PlacementEntry& e = profile.placement[i];
        if (!inside(e, profile)) {
            result.error = "placement_oob";
            return result;
        }
        if (bits[e.row][e.col]) read[e.codeword] |= static_cast<std::uint8_t>(0x80u >> e.bit);
    }
    result.codewords = read;
    result.rawCodewords = read;

    Bytes work = read;
    // Correction runs on a copy so that the changed positions can be counted against the bytes as
    // read.
    if (rsDecode(work, profile.eccCodewords) != RSError::NoError) {
        result.error = "ecc_failed";
        return result;
    }
    result.corrected = countDifferences(work, read);
    result.codewords = work;

    std::string text;
    if (!digitPayload(work, profile.dataCodewords, text)) {
        result.error = "ascii_failed";
        return result;
    }
    result.text = text;
    if (std::regex_match(text, pattern)) {
        result.ok = true;
    } else {
        result.error = "payload_invalid";
    }
    return result;
}

namespace detail {

std::vector<int> softErasureCounts(const Profile& profile, int maxErasures) {
    const int ecc = profile.eccCodewords;
    // A cap of 0 or less, or one at or above ecc, falls back to ecc. Only even counts below ecc
    // are tried. With ecc 10 and no cap this gives 0, 2, 4, 6, 8; with a cap of 3 it gives 0, 2.
    const int cap = (maxErasures > 0 && maxErasures < ecc) ? maxErasures : ecc;
    // At least one check codeword stays unused: with every check codeword spent
    // on erasures any fill is a codeword and a wrong one cannot be detected.
    std::vector<int> counts;
    for (int g = 0; g <= cap && g < ecc; g += 2) counts.push_back(g);
    if (counts.empty()) counts.push_back(0);
    return counts;
}

int errorsOutside(const std::vector<std::uint8_t>& corrected, const std::vector<std::uint8_t>& read,
                  const std::vector<std::int32_t>& erasures) {
    int errors = 0;
    for (std::size_t i = 0; i < corrected.size(); ++i) {
        if (corrected[i] == read[i]) continue;
        if (std::find(erasures.begin(), erasures.end(), static_cast<std::int32_t>(i)) != erasures.end())
            continue;
        ++errors;
    }
    return errors;
}

std::vector<float> codewordReliabilities(const ProbabilityMatrix& probabilities,
                                         const Profile& profile) {
    // Infinity is the start value for the minimum. A codeword with no placement entry keeps it and
    // sorts after every other codeword.
    std::vector<float> reliability(static_cast<std::size_t>(profile.totalCodewords),
                                   std::numeric_limits<float>::infinity());
    for (int i = 0; i < profile.placementSize; ++i) {
        const PlacementEntry& e = profile.placement[i];
        const float p = probabilities[e.row][e.col];
        float r = 0.0f;  // a NaN module tells nothing: the weakest reliability
        if (!std::isnan(p)) {
            const float q = std::clamp(p, kProbabilityFloor, kProbabilityCeil);
            // This is the absolute log-odds. p = 0.5 gives 0 and p = 0.9 gives about 2.2, while p
            // = 0 or 1 is clamped to about 13.8 instead of infinity.
            r = std::fabs(std::log(q / (1.0f - q)));
        }
        reliability[e.codeword] = std::min(reliability[e.codeword], r);
    }
    return reliability;
}

}  // namespace detail

DecodeResult decodeSoft(const ProbabilityMatrix& probabilities, const Profile& profile,
                        int maxErasures) {
    static const std::regex& pattern = uinPattern();
    ensureTablesInit();
    DecodeResult result;
    if (const char* err = shapeError(probabilities.size(), rowWidths(probabilities), profile);
        *err) {
        result.error = err;
        return result;
    }
    // All entries are checked before any is read, because the loops below index the matrix with
    // them unchecked.
    for (int i = 0; i < profile.placementSize; ++i) {
        if (!inside(profile.placement[i], profile)) {
            result.error = "placement_oob";
            return result;
        }
    }

    Bytes hard(static_cast<std::size_t>(profile.totalCodewords), 0);
    for (int i = 0; i < profile.placementSize; ++i) {
        const PlacementEntry& e = profile.placement[i];
        // 0.5 and NaN read as light.
        if (probabilities[e.row][e.col] > 0.5f)
            hard[e.codeword] |= static_cast<std::uint8_t>(0x80u >> e.bit);
    }
    result.codewords = hard;
    result.rawCodewords = hard;

    const std::vector<float> reliability = detail::codewordReliabilities(probabilities, profile);
    // Codeword indices run from least to most reliable. stable_sort keeps ties in index order, so
    // among equal reliabilities lower indices are erased first.
    std::vector<std::int32_t> order(reliability.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return reliability[a] < reliability[b]; });

    std::string text;
    for (int g : detail::softErasureCounts(profile, maxErasures)) {
        Bytes work = hard;
        // The g least reliable codewords are erased. Each attempt starts again from the hard
        // bytes.
        const std::vector<std::int32_t> erasures(order.begin(), order.begin() + g);
        if (rsDecodeErasures(work, profile.eccCodewords, erasures) != RSError::NoError) continue;
        // Every erasure costs one check codeword and every error outside them two.
        // Spending them all leaves nothing to catch a wrong fill, which then
        // passes as a plausible UIN: keep one in reserve.
        if (2 * detail::errorsOutside(work, hard, erasures) + g >= profile.eccCodewords) continue;
        if (!digitPayload(work, profile.dataCodewords, text)) continue;
        if (!std::regex_match(text, pattern)) continue;
        result.text = text;
        // The count includes erased positions whose value changed, measured against the hard
        // decision.
        result.corrected = countDifferences(work, hard);
        result.erasuresUsed = g;
        result.codewords = std::move(work);
        result.ok = true;
        return result;
    }
    // Every attempt that fails, whatever the cause, ends here as ecc_failed, and codewords still
    // hold the hard bytes.
    result.error = "ecc_failed";
    return result;
}

}  // namespace orvel::dmdecode
