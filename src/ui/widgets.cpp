/*
 * Implements the kit's widgets. Each one places an ImGui invisible button for its id, hovering and
 * activation, then draws its own look into the window's draw list. Animation values live in
 * ImGui's state storage under the item id hashed with a name through subId. animTo eases those
 * values each frame by the frame's delta time, and buttonAnim gives the hover and press pair that
 * most widgets pass to drawButtonBackground. The tooltip's fade-in depends on two file-level
 * variables, the time it appeared and the last frame it was shown, which detail::resetTooltip sets
 * back to their start values.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>

#include "imgui_internal.h"
#include "ui/detail/kit_detail.h"
#include "ui/fx.h"
#include "ui/kit.h"

namespace orvel::ui {
namespace {

constexpr unsigned int kWhite = 0xffffffffu;
// Red in the lowest byte, so this is IM_COL32(255, 113, 0, 255), the same orange the toggle's
// track mixes toward.
constexpr unsigned int kOrange = 0xff0071ffu;
constexpr unsigned int kButton = 0xff383838u;
constexpr unsigned int kButtonHover = 0xff424242u;

// When the current tooltip appeared, and the frame it was last shown in.
double g_tooltipShownAt = 0.0;
// Starting at -10 makes the first tooltip, even at frame 0, count as newly appearing.
int g_tooltipLastFrame = -10;

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

unsigned int channel(unsigned int c, int shift) { return (c >> shift) & 0xffu; }

// Per-channel mix of a and b at t (0..1), rounded.
unsigned int mix(unsigned int a, unsigned int b, float t) {
    // All four bytes are mixed, alpha included, and adding 0.5 rounds. For example, 56 and 66 at t
    // = 0.5 give 61. Callers clamp t so that each result stays within its byte.
    unsigned int out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const float c0 = static_cast<float>(channel(a, shift));
        const float c1 = static_cast<float>(channel(b, shift));
        out |= static_cast<unsigned int>(c0 + (c1 - c0) * t + 0.5f) << shift;
    }
    return out;
}

unsigned int withAlpha(unsigned int rgb, float a01) {
    // Replaces only the alpha byte; a01 = 0.5 gives 128.
    const auto a = static_cast<unsigned int>(std::clamp(a01, 0.0f, 1.0f) * 255.0f + 0.5f);
    return (rgb & 0x00ffffffu) | (a << 24);
}

unsigned int pressAlpha(float press) {
    // Alpha of the black press overlay, reaching 56 when fully pressed.
    return static_cast<unsigned int>(std::min(press, 1.0f) * 56.0f + 0.5f);
}

// The invisible button every widget sits on, with the hand cursor.
bool placeButton(const char* id, ImVec2 pos, ImVec2 size, bool hand = true) {
    ImGui::SetCursorScreenPos(pos);
    // Each side is at least one pixel, so a collapsed widget still gets a valid button.
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    if (hand && ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return clicked;
}

// Top of a line of text at 14 centred in a row of height h, rounded down.
float rowTextY(float top, float h) {
    // "Ag" is measured for the height of a line with ascender and descender. A 40-pixel row with
    // 17-pixel text puts the text floor(11.5) = 11 pixels down.
    return top + std::floor((h - textSize("Ag", 14.0f, 0.0f).y) / 2.0f);
}


}  // namespace

// The value is created at the target, so a new widget shows its settled state instead of animating
// in from elsewhere.
float animTo(unsigned int id, float target, float rate) { return animTo(id, target, rate, target); }

float animTo(unsigned int id, float target, float rate, float initial) {
    // Creates the entry with initial if it is missing; the storage belongs to the current window.
    float* v = ImGui::GetStateStorage()->GetFloatRef(id, initial);
    const float dt = ImGui::GetIO().DeltaTime;
    *v += (target - *v) * (1.0f - std::exp(-rate * dt));
    // The snap makes the value reach the target exactly, so tests such as c < 1.0f eventually stop
    // drawing.
    if (std::fabs(target - *v) < 0.002f) *v = target;
    return *v;
}

// Seeding with the item id gives one item several independent animation keys.
unsigned int subId(unsigned int id, const char* name) { return ImHashStr(name, 0, id); }

ImVec2 buttonAnim() {
    // Uses the last item, so it must be called right after that item's button is placed.
    const ImGuiID item = ImGui::GetItemID();
    const float hover = animTo(subId(item, "hover"), ImGui::IsItemHovered() ? 1.0f : 0.0f, 18.0f);
    const float press = animTo(subId(item, "press"), ImGui::IsItemActive() ? 1.0f : 0.0f, 40.0f);
    return ImVec2(hover, press);
}

void pressRect(ImVec2& min, ImVec2& max, float press) {
    // At full press each side moves in by 1.5 %: a 100-pixel-wide rectangle becomes 97 pixels
    // wide.
    const float k = press * (1.0f - 0.97f) / 2.0f;
    const float w = max.x - min.x;
    const float h = max.y - min.y;
    min.x += w * k;
    max.x -= w * k;
    min.y += h * k;
    max.y -= h * k;
}

void drawButtonBackground(ImDrawList* list, unsigned int colour, unsigned int hoverColour,
                          ImVec2 anim, ImVec2 min, ImVec2 max, float rounding) {
    pressRect(min, max, anim.y);
    // Hover is clamped to 0..1 because mix needs t in that range.
    list->AddRectFilled(min, max, mix(colour, hoverColour, std::clamp(anim.x, 0.0f, 1.0f)), rounding);
    // Black overlay drawn only while the press animation is above zero.
    if (anim.y > 0.0f) list->AddRectFilled(min, max, IM_COL32(0, 0, 0, pressAlpha(anim.y)), rounding);
}

// The square of an icon button: its invisible button and background; sets
// the centre for the icon and returns the click.
bool iconButtonFrame(const char* id, ImVec2 pos, const IconButtonStyle& style, ImVec2& centre) {
    // style.size is in design units and becomes a square of side pixels.
    const float side = style.size * scale();
    const bool clicked = placeButton(id, pos, ImVec2(side, side));
    drawButtonBackground(ImGui::GetWindowDrawList(), style.background, style.backgroundHover,
                         buttonAnim(), pos, add(pos, ImVec2(side, side)), 2.0f * scale());
    centre = ImVec2(pos.x + side / 2.0f, pos.y + side / 2.0f);
    return clicked;
}

bool iconButton(const char* id, ImVec2 pos, unsigned short icon, const char* tooltipText,
                const IconButtonStyle& style) {
    ImVec2 centre;
    const bool clicked = iconButtonFrame(id, pos, style, centre);
    drawIcon(ImGui::GetWindowDrawList(), centre, icon, style.iconColour, 16.0f);
    // A tooltip shows only while hovered and only for non-empty text.
    if (ImGui::IsItemHovered() && tooltipText && *tooltipText) tooltip(tooltipText, 260.0f);
    return clicked;
}

bool copyButton(const char* id, ImVec2 pos, bool copied, const char* tooltipText,
                const IconButtonStyle& style) {
    ImVec2 centre;
    const bool clicked = iconButtonFrame(id, pos, style, centre);
    // "copied" rises to 1 while copied is true, and the two icons cross-fade on it.
    const float c = animTo(subId(ImGui::GetItemID(), "copied"), copied ? 1.0f : 0.0f, 19.166666f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (c < 1.0f) {
        // The copy icon keeps its own alpha scaled by 1 - c, so a translucent iconColour stays
        // translucent. With alpha 255 and c = 0.25 it draws at 0.75.
        const float a = static_cast<float>(style.iconColour >> 24) / 255.0f * (1.0f - c);
        drawIcon(dl, centre, kIconCopy, withAlpha(style.iconColour, a), 16.0f);
    }
    // The check is green (0, 205, 56) with its alpha taken from c.
    if (c > 0.0f) drawIcon(dl, centre, kIconCheck, withAlpha(IM_COL32(0, 205, 56, 0), std::min(c, 1.0f)), 16.0f);
    if (ImGui::IsItemHovered() && tooltipText && *tooltipText) tooltip(tooltipText, 260.0f);
    return clicked;
}

// A 40-high button of width (design) with a text inset from the left and an
// icon centred inset from the right, over the shared background.
bool textIconButton(const char* id, ImVec2 pos, float width, const char* label, float textInset,
                    unsigned short icon, unsigned int iconColour, float iconInset) {
    const float s = scale();
    // Width comes from the caller, but the height is always 40 design units.
    const ImVec2 size(width * s, 40.0f * s);
    const ImVec2 max = add(pos, size);
    const bool clicked = placeButton(id, pos, size);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    drawButtonBackground(dl, kButton, kButtonHover, buttonAnim(), pos, max, 2.0f * s);
    // The label sits at textInset from the left, vertically centred by rowTextY.
    text(dl, ImVec2(pos.x + textInset * s, rowTextY(pos.y, size.y)), kWhite, label, 14.0f, 0.0f);
    drawIcon(dl, ImVec2(max.x - iconInset * s, pos.y + size.y / 2.0f), icon, iconColour, 16.0f);
    return clicked;
}

bool rowButton(const char* id, ImVec2 pos, float width, const char* label, unsigned short icon,
               unsigned int iconColour) {
    // A null label becomes empty. The text is inset 14 and the icon centred 22 design units from
    // the right.
    return textIconButton(id, pos, width, label ? label : "", 14.0f, icon, iconColour, 22.0f);
}

// Here size is in pixels and is not scaled.
bool cellButton(const char* id, ImVec2 pos, ImVec2 size, const char* label, unsigned int colour) {
    const ImVec2 max = add(pos, size);
    const bool clicked = placeButton(id, pos, size);
    const ImVec2 anim = buttonAnim();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // No background while idle; the hover colour fades in over the cell.
    if (anim.x > 0.0f) dl->AddRectFilled(pos, max, withAlpha(0x424242u, std::min(anim.x, 1.0f)));
    if (anim.y > 0.0f) dl->AddRectFilled(pos, max, IM_COL32(0, 0, 0, pressAlpha(anim.y)));
    const char* l = label ? label : "";
    const ImVec2 ts = textSize(l, 14.0f, 0.0f);
    // The label is centred and floored to whole pixels.
    text(dl, ImVec2(std::floor(pos.x + (size.x - ts.x) / 2.0f), std::floor(pos.y + (size.y - ts.y) / 2.0f)),
         colour, l, 14.0f, 0.0f);
    return clicked;
}

bool comboField(const char* id, ImVec2 pos, float width, const char* textValue) {
    const float s = scale();
    // 40 design units are left free at the right for the chevron.
    const std::string shown = ellipsize(textValue ? textValue : "", width * s - 40.0f * s, 14.0f);
    return textIconButton(id, pos, width, shown.c_str(), 10.0f, kIconChevronDown, kWhite, 18.0f);
}

int comboPopup(const char* id, ImVec2 pos, float width, const std::vector<std::string>& items,
               int selected) {
    const float s = scale();
    int clicked = -1;
    // Zero item spacing lets the 40-high rows stack without gaps; it is pushed before the popover
    // and popped after it in every case.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    if (beginPopover(id, pos, ImVec2(0.0f, 0.0f), width, ImVec2(0.0f, 2.0f * s), false)) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 size(width * s, 40.0f * s);
        for (int i = 0; i < static_cast<int>(items.size()); ++i) {
            ImGui::PushID(i);
            // Each invisible button advances the cursor, so every row starts where the previous
            // one ended.
            const ImVec2 p = ImGui::GetCursorScreenPos();
            const ImVec2 max = add(p, size);
            if (ImGui::InvisibleButton("##item", size)) clicked = i;
            const ImVec2 anim = buttonAnim();
            // The selected row always shows the full hover colour; the others show it only as they
            // are hovered.
            if (i == selected) {
                dl->AddRectFilled(p, max, withAlpha(0x424242u, 1.0f));
            } else if (anim.x > 0.0f) {
                dl->AddRectFilled(p, max, withAlpha(0x424242u, std::min(anim.x, 1.0f)));
            }
            if (anim.y > 0.0f) dl->AddRectFilled(p, max, IM_COL32(0, 0, 0, pressAlpha(anim.y)));
            // 36 design units stay free at the right for the check mark.
            const std::string shown = ellipsize(items[static_cast<size_t>(i)], size.x - 36.0f * s, 14.0f);
            text(dl, ImVec2(p.x + 10.0f * s, rowTextY(p.y, size.y)), kWhite, shown.c_str(), 14.0f, 0.0f);
            if (i == selected)
                drawIcon(dl, ImVec2(max.x - 18.0f * s, p.y + size.y / 2.0f), kIconCheck, kOrange, 16.0f);
            ImGui::PopID();
        }
        // The popup closes in the frame of the click, and that index is returned.
        if (clicked >= 0) ImGui::CloseCurrentPopup();
        endPopover();
    }
    ImGui::PopStyleVar();
    return clicked;
}

float labelInfo(const char* id, ImVec2 pos, const char* label, const char* info,
                unsigned int colour) {
    const float s = scale();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const char* l = label ? label : "";
    text(dl, pos, colour, l, 14.0f, 0.0f);
    const float w = textSize(l, 14.0f, 0.0f).x;
    // With no info, the width used is the label's alone.
    if (info == nullptr || *info == '\0') return w;
    // The hit area runs from 2 pixels left of the 14-wide icon to 2 pixels past it, and is 18
    // design units high.
    const ImVec2 min(pos.x + w + 4.0f * s - 2.0f * s, pos.y);
    const ImVec2 max(pos.x + w + 4.0f * s + 14.0f * s + 2.0f * s, pos.y + 18.0f * s);
    placeButton(id, min, ImVec2(max.x - min.x, max.y - min.y), false);
    // The highlight uses a rectangle test that still counts while another item is held, over this
    // window or its child windows. The tooltip uses the button's own hover.
    const bool inside = ImGui::IsMouseHoveringRect(min, max) &&
                        ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows |
                                               ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    const float h = animTo(subId(ImGui::GetItemID(), "hover"), inside ? 1.0f : 0.0f, 18.0f);
    drawIcon(dl, ImVec2(pos.x + w + 4.0f * s + 7.0f * s, textMidY(pos.y, 14.0f)), kIconInfo,
             mix(colour, kWhite, std::clamp(h, 0.0f, 1.0f)), 14.0f);
    if (ImGui::IsItemHovered()) tooltip(info, 260.0f);
    // Label width, a 4-unit gap and the 14-unit icon.
    return 14.0f * s + w + 4.0f * s;
}

bool diamondSlider(const char* id, ImVec2 pos, float width, float* value, const SliderStyle& style) {
    const float s = scale();
    const ImVec2 size(width * s, 40.0f * s);
    placeButton(id, pos, size);
    const ImGuiID item = ImGui::GetItemID();
    const bool held = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    // The knob travels between 11-unit insets, so the diamond of radius 11 stays on the track.
    const float x0 = pos.x + 11.0f * s;
    const float x1 = pos.x + size.x - 11.0f * s;

    // A non-finite value becomes 0, and out-of-range values are clamped; the result is written
    // back either way.
    float v = std::isfinite(*value) ? std::clamp(*value, 0.0f, 1.0f) : 0.0f;
    bool changed = false;
    if (held) {
        // Mouse x maps to 0..1 across the travel; the divisor is at least 1 pixel.
        const float t = std::clamp((ImGui::GetIO().MousePos.x - x0) / std::max(x1 - x0, 1.0f), 0.0f, 1.0f);
        // Changes below 0.0001 are ignored, so holding the mouse still reports no change.
        if (std::fabs(t - v) > 0.0001f) {
            v = t;
            changed = true;
        }
    } else if (hovered) {
        ImGui::SetItemKeyOwner(ImGuiKey_MouseWheelY);  // the wheel moves the knob, not the window
        const float wheel = ImGui::GetIO().MouseWheel;
        if (wheel != 0.0f) {
            // Each wheel step moves 0.02, so 50 steps cover the full range.
            v = std::clamp(v + 0.02f * wheel, 0.0f, 1.0f);
            changed = true;
        }
    }
    *value = v;

    float p = animTo(subId(item, "pos"), v, 24.0f);
    // Once a drag passes 2 pixels the knob follows the mouse with no easing; a plain click still
    // eases to the new spot.
    if (held && ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left, 2.0f)) {
        ImGui::GetStateStorage()->SetFloat(subId(item, "pos"), v);
        p = v;
    }
    const float hover = animTo(subId(item, "hover"), hovered || held ? 1.0f : 0.0f, 18.0f);
    const float press = animTo(subId(item, "press"), held ? 1.0f : 0.0f, 40.0f);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float mid = pos.y + size.y / 2.0f;
    dl->AddRectFilled(pos, add(pos, size), style.track, 2.0f * s);
    if (style.marker >= 0.0f) {
        // Floor plus 0.5 puts the 1-pixel marker line on a pixel centre.
        const float mx = std::floor(x0 + std::min(style.marker, 1.0f) * (x1 - x0)) + 0.5f;
        dl->AddLine(ImVec2(mx, mid - 6.0f * s), ImVec2(mx, mid + 6.0f * s), 0x80ffffffu, 1.0f);
    }
    const float cx = x0 + p * (x1 - x0);
    // The knob grows by up to 12 % while pressed.
    const float r = 11.0f * s * (1.0f + 0.12f * press);
    dl->AddQuadFilled(ImVec2(cx, mid - r), ImVec2(cx + r, mid), ImVec2(cx, mid + r), ImVec2(cx - r, mid),
                      mix(style.knob, style.knobActive, std::clamp(hover, 0.0f, 1.0f)));
    return changed;
}

bool toggle(const char* id, ImVec2 pos, bool* value) {
    const float s = scale();
    const ImVec2 size(36.0f * s, 20.0f * s);
    const bool clicked = placeButton(id, pos, size);
    // Flipped before the animation so the same frame already moves toward the new state.
    if (clicked) *value = !*value;
    const float on = animTo(subId(ImGui::GetItemID(), "on"), *value ? 1.0f : 0.0f, 14.0f);
    const ImVec2 anim = buttonAnim();
    const float onC = std::clamp(on, 0.0f, 1.0f);
    // The track grey goes from 56 idle to 66 when hovered, then mixes to orange as it turns on.
    const auto g = static_cast<unsigned int>(std::lround(56.0f + 10.0f * std::clamp(anim.x, 0.0f, 1.0f)));
    const unsigned int track = mix(IM_COL32(g, g, g, 255), IM_COL32(255, 113, 0, 255), onC);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, add(pos, size), track, 10.0f * s);
    // Knob alpha runs from 179 when off to 255 when on.
    const auto knobAlpha = static_cast<unsigned int>(std::lround(179.0f + 76.0f * onC));
    // The knob centre moves from 10 to 26 design units, the rounded ends of the 36-wide track. Its
    // radius of 7 shrinks by up to 6 % when pressed.
    dl->AddCircleFilled(ImVec2(pos.x + 10.0f * s + 16.0f * s * on, pos.y + 10.0f * s),
                        (10.0f * s - 3.0f * s) * (1.0f - 0.06f * anim.y), IM_COL32(255, 255, 255, knobAlpha));
    return clicked;
}

bool segmented(const char* id, ImVec2 pos, float width, const char* const* labels, int count,
               int* current) {
    // No segments: nothing is drawn or changed.
    if (count <= 0) return false;
    const float s = scale();
    const float gap = 2.0f * s;
    // Width 300 at scale 1 with three segments gives (300 - 4) / 3 ≈ 98.7 pixels each.
    const float segW = (width * s - static_cast<float>(count - 1) * gap) / static_cast<float>(count);
    const float h = 32.0f * s;
    bool changed = false;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The segment ids and the underline's id are all scoped under id.
    ImGui::PushID(id);
    for (int i = 0; i < count; ++i) {
        ImGui::PushID(i);
        const ImVec2 p(pos.x + static_cast<float>(i) * (segW + gap), pos.y);
        const ImVec2 max = add(p, ImVec2(segW, h));
        // Clicking the segment already selected reports no change.
        if (placeButton("##seg", p, ImVec2(segW, h)) && i != *current) {
            *current = i;
            changed = true;
        }
        const ImVec2 anim = buttonAnim();
        const float on = animTo(subId(ImGui::GetItemID(), "on"), i == *current ? 1.0f : 0.0f, 20.0f);
        // The selected segment shows the full hover colour because on overrides a lower hover
        // value.
        drawButtonBackground(dl, kButton, kButtonHover, ImVec2(std::max(on, anim.x), anim.y), p, max, 2.0f * s);
        const char* l = labels && labels[i] ? labels[i] : "";
        const ImVec2 ts = textSize(l, 14.0f, 0.0f);
        // Label alpha is 128 when unselected and 255 when selected.
        const auto a = static_cast<unsigned int>(std::lround(128.0f + 127.0f * std::clamp(on, 0.0f, 1.0f)));
        text(dl, ImVec2(std::floor(p.x + (segW - ts.x) / 2.0f), std::floor(p.y + (h - ts.y) / 2.0f)),
             IM_COL32(255, 255, 255, a), l, 14.0f, 0.0f);
        ImGui::PopID();
    }
    // The selected index is animated as a float, so the underline slides; u = 1.5 puts it halfway
    // between the second and third segments.
    const float u = animTo(ImGui::GetID("##underline"), static_cast<float>(*current), 20.0f);
    const float bx = pos.x + u * (segW + gap);
    dl->AddRectFilled(ImVec2(bx, pos.y + h - 2.0f * s), ImVec2(bx + segW, pos.y + h), kOrange);
    ImGui::PopID();
    return changed;
}

void tooltip(const char* textValue, float wrapWidth) {
    const float s = scale();
    // Padding is set, and border and background are cleared, so the only visible box is the one
    // drawn below.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f * s, 8.0f * s));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
    if (ImGui::BeginTooltip()) {
        const int frame = ImGui::GetFrameCount();
        // Not shown in the previous frame: it appears now and fades in again.
        if (g_tooltipLastFrame < frame - 1) g_tooltipShownAt = ImGui::GetTime();
        g_tooltipLastFrame = frame;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 min = ImGui::GetWindowPos();
        const ImVec2 max = add(min, ImGui::GetWindowSize());
        // The shadow and box go into the draw list before the text, so they lie beneath it.
        dropShadow(dl, min, max, 2.0f * s, 0.7f);
        dl->AddRectFilled(min, max, 0xff383838u, 2.0f * s);
        dl->AddRect(min, max, 0x80ffffffu, 2.0f * s, ImDrawFlags_None, 1.0f);
        // Text wraps at wrapWidth design units from the content start.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrapWidth * s);
        ImGui::TextUnformatted(textValue ? textValue : "");
        ImGui::PopTextWrapPos();
        // The fade-in is an ease-out cubic over 0.16 s from the moment the tooltip appeared.
        const double t = (ImGui::GetTime() - g_tooltipShownAt) / 0.16;
        const float c = static_cast<float>(std::clamp(t, 0.0, 1.0));
        const float a = 1.0f - (1.0f - c) * (1.0f - c) * (1.0f - c);
        // Once fully faded in, the draw list is left as drawn.
        if (a < 1.0f) applyFx(dl, 0, LayerFx{a, 0.0f, 0.0f}, false);
        ImGui::EndTooltip();
    }
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

namespace detail {

// After this, the next tooltip counts as newly appearing and fades in from the start.
void resetTooltip() {
    g_tooltipShownAt = 0.0;
    g_tooltipLastFrame = -10;
}

}  // namespace detail

void dot(ImDrawList* list, ImVec2 centre, unsigned int colour, float diameter) {
    // diameter is in design units; the circle uses 16 segments.
    list->AddCircleFilled(centre, diameter * scale() / 2.0f, colour, 16);
}

void hline(ImDrawList* list, ImVec2 start, float length, unsigned int colour) {
    // Floor plus 0.5 centres the 1-pixel line on a pixel row. Only the length is scaled; start is
    // in screen pixels.
    const float y = std::floor(start.y) + 0.5f;
    list->AddLine(ImVec2(start.x, y), ImVec2(start.x + length * scale(), y), colour, 1.0f);
}

}  // namespace orvel::ui
