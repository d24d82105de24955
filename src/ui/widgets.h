#pragma once
// The kit's widgets: small animated controls drawn into the current window's
// draw list over invisible ImGui buttons, so ImGui keeps ids, hovering,
// activation and focus while the look is the program's own. Positions are
// screen pixels, widths and sizes design units unless said otherwise; a
// widget returns true in the frame in which it was clicked.

#include <string>
#include <vector>

#include "imgui.h"

namespace orvel::ui {

struct IconButtonStyle {
    unsigned int background = 0xff383838u;
    unsigned int backgroundHover = 0xff424242u;
    unsigned int iconColour = 0xffffffffu;
    float size = 40.0f;  // design units; the button is a square
};

struct SliderStyle {
    unsigned int track = 0xff383838u;
    unsigned int knob = 0xff7e7e7eu;
    unsigned int knobActive = 0xffffffffu;  // hovered or dragged
    float marker = -1.0f;                   // 0..1 reference mark on the track; negative: none
};

// Moves the float stored under id toward target at rate per second (created
// with target, or initial); snaps within 0.002. Returns the new value.
float animTo(unsigned int id, float target, float rate);
float animTo(unsigned int id, float target, float rate, float initial);
// ImGui's string hash of name seeded with id.
unsigned int subId(unsigned int id, const char* name);
// (hover, press) animation of the last item.
ImVec2 buttonAnim();
// Shrinks the rectangle about its centre to 97 % when fully pressed.
void pressRect(ImVec2& min, ImVec2& max, float press);
// The shared button background: colour mixed toward hoverColour, darkened when pressed.
void drawButtonBackground(ImDrawList* list, unsigned int colour, unsigned int hoverColour,
                          ImVec2 anim, ImVec2 min, ImVec2 max, float rounding);

bool iconButton(const char* id, ImVec2 pos, unsigned short icon, const char* tooltipText,
                const IconButtonStyle& style);
// An icon button that cross-fades from the copy icon to a green check mark.
bool copyButton(const char* id, ImVec2 pos, bool copied, const char* tooltipText,
                const IconButtonStyle& style);
bool rowButton(const char* id, ImVec2 pos, float width, const char* label, unsigned short icon,
               unsigned int iconColour);
// size in pixels.
bool cellButton(const char* id, ImVec2 pos, ImVec2 size, const char* label, unsigned int colour);
// The closed combo box; the caller opens comboPopup's popover when it is clicked.
bool comboField(const char* id, ImVec2 pos, float width, const char* text);
// The combo list; the index clicked in this frame, else -1.
int comboPopup(const char* id, ImVec2 pos, float width, const std::vector<std::string>& items,
               int selected);
// A label with an information icon whose tooltip is info; the width used.
float labelInfo(const char* id, ImVec2 pos, const char* label, const char* info,
                unsigned int colour);
// A 0..1 slider with a diamond knob; true when the value changed.
bool diamondSlider(const char* id, ImVec2 pos, float width, float* value, const SliderStyle& style);
// A switch; true when it flipped.
bool toggle(const char* id, ImVec2 pos, bool* value);
// Segments sharing width; true when the selection changed.
bool segmented(const char* id, ImVec2 pos, float width, const char* const* labels, int count,
               int* current);
// Shows a tooltip now (call while the item is hovered); it fades in when it appears.
void tooltip(const char* text, float wrapWidth);
void dot(ImDrawList* list, ImVec2 centre, unsigned int colour, float diameter);
void hline(ImDrawList* list, ImVec2 start, float length, unsigned int colour);

}  // namespace orvel::ui
