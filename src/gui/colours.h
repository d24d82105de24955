#pragma once
// The screen's colours, as ImGui's packed ABGR (0xAABBGGRR).

#include <algorithm>
#include <cmath>

namespace orvel::gui {

constexpr unsigned int kWhite = 0xffffffffu;
constexpr unsigned int kHalfWhite = 0x80ffffffu;
constexpr unsigned int kDimWhite = 0x5affffffu;  // alpha 90
constexpr unsigned int kSeparator = 0x1affffffu;
constexpr unsigned int kOrange = 0xff0071ffu;
constexpr unsigned int kGreen = 0xff38cd00u;
constexpr unsigned int kRed = 0xff0000ffu;
constexpr unsigned int kBackground = 0xff2c2c2cu;  // the columns
constexpr unsigned int kRaised = 0xff383838u;      // rows and buttons on them

// `rgb` with its alpha replaced by `alpha` (0..1).
inline unsigned int withAlpha(unsigned int rgb, float alpha) {
    const auto a = static_cast<unsigned int>(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 255.0f));
    return (rgb & 0x00ffffffu) | (a << 24);
}

}  // namespace orvel::gui
