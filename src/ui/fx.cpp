/*
 * Vertex-level effects and popup fades for Dear ImGui draw lists: applyFx shifts and fades
 * geometry already emitted, and DrawGhost copies a layer's triangles so they can be drawn again
 * after its window is gone. PopupTransition turns open and close changes into a 0..1 amount over
 * ImGui::GetTime and derives the live and ghost effects from it. beginPopover keeps one transition
 * per popup ID in a process-wide registry and replays the ghost while closing; endPopover fades
 * the finished window and recaptures the ghost.
 */
#include "ui/fx.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "imgui_internal.h"
#include "ui/detail/kit_detail.h"
#include "ui/kit.h"

namespace orvel::ui {
namespace {

constexpr double kOpenSeconds = 0.16;
constexpr double kCloseSeconds = 0.08;
// Replayed vertices go out in chunks that stay within 16-bit indices.
constexpr int kReplayChunk = 24000;

double now() { return ImGui::GetTime(); }

// Cubic ease-out over clamped t: t = 0.5 gives 1 - 0.5³ = 0.875, so most of the motion comes
// early.
float ease(double t) {
    const float c = static_cast<float>(std::clamp(t, 0.0, 1.0));
    return 1.0f - (1.0f - c) * (1.0f - c) * (1.0f - c);
}

// Scales only the alpha byte, rounding to nearest and capping at 255: alpha 200 with a = 0.5 gives
// 100, and the colour bytes stay as they were.
ImU32 scaleAlpha(ImU32 col, float a) {
    const auto alpha = static_cast<unsigned int>(static_cast<float>(col >> IM_COL32_A_SHIFT) * a + 0.5f);
    return (col & ~IM_COL32_A_MASK) | (std::min(alpha, 255u) << IM_COL32_A_SHIFT);
}

// Strength 1 maps to alpha 72, so even the densest shadow stays translucent.
unsigned int alphaByte(float a) { return static_cast<unsigned int>(a * 72.0f + 0.5f); }

struct PopoverEntry {
    ImGuiID id;
    PopupTransition transition;
};

std::vector<PopoverEntry>& registry() {
    static std::vector<PopoverEntry> entries;
    return entries;
}

// Set by an open beginPopover and taken back by endPopover, which needs it to find the transition
// to apply.
PopupTransition* g_activePopover = nullptr;

PopupTransition& popoverTransition(ImGuiID id) {
    for (auto& e : registry())
        if (e.id == id) return e.transition;
    registry().push_back({id, PopupTransition()});
    return registry().back().transition;
}

const ImTextureData* atlasTexture() {
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    return atlas ? atlas->TexData : nullptr;
}

}  // namespace

// Triangles are copied de-indexed, three vertices each, and kept or skipped by their first index
// alone; callback and empty commands are ignored. The atlas UV scale and texture ID are stored for
// replay's change check.
void DrawGhost::capture(const ImDrawList* list, int firstVertex) {
    if (const ImFontAtlas* atlas = ImGui::GetIO().Fonts) uvScale = atlas->TexUvScale;
    if (const ImTextureData* tex = atlasTexture()) atlasTextureId = tex->UniqueID;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
        const int start = static_cast<int>(vertices.size());
        for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
            const unsigned int base = cmd.IdxOffset + i;
            const unsigned int v0 = list->IdxBuffer[static_cast<int>(base)] + cmd.VtxOffset;
            if (static_cast<int>(v0) < firstVertex) continue;
            for (unsigned int k = 0; k < 3; ++k)
                vertices.push_back(
                    list->VtxBuffer[static_cast<int>(list->IdxBuffer[static_cast<int>(base + k)] + cmd.VtxOffset)]);
        }
        const int count = static_cast<int>(vertices.size()) - start;
        if (count > 0) commands.push_back({cmd.ClipRect, cmd.TexRef, start, count});
    }
}

void DrawGhost::replay(ImDrawList* list, const LayerFx& fx) const {
    const float a = std::clamp(fx.alpha, 0.0f, 1.0f);
    if (a <= 0.0f || list == nullptr) return;
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // The atlas was grown or repacked since the capture: the stored texture
    // coordinates (and possibly the texture itself) are gone.
    if (atlas == nullptr || atlas->TexUvScale.x != uvScale.x || atlas->TexUvScale.y != uvScale.y)
        return;
    const ImTextureData* tex = atlasTexture();
    if (tex == nullptr || tex->UniqueID != atlasTextureId) return;
    for (const GhostCommand& c : commands) {
        list->PushClipRect(ImVec2(c.clipRect.x + fx.dx, c.clipRect.y + fx.dy),
                           ImVec2(c.clipRect.z + fx.dx, c.clipRect.w + fx.dy), false);
        list->PushTexture(c.texture);
        // 24000 is a multiple of three, so no triangle is split across chunks: 50000 vertices go
        // out as 24000, 24000 and 2000.
        for (int done = 0; done < c.vertexCount; done += kReplayChunk) {
            const int n = std::min(kReplayChunk, c.vertexCount - done);
            list->PrimReserve(n, n);
            // Read after PrimReserve, which may start a new vertex offset and reset the running
            // index; indices then count up from it one per vertex.
            const ImDrawIdx base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
            for (int i = 0; i < n; ++i) {
                const ImDrawVert& v = vertices[static_cast<size_t>(c.firstVertex + done + i)];
                list->PrimWriteVtx(ImVec2(v.pos.x + fx.dx, v.pos.y + fx.dy), v.uv, scaleAlpha(v.col, a));
                list->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
            }
        }
        list->PopTexture();
        list->PopClipRect();
    }
}

void DrawGhost::clear() {
    vertices.clear();
    commands.clear();
    uvScale = ImVec2(0.0f, 0.0f);
    atlasTextureId = 0;
}

// openAmount is read while open is still true, so a close during the fade-in starts from the level
// reached so far, not from 1.
void PopupTransition::step(bool wantOpen) {
    if (wantOpen && !open) openedAt = now();
    if (!wantOpen && open) {
        closeFrom = openAmount();
        closedAt = now();
    }
    open = wantOpen;
}

// Closing from fully open, halfway through (0.04 s) gives 1·0.5³ = 0.125. Before any open both
// stamps are -1e9, so the amount is 0.
float PopupTransition::openAmount() const {
    if (open) return ease((now() - openedAt) / kOpenSeconds);
    const float t = static_cast<float>(std::clamp((now() - closedAt) / kCloseSeconds, 0.0, 1.0));
    return closeFrom * (1.0f - t) * (1.0f - t) * (1.0f - t);
}

// Amount 0.5 at scale 1 puts the layer round(0.5·8) = 4 px below its resting place; fully open
// gives 0.
LayerFx PopupTransition::fx() const {
    const float amount = openAmount();
    return LayerFx{amount, 0.0f, std::round((1.0f - amount) * 8.0f * scale())};
}

bool PopupTransition::closing() const {
    return !open && !ghost.vertices.empty() && now() - closedAt < kCloseSeconds;
}

LayerFx PopupTransition::ghostFx() const {
    const float e = ease((now() - closedAt) / kCloseSeconds);
    return LayerFx{1.0f - e, 0.0f, std::round(e * 4.0f * scale())};
}

// Ten unfilled rings 1.8 design px wide grow out to about 18 px around the offset fill; ring alpha
// falls with the square of distance, from 72·0.9025 ≈ 65 for the first ring to 0 for the last at
// strength 1. Full-screen clipping lets them spill past the window.
void dropShadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float strength) {
    const float s = scale();
    const float off = 4.0f * s;
    min.y += off;
    max.y += off;
    list->PushClipRectFullScreen();
    const ImDrawListFlags saved = list->Flags;
    list->Flags &= ~(ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedLinesUseTex |
                     ImDrawListFlags_AntiAliasedFill);
    list->AddRectFilled(min, max, IM_COL32(0, 0, 0, alphaByte(std::clamp(strength, 0.0f, 1.0f))),
                        rounding);
    const float step = 18.0f * s / 10.0f;
    for (int i = 0; i < 10; ++i) {
        const float g = static_cast<float>(i) + 0.5f;
        const float fall = (1.0f - g / 10.0f) * (1.0f - g / 10.0f);
        const float grow = step * g;
        list->AddRect(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow),
                      IM_COL32(0, 0, 0, alphaByte(std::clamp(strength * fall, 0.0f, 1.0f))),
                      rounding + grow, ImDrawFlags_None, step);
    }
    list->Flags = saved;
    list->PopClipRect();
}

// Clip rectangles move for every command in the list, not only those drawn after firstVertex.
void applyFx(ImDrawList* list, int firstVertex, const LayerFx& fx, bool moveClipRects) {
    if (fx.alpha >= 1.0f && fx.dx == 0.0f && fx.dy == 0.0f) return;
    const float a = std::clamp(fx.alpha, 0.0f, 1.0f);
    for (int i = std::max(firstVertex, 0); i < list->VtxBuffer.Size; ++i) {
        ImDrawVert& v = list->VtxBuffer[i];
        v.pos.x += fx.dx;
        v.pos.y += fx.dy;
        v.col = scaleAlpha(v.col, a);
    }
    if (!moveClipRects) return;
    for (ImDrawCmd& cmd : list->CmdBuffer) {
        cmd.ClipRect.x += fx.dx;
        cmd.ClipRect.y += fx.dy;
        cmd.ClipRect.z += fx.dx;
        cmd.ClipRect.w += fx.dy;
    }
}

// The popup's own background and border are switched off because the rounded background, shadow
// and optional border are drawn here by hand; height 0 lets the popup fit its content.
bool beginPopover(const char* id, ImVec2 pos, ImVec2 pivot, float width, ImVec2 padding,
                  bool bordered) {
    const float s = scale();
    PopupTransition& tr = popoverTransition(ImGui::GetID(id));
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
    ImGui::SetNextWindowSize(ImVec2(width * s, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
    const bool isOpen = ImGui::BeginPopup(id);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);

    if (isOpen) {
        if (!tr.open) {
            tr.openedAt = now();
            tr.open = true;
        }
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 min = ImGui::GetWindowPos();
        const ImVec2 size = ImGui::GetWindowSize();
        const ImVec2 max(min.x + size.x, min.y + size.y);
        dropShadow(dl, min, max, 2.0f * s, 1.0f);
        dl->AddRectFilled(min, max, 0xff383838u, 2.0f * s);
        if (bordered) dl->AddRect(min, max, 0x80ffffffu, 2.0f * s, ImDrawFlags_None, 1.0f);
        g_activePopover = &tr;
        return true;
    }
    if (tr.open) {
        tr.closeFrom = tr.openAmount();
        tr.closedAt = now();
        tr.open = false;
    }
    // The window is gone, so the last captured frame is replayed on top of everything for the 0.08
    // s close.
    if (!tr.ghost.vertices.empty() && now() - tr.closedAt < kCloseSeconds)
        tr.ghost.replay(ImGui::GetForegroundDrawList(), tr.ghostFx());
    return false;
}

namespace detail {

void resetPopovers() {
    registry().clear();
    g_activePopover = nullptr;
    resetTooltip();
}

}  // namespace detail

// Call only after beginPopover returned true, since it ends the popup unconditionally. The ghost
// is captured after the fade is applied, so it holds this frame as shown; the test skips dx, which
// fx() leaves at 0.
void endPopover() {
    if (PopupTransition* tr = std::exchange(g_activePopover, nullptr)) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const LayerFx fx = tr->fx();
        if (!(fx.alpha >= 1.0f && fx.dy == 0.0f)) applyFx(dl, 0, fx, true);
        tr->ghost.clear();
        tr->ghost.capture(dl, 0);
    }
    ImGui::EndPopup();
}

}  // namespace orvel::ui
