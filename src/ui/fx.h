#pragma once
// Soft drop shadows, per-layer effects on drawn vertices, open/close
// transitions that replay a closing layer's last geometry (the ghost), and
// popovers built on them. Main thread only, inside a Dear ImGui frame; times
// are Dear ImGui's running time in seconds.

#include <vector>

#include "imgui.h"

namespace orvel::ui {

// Applied to already drawn vertices: alpha multiplies vertex alpha, (dx, dy)
// moves them (pixels).
struct LayerFx {
    float alpha = 1.0f;
    float dx = 0.0f;
    float dy = 0.0f;
};

// One run of captured vertices with its clip rectangle and texture.
struct GhostCommand {
    ImVec4 clipRect;
    ImTextureRef texture;
    int firstVertex = 0;
    int vertexCount = 0;
};

// A copy of drawn triangles (three vertices each, no index list), replayed
// while its layer closes.
struct DrawGhost {
    std::vector<ImDrawVert> vertices;
    std::vector<GhostCommand> commands;
    ImVec2 uvScale = ImVec2(0.0f, 0.0f);  // the font atlas's UV scale at capture
    int atlasTextureId = 0;                // the font atlas texture's UniqueID at capture

    // Appends the list's triangles whose first vertex is at or after firstVertex.
    void capture(const ImDrawList* list, int firstVertex);
    // Draws the copy into list with fx; nothing when the atlas changed since.
    void replay(ImDrawList* list, const LayerFx& fx) const;
    // Empties the copy before a new frame's geometry is captured.
    void clear();
};

// Open/close state of a layer with its ghost.
struct PopupTransition {
    bool open = false;
    double openedAt = -1e9;
    double closedAt = -1e9;
    float closeFrom = 1.0f;  // open amount at the moment it closed
    DrawGhost ghost;

    // Called every frame with the wanted state.
    void step(bool wantOpen);
    // 0 (closed) .. 1 (open): ease-out over 0.16 s opening, 0.08 s closing.
    float openAmount() const;
    // The effect for the live layer: fade, sliding up 8 design px while it opens.
    LayerFx fx() const;
    // The ghost is still to be replayed.
    bool closing() const;
    // The effect for the ghost: fade out while sliding down 4 design px.
    LayerFx ghostFx() const;
};

// A shadow under the rectangle, 4 design px lower, soft over 18 design px.
void dropShadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float strength);
// Applies fx to the list's vertices from firstVertex on (and to its clip rectangles).
void applyFx(ImDrawList* list, int firstVertex, const LayerFx& fx, bool moveClipRects);

// A popup with the program's look that fades in and out; true while it is
// open (draw the content, then call endPopover). ImGui::OpenPopup(id) opens it.
bool beginPopover(const char* id, ImVec2 pos, ImVec2 pivot, float width, ImVec2 padding,
                  bool bordered);
void endPopover();

}  // namespace orvel::ui
