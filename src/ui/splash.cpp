/*
 * Draws the start-up splash in two phases driven by the caller's clock. drawLoading fades the logo
 * and caption in after a delay and pulses the logo behind every window. finish switches the state
 * to revealing, and drawReveal then lays a fading grey cover and the fading content over every
 * window until the cover reaches zero. Both phases draw through drawContent, which centres the
 * logo and caption in the main viewport. The alphas from the last loading frame stay in the
 * struct, so the reveal fades out from what was last shown.
 */
#include "ui/splash.h"

#include <algorithm>
#include <cmath>

#include "ui/kit.h"

namespace orvel::ui {
namespace {

constexpr double kDelay = 0.3;      // nothing shows for a very short start-up
constexpr double kFadeIn = 0.45;
constexpr double kPulsePeriod = 2.4;
constexpr double kCoverSeconds = 0.3;
constexpr double kContentOut = 0.16;
constexpr double kPi = 3.14159265358979323846;

float cube(float x) { return x * x * x; }

}  // namespace

void StartupSplash::drawLoading(double now) {
    if (!loading) return;
    const double t = now - startedAt - kDelay;
    // Ease-out cubic over the fade-in: halfway through, at t = 0.225, the alpha is 1 - 0.5³ =
    // 0.875.
    contentAlpha = t <= 0.0 ? 0.0f : 1.0f - cube(1.0f - static_cast<float>(std::min(t / kFadeIn, 1.0)));
    const double pt = t - kFadeIn;
    // The pulse starts only after the fade-in ends: a cosine from 1 down to 0.72 and back every
    // 2.4 s, so at pt = 1.2 it is 0.72.
    const float pulse =
        pt <= 0.0 ? 1.0f
                  : 0.72f + 0.28f * static_cast<float>(0.5 + 0.5 * std::cos(pt * 2.0 * kPi / kPulsePeriod));
    logoAlpha = pulse * contentAlpha;
    if (contentAlpha > 0.0f) shown = true;
    drawContent(ImGui::GetBackgroundDrawList(), contentAlpha, logoAlpha);
}

void StartupSplash::finish(double now) {
    loading = false;
    revealing = true;
    finishedAt = now;
}

bool StartupSplash::drawReveal(double now) {
    if (!revealing) return false;
    // A clock reading earlier than finishedAt counts as the first instant of the reveal.
    const double e = std::max(now - finishedAt, 0.0);
    // The cover eases from 1 to 0 over 0.3 s; at e = 0.15 it is 0.5³ = 0.125.
    const float cover = cube(1.0f - static_cast<float>(std::min(e / kCoverSeconds, 1.0)));
    if (cover <= 0.0f) {
        revealing = false;
        return false;
    }
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const auto a = static_cast<unsigned int>(std::lround(std::min(cover, 1.0f) * 255.0f));
    fg->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), IM_COL32(44, 44, 44, a));
    // The content fades over 0.16 s, so it is gone well before the cover.
    const float d = cube(1.0f - static_cast<float>(std::min(e / kContentOut, 1.0)));
    drawContent(fg, contentAlpha * d, logoAlpha * d);
    return true;
}

void StartupSplash::drawContent(ImDrawList* list, float captionAlpha, float logoOpacity) const {
    if (captionAlpha <= 0.0f) return;
    const float s = scale();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float cx = vp->Pos.x + vp->Size.x / 2.0f;
    const float cy = vp->Pos.y + vp->Size.y / 2.0f;
    const ImVec2 logo = logoSize(2.0f);
    // The logo sits 14 design pixels above the centre to leave room for the caption below it.
    const ImVec2 topLeft(cx - logo.x / 2.0f, cy - logo.y / 2.0f - 14.0f * s);
    drawLogo(list, topLeft, logoOpacity, 2.0f);
    if (caption.empty()) return;
    const ImVec2 ts = textSize(caption.c_str(), 14.0f, 0.0f);
    // The caption reaches at most half opacity (128 of 255).
    const auto a = static_cast<unsigned int>(std::lround(std::min(captionAlpha, 1.0f) * 128.0f));
    text(list, ImVec2(std::floor(cx - ts.x / 2.0f), std::floor(topLeft.y + logo.y + 22.0f * s)),
         IM_COL32(255, 255, 255, a), caption.c_str(), 14.0f, 0.0f);
}

}  // namespace orvel::ui
