#pragma once
// Limits checked on a registry answer before the HTML parser sees it. The
// parser's costs grow faster than the page in a few known ways (recursive tree
// destruction, attribute de-duplication per tag, cloning of open formatting
// elements), so a page that could trigger them is refused outright.

#include <cstddef>
#include <string_view>

namespace orvel::giis::detail {

inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
inline constexpr size_t kMaxStartTags = 8000;
// Each stray end tag walks the open elements, as deep as kMaxStartTags.
inline constexpr size_t kMaxEndTags = 8000;
inline constexpr size_t kMaxAttributesPerTag = 256;
inline constexpr size_t kMaxUnclosedFormatting = 64;

// True when `html` exceeds one of the limits above. One linear pass; it may
// over-count what the parser will see, never under-count.
bool tooComplex(std::string_view html);

}  // namespace orvel::giis::detail
