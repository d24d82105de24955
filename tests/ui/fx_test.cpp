// Transitions, layer effects, the ghost and popovers.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "imgui_internal.h"
#include "support/ui_harness/ui_harness.h"
#include "ui/card_view.h"
#include "ui/fx.h"
#include "ui/kit.h"
#include "ui/widgets.h"

namespace orvel::ui {
namespace {

using test::UiHarness;

// Runs each transition test at scale 1 and scale 2, so that every pixel offset is checked both
// before and after rounding.
class UiTransition : public testing::TestWithParam<float> {};

TEST_P(UiTransition, OpenAndCloseCurves) {
    const float s = GetParam();
    UiHarness h(s);
    PopupTransition tr;
    EXPECT_FALSE(tr.open);
    h.frame([&] {
        // On the first frame a single step(true) only starts the opening. The amount stays 0 and
        // the layer sits the full round(8·s) px lower: 8 px at scale 1, 16 px at scale 2.
        EXPECT_EQ(tr.openAmount(), 0.0f);
        tr.step(true);
        EXPECT_EQ(tr.openAmount(), 0.0f);
        EXPECT_FLOAT_EQ(tr.fx().dy, std::round(8 * s));
    });
    // After 0.08 s the amount is 0.875, which is 1 − 0.5³. That matches a cubic ease-out at half
    // of a 0.16 s opening. Alpha follows the amount, and the drop shrinks to round(0.125·8·s): 1
    // px at scale 1, 2 px at scale 2.
    h.frame(0.08f, [&] {
        tr.step(true);
        EXPECT_NEAR(tr.openAmount(), 0.875f, 1e-4f);
        EXPECT_NEAR(tr.fx().alpha, 0.875f, 1e-4f);
        EXPECT_FLOAT_EQ(tr.fx().dy, std::round(0.125f * 8 * s));
    });
    // A second 0.08 s completes the opening, so alpha is exactly 1 and both offsets are exactly 0.
    h.frame(0.08f, [&] {
        tr.step(true);
        const LayerFx fx = tr.fx();
        EXPECT_EQ(fx.alpha, 1.0f);
        EXPECT_EQ(fx.dx, 0.0f);
        EXPECT_EQ(fx.dy, 0.0f);
        // A fully open layer's effect leaves the drawn vertices as they are.
        ImDrawList* dl = ImGui::GetWindowDrawList();
        text(dl, ImVec2(10, 10), 0xffffffffu, "Готово", 14, 0);
        const std::vector<ImDrawVert> before(dl->VtxBuffer.begin(), dl->VtxBuffer.end());
        // Passing true also moves the clip rectangle, so the identity effect is checked on the
        // clip path as well.
        applyFx(dl, 0, fx, true);
        ASSERT_EQ(static_cast<size_t>(dl->VtxBuffer.Size), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(dl->VtxBuffer[static_cast<int>(i)].pos.x, before[i].pos.x);
            EXPECT_EQ(dl->VtxBuffer[static_cast<int>(i)].pos.y, before[i].pos.y);
            EXPECT_EQ(dl->VtxBuffer[static_cast<int>(i)].col, before[i].col);
        }
    });
}

TEST_P(UiTransition, HalfOpenCloseStartsFromItsAmount) {
    const float s = GetParam();
    UiHarness h(s);
    PopupTransition tr;
    // The first step only starts the opening, as in the test above, so the next 0.04 s covers a
    // quarter of it.
    h.frame([&] { tr.step(true); });
    float from = 0;
    h.frame(0.04f, [&] {
        from = tr.openAmount();
        // The step that turns to closing records the current amount in closeFrom and does not
        // change the amount on that frame.
        tr.step(false);
        EXPECT_FLOAT_EQ(tr.closeFrom, from);
        EXPECT_FLOAT_EQ(tr.openAmount(), from);
        tr.ghost.vertices.resize(3);  // something was captured
        EXPECT_TRUE(tr.closing());
    });
    // A quarter of the way into the opening, the amount is 1 − 0.75³ ≈ 0.578.
    EXPECT_NEAR(from, 1 - std::pow(0.75f, 3), 1e-4f);
    h.frame(0.04f, [&] {
        // After 0.04 s of closing, the remaining factor is 0.125 = (1 − 0.5)³, which is half of an
        // 0.08 s close. The layer's amount scales closeFrom by that factor, and the ghost fades by
        // it. The ghost also drops 0.875 of 4·s px: round(3.5) = 4 at scale 1 and 7 at scale 2.
        tr.step(false);
        EXPECT_NEAR(tr.openAmount(), from * 0.125f, 1e-4f);
        EXPECT_NEAR(tr.ghostFx().alpha, 0.125f, 1e-4f);
        EXPECT_FLOAT_EQ(tr.ghostFx().dy, std::round(0.875f * 4 * s));
        EXPECT_TRUE(tr.closing());
    });
    // 0.041 s rather than 0.04 s puts the total just past the 0.08 s close, away from the float
    // boundary. There the amount reaches 0 and closing() turns false.
    h.frame(0.041f, [&] {
        tr.step(false);
        EXPECT_EQ(tr.openAmount(), 0.0f);
        EXPECT_FALSE(tr.closing());
    });
}

INSTANTIATE_TEST_SUITE_P(Scales, UiTransition, testing::Values(1.0f, 2.0f));

TEST(UiFx, ApplyFxFadesAndMoves) {
    UiHarness h;
    h.frame([] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // r0 is the first rectangle's first vertex and first is the second rectangle's first
        // vertex. The effect must reach only vertices from first onwards.
        const int r0 = dl->VtxBuffer.Size;
        dl->AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), 0xc8112233u);
        const int first = dl->VtxBuffer.Size;
        dl->AddRectFilled(ImVec2(20, 20), ImVec2(30, 30), 0xc8112233u);
        const ImVec4 clip = dl->CmdBuffer.back().ClipRect;
        // Fields in order: alpha 0.5, dx 3, dy −2. false leaves the clip rectangle where it was.
        applyFx(dl, first, LayerFx{0.5f, 3, -2}, false);
        EXPECT_EQ(dl->VtxBuffer[r0].col, 0xc8112233u);  // before firstVertex: untouched
        EXPECT_EQ(dl->VtxBuffer[first].col, 0x64112233u);  // 200 * 0.5
        // The second rectangle's first vertex at (20, 20), shifted by (3, −2), lands at (23, 18).
        EXPECT_EQ(dl->VtxBuffer[first].pos.x, 23.0f);
        EXPECT_EQ(dl->VtxBuffer[first].pos.y, 18.0f);
        EXPECT_EQ(dl->CmdBuffer.back().ClipRect.x, clip.x);
        // This second call also shifts the positions by (1, 1) again, but only the colour and the
        // clip rectangle are checked. With true, the clip rectangle moves by dx.
        applyFx(dl, first, LayerFx{2.0f, 1, 1}, true);  // alpha clamped to 1
        EXPECT_EQ(dl->VtxBuffer[first].col, 0x64112233u);
        EXPECT_EQ(dl->CmdBuffer.back().ClipRect.x, clip.x + 1);
    });
}

TEST(UiFx, DropShadowRings) {
    UiHarness h;
    h.frame([] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int first = dl->VtxBuffer.Size;
        const ImDrawListFlags flags = dl->Flags;
        // At strength 1.0 the strongest ring has alpha 72. At strength 0.5, further down, it has
        // 36, so the alpha scales linearly with strength.
        dropShadow(dl, ImVec2(100, 100), ImVec2(200, 200), 2, 1.0f);
        EXPECT_EQ(dl->Flags, flags);  // anti-aliasing restored
        EXPECT_EQ(test::maxAlphaOf(dl, 0x000000, first), 72);
        // The fill is 4 px lower than the rectangle.
        float top = 1e9f;
        // The fill is found by its alpha of 72, and the smallest y among those vertices is its top
        // edge.
        for (int i = first; i < dl->VtxBuffer.Size; ++i)
            if ((dl->VtxBuffer[i].col >> 24) == 72) top = std::min(top, dl->VtxBuffer[i].pos.y);
        EXPECT_FLOAT_EQ(top, 104);
        const int second = dl->VtxBuffer.Size;
        dropShadow(dl, ImVec2(100, 100), ImVec2(200, 200), 2, 0.5f);
        EXPECT_EQ(test::maxAlphaOf(dl, 0x000000, second), 36);
    });
}

// Draws some text and captures it.
void drawAndCapture(DrawGhost& ghost, float size) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The starting index is taken before drawing, so the capture holds only this text's vertices.
    const int first = dl->VtxBuffer.Size;
    FontScope fs(size, nullptr);
    dl->AddText(ImVec2(50, 50), 0xffffffffu, "Ghost текст");
    // Clearing first means the ghost keeps nothing from an earlier capture.
    ghost.clear();
    ghost.capture(dl, first);
}

// Vertices the ghost adds to the foreground list in one frame.
int replayedVertices(UiHarness& h, const DrawGhost& ghost) {
    int n = 0;
    h.frame([&] {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        // Only the difference in vertex count is returned, with an effect that changes nothing, so
        // 0 means the ghost declined to replay.
        const int first = fg->VtxBuffer.Size;
        ghost.replay(fg, LayerFx{1.0f, 0, 0});
        n = fg->VtxBuffer.Size - first;
    });
    return n;
}

TEST(UiGhost, ReplaysWithFxUntilTheAtlasChanges) {
    UiHarness h;
    DrawGhost ghost;
    h.frame([&] { drawAndCapture(ghost, 14); });
    ASSERT_FALSE(ghost.vertices.empty());
    // The ghost keeps whole triangles, three vertices each, and replay adds exactly that many
    // vertices.
    ASSERT_EQ(ghost.vertices.size() % 3, 0u);
    h.frame([&] {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        const int first = fg->VtxBuffer.Size;
        ghost.replay(fg, LayerFx{0.5f, 0, 4});
        ASSERT_EQ(fg->VtxBuffer.Size - first, static_cast<int>(ghost.vertices.size()));
        // White at half alpha: 255 × 0.5 = 127.5, stored as 128.
        EXPECT_EQ(fg->VtxBuffer[first].col >> 24, 128u);
        EXPECT_EQ(fg->VtxBuffer[first].pos.y, ghost.vertices[0].pos.y + 4);
        const int second = fg->VtxBuffer.Size;
        // A fully transparent effect adds no vertices at all.
        ghost.replay(fg, LayerFx{0.0f, 0, 0});
        EXPECT_EQ(fg->VtxBuffer.Size, second);
    });

    // Grow the atlas with glyphs of new sizes: the stored UVs are stale.
    const ImVec2 uv = ImGui::GetIO().Fonts->TexUvScale;
    // The loop draws text at sizes 60, 80, … below 400 until the atlas's UV scale changes, which
    // means the atlas texture was resized.
    for (int size = 60; size < 400 && ImGui::GetIO().Fonts->TexUvScale.x == uv.x &&
                        ImGui::GetIO().Fonts->TexUvScale.y == uv.y;
         size += 20) {
        h.frame([&] {
            FontScope fs(static_cast<float>(size), nullptr);
            ImGui::TextUnformatted("АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя");
        });
    }
    // Without a resize the staleness check below would prove nothing, so the test stops here
    // instead.
    ASSERT_FALSE(ImGui::GetIO().Fonts->TexUvScale.x == uv.x && ImGui::GetIO().Fonts->TexUvScale.y == uv.y);
    EXPECT_EQ(replayedVertices(h, ghost), 0);
}

TEST(UiGhost, NoReplayAfterARepackAtTheSameSize) {
    UiHarness h;
    DrawGhost ghost;
    h.frame([&] { drawAndCapture(ghost, 14); });
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const ImVec2 uv = atlas->TexUvScale;
    const int oldId = atlas->TexData->UniqueID;
    // The repack keeps the same width and height, so the UV scale is unchanged. The texture's
    // UniqueID still changes, and the ghost must refuse to replay on that change alone.
    ImFontAtlasTextureRepack(atlas, atlas->TexData->Width, atlas->TexData->Height);
    ASSERT_EQ(atlas->TexUvScale.x, uv.x);
    ASSERT_NE(atlas->TexData->UniqueID, oldId);
    EXPECT_EQ(replayedVertices(h, ghost), 0);
}

TEST(UiGhost, LargeGhostsReplayInChunks) {
    UiHarness h;
    DrawGhost ghost;
    h.frame([&] { drawAndCapture(ghost, 14); });
    // 30,000 vertices of one command: more than one 16-bit index range allows.
    const ImDrawVert v = ghost.vertices[0];
    // Every vertex is a copy of the first captured one. Only counts and index ranges are checked,
    // not the picture.
    ghost.vertices.assign(30000, v);
    ghost.commands.resize(1);
    ghost.commands[0].firstVertex = 0;
    ghost.commands[0].vertexCount = 30000;
    for (int round = 0; round < 3; ++round) {
        h.frame([&] {
            ImDrawList* fg = ImGui::GetForegroundDrawList();
            const int before = fg->VtxBuffer.Size;
            ghost.replay(fg, LayerFx{1.0f, 0, 0});
            EXPECT_EQ(fg->VtxBuffer.Size - before, 30000);
        });
        // Every command stays within 16-bit indices from its vertex offset.
        for (ImDrawList* dl : ImGui::GetDrawData()->CmdLists) {
            for (const ImDrawCmd& cmd : dl->CmdBuffer) {
                for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
                    const unsigned int idx = dl->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset;
                    ASSERT_LT(idx, static_cast<unsigned int>(dl->VtxBuffer.Size));
                }
            }
        }
    }
}

TEST(UiPopover, FadesForAShortWhileAfterItsLastSubmission) {
    UiHarness h;
    const std::vector<std::string> items = {"Первая", "Вторая"};
    // The popup is drawn at (100, 100), 200 wide, with the first item selected. The same body is
    // resubmitted every frame.
    auto body = [&] { comboPopup("##pop", ImVec2(100, 100), 200, items, 0); };
    // OpenPopup goes before the first submission so that the list is already open on that frame.
    h.frame([&] { ImGui::OpenPopup("##pop"); body(); });
    for (int i = 0; i < 20; ++i) h.frame(body);
    h.click(ImVec2(150, 100 + 2 + 40 + 20), body);  // closes the list
    // The click frame closed it; from then on the ghost is replayed for 0.08 s.
    int fgVerts = 0;
    // Counts the vertices the body adds to the foreground list on one frame. Those are the
    // ghost's, once the list is closed.
    auto count = [&] {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        const int before = fg->VtxBuffer.Size;
        body();
        fgVerts = fg->VtxBuffer.Size - before;
    };
    std::vector<int> seen;
    // Six frames of 0.02 s each, 0.12 s in all, run well past the 0.08 s fade.
    for (int i = 0; i < 6; ++i) {
        h.frame(0.02f, count);
        seen.push_back(fgVerts);
    }
    // Frame i ends (i + 1) × 0.02 s after the click, so index 3 is 0.08 s. The bound of 4 allows
    // one frame of slack, and the sixth frame must be empty.
    int last = -1;
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i] > 0) last = static_cast<int>(i);
    EXPECT_GT(seen[0], 0);
    EXPECT_GE(last, 1);
    EXPECT_LE(last, 4);  // within 0.08 s of the close
    EXPECT_EQ(seen.back(), 0);
}

TEST(UiLayer, CardLayerGoesThroughItsEffectIntoTheGhost) {
    UiHarness h;
    PopupTransition tr;
    const std::vector<CardRow> rows = {{"Статус", "Продано", 0xff38cd00u}};
    CardGeometry geo;
    geo.pos = ImVec2(100, 50);
    geo.bodyHeight = 120;
    geo.width = 400;
    double copiedUntil = 0;
    // The first step starts the opening, and the next 0.04 s leaves it partly open, near 0.578.
    // The effect therefore fades whatever the layer draws.
    h.frame([&] { tr.step(true); });
    h.frame(0.04f, [&] {
        tr.step(true);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // The layer records the transition, the draw list, the vertex index where its drawing
        // begins and the effect to apply.
        LayerCapture layer{&tr, dl, dl->VtxBuffer.Size, tr.fx()};
        tr.ghost.clear();
        // While activeLayer points at the layer, the card's drawing belongs to it.
        // flushActiveLayer must clear the pointer and move vtxStart to the end of the list.
        activeLayer = &layer;
        drawCard("##c", "1234567890123456", rows, geo, copiedUntil);
        flushActiveLayer(layer);
        EXPECT_EQ(activeLayer, nullptr);
        EXPECT_EQ(layer.vtxStart, dl->VtxBuffer.Size);
        // The green status text (in the child window) went into the ghost faded.
        int green = -1;
        // The status colour is matched on its RGB bits only. A maximum alpha strictly between 0
        // and 255 shows that the faded copy, not the original, was captured.
        for (const ImDrawVert& v : tr.ghost.vertices)
            if ((v.col & 0xffffffu) == 0x38cd00u) green = std::max(green, static_cast<int>(v.col >> 24));
        EXPECT_GT(green, 0);
        EXPECT_LT(green, 255);
        // The card background too, in drawing order before the rows.
        ASSERT_FALSE(tr.ghost.commands.empty());
        EXPECT_GE(tr.ghost.commands.size(), 2u);
    });
}

}  // namespace
}  // namespace orvel::ui
