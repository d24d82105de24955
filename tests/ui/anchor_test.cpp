// The recognition anchor smoother, the frame-to-preview mapping and the text rows.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/ui_harness/ui_harness.h"
#include "ui/anchor.h"
#include "ui/kit.h"

namespace orvel::ui {
namespace {

// Corners run top-left, top-right, bottom-right, bottom-left in y-down coordinates, and the side
// is 2 * half; square(0.5f, 0.5f, 0.1f) spans 0.4 to 0.6 on both axes.
Quad square(float cx, float cy, float half) {
    return {ImVec2(cx - half, cy - half), ImVec2(cx + half, cy - half), ImVec2(cx + half, cy + half),
            ImVec2(cx - half, cy + half)};
}

// Builds a valid detection with full code weight and a score of 0.9; as the last check of
// DwellBeforeShowing shows, immediate shows the quad on the very first frame, with no dwell.
AnchorInput seen(const Quad& q, bool immediate = false) {
    AnchorInput in;
    in.valid = true;
    in.quad = q;
    in.codeWeight = 1.0f;
    in.score = 0.9f;
    in.immediate = immediate;
    return in;
}

// Frames until the smoother first shows the quad (or -1 within limit).
int framesUntilShown(AnchorSmoother& sm, const AnchorInput& in, float dt, int limit = 50) {
    // Returns the 1-based index of the first frame on which the smoother reports the quad as
    // shown.
    for (int i = 1; i <= limit; ++i)
        if (smoothRecognitionAnchor(sm, in, AnchorParams{}, dt)) return i;
    return -1;
}

// With dt 0.1 the dwell reaches 0.3 s at frame 4 and 0.4 s at frame 5; with dt 0.5, clamped to
// 0.2, it reaches 0.4 s at frame 3; with dt 1/60 it reaches 24/60 s at frame 25 but only 23/60 s
// at frame 24. Together the three cases put the required dwell between 0.383 s and 0.4 s.
TEST(UiAnchor, DwellBeforeShowing) {
    struct Case {
        float dt;
        int frames;  // the frame that shows the quad
    };
    // The first frame only records the centre; each frame adds at most 0.2 s.
    for (const Case& c : {Case{0.1f, 5}, Case{0.5f, 3}, Case{1.0f / 60.0f, 25}}) {
        SCOPED_TRACE(c.dt);
        AnchorSmoother sm;
        EXPECT_EQ(framesUntilShown(sm, seen(square(0.5f, 0.5f, 0.1f)), c.dt), c.frames);
        EXPECT_TRUE(sm.armed);
        // The fade-in step uses the raw dt and not the clamped one: for dt 0.5 the expected alpha
        // is 1 - exp(-5).
        EXPECT_NEAR(sm.alpha, 1.0f - std::exp(-c.dt / 0.1f), 1e-5f);
    }
    AnchorSmoother sm;
    EXPECT_EQ(framesUntilShown(sm, seen(square(0.5f, 0.5f, 0.1f), true), 0.1f), 1);
}

TEST(UiAnchor, JumpRestartsTheDwell) {
    AnchorSmoother sm;
    const AnchorParams p;
    // The first of these three frames only records the centre, and the next two add 0.1 s each,
    // which gives the 0.2 s checked next.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(smoothRecognitionAnchor(sm, seen(square(0.3f, 0.3f, 0.1f)), p, 0.1f));
    EXPECT_NEAR(sm.dwellTime, 0.2f, 1e-6f);
    // Moved by 0.11 with a size of 0.2: more than half the size.
    EXPECT_FALSE(smoothRecognitionAnchor(sm, seen(square(0.41f, 0.3f, 0.1f)), p, 0.1f));
    // The jump resets the dwell, and that frame adds no time.
    EXPECT_EQ(sm.dwellTime, 0.0f);
    // A small move (under half the size) still counts as holding still.
    EXPECT_FALSE(smoothRecognitionAnchor(sm, seen(square(0.45f, 0.3f, 0.1f)), p, 0.1f));
    // The 0.04 move is measured from the new centre at 0.41, so it counts as holding still and
    // this frame adds its 0.1 s.
    EXPECT_NEAR(sm.dwellTime, 0.1f, 1e-6f);
    // Losing the code before the dwell ends forgets it.
    EXPECT_FALSE(smoothRecognitionAnchor(sm, AnchorInput{}, p, 0.1f));
    EXPECT_EQ(sm.dwellTime, 0.0f);
    EXPECT_FALSE(sm.haveLast);
}

// bestCornerRotation re-orders the new quad's corners to best match the previous quad, so a
// renumbered copy of the same square must map back onto q unchanged.
TEST(UiAnchor, RenumberedCornersDoNotSpin) {
    AnchorSmoother sm;
    const Quad q = square(0.5f, 0.5f, 0.1f);
    ASSERT_EQ(framesUntilShown(sm, seen(q, true), 1.0f / 60.0f), 1);
    for (int shift = 1; shift < 4; ++shift) {
        Quad r;
        // r[i] = q[(i + shift) % 4] is the same square with its corner numbering rotated by shift
        // places.
        for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = q[static_cast<size_t>((i + shift) % 4)];
        EXPECT_EQ(bestCornerRotation(r, q)[0].x, q[0].x);
        // Once the corners are realigned, the input equals the shown quad, so the smoothed corners
        // must match q exactly and not drift toward a rotated order.
        ASSERT_TRUE(smoothRecognitionAnchor(sm, seen(r), AnchorParams{}, 1.0f / 60.0f));
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(sm.quad[i].x, q[i].x) << shift;
            EXPECT_FLOAT_EQ(sm.quad[i].y, q[i].y) << shift;
        }
    }
}

TEST(UiAnchor, FadesOutAndResets) {
    AnchorSmoother sm;
    const float dt = 1.0f / 60.0f;
    ASSERT_EQ(framesUntilShown(sm, seen(square(0.5f, 0.5f, 0.1f), true), dt), 1);
    // Sixty frames at 1/60 s bring alpha close to 1 before the code is lost.
    for (int i = 0; i < 60; ++i) smoothRecognitionAnchor(sm, seen(square(0.5f, 0.5f, 0.1f)), AnchorParams{}, dt);
    const float a0 = sm.alpha;
    ASSERT_TRUE(smoothRecognitionAnchor(sm, AnchorInput{}, AnchorParams{}, dt));
    // While the code is missing, the quad stays shown and alpha decays with a 0.22 s time
    // constant.
    EXPECT_NEAR(sm.alpha, a0 * std::exp(-dt / 0.22f), 1e-5f);
    // Back before it faded: no new dwell.
    EXPECT_TRUE(smoothRecognitionAnchor(sm, seen(square(0.5f, 0.5f, 0.1f)), AnchorParams{}, dt));
    int frames = 0;
    while (smoothRecognitionAnchor(sm, AnchorInput{}, AnchorParams{}, dt)) {
        // A frame that is still shown never has alpha below 0.01; the first frame that would fall
        // below that floor reports nothing shown and resets the state, as the checks after the
        // loop show.
        ASSERT_GE(sm.alpha, 0.01f);
        ++frames;
    }
    // Falling from about 1 to 0.01 takes 0.22 * ln(100) ≈ 1.013 s, which is about 60 frames at 60
    // Hz; the tolerance of 3 allows for a starting alpha a little below 1.
    EXPECT_NEAR(frames, static_cast<int>(0.22f * std::log(100.0f) * 60.0f), 3);
    EXPECT_EQ(sm.alpha, 0.0f);
    EXPECT_FALSE(sm.hasQuad);
    EXPECT_FALSE(sm.armed);
    EXPECT_FALSE(sm.haveLast);
    EXPECT_EQ(sm.dwellTime, 0.0f);
    // Now a new dwell is needed.
    EXPECT_FALSE(smoothRecognitionAnchor(sm, seen(square(0.5f, 0.5f, 0.1f)), AnchorParams{}, dt));
}

TEST(UiAnchor, ZeroTimeStepChangesNothingShown) {
    AnchorSmoother sm;
    ASSERT_EQ(framesUntilShown(sm, seen(square(0.5f, 0.5f, 0.1f), true), 0.05f), 1);
    smoothRecognitionAnchor(sm, seen(square(0.5f, 0.5f, 0.1f)), AnchorParams{}, 0.05f);
    const AnchorSmoother before = sm;
    // The moved quad and the zero weight and low score would all change the shown state if any
    // time passed.
    AnchorInput moved = seen(square(0.7f, 0.6f, 0.1f));
    moved.codeWeight = 0.0f;
    moved.score = 0.1f;
    // Both a zero dt and a negative dt must leave the quad, alpha, weight, score and phase exactly
    // as they were.
    for (float dt : {0.0f, -0.5f}) {
        smoothRecognitionAnchor(sm, moved, AnchorParams{}, dt);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sm.quad[i].x, before.quad[i].x);
        EXPECT_EQ(sm.alpha, before.alpha);
        EXPECT_EQ(sm.codeWeight, before.codeWeight);
        EXPECT_EQ(sm.score, before.score);
        EXPECT_EQ(sm.phase, before.phase);
    }
}

TEST(UiAnchor, NonFiniteInputAndCost) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    AnchorSmoother sm;
    const Quad q = square(0.5f, 0.5f, 0.1f);
    ASSERT_EQ(framesUntilShown(sm, seen(q, true), 1.0f / 60.0f), 1);
    for (float bad : {nan, inf, -inf}) {
        Quad b = q;
        b[2].y = bad;
        const float alpha = sm.alpha;
        smoothRecognitionAnchor(sm, seen(b), AnchorParams{}, 1.0f / 60.0f);
        EXPECT_LT(sm.alpha, alpha);  // treated as no code: fading out
        // The stored quad must stay finite even though the rejected input held a non-finite
        // corner.
        for (const ImVec2& p : sm.quad) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
        // Feeding the good quad again brings the anchor back before the next bad value is tried.
        smoothRecognitionAnchor(sm, seen(q), AnchorParams{}, 1.0f / 60.0f);
    }
    // Non-finite costs: k = 0 counts as the largest float, ties keep the smaller shift.
    Quad prev = q;
    prev[1].x = inf;
    // Each rotation pairs some corner of q with the infinite corner of prev, so no shift wins on
    // cost and q comes back in its own order.
    const Quad out = bestCornerRotation(q, prev);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i].x, q[i].x);
    Quad withNan = q;
    withNan[0].x = nan;
    // A NaN corner makes every cost non-finite as well, so shift 0 is kept and the NaN stays in
    // corner 0.
    const Quad out2 = bestCornerRotation(withNan, q);
    EXPECT_TRUE(std::isnan(out2[0].x));  // k = 0 kept
    // A non-finite dt is no time at all.
    const float phase = sm.phase;
    smoothRecognitionAnchor(sm, seen(q), AnchorParams{}, nan);
    EXPECT_EQ(sm.phase, phase);
}

TEST(UiAnchor, PhaseWrapsAt1024) {
    AnchorSmoother sm;
    sm.phase = 1020.0f;
    smoothRecognitionAnchor(sm, AnchorInput{}, AnchorParams{}, 0.5f);
    // The phase advances even with no code: 1020 plus 13 for 0.5 s (26 per second) gives 1033,
    // which wraps to 9.
    EXPECT_NEAR(sm.phase, 9.0f, 1e-3f);
}

// The expected points fit screen = panelOrigin + imageOffset + (in - cropMin) / (cropMax -
// cropMin) * imageSize; for the crop centre (0.5, 0.4) that is 100 + 10 + 0.5 * 400 = 310 and 50 +
// 20 + 0.5 * 300 = 220. Turning the preview by 180 degrees swaps the two crop corners.
TEST(UiAnchor, FrameToScreen) {
    PreviewLayout l;
    l.cropMin = ImVec2(0.25f, 0.2f);
    l.cropMax = ImVec2(0.75f, 0.6f);
    l.imageOffset = ImVec2(10, 20);
    l.imageSize = ImVec2(400, 300);
    l.panelOrigin = ImVec2(100, 50);
    struct Case {
        bool rotated;
        ImVec2 in, want;
    };
    const Case cases[] = {
        {false, ImVec2(0.25f, 0.2f), ImVec2(110, 70)},
        {false, ImVec2(0.75f, 0.6f), ImVec2(510, 370)},
        {false, ImVec2(0.5f, 0.4f), ImVec2(310, 220)},
        {true, ImVec2(0.25f, 0.2f), ImVec2(510, 370)},  // top-left of the crop: bottom-right
        {true, ImVec2(0.75f, 0.6f), ImVec2(110, 70)},
    };
    for (const Case& c : cases) {
        l.rotated180 = c.rotated;
        const ImVec2 p = frameToScreen(l, c.in);
        EXPECT_NEAR(p.x, c.want.x, 1e-3f);
        EXPECT_NEAR(p.y, c.want.y, 1e-3f);
    }
    l.cropMax = l.cropMin;  // an empty crop divides by the floor, not by zero
    const ImVec2 p = frameToScreen(l, ImVec2(0.3f, 0.3f));
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

TEST(UiTextRows, SplitAndDraw) {
    using P = std::pair<std::string, std::string>;
    // The split happens at the first colon followed by a space, so a later ": 2" stays in the
    // value; with no such colon the whole text becomes the value and the label is empty.
    EXPECT_EQ(splitLabelValue("Камера: USB Microscope: 2"), P("Камера", "USB Microscope: 2"));
    EXPECT_EQ(splitLabelValue("Камера:USB"), P("", "Камера:USB"));
    EXPECT_EQ(splitLabelValue(""), P("", ""));

    test::UiHarness h;
    h.frame([] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // ctx.y starts at 100, and the value's right edge of 320 matches 20 + 300.
        InfoRowContext ctx{20, 100, 300, dl};
        const int first = dl->VtxBuffer.Size;
        drawInfoRow(ctx, "Камера: USB Microscope");
        // Each info row advances ctx.y by 18 plus a 10 gap.
        EXPECT_FLOAT_EQ(ctx.y, 100 + 18 + 10);
        // The label half-white on the left, the value white and right-aligned.
        float labelMaxX = 0, valueMinX = 1e9f, valueMaxX = 0;
        for (int i = first; i < dl->VtxBuffer.Size; ++i) {
            const ImDrawVert& v = dl->VtxBuffer[i];
            if (v.col == 0x80ffffffu) labelMaxX = std::max(labelMaxX, v.pos.x);
            if (v.col == 0xffffffffu) valueMinX = std::min(valueMinX, v.pos.x), valueMaxX = std::max(valueMaxX, v.pos.x);
        }
        // The label vertices stay left of x = 130, and the value starts right of it.
        EXPECT_LT(labelMaxX, 20 + 110);
        EXPECT_GT(valueMinX, 20 + 110);
        EXPECT_NEAR(valueMaxX, 320, 2);

        const int second = dl->VtxBuffer.Size;
        // Text with no label still takes a full 28-unit row, draws only opaque white and draws no
        // half-white label vertices.
        drawInfoRow(ctx, "Без метки");
        EXPECT_FLOAT_EQ(ctx.y, 128 + 18 + 10);
        EXPECT_EQ(test::maxAlphaOf(dl, 0xffffff, second), 255);
        for (int i = second; i < dl->VtxBuffer.Size; ++i) EXPECT_NE(dl->VtxBuffer[i].col, 0x80ffffffu);
        // Empty text adds no row, so y stays at 156.
        drawInfoRow(ctx, "");
        EXPECT_FLOAT_EQ(ctx.y, 156);

        drawNoteText(ctx, "Одна строка", 0xff0071ffu);
        // A note advances ctx.y by 6 + 18, while an empty note adds nothing.
        EXPECT_FLOAT_EQ(ctx.y, 156 + 6 + 18);
        drawNoteText(ctx, "", 0xff0071ffu);
        EXPECT_FLOAT_EQ(ctx.y, 180);

        const int third = dl->VtxBuffer.Size;
        drawCentredLines(dl, {{"Нет камеры", 0xff0071ffu}, {"Подключите микроскоп", 0x80ffffffu}},
                         ImVec2(0, 0), ImVec2(600, 400), 40);
        float y0 = 1e9f, x0 = 1e9f, x1 = 0;
        for (int i = third; i < dl->VtxBuffer.Size; ++i) {
            y0 = std::min(y0, dl->VtxBuffer[i].pos.y);
            if (dl->VtxBuffer[i].col == 0xff0071ffu) x0 = std::min(x0, dl->VtxBuffer[i].pos.x), x1 = std::max(x1, dl->VtxBuffer[i].pos.x);
        }
        // The block's top must lie within 8 of (400 - 36 - 40) / 2 = 162.
        EXPECT_GE(y0, (400 - 36 - 40) / 2.0f);
        EXPECT_LT(y0, (400 - 36 - 40) / 2.0f + 8);
        // The first line's horizontal middle must sit within 3 of the area's centre at 300.
        EXPECT_NEAR((x0 + x1) / 2, 300, 3);
    });
}

}  // namespace
}  // namespace orvel::ui
