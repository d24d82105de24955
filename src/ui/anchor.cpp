/*
 * Drives the recognition overlay frame by frame and lays out text for the preview and the settings
 * column. smoothRecognitionAnchor works as a state machine on AnchorSmoother. A non-immediate
 * detection must keep its centre still for dwellSeconds before it arms. Once armed, the shown quad
 * eases toward each measurement and alpha fades in. Without input, alpha fades out until it drops
 * below 0.01, which clears and disarms the smoother. The text routines advance a shared
 * InfoRowContext y so that rows stack.
 */
#include "ui/anchor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "ui/kit.h"

namespace orvel::ui {
namespace {

constexpr unsigned int kHalfWhite = 0x80ffffffu;
constexpr unsigned int kWhite = 0xffffffffu;

// The share of the remaining distance one frame covers.
float follow(float tau, float dt) {
    // The result does not depend on frame rate. With tau 0.13 and dt 1/60, 1 - exp(-0.128) ≈ 0.12.
    // Two frames at 1/120 close the same total share.
    if (dt <= 0.0f) return 0.0f;
    if (tau <= 0.0f) return 1.0f;
    return 1.0f - std::exp(-dt / tau);
}

bool finiteQuad(const Quad& q) {
    for (const ImVec2& p : q)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    return true;
}

float approach(float v, float target, float f) { return v + (target - v) * f; }

}  // namespace

bool smoothRecognitionAnchor(AnchorSmoother& sm, const AnchorInput& in, const AnchorParams& params,
                             float dt) {
    // A frame time that is not a positive number is no time at all.
    if (!(dt > 0.0f) || !std::isfinite(dt)) dt = 0.0f;
    // A corner that is not a number would poison the shown quad for good.
    const bool valid = in.valid && finiteQuad(in.quad);
    float target = 0.0f;
    float tau = params.fadeOutTau;
    if (valid) {
        if (!sm.armed) {
            if (in.immediate) {
                sm.armed = true;
            } else {
                float x0 = in.quad[0].x, x1 = x0, y0 = in.quad[0].y, y1 = y0;
                for (const ImVec2& p : in.quad) {
                    x0 = std::min(x0, p.x);
                    x1 = std::max(x1, p.x);
                    y0 = std::min(y0, p.y);
                    y1 = std::max(y1, p.y);
                }
                const float cx = (x0 + x1) / 2.0f;
                const float cy = (y0 + y1) / 2.0f;
                const float size = std::max(x1 - x0, y1 - y0);
                // The code compares centre movement with half the larger of the current and
                // previous size. For a quad of size 0.2, a move of 0.08 counts as still, while a
                // move of 0.11 resets the dwell.
                const bool still = sm.haveLast &&
                                   std::hypot(cx - sm.lastCentre[0], cy - sm.lastCentre[1]) <=
                                       std::max(sm.lastSize, size) * params.stableRadius;
                // Each frame adds at most half the dwell, so a single stalled frame cannot arm the
                // smoother. At least two still frames after the first sighting are needed.
                if (still)
                    sm.dwellTime += std::clamp(dt, 0.0f, params.dwellSeconds / 2.0f);
                else
                    sm.dwellTime = 0.0f;
                sm.haveLast = true;
                sm.lastCentre[0] = cx;
                sm.lastCentre[1] = cy;
                sm.lastSize = size;
                if (sm.dwellTime >= params.dwellSeconds) sm.armed = true;
            }
        }
        if (sm.armed) {
            if (sm.hasQuad) {
                // Matching the corner rotation first makes each corner ease toward its nearest
                // counterpart instead of sweeping across the quad.
                const Quad q = bestCornerRotation(in.quad, sm.quad);
                const float f = follow(params.quadTau, dt);
                for (size_t i = 0; i < 4; ++i) {
                    sm.quad[i].x = approach(sm.quad[i].x, q[i].x, f);
                    sm.quad[i].y = approach(sm.quad[i].y, q[i].y, f);
                }
            } else {
                // The first armed frame copies the measurement directly, since there is no earlier
                // quad to ease from.
                sm.quad = in.quad;
                sm.codeWeight = in.codeWeight;
                sm.score = in.score;
                sm.hasQuad = true;
            }
            target = 1.0f;
            tau = params.fadeInTau;
        }
    } else if (!sm.armed) {
        // An invalid frame before arming restarts the dwell. After arming, an invalid frame only
        // lets alpha fade out with fadeOutTau.
        sm.dwellTime = 0.0f;
        sm.haveLast = false;
    }

    sm.alpha = approach(sm.alpha, target, follow(tau, dt));
    if (target == 1.0f) {
        sm.codeWeight = approach(sm.codeWeight, in.codeWeight, follow(params.codeTau, dt));
        sm.score = approach(sm.score, in.score, follow(params.fadeInTau, dt));
    }
    sm.phase = std::fmod(sm.phase + dt * params.phaseSpeed, 1024.0f);

    // Below 0.01 the quad is dropped and arming starts over, so a returning code must dwell again
    // unless it is immediate.
    if (sm.alpha < 0.01f) {
        sm.hasQuad = false;
        sm.alpha = 0.0f;
        if (sm.armed) {
            sm.armed = false;
            sm.haveLast = false;
            sm.dwellTime = 0.0f;
        }
        return false;
    }
    return sm.hasQuad;
}

Quad bestCornerRotation(const Quad& next, const Quad& prev) {
    int best = 0;
    float bestCost = FLT_MAX;
    for (int k = 0; k < 4; ++k) {
        float cost = 0.0f;
        for (int i = 0; i < 4; ++i) {
            const ImVec2& a = next[static_cast<size_t>((i + k) % 4)];
            const ImVec2& b = prev[static_cast<size_t>(i)];
            cost += (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
        }
        // A non-finite corner makes every rotation's cost FLT_MAX. Since k == 0 is taken first,
        // such a quad keeps its order.
        if (!std::isfinite(cost)) cost = FLT_MAX;
        if (k == 0 || cost < bestCost) {
            best = k;
            bestCost = cost;
        }
    }
    Quad out;
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = next[static_cast<size_t>((i + best) % 4)];
    return out;
}

ImVec2 frameToScreen(const PreviewLayout& l, ImVec2 p) {
    // Rotation mirrors the point within the crop before it is normalised to the crop. The 0.0001
    // floor avoids dividing by a zero-width crop.
    if (l.rotated180) p = ImVec2(l.cropMin.x + l.cropMax.x - p.x, l.cropMin.y + l.cropMax.y - p.y);
    const float qx = (p.x - l.cropMin.x) / std::max(l.cropMax.x - l.cropMin.x, 0.0001f);
    const float qy = (p.y - l.cropMin.y) / std::max(l.cropMax.y - l.cropMin.y, 0.0001f);
    return ImVec2(l.panelOrigin.x + l.imageOffset.x + l.imageSize.x * qx,
                  l.panelOrigin.y + l.imageOffset.y + l.imageSize.y * qy);
}

std::pair<std::string, std::string> splitLabelValue(const std::string& text) {
    const size_t at = text.find(": ");
    // Without ": " the label is empty and the whole text becomes the value.
    if (at == std::string::npos) return {std::string(), text};
    return {text.substr(0, at), text.substr(at + 2)};
}

void drawInfoRow(InfoRowContext& ctx, const std::string& text) {
    if (text.empty()) return;
    const float s = scale();
    const float step = 18.0f * s;
    const auto [label, value] = splitLabelValue(text);
    const auto labelLines = wrapLines(label, 110.0f * s, 14.0f);
    const auto valueLines = wrapLines(value, ctx.width - 110.0f * s - 8.0f * s, 14.0f);
    for (size_t k = 0; k < labelLines.size(); ++k)
        ui::text(ctx.list, ImVec2(ctx.x, ctx.y + static_cast<float>(k) * step), kHalfWhite,
                 labelLines[k].c_str(), 14.0f, 0.0f);
    for (size_t k = 0; k < valueLines.size(); ++k) {
        const float w = textSize(valueLines[k].c_str(), 14.0f, 0.0f).x;
        ui::text(ctx.list, ImVec2(ctx.x + ctx.width - w, ctx.y + static_cast<float>(k) * step), kWhite,
                 valueLines[k].c_str(), 14.0f, 0.0f);
    }
    const size_t lines = std::max(labelLines.size(), valueLines.size());
    // The row height follows whichever side wraps to more lines, plus a scaled gap of 10.
    ctx.y += static_cast<float>(lines) * step + 10.0f * s;
}

void drawNoteText(InfoRowContext& ctx, const std::string& text, unsigned int colour) {
    if (text.empty()) return;
    const float s = scale();
    ctx.y += 6.0f * s;
    for (const std::string& line : wrapLines(text, ctx.width, 14.0f)) {
        ui::text(ctx.list, ImVec2(ctx.x, ctx.y), colour, line.c_str(), 14.0f, 0.0f);
        ctx.y += 18.0f * s;
    }
}

void drawCentredLines(ImDrawList* list, const std::vector<CentredLine>& lines, ImVec2 topLeft,
                      ImVec2 size, float extra) {
    const float step = 18.0f * scale();
    // At scale 1, three lines take 54. In an area 200 high with extra 20, the first line starts at
    // (200 - 54 - 20) / 2 = 63.
    float y = topLeft.y + (size.y - step * static_cast<float>(lines.size()) - extra) / 2.0f;
    for (const CentredLine& line : lines) {
        const float w = textSize(line.text.c_str(), 14.0f, 0.0f).x;
        ui::text(list, ImVec2(topLeft.x + (size.x - w) / 2.0f, y), line.colour, line.text.c_str(), 14.0f, 0.0f);
        y += step;
    }
}

}  // namespace orvel::ui
