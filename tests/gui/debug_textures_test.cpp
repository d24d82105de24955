// Debug thumbnails: at most eight, empty images skipped without touching
// their slot, labels that outlive the frame.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_renderer.h"
#include "gui/debug_textures.h"

namespace orvel::gui {
namespace {

std::vector<std::pair<std::string, cv::Mat>> images(int count, int emptyIndex, int width) {
    std::vector<std::pair<std::string, cv::Mat>> out;
    for (int i = 0; i < count; ++i)
        out.emplace_back("stage " + std::to_string(i),
                         i == emptyIndex ? cv::Mat() : cv::Mat(10, width + i, CV_8UC3));
    return out;
}

TEST(DebugTextures, EightSlotsAndAnEmptyThird) {
    test::FakeRenderer renderer;
    DebugTextures t;
    auto list = updateDebugTextures(renderer, t, images(10, -1, 20), false);
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(renderer.uploads, 8);
    EXPECT_STREQ(list[7].label, "stage 7");
    const DebugFrameTex third = t.slots[2];

    // Next frame: the third image is empty; its slot keeps the old texture.
    list = updateDebugTextures(renderer, t, images(10, 2, 40), false);
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(t.slots[2].id, third.id);
    EXPECT_EQ(t.slots[2].width, third.width);
    EXPECT_EQ(t.labels[2], "stage 2");
    EXPECT_STREQ(list[2].label, "stage 3");
    EXPECT_EQ(list[2].id, t.slots[3].id);
    EXPECT_EQ(list[2].width, 43);
    EXPECT_EQ(renderer.uploads, 15);

    // Occluded: the list is still made, nothing is uploaded.
    list = updateDebugTextures(renderer, t, images(3, -1, 60), true);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(renderer.uploads, 15);
}

TEST(DebugTextures, LocalizerMapOnlyWithAnImageAtItsOwnSize) {
    test::FakeRenderer renderer;
    DebugFrameTex slot;

    // No map: the screen gets the empty texture, the slot is not touched.
    DebugFrameTex tex = updateLocalizerMapTexture(renderer, slot, cv::Mat(), false);
    EXPECT_EQ(tex.id, 0u);
    EXPECT_EQ(tex.width, 0);
    EXPECT_EQ(renderer.uploads, 0);

    // A map larger than any preview limit is uploaded whole.
    tex = updateLocalizerMapTexture(renderer, slot, cv::Mat(2000, 3000, CV_8UC3), false);
    EXPECT_EQ(renderer.lastMaxSide, 0);
    EXPECT_NE(tex.id, 0u);
    EXPECT_EQ(tex.id, slot.id);
    EXPECT_EQ(tex.width, 3000);
    EXPECT_EQ(tex.height, 2000);

    // Occluded: no upload, the slot as it was is still handed on.
    tex = updateLocalizerMapTexture(renderer, slot, cv::Mat(10, 10, CV_8UC3), true);
    EXPECT_EQ(renderer.uploads, 1);
    EXPECT_EQ(tex.id, slot.id);
    EXPECT_EQ(tex.width, 3000);
}

}  // namespace
}  // namespace orvel::gui
