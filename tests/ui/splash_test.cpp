// The start-up splash's timing, read from the vertices it draws.
#include <cmath>

#include <gtest/gtest.h>

#include "support/ui_harness/ui_harness.h"
#include "ui/kit.h"
#include "ui/splash.h"

namespace orvel::ui {
namespace {

using test::UiHarness;

// The start time is arbitrary. Every case time is relative to it.
constexpr double kStart = 10.0;

StartupSplash loadingSplash() {
    StartupSplash sp;
    sp.startedAt = kStart;
    sp.loading = true;
    sp.caption = "Загрузка моделей…";
    return sp;
}

TEST(UiSplash, LoadingAlphasAtTheirTimes) {
    UiHarness h;
    setLogoTexture(42, 553, 97);
    struct Case {
        double t;  // since startedAt
        float content, logo;
    };
    // Content fades in between 0.3 s and 0.75 s. At 0.525 s, halfway, it is 0.875 = 1 − 0.5³. From
    // 0.75 s the logo pulses: halfway down (0.86) at 0.6 s, lowest (0.72) at 1.2 s, and back to 1
    // at 2.4 s.
    const Case cases[] = {
        {0.0, 0.0f, 0.0f},   {0.3, 0.0f, 0.0f},          {0.525, 0.875f, 0.875f},
        {0.75, 1.0f, 1.0f},  {0.75 + 1.2, 1.0f, 0.72f},  {0.75 + 2.4, 1.0f, 1.0f},
        {0.75 + 0.6, 1.0f, 0.86f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        StartupSplash sp = loadingSplash();
        h.frame([&] {
            ImDrawList* bg = ImGui::GetBackgroundDrawList();
            const int first = bg->VtxBuffer.Size;
            sp.drawLoading(kStart + c.t);
            EXPECT_NEAR(sp.contentAlpha, c.content, 1e-4f);
            EXPECT_NEAR(sp.logoAlpha, c.logo, 1e-4f);
            EXPECT_EQ(sp.shown, c.content > 0);
            if (c.content <= 0) {
                EXPECT_EQ(bg->VtxBuffer.Size, first);  // nothing visible
                return;
            }
            // The caption at half white times its opacity; the logo in white at its own.
            EXPECT_EQ(test::maxAlphaOf(bg, 0xffffff, first), static_cast<int>(std::lround(c.logo * 255)));
        });
    }
}

TEST(UiSplash, NotLoadingDrawsNothing) {
    UiHarness h;
    StartupSplash sp;
    h.frame([&] {
        sp.drawLoading(5.0);
        EXPECT_EQ(sp.contentAlpha, 0.0f);
        EXPECT_FALSE(sp.drawReveal(5.0));
    });
}

TEST(UiSplash, RevealCoverAndContent) {
    UiHarness h;
    setLogoTexture(42, 553, 97);
    StartupSplash sp = loadingSplash();
    const double minimum = kStart + 0.75 + 1.2;  // the pulse's low point
    h.frame([&] { sp.drawLoading(minimum); });
    // Finishing at the pulse's low point carries the logo's 0.72 into the reveal.
    sp.finish(minimum);
    EXPECT_FALSE(sp.loading);
    EXPECT_TRUE(sp.revealing);
    EXPECT_NEAR(sp.logoAlpha, 0.72f, 1e-4f);

    struct Case {
        double e;
        int cover;  // alpha of the cover fill; -1: none
        int content;  // 1: logo at its reveal opacity; 0: none; 2: too faint to matter
    };
    // The cover fades from 255 at the finish to 32 at 0.15 s, 26 at 0.16 s and 1 at 0.25 s. The
    // logo is gone from 0.16 s. A time before the finish (−1) draws as the finish itself.
    const Case cases[] = {
        {0.0, 255, 1}, {0.15, 32, 2}, {0.16, 26, 0}, {0.25, 1, 0}, {-1.0, 255, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.e);
        h.frame([&] {
            ImDrawList* fg = ImGui::GetForegroundDrawList();
            const int first = fg->VtxBuffer.Size;
            EXPECT_TRUE(sp.drawReveal(minimum + c.e));
            // The cover is matched by its RGB 0x2c2c2c, the same value as the window background
            // colour in the kit's style.
            EXPECT_EQ(test::maxAlphaOf(fg, 0x2c2c2c, first), c.cover);
            const int logo = test::maxAlphaOf(fg, 0xffffff, first);
            if (c.content == 1) {
                EXPECT_EQ(logo, static_cast<int>(std::lround(0.72f * 255)));  // from the pulse's low point
            } else if (c.content == 0) {
                EXPECT_EQ(logo, -1);  // the cover alone
            }
        });
    }
    // 1/8 of full cover at finish + 0.15.
    EXPECT_EQ(std::lround(0.125 * 255), 32);
    h.frame([&] {
        // From 0.3 s the reveal is over: it draws nothing and clears revealing. Later calls return
        // false as well.
        EXPECT_FALSE(sp.drawReveal(minimum + 0.3));
        EXPECT_FALSE(sp.revealing);
        EXPECT_FALSE(sp.drawReveal(minimum + 0.31));
    });
}

TEST(UiSplash, WithoutLogoOnlyTheCaption) {
    UiHarness h;
    StartupSplash sp = loadingSplash();
    h.frame([&] {
        ImDrawList* bg = ImGui::GetBackgroundDrawList();
        const int first = bg->VtxBuffer.Size;
        sp.drawLoading(kStart + 1.0);
        // With no logo drawn, the brightest white is the caption's half white at full content
        // opacity.
        EXPECT_EQ(test::maxAlphaOf(bg, 0xffffff, first), 128);  // the caption's half white
        // Centred on the viewport.
        float x0 = 1e9f, x1 = 0;
        for (int i = first; i < bg->VtxBuffer.Size; ++i) {
            x0 = std::min(x0, bg->VtxBuffer[i].pos.x);
            x1 = std::max(x1, bg->VtxBuffer[i].pos.x);
        }
        EXPECT_NEAR((x0 + x1) / 2, 640, 2);
    });
}

}  // namespace
}  // namespace orvel::ui
