/*
 * Process-wide UI kit state and helpers on Dear ImGui: the scale factor, base style, loaded fonts
 * and logo texture live in one static KitState that every helper reads. applyBaseStyle saves an
 * unscaled style and applyScale rebuilds the live style from it for each new factor. loadFontsFrom
 * picks FreeType or stb_truetype, adds the text fonts with icons merged in and falls back as
 * needed; the text helpers measure, wrap, right-align and shorten text with those fonts, using
 * ImGui's current font before any are loaded.
 */
#include "ui/kit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "imgui_freetype.h"
#include "imgui_internal.h"
#include "ui/assets.h"
#include "ui/detail/kit_detail.h"

namespace orvel::ui {
namespace {

// Height of the logo at factor 1, design pixels.
constexpr float kLogoHeight = 24.06f;
// Lines of textRight are this far apart whatever the text size.
constexpr float kLineStep = 18.0f;

// All kit state in one value so resetKitState can replace it at once; styleSaved tells whether
// baseStyle has been filled.
struct KitState {
    float scale = 1.0f;
    ImGuiStyle baseStyle;
    bool styleSaved = false;
    Fonts fonts;
    std::string loaderName;
    unsigned long long logoTexture = 0;
    int logoWidth = 0;
    int logoHeight = 0;
};

KitState& kit() {
    static KitState state;
    return state;
}

// Before fonts load this returns ImGui's current font, and strongFont falls back to it in turn.
ImFont* regularFont() {
    return kit().fonts.regular ? kit().fonts.regular : ImGui::GetFont();
}

ImFont* strongFont() {
    return kit().fonts.strong ? kit().fonts.strong : regularFont();
}

ImVec2 floorVec(ImVec2 v) { return ImVec2(std::floor(v.x), std::floor(v.y)); }

ImVec4 col(unsigned int packed) { return ImGui::ColorConvertU32ToFloat4(packed); }

// One text font from the given bytes, with the icon font merged into it.
ImFont* addTextFont(ImFontAtlas* atlas, const void* data, int size, const char* family,
                    float px, const detail::FontSources& src) {
    // Returns nullptr for missing bytes. The atlas does not take ownership, so the bytes must
    // outlive it. The icon font is added in merge mode right after, so its glyphs join this font;
    // a failed icon merge still returns the text font.
    if (data == nullptr || size <= 0) return nullptr;
    ImFontConfig cfg;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.0f", family, static_cast<double>(px));
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 2;
    ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<void*>(data), size, px, &cfg);
    if (font == nullptr || src.icons == nullptr || src.iconsSize <= 0) return font;
    ImFontConfig icons;
    icons.FontDataOwnedByAtlas = false;
    icons.MergeMode = true;
    icons.PixelSnapH = true;
    std::snprintf(icons.Name, sizeof icons.Name, "Lucide %.0f", static_cast<double>(px));
    atlas->AddFontFromMemoryTTF(const_cast<void*>(src.icons), src.iconsSize, px, &icons);
    return font;
}

// Icons are merged into each of the three fonts, so icon codepoints draw at 14 and 24 px alike.
Fonts addTextFonts(ImFontAtlas* atlas, const detail::FontSources& src) {
    Fonts f;
    f.regular = addTextFont(atlas, src.medium, src.mediumSize, "Inter Medium", 14.0f, src);
    f.large = addTextFont(atlas, src.medium, src.mediumSize, "Inter Medium", 24.0f, src);
    f.strong = addTextFont(atlas, src.semiBold, src.semiBoldSize, "Inter SemiBold", 14.0f, src);
    return f;
}

// Decodes one UTF-8 character at p (at least one byte, never past end).
size_t utf8Length(const char* p, const char* end) {
    // Invalid bytes still count as length 1, so callers always advance.
    unsigned int c = 0;
    int n = ImTextCharFromUtf8(&c, p, end);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Breaks one piece (no line breaks) with ImGui's word-wrap rule.
void wrapPiece(ImFont* font, float px, const std::string& piece, float maxWidth,
               std::vector<std::string>& out) {
    const char* s = piece.data();
    const char* end = s + piece.size();
    // An empty piece still yields one empty line, so consecutive line breaks keep a blank line.
    if (s == end) {
        out.emplace_back();
        return;
    }
    while (s < end) {
        const char* brk = font->CalcWordWrapPosition(px, s, end, maxWidth);
        // Narrower than one glyph: take one whole character, never a lone byte.
        if (brk <= s) brk = s + utf8Length(s, end);
        // Blanks at a break are dropped from the end of this line and the start of the next.
        const char* lineEnd = brk;
        while (lineEnd > s && isBlank(lineEnd[-1])) --lineEnd;
        out.emplace_back(s, lineEnd);
        s = brk;
        while (s < end && isBlank(*s)) ++s;
    }
}

}  // namespace

float scale() { return kit().scale; }

float computeScale(const WindowScaleInput& in) {
    float ratio = 1.0f;
    if (in.framebufferWidth >= 1 && in.windowWidth >= 1)
        ratio = static_cast<float>(in.framebufferWidth) / static_cast<float>(in.windowWidth);
    float s = in.contentScale > 0.0f ? in.contentScale / std::max(ratio, 0.01f) : 1.0f;
    if (!std::isfinite(s)) s = 1.0f;
    return std::clamp(s, 0.75f, 4.0f);
}

// Starts from baseStyle every time because ScaleAllSizes multiplies the current sizes: scaling by
// 2 then 1.5 gives 1.5, not 3. Factors within 0.001 of the current one are skipped once the base
// exists; true means the style was rebuilt.
bool applyScale(float x) {
    KitState& k = kit();
    if (k.styleSaved && std::fabs(x - k.scale) < 0.001f) return false;
    k.scale = x;
    if (!k.styleSaved) applyBaseStyle();
    ImGuiStyle& style = ImGui::GetStyle();
    style = k.baseStyle;
    style.ScaleAllSizes(x);
    style.FontScaleDpi = x;
    return true;
}

// Built from the dark preset, installed unscaled and saved as the base that applyScale scales.
void applyBaseStyle() {
    ImGuiStyle st;
    ImGui::StyleColorsDark(&st);
    st.WindowPadding = ImVec2(0.0f, 0.0f);
    st.WindowRounding = st.ChildRounding = st.PopupRounding = 2.0f;
    st.FrameRounding = st.GrabRounding = st.TabRounding = 2.0f;
    st.WindowBorderSize = st.ChildBorderSize = st.FrameBorderSize = 0.0f;
    st.PopupBorderSize = 1.0f;
    st.FramePadding = ImVec2(10.0f, 10.0f);
    st.ItemSpacing = ImVec2(8.0f, 8.0f);
    st.ScrollbarSize = 4.0f;
    st.ScrollbarRounding = 2.0f;

    ImVec4* c = st.Colors;
    for (ImGuiCol i : {ImGuiCol_Text, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive,
                       ImGuiCol_SliderGrabActive})
        c[i] = col(0xffffffffu);
    for (ImGuiCol i : {ImGuiCol_TextDisabled, ImGuiCol_Border, ImGuiCol_ScrollbarGrab})
        c[i] = col(0x80ffffffu);
    c[ImGuiCol_WindowBg] = col(0xff2c2c2cu);
    c[ImGuiCol_ChildBg] = c[ImGuiCol_ScrollbarBg] = ImVec4(0.0f, 0.0f, 0.0f, 0.0f);
    for (ImGuiCol i : {ImGuiCol_PopupBg, ImGuiCol_FrameBg, ImGuiCol_Button, ImGuiCol_Header})
        c[i] = col(0xff383838u);
    for (ImGuiCol i : {ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_ButtonHovered,
                       ImGuiCol_ButtonActive, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive})
        c[i] = col(0xff424242u);
    for (ImGuiCol i : {ImGuiCol_CheckMark, ImGuiCol_PlotHistogram, ImGuiCol_NavCursor})
        c[i] = col(0xff0071ffu);
    c[ImGuiCol_SliderGrab] = col(0xff7e7e7eu);
    c[ImGuiCol_Separator] = col(0x1affffffu);
    c[ImGuiCol_ModalWindowDimBg] = col(0x6e000000u);

    ImGui::GetStyle() = st;
    kit().baseStyle = st;
    kit().styleSaved = true;
}

bool loadFonts(Fonts& out) {
    detail::FontSources src;
    src.medium = kAssetInterMedium;
    src.mediumSize = static_cast<int>(kAssetInterMediumSize);
    src.semiBold = kAssetInterSemiBold;
    src.semiBoldSize = static_cast<int>(kAssetInterSemiBoldSize);
    src.icons = kAssetLucide;
    src.iconsSize = static_cast<int>(kAssetLucideSize);
    return detail::loadFontsFrom(out, src);
}

Fonts& fonts() { return kit().fonts; }

// Pushes the given font, or the loaded regular font when null, at size; the destructor pops it, so
// scopes must nest.
FontScope::FontScope(float size, ImFont* font) {
    ImGui::PushFont(font ? font : kit().fonts.regular, size);
}

FontScope::~FontScope() { ImGui::PopFont(); }

// Looks the codepoint up without fallback, so a missing icon draws nothing rather than a
// substitute glyph. The glyph is centred on its advance horizontally and on its ink box (Y0 to Y1)
// vertically, then rounded to whole pixels.
void drawIcon(ImDrawList* list, ImVec2 centre, unsigned short codepoint, unsigned int colour,
              float size) {
    ImFont* font = regularFont();
    if (font == nullptr || list == nullptr) return;
    const float px = size * scale();
    ImFontBaked* baked = font->GetFontBaked(px);
    if (baked == nullptr) return;
    const ImFontGlyph* g = baked->FindGlyphNoFallback(static_cast<ImWchar>(codepoint));
    if (g == nullptr) return;
    // Glyph metrics are in the baked size; scale them to the drawn size.
    const float k = px / baked->Size;
    const ImVec2 pos(std::floor(centre.x - g->AdvanceX * k / 2.0f + 0.5f),
                     std::floor(centre.y - (g->Y0 + g->Y1) * k / 2.0f + 0.5f));
    // Room for a four-byte UTF-8 sequence plus the terminator.
    char buf[5] = {};
    ImTextCharToUtf8(buf, codepoint);
    list->AddText(font, px, pos, colour, buf);
}

void setLogoTexture(unsigned long long textureId, int width, int height) {
    kit().logoTexture = textureId;
    kit().logoWidth = width;
    kit().logoHeight = height;
}

// Width follows the image's aspect ratio: a 200×50 logo at factor 1 and scale 2 is 48.12 px high
// and 192.48 px wide. Zero size while no texture is set.
ImVec2 logoSize(float heightFactor) {
    const KitState& k = kit();
    if (k.logoTexture == 0 || k.logoHeight <= 0) return ImVec2(0.0f, 0.0f);
    const float h = heightFactor * kLogoHeight * scale();
    return ImVec2(static_cast<float>(k.logoWidth) * h / static_cast<float>(k.logoHeight), h);
}

void drawLogo(ImDrawList* list, ImVec2 topLeft) { drawLogo(list, topLeft, 1.0f, 1.0f); }

void drawLogo(ImDrawList* list, ImVec2 topLeft, float alpha, float heightFactor) {
    if (alpha <= 0.0f || kit().logoTexture == 0 || list == nullptr) return;
    const ImVec2 size = logoSize(heightFactor);
    // alpha 0.5 gives lround(127.5) = 128.
    const auto a = static_cast<unsigned int>(std::lround(std::min(alpha, 1.0f) * 255.0f));
    list->AddImage(ImTextureRef(static_cast<ImTextureID>(kit().logoTexture)), topLeft,
                   ImVec2(topLeft.x + size.x, topLeft.y + size.y), ImVec2(0.0f, 0.0f),
                   ImVec2(1.0f, 1.0f), IM_COL32(255, 255, 255, a));
}

ImVec2 textSize(const char* text, float size, float wrapWidth) {
    // A wrap width of 0 or less means no wrapping.
    return regularFont()->CalcTextSizeA(size * scale(), FLT_MAX, wrapWidth > 0.0f ? wrapWidth : 0.0f,
                                        text);
}

// Returns the baseline minus 0.32 of the pixel size. Without a baked font the ascent is taken as
// 0.97 px: size 14 at scale 1 gives floor(top) + 13.58 - 4.48 = floor(top) + 9.1.
float textMidY(float top, float size) {
    const float px = size * scale();
    ImFontBaked* baked = regularFont()->GetFontBaked(px);
    const float ascent = baked ? baked->Ascent * px / baked->Size : 0.97f * px;
    return std::floor(top) + ascent - 0.32f * px;
}

void text(ImDrawList* list, ImVec2 pos, unsigned int colour, const char* text, float size,
          float wrapWidth) {
    list->AddText(regularFont(), size * scale(), floorVec(pos), colour, text, nullptr,
                  wrapWidth > 0.0f ? wrapWidth : 0.0f);
}

ImVec2 textStrongSize(const char* text, float size) {
    return strongFont()->CalcTextSizeA(size * scale(), FLT_MAX, 0.0f, text);
}

void textStrong(ImDrawList* list, ImVec2 pos, unsigned int colour, const char* text, float size) {
    list->AddText(strongFont(), size * scale(), floorVec(pos), colour, text);
}

// Splits at each '\n' and wraps every piece on its own: "a\n\nb" gives "a", "" and "b", "a\n"
// gives only "a", and empty text gives no lines, the single empty line wrapPiece adds being
// cleared.
std::vector<std::string> wrapLines(const std::string& text, float maxWidth, float size) {
    std::vector<std::string> out;
    ImFont* font = regularFont();
    const float px = size * scale();
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            // A break at the very end gives no further line.
            if (start < text.size() || start == 0) wrapPiece(font, px, text.substr(start), maxWidth, out);
            break;
        }
        wrapPiece(font, px, text.substr(start, nl - start), maxWidth, out);
        start = nl + 1;
    }
    if (text.empty()) out.clear();
    return out;
}

void textRight(ImDrawList* list, float rightX, float topY, unsigned int colour, const char* text,
               float maxWidth, float size) {
    // The step is floor(18·scale) whatever the text size; each line is right-aligned by its own
    // width.
    const float step = std::floor(kLineStep * scale());
    float y = topY;
    for (const std::string& line : wrapLines(text ? text : "", maxWidth, size)) {
        const float w = textSize(line.c_str(), size, 0.0f).x;
        ui::text(list, ImVec2(rightX - w, y), colour, line.c_str(), size, 0.0f);
        y += step;
    }
}

// Removes one whole character at a time from the end until the rest plus the ellipsis fits. If
// nothing fits, the result is the ellipsis alone, even when that is wider than maxWidth.
std::string ellipsize(const std::string& text, float maxWidth, float size) {
    if (textSize(text.c_str(), size, 0.0f).x <= maxWidth) return text;
    static const char* kEllipsis = "\xE2\x80\xA6";  // U+2026
    const float dots = textSize(kEllipsis, size, 0.0f).x;
    std::string rest = text;
    while (!rest.empty()) {
        // Step back over continuation bytes so a character is never cut.
        size_t cut = rest.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0u) == 0x80u) --cut;
        rest.resize(cut);
        if (textSize(rest.c_str(), size, 0.0f).x + dots <= maxWidth) break;
    }
    return rest + kEllipsis;
}

namespace detail {

// Any non-empty value not starting with '0' counts: "1" and "yes" select stb_truetype, "0" and ""
// do not.
bool fontStbRequested(const char* envValue) {
    return envValue != nullptr && envValue[0] != '\0' && envValue[0] != '0';
}

const std::string& fontLoaderName() { return kit().loaderName; }

// The built-in default font is added before the text fonts on every attempt, so the atlas keeps a
// usable font even when they fail. loaderName is recorded whether or not loading succeeds; on
// success a missing SemiBold falls back to the regular font, which also becomes ImGui's default.
bool loadFontsFrom(Fonts& out, const FontSources& src) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const bool stb = fontStbRequested(std::getenv("ORVEL_FONT_STB"));
    std::string name;
    if (stb) {
        atlas->SetFontLoader(ImFontAtlasGetFontLoaderForStbTruetype());
        name = "stb_truetype (ORVEL_FONT_STB)";
    } else {
        atlas->SetFontLoader(ImGuiFreeType::GetFontLoader());
        atlas->FontLoaderFlags = ImGuiFreeTypeLoaderFlags_LightHinting;
        name = "FreeType light hinting";
    }
    atlas->AddFontDefault();
    Fonts f = addTextFonts(atlas, src);
    if (!stb && f.regular == nullptr) {
        std::fputs("[ui] FreeType failed to load Inter — falling back to stb_truetype\n", stderr);
        // Clearing drops every font added so far, so the built-in font is added again before the
        // retry.
        atlas->Clear();
        atlas->SetFontLoader(ImFontAtlasGetFontLoaderForStbTruetype());
        atlas->AddFontDefault();
        f = addTextFonts(atlas, src);
        name = "stb_truetype (fallback)";
    }
    kit().loaderName = name;
    if (f.regular == nullptr) {
        std::fputs("[ui] embedded Inter failed to load — built-in font only\n", stderr);
        return false;
    }
    if (f.strong == nullptr) f.strong = f.regular;
    std::fprintf(stderr, "[ui] fonts: Inter Medium + SemiBold, %s\n", name.c_str());
    ImGui::GetIO().FontDefault = f.regular;
    out = f;
    kit().fonts = f;
    return true;
}

// Replaces the whole state, saved style included, so the next applyScale rebuilds the base style
// first.
void resetKitState() {
    kit() = KitState();
    resetPopovers();
    resetCardView();
}

}  // namespace detail

const unsigned char* logoPngData() { return kAssetLogoPng; }
unsigned int logoPngSize() { return kAssetLogoPngSize; }

}  // namespace orvel::ui
