// Code page 866 conversion for the DBF output: DBF readers show these bytes
// as they are, so a wrong byte is a wrong letter on the customer's screen.
#include <iconv.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "cli/dbf.h"

namespace orvel::giis {
namespace {

TEST(Cp866, Table) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ascii", "Hello, 585!", "Hello, 585!"},
        {"cyrillic word then digits", "Кольцо 585", "\x8A\xAE\xAB\xEC\xE6\xAE 585"},
        {"alphabet ends", "АЯаяпр", "\x80\x9F\xA0\xEF\xAF\xE0"},
        {"io", "ёЁ", "\xF1\xF0"},
        {"numero and degree", "№5 20°", "\xFC" "5 20\xF8"},
        {"no-break space", "1\xC2\xA0г", "1\xFF\xA3"},
        {"guillemets", "«Ромашка»", "\"\x90\xAE\xAC\xA0\xE8\xAA\xA0\""},
        {"dashes and minus", "a–b—c−d", "a-b-c-d"},
        {"tab and line break", "a\tb\n", "a?b?"},
        {"delete", "\x7F", "?"},
        {"cjk", "金", "?"},
        {"emoji", "x😀y", "x?y"},
        {"ukrainian and belarusian letters", "ЄЇЎ", "???"},
        {"lead byte at the end", "a\xD0", "a?"},
        {"lead byte before plain byte", "\xD0" "A", "?A"},
        {"three-byte sequence cut short", "\xE2\x80x", "??x"},
        {"stray continuation", "\x80\xBF", "??"},
        {"bytes no UTF-8 text has", "\xF8\xFF", "??"},
        {"overlong slash accepted", "\xC0\xAF", "/"},
        {"overlong letter accepted", "\xC1\x81", "A"},
        {"overlong control", "\xC0\x80\xE0\x80\x8A", "??"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cp866FromUtf8(c.in), c.out) << c.what;
}

std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// glibc's CP866 byte for one code point, or -1 when it has none.
int iconvByte(iconv_t cd, const std::string& in) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[8];
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) return -1;
    if (dst - buf != 1) return -1;
    return static_cast<unsigned char>(buf[0]);
}

// Every code point against glibc: where both map a character they agree;
// where only glibc maps it, the character is one this table leaves out on
// purpose (box drawing, the Ukrainian and Belarusian letters, a few signs) or
// a control character; where only this table maps it, it is one of the
// look-alike substitutions.
TEST(Cp866, AgreesWithGlibcOverAllCodePoints) {
    iconv_t cd = iconv_open("CP866", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    const std::set<uint32_t> substitutions = {0x00AB, 0x00BB, 0x2013, 0x2014, 0x2212};
    int agreed = 0;
    std::set<uint32_t> leftOut;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string in = utf8(cp);
        const std::string ours = cp866FromUtf8(in);
        ASSERT_EQ(ours.size(), 1u) << std::hex << cp;
        const auto b = static_cast<unsigned char>(ours[0]);
        const int theirs = iconvByte(cd, in);
        if (substitutions.count(cp) != 0) {
            EXPECT_EQ(theirs, -1) << std::hex << cp;
            EXPECT_EQ(b, cp == 0x00AB || cp == 0x00BB ? '"' : '-') << std::hex << cp;
        } else if (theirs < 0) {
            ASSERT_EQ(b, '?') << std::hex << cp;
        } else if (theirs < 0x20 || theirs == 0x7F) {
            ASSERT_EQ(b, '?') << std::hex << cp;
        } else if (b == '?' && theirs != '?') {
            leftOut.insert(cp);
        } else {
            ASSERT_EQ(b, theirs) << std::hex << cp;
            ++agreed;
        }
    }
    iconv_close(cd);
    // Printable ASCII, 64 letters А..я, Ё, ё, №, °, no-break space.
    EXPECT_EQ(agreed, 95 + 64 + 5);
    for (uint32_t cp : {0x0404u, 0x0407u, 0x040Eu, 0x0454u, 0x0457u, 0x045Eu}) {
        EXPECT_EQ(leftOut.count(cp), 1u) << std::hex << cp;
    }
    for (uint32_t cp : leftOut) {
        const bool boxOrBlock = cp >= 0x2500 && cp <= 0x25FF;
        const bool otherLetter = cp >= 0x0400 && cp <= 0x045F;
        const bool sign = cp == 0x00A4 || cp == 0x00B7 || cp == 0x2219 || cp == 0x221A;
        EXPECT_TRUE(boxOrBlock || otherLetter || sign) << std::hex << cp;
        if (otherLetter) {
            EXPECT_FALSE(cp >= 0x0410 && cp <= 0x044F) << std::hex << cp;
            EXPECT_NE(cp, 0x0401u);
            EXPECT_NE(cp, 0x0451u);
        }
    }
}

}  // namespace
}  // namespace orvel::giis
