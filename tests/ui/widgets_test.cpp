// The kit's widgets on the headless harness: animation, slider, switch,
// segments, combo list, copy button and tooltip.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ui_harness/ui_harness.h"
#include "ui/kit.h"
#include "ui/widgets.h"

namespace orvel::ui {
namespace {

using test::UiHarness;

// Mean x of the vertices drawn in pure white at any alpha from first on.
float meanXOfWhite(const ImDrawList* list, int first, int minAlpha) {
    // The sum is kept in double so that many vertex positions add up without float rounding.
    double sum = 0;
    int n = 0;
    for (int i = first; i < list->VtxBuffer.Size; ++i) {
        const ImU32 c = list->VtxBuffer[i].col;
        // An ImU32 holds alpha in its top byte, so the low 24 bits must all be set for pure white,
        // and the shift gives the alpha that is checked against minAlpha.
        if ((c & 0xffffffu) == 0xffffffu && static_cast<int>(c >> 24) >= minAlpha) {
            sum += list->VtxBuffer[i].pos.x;
            ++n;
        }
    }
    // -1 is returned when no vertex matched, so a caller never divides by zero and can tell that
    // nothing white was drawn.
    return n ? static_cast<float>(sum / n) : -1.0f;
}

TEST(UiWidgets, AnimToStepsAndSnaps) {
    UiHarness h;
    h.frame(1.0f / 60.0f, [] {
        // With 0.0 as the start value for a fresh id, one 1/60 s step toward 1 at rate 18 is
        // expected near 0.26. That agrees with 1 - e^(-18/60) ≈ 0.259, within the 0.002 tolerance.
        EXPECT_NEAR(animTo(1234, 1.0f, 18.0f, 0.0f), 0.26f, 0.002f);
        // A new value starts at its target in the three-argument form.
        EXPECT_EQ(animTo(99, 0.5f, 18.0f), 0.5f);
        // Seeding the storage puts the value 0.0015 below the target, inside the snap window, so
        // the result is the exact target and not a nearly equal float.
        ImGui::GetStateStorage()->SetFloat(555, 0.9985f);
        EXPECT_EQ(animTo(555, 1.0f, 18.0f), 1.0f);  // within 0.002: exactly the target
    });
    // The step is tiny, so the value barely moves by animating. Only the snap could bring it to
    // the target.
    h.frame(1e-6f, [] {  // ImGui needs a positive frame time
        ImGui::GetStateStorage()->SetFloat(556, 0.997f);
        const float v = animTo(556, 1.0f, 18.0f);
        EXPECT_NEAR(v, 0.997f, 1e-5f);  // 0.003 away: not snapped
        EXPECT_LT(v, 1.0f);
        // 1.0019 is 0.0019 above the target, which shows that the snap works from above as well as
        // from below.
        ImGui::GetStateStorage()->SetFloat(557, 1.0019f);
        EXPECT_EQ(animTo(557, 1.0f, 18.0f), 1.0f);
    });
}

// The parameter is the UI scale passed to the harness, so every position and size in the test is
// multiplied by it.
class UiSlider : public testing::TestWithParam<float> {};

TEST_P(UiSlider, ClampWheelAndDrag) {
    const float s = GetParam();
    UiHarness h(s);
    const ImVec2 pos(100, 100);
    const float width = 200;
    float value = 1.5f;
    bool changed = false;
    ImGuiID id = 0;
    // The id is read inside the frame so that it comes from the same ID stack as the widget. The
    // slider call stands left of || so it still runs in every frame once changed is true.
    auto body = [&] {
        id = ImGui::GetID("##slider");
        changed = diamondSlider("##slider", pos, width, &value, SliderStyle{}) || changed;
    };
    h.frame(body);
    // 1.5 lies outside 0..1, and the test expects it to be clamped in the stored value and not
    // only on screen.
    EXPECT_EQ(value, 1.0f);  // shown and written back as 1
    value = std::numeric_limits<float>::quiet_NaN();
    h.frame(body);
    EXPECT_EQ(value, 0.0f);  // not a number: the start of the track
    value = -0.5f;
    h.frame(body);
    EXPECT_EQ(value, 0.0f);
    ASSERT_TRUE(h.hasItem(id));
    // The item rect scales with the UI scale: at s = 2 it is 400 by 80.
    EXPECT_FLOAT_EQ(h.itemRect(id).GetWidth(), width * s);
    EXPECT_FLOAT_EQ(h.itemRect(id).GetHeight(), 40 * s);

    struct Case {
        float from, wheel, want;
    };
    // Each wheel notch is expected to move the value by 0.02: 0.5 ± 1 gives 0.52 or 0.48. 0.99 + 3
    // would be 1.05 and -0.01 would fall below 0, so these two rows check clamping at both ends.
    for (const Case& c : {Case{0.5f, 1.0f, 0.52f}, Case{0.5f, -1.0f, 0.48f}, Case{0.99f, 3.0f, 1.0f},
                          Case{0.01f, -1.0f, 0.0f}}) {
        value = c.from;
        changed = false;
        // A frame with the mouse over the track and no wheel input comes first. It must report no
        // change, so the change counted next comes from the wheel alone.
        h.mouseMove(pos.x + 20 * s, pos.y + 20 * s);
        h.frame(body);
        EXPECT_FALSE(changed);
        h.mouseWheel(c.wheel);
        h.frame(body);
        EXPECT_TRUE(changed);
        EXPECT_FLOAT_EQ(value, c.want) << c.from << " + " << c.wheel;
    }

    // Dragging past either end gives exactly the end.
    value = 0.5f;
    // The press starts at the middle of the track. The later moves go 300 px past the right end
    // and then 300 px before the left end.
    h.mouseMove(pos.x + width * s / 2, pos.y + 20 * s);
    h.frame(body);
    h.mouseButton(true);
    h.frame(body);
    for (float x : {pos.x + width * s + 300, pos.x - 300}) {
        h.mouseMove(x, pos.y + 20 * s);
        h.frame(body);
        EXPECT_EQ(value, x > pos.x ? 1.0f : 0.0f);
    }
    h.mouseButton(false);
    h.frame(body);
    // Releasing keeps the last dragged value, 0 from the left overshoot.
    EXPECT_EQ(value, 0.0f);
}

// The same checks run at scale 1 and scale 2.
INSTANTIATE_TEST_SUITE_P(Scales, UiSlider, testing::Values(1.0f, 2.0f));

TEST(UiWidgets, ToggleChangedByProgramAnimates) {
    UiHarness h;
    const ImVec2 pos(50, 50);
    bool value = false;
    float knobX = 0;
    auto body = [&] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int first = dl->VtxBuffer.Size;
        toggle("##t", pos, &value);
        // Only white vertices with alpha of at least 170 count, so the mean x follows the knob
        // rather than any fainter white drawing.
        knobX = meanXOfWhite(dl, first, 170);
    };
    h.frame(body);
    EXPECT_NEAR(knobX, pos.x + 10, 0.5f);
    value = true;  // the program, not a click
    // One frame after the program sets the value, the knob must lie strictly between the two ends,
    // so a change made by code animates and does not jump.
    h.frame(body);
    EXPECT_GT(knobX, pos.x + 10.5f);
    EXPECT_LT(knobX, pos.x + 25.5f);
    h.idle(0);
    // Sixty frames are run so the animation finishes before the end position is checked.
    for (int i = 0; i < 60; ++i) h.frame(body);
    EXPECT_NEAR(knobX, pos.x + 26, 0.5f);
    // A click flips it back and reports the flip.
    bool flipped = false;
    // x = pos.x + 18 lies between the two knob centres, so the click lands on the track. Only the
    // click is expected to report a flip, and not the earlier change made by the program.
    h.click(ImVec2(pos.x + 18, pos.y + 10), [&] { flipped = toggle("##t", pos, &value) || flipped; });
    EXPECT_TRUE(flipped);
    EXPECT_FALSE(value);
}

TEST(UiWidgets, SegmentedOnlyReportsARealChange) {
    UiHarness h;
    const char* labels[] = {"Один", "Два", "Три"};
    int current = 1;
    bool changed = false;
    auto body = [&] { changed = segmented("##seg", ImVec2(20, 20), 300, labels, 3, &current) || changed; };
    h.frame(body);
    // The 300 px track minus two 2 px gaps is split three ways: segW ≈ 98.67.
    const float segW = (300.0f - 2 * 2) / 3;
    // The centre of the second segment is 20 + 98.67 + 2 + 49.33 = 170. Clicking the segment that
    // is already selected must not count as a change.
    h.click(ImVec2(20 + segW + 2 + segW / 2, 30), body);  // the selected one
    EXPECT_FALSE(changed);
    EXPECT_EQ(current, 1);
    // The centre of the first segment is 20 + 49.33 ≈ 69.33.
    h.click(ImVec2(20 + segW / 2, 30), body);
    EXPECT_TRUE(changed);
    EXPECT_EQ(current, 0);
    // The underline slides: orange bar somewhere between the two segments next frame.
    h.frame(body);
    float barX = 1e9f;
    for (const ImDrawVert& v : h.hostList()->VtxBuffer)
        if (v.col == 0xff0071ffu) barX = std::min(barX, v.pos.x);
    EXPECT_GE(barX, 20);
    EXPECT_LT(barX, 20 + segW + 2);
}

TEST(UiWidgets, EmptyComboPopupBalancesThePopupStack) {
    UiHarness h;
    int result = 0;
    // The popup is opened in a frame before the loop, and again inside the loop's first frame,
    // before comboPopup is called.
    h.frame([&] { ImGui::OpenPopup("##list"); });
    for (int i = 0; i < 3; ++i) {
        h.frame([&] {
            ImGuiContext& g = *ImGui::GetCurrentContext();
            const int popups = g.BeginPopupStack.Size;
            ImGuiWindow* before = g.CurrentWindow;
            const float spacing = ImGui::GetStyle().ItemSpacing.y;
            if (i == 0) ImGui::OpenPopup("##list");
            result = comboPopup("##list", ImVec2(10, 10), 200, {}, 0);
            EXPECT_EQ(result, -1);
            // With no items the call must return -1 and leave the popup stack depth, the current
            // window and ItemSpacing as they were before it, whether the popup was opened in that
            // same frame or not.
            EXPECT_EQ(g.BeginPopupStack.Size, popups);
            EXPECT_EQ(g.CurrentWindow, before);
            EXPECT_EQ(ImGui::GetStyle().ItemSpacing.y, spacing);
        });
    }
}

TEST(UiWidgets, ComboPopupReturnsTheClickedRowAndCloses) {
    UiHarness h;
    const std::vector<std::string> items = {"Камера 1", "Камера 2", "Камера 3"};
    int clicked = -1;
    auto body = [&] {
        const int r = comboPopup("##cams", ImVec2(100, 100), 200, items, 0);
        if (r >= 0) clicked = r;
    };
    // The popup is opened and drawn in the same frame. The three frames that follow draw it again
    // before the click.
    h.frame([&] { ImGui::OpenPopup("##cams"); body(); });
    h.idle(0);
    for (int i = 0; i < 3; ++i) h.frame(body);
    // Rows are 40 px high after the 2 px top padding.
    h.click(ImVec2(150, 100 + 2 + 40 + 20), body);
    EXPECT_EQ(clicked, 1);
    // One frame after a row is chosen, the popup must already be closed.
    h.frame([&] { EXPECT_FALSE(ImGui::IsPopupOpen("##cams")); body(); });
}

TEST(UiWidgets, CopyButtonCrossFades) {
    UiHarness h;
    bool copied = false;
    int whiteAlpha = -1, greenAlpha = -1;
    auto body = [&] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int first = dl->VtxBuffer.Size;
        IconButtonStyle st;
        st.background = 0xff2c2c2cu;
        st.backgroundHover = 0xff383838u;
        copyButton("##copy", ImVec2(300, 300), copied, "Скопировать код", st);
        whiteAlpha = test::maxAlphaOf(dl, 0xffffff, first);
        greenAlpha = test::maxAlphaOf(dl, IM_COL32(0, 205, 56, 0), first);
    };
    h.frame(body);
    EXPECT_EQ(whiteAlpha, 255);
    EXPECT_EQ(greenAlpha, -1);
    copied = true;
    // The first frame after copied turns true must show both icons partly transparent, so the swap
    // is a cross-fade and not a cut.
    h.frame(body);
    EXPECT_GT(whiteAlpha, 0);
    EXPECT_LT(whiteAlpha, 255);
    EXPECT_GT(greenAlpha, 0);
    EXPECT_LT(greenAlpha, 255);
    // Thirty frames finish the fade: the white icon is gone and the green one is opaque.
    for (int i = 0; i < 30; ++i) h.frame(body);
    EXPECT_EQ(whiteAlpha, -1);
    EXPECT_EQ(greenAlpha, 255);
    copied = false;
    // Turning copied off starts the fade back: white is visible again while green is still partly
    // transparent.
    h.frame(body);
    EXPECT_GT(whiteAlpha, 0);
    EXPECT_GT(greenAlpha, 0);
    EXPECT_LT(greenAlpha, 255);
}

// The largest alpha of the tooltip's background fill in the last frame; -1 when none drew.
int tooltipFillAlpha() {
    ImDrawData* dd = ImGui::GetDrawData();
    for (ImDrawList* dl : dd->CmdLists) {
        // _OwnerName can be null, so it is replaced by an empty string before the search.
        const std::string owner = dl->_OwnerName ? dl->_OwnerName : "";
        // The tooltip is found by the name of the window that owns its draw list, and its alpha is
        // read from vertices of its fill colour only.
        if (owner.find("##Tooltip") != std::string::npos) return test::maxAlphaOf(dl, 0x383838);
    }
    return -1;
}

TEST(UiWidgets, TooltipFadesInAgainAfterItClosed) {
    UiHarness h;
    auto show = [] { tooltip("Подсказка", 260); };
    std::vector<int> first, second;
    for (int i = 0; i < 20; ++i) {
        h.frame(show);
        first.push_back(tooltipFillAlpha());
    }
    EXPECT_EQ(first.back(), 255);
    // After the idle call the tooltip has closed and draws nothing, which shows that the second
    // run below starts from closed.
    h.idle(3);
    EXPECT_EQ(tooltipFillAlpha(), -1);
    for (int i = 0; i < 20; ++i) {
        h.frame(show);
        second.push_back(tooltipFillAlpha());
    }
    // The first drawn frame of each appearance is still faint.
    auto firstDrawn = [](const std::vector<int>& v) {
        for (int a : v)
            if (a >= 0) return a;
        return -1;
    };
    EXPECT_GE(firstDrawn(first), 0);
    // Below 200 means the tooltip starts faint and fades in, and the second appearance must also
    // start faint, not at its last alpha.
    EXPECT_LT(firstDrawn(first), 200);
    EXPECT_GE(firstDrawn(second), 0);
    EXPECT_LT(firstDrawn(second), 200);
    EXPECT_EQ(second.back(), 255);
}

TEST(UiWidgets, ButtonsDrawAndClick) {
    UiHarness h;
    bool row = false, cell = false, field = false, icon = false;
    float used = 0;
    auto body = [&] {
        row = rowButton("##row", ImVec2(10, 10), 200, "Настройки", kIconChevronDown, 0xffffffffu) || row;
        cell = cellButton("##cell", ImVec2(10, 60), ImVec2(200, 40), "Закрыть", 0xffffffffu) || cell;
        field = comboField("##field", ImVec2(10, 110), 200, "Очень длинное название камеры микроскопа") || field;
        icon = iconButton("##icon", ImVec2(10, 160), kIconInfo, "Сведения", IconButtonStyle{}) || icon;
        used = labelInfo("##li", ImVec2(10, 210), "Яркость", "Сведения о яркости", 0x80ffffffu);
        dot(ImGui::GetWindowDrawList(), ImVec2(300, 300), 0xff38cd00u, 8);
        hline(ImGui::GetWindowDrawList(), ImVec2(10, 250.7f), 100, 0x1affffffu);
    };
    h.frame(body);
    // labelInfo is expected to return the width it used: the label's text width at size 14 plus 18
    // px.
    EXPECT_NEAR(used, textSize("Яркость", 14, 0).x + 18, 0.01f);
    // Each click lands inside one button: the row, the cell and the field at x = 100, and the icon
    // at (30, 180).
    h.click(ImVec2(100, 30), body);
    h.click(ImVec2(100, 80), body);
    h.click(ImVec2(100, 130), body);
    h.click(ImVec2(30, 180), body);
    EXPECT_TRUE(row);
    EXPECT_TRUE(cell);
    EXPECT_TRUE(field);
    EXPECT_TRUE(icon);
    // The separator sits on a pixel row (ImGui adds its own half pixel) and is 100 long.
    float y0 = 1e9f, y1 = -1e9f, x0 = 1e9f, x1 = -1e9f;
    for (const ImDrawVert& v : h.hostList()->VtxBuffer) {
        // The separator is found by its own colour among all vertices of the host window.
        if (v.col != 0x1affffffu) continue;
        y0 = std::min(y0, v.pos.y), y1 = std::max(y1, v.pos.y);
        x0 = std::min(x0, v.pos.x), x1 = std::max(x1, v.pos.x);
    }
    // The line was asked for at y = 250.7, but its vertices centre exactly on 251.0, so the
    // fraction is not kept.
    EXPECT_NEAR((y0 + y1) / 2, 251.0f, 0.01f);
    EXPECT_NEAR(x1 - x0, 100.0f, 0.01f);
}

}  // namespace
}  // namespace orvel::ui
