#pragma once
// The registry card view: the status classification (pawn-shop aware), the
// rows made from a card and its lookup state, and the card itself (header
// with the UIN and a copy button, scrolling rows, a "Закрыть" footer), with
// the capture of a card layer for its closing animation.

#include <string>
#include <vector>

#include "giis/card.h"
#include "imgui.h"
#include "ui/fx.h"

namespace orvel::ui {

// How a card's status is shown.
enum class GiisStatusClass : int {
    Failed = 1,      // the lookup failed for another reason than an unknown number
    Good = 2,        // green
    Caution = 3,     // orange
    NotFound = 4,    // the registry does not know the number
    InDelivery = 5,  // only in pawn-shop mode: red
};

// One label and value row; the value may hold line breaks.
struct CardRow {
    std::string label;
    std::string value;
    unsigned int colour = 0xffffffffu;
};

// Where a card goes: top-left (pixels), the row area's height (pixels) and
// the design width.
struct CardGeometry {
    ImVec2 pos = ImVec2(0.0f, 0.0f);
    float bodyHeight = 0.0f;
    float width = 0.0f;
};

// A card layer being drawn: what it has drawn so far goes through its effect
// into its transition's ghost.
struct LayerCapture {
    PopupTransition* transition = nullptr;
    ImDrawList* list = nullptr;  // the layer window's draw list
    int vtxStart = 0;            // first vertex of list not yet processed
    LayerFx fx;                  // the layer's effect this frame
};

// Content height (pixels) of the card body drawn last; the screens fit the
// next frame's body to it.
extern float cardContentHeight;
// The layer the card is drawn in, set by the screen; empty outside a layer.
extern LayerCapture* activeLayer;

// pawnshop is 1 in pawn-shop mode.
GiisStatusClass classifyGiisStatus(const giis::GIISInfo& card, int pawnshop);
// The rows of a card: one status row while the lookup is pending, failed or
// skipped, else the status and the card's details.
std::vector<CardRow> drawGiisRows(const giis::GIISInfo& card, bool ready, bool skipped, int pawnshop);
// Draws the card into the current window; true when "Закрыть" was clicked.
bool drawCard(const char* id, const std::string& title, const std::vector<CardRow>& rows,
              const CardGeometry& geometry, double& copiedUntil);
// The scrolling rows alone, at pos.
void drawCardBody(const char* id, const CardGeometry& geometry, const std::vector<CardRow>& rows,
                  ImVec2 pos);
// Finishes the layer's capture before its window ends and clears activeLayer.
void flushActiveLayer(LayerCapture& layer);

}  // namespace orvel::ui
