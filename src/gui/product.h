#pragma once
// The product's title and version as the window, the log and the end-to-end
// result file show them.

namespace orvel::gui {

inline constexpr const char* kProductTitle = "Орвел ZEZ Сканер";
inline constexpr const char* kProductVersion = "1.3.3";

}  // namespace orvel::gui
