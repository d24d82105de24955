/*
 * Checks validUtf8 against a table of inputs. Valid text, including multi-byte characters and an
 * embedded NUL, passes unchanged, while each byte of a stray, overlong, surrogate, out-of-range or
 * cut-off sequence becomes one replacement character.
 */
#include "foundation/utf8.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(ValidUtf8, KeepsValidTextAndReplacesEachBadByte) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Camera 1", "Camera 1"},
        {"Микроскоп \xF0\x9F\x94\xAC", "Микроскоп \xF0\x9F\x94\xAC"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\x80", fffd},                                // stray continuation byte
        {"\xC0\xAF", fffd + fffd},                     // overlong '/'
        {"\xED\xA0\x80", fffd + fffd + fffd},          // surrogate half
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"ab\xE2\x82", "ab" + fffd + fffd},            // cut off at the end
        {std::string("x\0y", 3), std::string("x\0y", 3)},
    };
    // Streaming c.in names the failing case in the message, even when it holds the bad bytes
    // themselves.
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvel
