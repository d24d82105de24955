/*
 * Turns the pipeline's debug images into screen textures, reusing fixed slots so a texture
 * persists between frames; while occluded nothing is uploaded but the slots' last textures are
 * still listed.
 */
#include "gui/debug_textures.h"

#include <algorithm>

namespace orvel::gui {

std::vector<DebugFrameTex> updateDebugTextures(
    IRenderer& renderer, DebugTextures& t,
    const std::vector<std::pair<std::string, cv::Mat>>& frames, bool occluded) {
    std::vector<DebugFrameTex> list;
    const size_t n = std::min<size_t>(frames.size(), kDebugSlots);
    for (size_t i = 0; i < n; ++i) {
        const auto& [label, image] = frames[i];
        // Frame i always goes to slot i, so skipping an empty image leaves a gap instead of
        // shifting later images.
        if (image.empty()) continue;
        if (!occluded) renderer.uploadTexture(t.slots[i], image, 0);
        // The label is kept in the slot's string so the returned c_str stays valid after frames is
        // gone.
        t.labels[i] = label;
        list.push_back({t.slots[i].id, t.slots[i].width, t.slots[i].height, t.labels[i].c_str()});
    }
    return list;
}

DebugFrameTex updateLocalizerMapTexture(IRenderer& renderer, DebugFrameTex& slot,
                                        const cv::Mat& map, bool occluded) {
    if (map.empty()) return {};
    if (!occluded) renderer.uploadTexture(slot, map, 0);
    return {slot.id, slot.width, slot.height, nullptr};
}

}  // namespace orvel::gui
