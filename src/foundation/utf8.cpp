/*
 * Walks the text one sequence at a time, copying each well-formed UTF-8 sequence and replacing
 * each byte that starts none.
 */
#include "foundation/utf8.h"

#include <cstdint>

namespace orvel {

namespace {

// Length of the well-formed sequence at p (RFC 3629 table), 0 when there is none.
size_t sequenceLength(const unsigned char* p, size_t left) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    // Lead bytes C0, C1 and F5 and above fall through to 0. The narrowed second-byte ranges below
    // rule out overlong forms, surrogates and values above U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = sequenceLength(p + i, text.size() - i);
        // Only one byte is dropped per failure, so a cut-off E2 82 yields two replacements: first
        // for E2, then for the stray 82.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.data() + i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace orvel
