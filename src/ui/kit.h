#pragma once
// The program's drawing kit on top of Dear ImGui: one UI scale that every
// design size is multiplied with, the dark base style, the embedded fonts
// (each text font with the icon font merged in), the text routines, icons
// and the logo. Main thread only, inside a Dear ImGui context.
//
// Sizes passed to the routines here are design sizes (pixels at scale 1);
// colours are packed as Dear ImGui packs them (red in the lowest byte).

#include <string>
#include <vector>

#include "imgui.h"

namespace orvel::ui {

// What the scale of a window is computed from.
struct WindowScaleInput {
    float contentScale = 1.0f;  // the window's horizontal content scale
    int windowWidth = 0;        // logical width
    int framebufferWidth = 0;   // width in pixels
};

// The three text fonts; any may be empty (the routines fall back from strong
// to regular and from regular to Dear ImGui's current font).
struct Fonts {
    ImFont* regular = nullptr;  // Inter Medium 14
    ImFont* large = nullptr;    // Inter Medium 24
    ImFont* strong = nullptr;   // Inter SemiBold 14
};

// Icon code points of the embedded icon font that the kit draws itself.
inline constexpr unsigned short kIconCheck = 0xE06C;
inline constexpr unsigned short kIconChevronDown = 0xE06D;
inline constexpr unsigned short kIconCopy = 0xE09E;
inline constexpr unsigned short kIconInfo = 0xE0F9;

// The current UI scale (1 until a scale is applied).
float scale();
// The scale for a window: content scale over the framebuffer ratio, 0.75..4.
float computeScale(const WindowScaleInput& in);
// Rebuilds the style for scale x; false when nothing changed.
bool applyScale(float x);
// Builds the program's dark base style and saves it for applyScale.
void applyBaseStyle();

// Loads the embedded fonts into the current context's atlas and stores them
// as the process-wide record; true when the regular font loaded.
bool loadFonts(Fonts& out);
// The process-wide fonts.
Fonts& fonts();

// Pushes font (empty: regular) at a design size until the scope ends.
class FontScope {
public:
    FontScope(float size, ImFont* font);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;
};

// Draws an icon of the merged icon font centred on centre; nothing when the
// glyph is missing.
void drawIcon(ImDrawList* list, ImVec2 centre, unsigned short codepoint, unsigned int colour,
              float size);

// The logo texture that the main program uploaded from logoPngData.
void setLogoTexture(unsigned long long textureId, int width, int height);
// Size of the logo at heightFactor times its standard height; zero without a logo.
ImVec2 logoSize(float heightFactor);
void drawLogo(ImDrawList* list, ImVec2 topLeft);
void drawLogo(ImDrawList* list, ImVec2 topLeft, float alpha, float heightFactor);

// Text in the regular font at size (design), wrapped when wrapWidth > 0.
ImVec2 textSize(const char* text, float size, float wrapWidth);
// The y of the visual middle of a line of text whose top is at top.
float textMidY(float top, float size);
void text(ImDrawList* list, ImVec2 pos, unsigned int colour, const char* text, float size,
          float wrapWidth);
// The same in the strong font, unwrapped.
ImVec2 textStrongSize(const char* text, float size);
void textStrong(ImDrawList* list, ImVec2 pos, unsigned int colour, const char* text, float size);
// Breaks text into lines at maxWidth pixels (line breaks kept, blanks at the
// ends of lines dropped, at least one whole character per line).
std::vector<std::string> wrapLines(const std::string& text, float maxWidth, float size);
// Wrapped lines right-aligned at rightX, 18 design pixels apart.
void textRight(ImDrawList* list, float rightX, float topY, unsigned int colour, const char* text,
               float maxWidth, float size);
// text when it fits maxWidth, else shortened by whole characters plus "…".
std::string ellipsize(const std::string& text, float maxWidth, float size);

}  // namespace orvel::ui
