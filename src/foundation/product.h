#pragma once
// The product's title and version as the window, the log, the end-to-end
// result file, the upload context, the telemetry and the update check show
// them.

namespace orvel {

inline constexpr const char* kProductTitle = "Орвел ZEZ Сканер";
inline constexpr const char* kProductVersion = "1.3.3";

}  // namespace orvel
