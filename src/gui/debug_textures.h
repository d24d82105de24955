#pragma once
// The debug thumbnails of the main loop: up to eight labelled images of the
// recognition pipeline, each in a texture slot of its own.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "gui/renderer.h"

namespace orvel::gui {

inline constexpr int kDebugSlots = 8;

// Slots and labels that live as long as the loop; the textures handed to the
// screen point into the labels.
struct DebugTextures {
    std::array<DebugFrameTex, kDebugSlots> slots{};
    std::array<std::string, kDebugSlots> labels;
};

// Uploads the first eight non-empty images (not when occluded) into the slot
// of the same index and returns this frame's list. An empty image leaves its
// slot as it was and adds nothing.
std::vector<DebugFrameTex> updateDebugTextures(IRenderer& renderer, DebugTextures& textures,
                                               const std::vector<std::pair<std::string, cv::Mat>>& frames,
                                               bool occluded);

// The localizer-map texture for the screen. An empty map gives the empty
// texture (id 0, 0 x 0); otherwise the map is uploaded into `slot` at its own
// size (not when occluded) and the slot is handed on.
DebugFrameTex updateLocalizerMapTexture(IRenderer& renderer, DebugFrameTex& slot, const cv::Mat& map,
                                        bool occluded);

}  // namespace orvel::gui
