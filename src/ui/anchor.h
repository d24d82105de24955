#pragma once
// Motion and layout routines of the preview and the settings column: the
// smoothing of the recognition quadrilateral drawn over the live picture,
// the mapping of normalised frame points to the preview, and text rows.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "imgui.h"

namespace orvel::ui {

// Four corners, normalised to the frame's width and height.
using Quad = std::array<ImVec2, 4>;

// What the preview measured in this frame.
struct AnchorInput {
    bool valid = false;       // a code or a detection is there
    Quad quad{};              // in the pipeline's corner order
    float codeWeight = 0.0f;  // 1: the recognised code's corners; 0: a detection box
    float score = 0.0f;       // detection score
    bool immediate = false;   // show at once, without the dwell
};

// Time constants (seconds) and limits of the smoothing.
struct AnchorParams {
    float quadTau = 0.13f;       // the shown quad follows the measured one
    float fadeInTau = 0.1f;      // fading in; also the time constant of score
    float fadeOutTau = 0.22f;    // fading out
    float codeTau = 0.11f;       // codeWeight
    float phaseSpeed = 26.0f;    // growth of phase per second (the moving dash pattern)
    float dwellSeconds = 0.4f;   // the code holds still this long before it is shown
    float stableRadius = 0.5f;   // centre movement per frame, in quad sizes, still counted as still
};

// The shown quad's state, driven once per preview frame.
struct AnchorSmoother {
    bool hasQuad = false;
    Quad quad{};
    float alpha = 0.0f;
    float codeWeight = 0.0f;
    float score = 0.0f;
    float phase = 0.0f;  // 0 up to 1024
    bool armed = false;  // the dwell is over
    float dwellTime = 0.0f;
    bool haveLast = false;
    float lastCentre[2] = {0.0f, 0.0f};
    float lastSize = 0.0f;
};

// Where the camera picture sits in the preview panel.
struct PreviewLayout {
    bool rotated180 = false;
    ImVec2 cropMin = ImVec2(0.0f, 0.0f);  // the shown part of the frame, normalised
    ImVec2 cropMax = ImVec2(1.0f, 1.0f);
    ImVec2 imageOffset = ImVec2(0.0f, 0.0f);  // panel origin to the picture's top-left, pixels
    ImVec2 imageSize = ImVec2(0.0f, 0.0f);    // pixels
    ImVec2 panelOrigin = ImVec2(0.0f, 0.0f);  // screen position of the panel
};

// What the settings column's text routines share; each routine advances y.
struct InfoRowContext {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    ImDrawList* list = nullptr;
};

struct CentredLine {
    std::string text;
    unsigned int colour = 0xffffffffu;
};

// One frame of smoothing; true when a quad is to be drawn (with the
// smoother's quad, alpha, codeWeight, score and phase).
bool smoothRecognitionAnchor(AnchorSmoother& sm, const AnchorInput& in, const AnchorParams& params,
                             float dt);
// next with its corners cyclically renumbered to match prev.
Quad bestCornerRotation(const Quad& next, const Quad& prev);
// A normalised frame point on screen.
ImVec2 frameToScreen(const PreviewLayout& layout, ImVec2 p);
// "label: value" split at the first colon followed by a blank.
std::pair<std::string, std::string> splitLabelValue(const std::string& text);
// A half-white label on the left and a right-aligned white value.
void drawInfoRow(InfoRowContext& ctx, const std::string& text);
// A wrapped paragraph.
void drawNoteText(InfoRowContext& ctx, const std::string& text, unsigned int colour);
// Lines centred in the area, the block centred vertically above extra.
void drawCentredLines(ImDrawList* list, const std::vector<CentredLine>& lines, ImVec2 topLeft,
                      ImVec2 size, float extra);

}  // namespace orvel::ui
