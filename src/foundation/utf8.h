#pragma once
// Text from outside (device names, driver and OS strings) made safe for JSON.

#include <string>
#include <string_view>

namespace orvel {

// The text with every byte that does not belong to a well-formed UTF-8 sequence
// (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF,
// cut-off sequences) replaced by U+FFFD; valid text comes back unchanged.
std::string validUtf8(std::string_view text);

}  // namespace orvel
