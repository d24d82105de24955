#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "gui/colours.h"
#include "gui/screen.h"
#include "imgui_internal.h"
#include "ui/card_view.h"
#include "ui/kit.h"
#include "ui/widgets.h"

namespace orvel::gui {

namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr ImGuiWindowFlags kLayerFlags =
    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
    ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings;

int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void dimVideo(ImDrawList* dl, float amount) {
    const ScreenState& st = screenState();
    const int a = static_cast<int>(std::lround(110.0f * std::clamp(amount, 0.0f, 1.0f)));
    dl->AddRectFilled(st.videoPos, ImVec2(st.videoPos.x + st.videoSize.x, st.videoPos.y + st.videoSize.y),
                      IM_COL32(0, 0, 0, a));
}

// The full-viewport layer window.
void beginLayer(const char* id) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin(id, nullptr, kLayerFlags);
    ImGui::PopStyleVar();
}

CardPlacement currentPlacement() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ScreenState& st = screenState();
    return placeCard(vp->Pos, vp->Size, st.videoPos, st.videoSize, ui::cardContentHeight);
}

// Draws a card inside a layer capture; true when its close button was clicked.
bool drawCardLayer(ui::PopupTransition& tr, const char* id, const std::string& title,
                   const std::vector<ui::CardRow>& rows, const CardPlacement& pl, double& copiedUntil) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ui::LayerCapture cap;
    cap.transition = &tr;
    cap.list = dl;
    cap.fx = tr.fx();
    tr.ghost.clear();
    cap.vtxStart = dl->VtxBuffer.Size;
    ui::activeLayer = &cap;
    ui::CardGeometry g;
    g.pos = pl.pos;
    g.bodyHeight = pl.bodyHeight;
    g.width = pl.widthUnits;
    const bool closed = ui::drawCard(id, title, rows, g, copiedUntil);
    ui::flushActiveLayer(cap);
    ui::activeLayer = nullptr;
    return closed;
}

void drawFlyIn(const App::RecognitionAnchor& anchor, double age, const CardPlacement& pl) {
    const ScreenState& st = screenState();
    if (!st.previewLayoutValid) return;
    const float s = ui::scale();
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    ImVec2 c[4];
    ImVec2 mn(1e9f, 1e9f), mx(-1e9f, -1e9f);
    for (int i = 0; i < 4; ++i) {
        c[i] = ui::frameToScreen(st.previewLayout, ImVec2(anchor.quad[2 * i], anchor.quad[2 * i + 1]));
        mn = ImVec2(std::min(mn.x, c[i].x), std::min(mn.y, c[i].y));
        mx = ImVec2(std::max(mx.x, c[i].x), std::max(mx.y, c[i].y));
    }
    const ImVec2 centre((mn.x + mx.x) / 2, (mn.y + mx.y) / 2);
    const float hw = std::max((mx.x - mn.x) / 2, 12.0f * s), hh = std::max((mx.y - mn.y) / 2, 12.0f * s);
    mn = ImVec2(centre.x - hw, centre.y - hh);
    mx = ImVec2(centre.x + hw, centre.y + hh);
    const float a = static_cast<float>(age);
    const float p = 0.5f + 0.5f * std::sin(std::min(a / 0.55f, 1.0f) * 4.0f * static_cast<float>(kPi));
    const float pad = (6.0f + 10.0f * p * (1.0f - 0.45f * std::min(a / 0.18f, 1.0f))) * s;
    const ImVec2 po = st.previewLayout.panelOrigin;
    dl->PushClipRect(po, ImVec2(po.x + st.previewPanelSize.x, po.y + st.previewPanelSize.y), true);
    for (int i = 0; i < 4; ++i) dl->AddLine(c[i], c[(i + 1) % 4], withAlpha(kGreen, 115.0f / 255.0f), 6.0f * s);
    dl->AddRect(ImVec2(mn.x - pad, mn.y - pad), ImVec2(mx.x + pad, mx.y + pad),
                withAlpha(kWhite, std::min(0.12f + 0.2f * p, 1.0f)), 2.0f * s, 0, 2.0f * s);
    for (int i = 0; i < 4; ++i) dl->AddLine(c[i], c[(i + 1) % 4], withAlpha(kWhite, 191.0f / 255.0f), 2.0f * s);
    for (int i = 0; i < 4; ++i) dl->AddLine(c[i], c[(i + 1) % 4], kGreen, 1.0f * s);
    if (a >= 0.18f) {
        const float f = (a - 0.18f) * 3.2f;
        const float y = mn.y + (mx.y - mn.y) * (f - std::floor(f));
        dl->AddLine(ImVec2(mn.x - 8.0f * s, y), ImVec2(mx.x + 8.0f * s, y), withAlpha(kWhite, 0.8f), 2.0f * s);
    }
    dl->PopClipRect();
    if (a >= 0.55f) {
        const float w = 1.0f - std::min((a - 0.55f) / 0.3f, 1.0f);
        const float e = 1.0f - w * w * w;
        const float half = 18.0f * s;
        const ImVec2 from0(centre.x - half, centre.y - half), from1(centre.x + half, centre.y + half);
        const ImVec2 to0 = pl.pos;
        const ImVec2 to1(pl.pos.x + pl.widthUnits * s, pl.pos.y + 88.0f * s + pl.bodyHeight + 87.0f * s);
        const ImVec2 r0(from0.x + (to0.x - from0.x) * e, from0.y + (to0.y - from0.y) * e);
        const ImVec2 r1(from1.x + (to1.x - from1.x) * e, from1.y + (to1.y - from1.y) * e);
        dl->AddRectFilled(r0, r1, withAlpha(kBackground, 0.25f + 0.75f * e), 2.0f * s);
        dl->AddRect(r0, r1, withAlpha(kGreen, 0.75f * (1.0f - e)), 2.0f * s, 0, 2.0f * s);
    }
}

}  // namespace

CardPlacement placeCard(ImVec2 vpPos, ImVec2 vpSize, ImVec2 videoPos, ImVec2 videoSize, float contentHeight) {
    const float s = ui::scale();
    CardPlacement pl;
    const float m = std::min(0.25f * vpSize.x, 16.0f * s);
    pl.widthUnits = std::min(408.0f, (vpSize.x - 2.0f * m) / s);
    pl.bodyHeight = std::min(std::max(videoSize.y - 32.0f * s - 88.0f * s - 87.0f * s, 80.0f * s), contentHeight);
    float x = std::floor(videoPos.x + (videoSize.x - pl.widthUnits * s) / 2.0f);
    x = std::min(x, vpPos.x + vpSize.x - m - pl.widthUnits * s);
    x = std::max(x, vpPos.x + m);
    pl.pos = ImVec2(x, std::floor(videoPos.y + (videoSize.y - (88.0f * s + pl.bodyHeight + 87.0f * s)) / 2.0f));
    return pl;
}

double anchorAge(const App::RecognitionAnchor& anchor, int64_t nowMs) {
    if (!anchor.valid || anchor.time == 0) return 999.0;
    return static_cast<double>(nowMs - anchor.time) / 1000.0;
}

bool confirmCardVisible(double age, bool anchorValid) { return age >= 0.85 || !anchorValid; }

bool historyDotColour(const App::LogEntry& e, int pawnshop, double t, unsigned int* colour) {
    if (e.lookup_skipped) return false;
    if (!e.card_ready) {
        const double pulse = 0.55 + 0.45 * (0.5 + 0.5 * std::cos(2.0 * kPi * t / 1.6));
        *colour = withAlpha(kWhite, static_cast<float>(std::lround(90.0 * pulse)) / 255.0f);
        return true;
    }
    switch (ui::classifyGiisStatus(e.card, pawnshop)) {
        case ui::GiisStatusClass::Failed: *colour = 0x5affffffu; return true;
        case ui::GiisStatusClass::Good: return false;
        case ui::GiisStatusClass::Caution: *colour = kOrange; return true;
        case ui::GiisStatusClass::NotFound:
        case ui::GiisStatusClass::InDelivery: *colour = kRed; return true;
    }
    return false;
}

void drawPopupTransitionOverlay(ui::PopupTransition& tr) {
    tr.step(false);
    if (!tr.closing()) return;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dimVideo(dl, tr.openAmount());
    tr.ghost.replay(dl, tr.ghostFx());
}

void drawHistoryColumn(App& app, ImVec2 origin, float height) {
    ScreenState& st = screenState();
    const float s = ui::scale();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ui::IconButtonStyle plain;
    plain.background = kBackground;
    plain.backgroundHover = kRaised;

    const bool sound = app.isSoundEnabled();
    if (ui::iconButton("##sound", ImVec2(origin.x + 18.0f * s, origin.y + 17.0f * s), sound ? 0xE1AB : 0xE626,
                       sound ? "Звук включён" : "Звук выключен", plain))
        app.setSoundEnabled(!sound);
    if (ui::iconButton("##hide_history", ImVec2(origin.x + 226.0f * s, origin.y + 17.0f * s), 0xE098, "Скрыть историю",
                       plain))
        app.setHistoryPanelHidden(true);
    ui::hline(dl, ImVec2(origin.x, origin.y + 72.0f * s), 290.0f, kSeparator);
    ui::textStrong(dl, ImVec2(origin.x + 24.0f * s, origin.y + 93.0f * s), kOrange, "История сканирований", 14.0f);
    if (ui::iconButton("##sort", ImVec2(origin.x + 226.0f * s, origin.y + 82.0f * s), st.newestFirst ? 0xE703 : 0xE702,
                       st.newestFirst ? "Сначала новые" : "Сначала старые", plain))
        st.newestFirst = !st.newestFirst;

    const ImVec2 regionPos(origin.x + 24.0f * s, origin.y + 142.0f * s);
    const ImVec2 regionSize(246.0f * s, std::max(height - 142.0f * s - 24.0f * s, 80.0f * s));
    drawHistoryList(app.logEntries(), app.pawnshopMode.load() ? 1 : 0, regionPos, regionSize);
}

void drawHistoryList(const std::vector<App::LogEntry>& entries, int pawnshop, ImVec2 regionPos, ImVec2 regionSize) {
    ScreenState& st = screenState();
    const float s = ui::scale();
    const double now = ImGui::GetTime();
    ImGui::SetCursorScreenPos(regionPos);
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4.0f * s);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8.0f * s));
    ImGui::BeginChild("##history", regionSize);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const bool regionHovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);

    if (entries.empty()) {
        const float axis = regionPos.x + 121.0f * s;
        const float line = regionPos.y + 0.42f * regionSize.y;
        ui::drawIcon(dl, ImVec2(axis, line - 18.0f * s), 0xE0C0, kHalfWhite, 16.0f);
        const ImVec2 sz = ui::textSize("Пока нет сканирований", 14.0f, 0.0f);
        ui::text(dl, ImVec2(axis - sz.x / 2, line + 4.0f * s), kHalfWhite, "Пока нет сканирований", 14.0f, 0.0f);
    }

    if (entries.size() < st.historyAppear.size()) st.historyAppear.clear();
    while (st.historyAppear.size() < entries.size()) st.historyAppear.push_back(st.historySeen ? now : -1e9);
    st.historySeen = true;

    const float textTopOffset = (40.0f * s - ui::textSize("Ag", 14.0f, 0.0f).y) / 2.0f;
    const float clipTop = dl->GetClipRectMin().y;
    const float clipBottom = dl->GetClipRectMax().y;
    for (size_t k = 0; k < entries.size(); ++k) {
        const size_t idx = st.newestFirst ? entries.size() - 1 - k : k;
        const double d = now - st.historyAppear[idx];
        const ImVec2 slot = ImGui::GetCursorScreenPos();
        // A settled row out of view only keeps its place: a full history is
        // ten thousand rows and drawing them all costs more than a frame.
        if (d >= 0.6 && (slot.y + 40.0f * s < clipTop || slot.y > clipBottom)) {
            ImGui::Dummy(ImVec2(242.0f * s, 40.0f * s));
            continue;
        }
        const App::LogEntry& e = entries[idx];
        ImGui::PushID(static_cast<int>(idx));
        const float A = d < 0.0 ? 0.0f : 1.0f - std::pow(1.0f - std::min(static_cast<float>(d) / 0.18f, 1.0f), 3.0f);
        const ImVec2 row(slot.x, slot.y - (1.0f - A) * 48.0f * s);
        const int vtx0 = dl->VtxBuffer.Size;
        const ImRect rowRect(row, ImVec2(row.x + 242.0f * s, row.y + 40.0f * s));
        const bool hovered = regionHovered && rowRect.Contains(ImGui::GetIO().MousePos);
        const bool copied = e.uin == st.copiedUin && st.copiedUntil > now;
        const float S = ui::animTo(ImGui::GetID("##side"), copied || hovered ? 1.0f : 0.0f, 18.0f);
        ImGui::SetCursorScreenPos(row);
        const float bw = std::floor(242.0f * s - 42.0f * s * S);
        if (ImGui::InvisibleButton("##row", ImVec2(std::max(bw, 1.0f), 40.0f * s))) {
            st.historyCardEntry = e;
            st.historyCardShown = true;
        }
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const ImVec2 anim = ui::buttonAnim();
        ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
        const ImVec2 rawMax = bmax;
        ui::pressRect(bmin, bmax, anim.y);
        const int g = static_cast<int>(std::lround(56.0f + 10.0f * anim.x));
        dl->AddRectFilled(bmin, bmax, IM_COL32(g, g, g, 255), 2.0f * s);
        if (anim.y > 0.0f)
            dl->AddRectFilled(bmin, bmax, IM_COL32(0, 0, 0, static_cast<int>(std::lround(56.0f * std::min(anim.y, 1.0f)))),
                              2.0f * s);
        if (d < 0.6) {
            const float v = 1.0f - static_cast<float>(d) / 0.6f;
            dl->AddRectFilled(bmin, bmax, withAlpha(kOrange, 0.35f * v * v), 2.0f * s);
        }
        const float ty = row.y + textTopOffset;
        if (copied) {
            ui::text(dl, ImVec2(row.x + 10.0f * s, ty), kWhite, "Скопировано!", 14.0f, 0.0f);
        } else {
            unsigned int colour = 0;
            float x = row.x + 10.0f * s;
            if (historyDotColour(e, pawnshop, now, &colour)) {
                ui::dot(dl, ImVec2(x + 4.0f * s, row.y + 20.0f * s), colour, 8.0f);
                x += 4.0f * s + 12.0f * s;
            }
            ui::text(dl, ImVec2(x, ty), kWhite, e.uin.c_str(), 14.0f, 0.0f);
        }
        if (S < 1.0f && !e.time.empty()) {
            const ImVec2 sz = ui::textSize(e.time.c_str(), 14.0f, 0.0f);
            ui::text(dl, ImVec2(rawMax.x - 10.0f * s - sz.x, ty), withAlpha(kWhite, 128.0f / 255.0f * (1.0f - S)),
                     e.time.c_str(), 14.0f, 0.0f);
        }
        if (S > 0.0f) {
            ui::IconButtonStyle cs;
            cs.background = kRaised;
            cs.backgroundHover = 0xff424242u;
            const int cv0 = dl->VtxBuffer.Size;
            if (ui::copyButton("##copy", ImVec2(rawMax.x + 2.0f * s, row.y), copied, nullptr, cs)) {
                ImGui::SetClipboardText(e.uin.c_str());
                st.copiedUin = e.uin;
                st.copiedUntil = now + 1.0;
            }
            ui::applyFx(dl, cv0, ui::LayerFx{S, 0.0f, 0.0f}, false);
        }
        if (A < 1.0f) ui::applyFx(dl, vtx0, ui::LayerFx{A, 0.0f, 0.0f}, false);
        ImGui::SetCursorScreenPos(ImVec2(slot.x, slot.y));
        ImGui::Dummy(ImVec2(242.0f * s, std::max(0.0f, 48.0f * s * A - 8.0f * s)));
        ImGui::PopID();
    }

    if (entries.size() != st.lastHistoryCount) {
        if (st.newestFirst) ImGui::SetScrollY(0.0f);
        else ImGui::SetScrollY(ImGui::GetScrollMaxY() + 100.0f * s);
        st.lastHistoryCount = entries.size();
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
}

void drawConfirmLayer(App& app) {
    ScreenState& st = screenState();
    st.historyCardShown = false;
    st.historyTransition.step(false);
    st.updateTransition.step(false);

    const App::RecognitionAnchor anchor = app.recognitionAnchor();
    const double age = anchorAge(anchor, steadyNowMs());
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
        app.dismiss();
        drawPopupTransitionOverlay(st.confirmTransition);
        return;
    }
    const bool visible = confirmCardVisible(age, anchor.valid);
    if (visible && confirmKeyPressed()) {
        app.confirm();
        drawPopupTransitionOverlay(st.confirmTransition);
        return;
    }
    const bool ready = app.giisReady.load();
    const giis::GIISInfo card = ready ? app.giisInfo() : giis::GIISInfo();
    const std::vector<ui::CardRow> rows =
        ui::drawGiisRows(card, ready, !app.giisLookupsEnabled.load(), app.pawnshopMode.load() ? 1 : 0);
    const bool wasOpen = st.confirmTransition.open;
    st.confirmTransition.step(visible);
    float dim;
    if (visible && !wasOpen && anchor.valid) {
        dim = 1.0f;
        st.confirmTransition.openedAt = -1e9;  // fully open at once after the fly-in
    } else if (visible) {
        dim = anchor.valid ? 1.0f : st.confirmTransition.openAmount();
    } else {
        const float w = static_cast<float>(std::min(age / 0.55, 1.0));
        dim = (3.0f - 2.0f * w) * w * w;
    }

    beginLayer("##confirm_layer");
    dimVideo(ImGui::GetWindowDrawList(), dim);
    const CardPlacement pl = currentPlacement();
    if (visible) {
        if (drawCardLayer(st.confirmTransition, "##confirm_card", app.currentUIN(), rows, pl, st.confirmCopiedUntil))
            app.confirm();
    } else if (anchor.valid) {
        drawFlyIn(anchor, age, pl);
    }
    ImGui::End();
    // Only a card that is not showing may be closing: stepping a shown card
    // closed would reopen it every frame (and a card without an anchor would
    // never fade in).
    if (!visible) drawPopupTransitionOverlay(st.confirmTransition);
}

void drawHistoryCardLayer(App& app) {
    const bool shown = screenState().historyCardShown;
    drawHistoryCard(shown ? app.logEntries() : std::vector<App::LogEntry>(), app.pawnshopMode.load() ? 1 : 0);
}

void drawHistoryCard(const std::vector<App::LogEntry>& entries, int pawnshop) {
    ScreenState& st = screenState();
    if (!st.historyCardShown) {
        drawPopupTransitionOverlay(st.historyTransition);
        return;
    }
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
        st.historyCardShown = false;
        drawPopupTransitionOverlay(st.historyTransition);
        return;
    }
    st.historyTransition.step(true);
    // A registry answer that arrives after the confirmation shows in the open card.
    for (const App::LogEntry& e : entries)
        if (e.uin == st.historyCardEntry.uin && e.time == st.historyCardEntry.time) st.historyCardEntry = e;
    const App::LogEntry& e = st.historyCardEntry;
    const std::vector<ui::CardRow> rows = ui::drawGiisRows(e.card, e.card_ready, e.lookup_skipped, pawnshop);
    beginLayer("##history_layer");
    dimVideo(ImGui::GetWindowDrawList(), st.historyTransition.openAmount());
    const CardPlacement pl = currentPlacement();
    const std::string title = e.uin;
    if (drawCardLayer(st.historyTransition, "##history_card", title, rows, pl, st.historyCopiedUntil))
        st.historyCardShown = false;
    const float s = ui::scale();
    const ImRect card(pl.pos, ImVec2(pl.pos.x + pl.widthUnits * s, pl.pos.y + 88.0f * s + pl.bodyHeight + 87.0f * s));
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !ImGui::IsAnyItemHovered() &&
        !card.Contains(ImGui::GetIO().MousePos))
        st.historyCardShown = false;
    ImGui::End();
}

}  // namespace orvel::gui
