/*
 * Draws the video panel: the camera or file frame scaled to cover the panel, with the capture
 * frame, a smoothed recognition outline, an optional localizer debug overlay, edge shading, a
 * status line, zoom controls and a recording badge over it. When the camera is blocked or there is
 * no image, a help text or status message replaces all of that. drawPreviewPanel is the entry
 * point. It computes the layout with fitPreview, stores it in ScreenState and reports the visible
 * fraction to the App; the overlay helpers then map frame coordinates to the screen through that
 * stored layout. peakLook, localizerRecordShown and localizerInfoLine keep the debug overlay's
 * decisions apart from the drawing.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "gui/colours.h"
#include "gui/screen.h"
#include "ui/kit.h"
#include "ui/widgets.h"

namespace orvel::gui {

namespace {

constexpr unsigned int kPanel = 0xff1e1e1eu;

// A dashed segment: dashes of `dash` pixels, gaps of `gap`, the pattern moved back by `shift`.
void dashedLine(ImDrawList* dl, ImVec2 a, ImVec2 b, unsigned int colour, float dash, float gap, float thickness,
                float shift) {
    // Walks the segment in steps of dash + gap starting at -shift and clips each dash to [0, len].
    // For example, dash 9, gap 7 and shift 4 give dashes over 0–5, 12–21 and 28–37 along the line.
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float len = std::sqrt(dx * dx + dy * dy);
    // A zero-length segment draws nothing, which also avoids dividing by len.
    if (len <= 0.0f) return;
    const float period = dash + gap;
    for (float t = -shift; t < len; t += period) {
        const float t0 = std::max(t, 0.0f), t1 = std::min(t + dash, len);
        if (t1 <= t0) continue;
        dl->AddLine(ImVec2(a.x + dx * t0 / len, a.y + dy * t0 / len), ImVec2(a.x + dx * t1 / len, a.y + dy * t1 / len),
                    colour, thickness);
    }
}

// Shown when the camera is open but gives no image: seven centred lines of text and a button that
// reconnects the selected camera.
void drawBlockedHelp(App& app, ImVec2 origin, ImVec2 size) {
    ScreenState& st = screenState();
    const float s = ui::scale();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    static const ui::CentredLine kLines[] = {
        {"Камера не отдаёт изображение", kWhite},
        {"", kWhite},
        {"Обычно доступ блокирует антивирус — разрешите камеру", kHalfWhite},
        {"в его настройках и нажмите «Проверить снова».", kHalfWhite},
        {"Kaspersky: Предотвращение вторжений → Управлять приложениями →", kHalfWhite},
        {"Орвел ZEZ Сканер → разрешить доступ к веб-камере.", kHalfWhite},
        {"Разрешили, а картинки нет — закройте программу и откройте снова.", kHalfWhite},
    };
    // Centres the block vertically: seven 18-unit lines plus 64 units for the 24-unit gap and the
    // 40-unit button.
    const float top = origin.y + (size.y - 7.0f * 18.0f * s - 64.0f * s) * 0.5f;
    for (int i = 0; i < 7; ++i) {
        const ImVec2 sz = ui::textSize(kLines[i].text.c_str(), 14.0f, 0.0f);
        ui::text(dl, ImVec2(origin.x + (size.x - sz.x) * 0.5f, top + 18.0f * s * static_cast<float>(i)), kLines[i].colour,
                 kLines[i].text.c_str(), 14.0f, 0.0f);
    }
    const ImVec2 bpos(origin.x + (size.x - 200.0f * s) * 0.5f, top + 7.0f * 18.0f * s + 24.0f * s);
    dl->AddRectFilled(bpos, ImVec2(bpos.x + 200.0f * s, bpos.y + 40.0f * s), kRaised, 2.0f * s);
    const bool opening = app.cameraOpening.load();
    // The button is disabled while a camera is opening, so it cannot be pressed during an open.
    ImGui::BeginDisabled(opening);
    if (ui::cellButton("##recheck", bpos, ImVec2(200.0f * s, 40.0f * s), "Проверить снова", kWhite)) {
        std::fputs("[ui] camera recheck requested\n", stderr);
        std::fflush(stderr);
        AppCameraHost host(app);
        reconnectSelectedCamera(host, st);
    }
    ImGui::EndDisabled();
}

// Picks one message in priority order: camera lost, camera opening, no cameras found, nothing
// remembered, and otherwise a generic not-connected message.
void drawCameraState(App& app, ImVec2 origin, ImVec2 size) {
    ScreenState& st = screenState();
    std::vector<ui::CentredLine> lines;
    if (app.isCameraLost()) {
        lines = {{"Камера отключена", kWhite}, {"Переподключение…", kHalfWhite}};
    } else if (app.cameraOpening.load()) {
        lines = {{"Подключение камеры…", kHalfWhite}};
    } else if (st.cameras.empty()) {
        lines = {{"Камера не найдена", kHalfWhite}};
    } else if (st.rememberedUniqueId.empty() && st.rememberedName.empty()) {
        lines = {{"Микроскоп не найден", kWhite},
                 {"Подключите микроскоп или выберите камеру в настройках", kHalfWhite}};
    } else {
        lines = {{"Камера не подключена", kHalfWhite}};
    }
    ui::drawCentredLines(ImGui::GetWindowDrawList(), lines, origin, size, 0.0f);
}

void drawLocalizerOverlay(App& app, const DebugFrameTex& map, ImVec2 origin) {
    ScreenState& st = screenState();
    const float s = ui::scale();
    std::shared_ptr<LocalizerDebug> rec = app.localizerDebug();
    // Nothing is drawn without a record or when the record has fewer peaks than st.minPeaks.
    if (!rec || !localizerRecordShown(rec->peak_count, st.minPeaks)) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ui::PreviewLayout& lay = st.previewLayout;
    // The box is divided by the frame size before mapping. The localizer map texture is stretched
    // over the box and flipped with the preview when rotated180 is set.
    if (rec->frame_width > 0 && rec->frame_height > 0 && rec->box.width > 0) {
        const float fw = static_cast<float>(rec->frame_width), fh = static_cast<float>(rec->frame_height);
        ImVec2 a = ui::frameToScreen(lay, ImVec2(rec->box.x / fw, rec->box.y / fh));
        ImVec2 b = ui::frameToScreen(lay, ImVec2((rec->box.x + rec->box.width) / fw, (rec->box.y + rec->box.height) / fh));
        const ImVec2 mn(std::min(a.x, b.x), std::min(a.y, b.y)), mx(std::max(a.x, b.x), std::max(a.y, b.y));
        if (map.id != 0) {
            // The map opacity is clamped to 0–1 and becomes alpha 0–255.
            const float op = std::clamp(st.mapOpacity, 0.0f, 1.0f);
            const ImVec2 uv0 = lay.rotated180 ? ImVec2(1, 1) : ImVec2(0, 0);
            const ImVec2 uv1 = lay.rotated180 ? ImVec2(0, 0) : ImVec2(1, 1);
            dl->AddImage(ImTextureRef(static_cast<ImTextureID>(map.id)), mn, mx, uv0, uv1,
                         IM_COL32(255, 255, 255, static_cast<int>(255.0f * op)));
        }
        dl->AddRect(mn, mx, IM_COL32(120, 130, 150, 90), 0.0f, 0, 1.0f);
    }
    // The record counts as registered only when it has a quad and the pointer is set; this also
    // chooses the peak colours and the colour of the info line.
    const bool registered = rec->has_quad && rec->quad != nullptr;
    int drawn = 0, weak = 0;
    // Draws at most 1500 peaks, and never more than the peak count (a negative count is treated as
    // 0) or the number of stored points. A peak without a stored value is drawn with score 1.
    const size_t n = std::min<size_t>({static_cast<size_t>(std::max(rec->peak_count, 0)), rec->points.size(), 1500});
    for (size_t i = 0; i < n; ++i) {
        const float score = i < rec->values.size() ? rec->values[i] : 1.0f;
        const PeakLook look = peakLook(score, st.peakCutoff, rec->loc_peak_thr, registered);
        if (!look.shown) continue;
        const ImVec2 p = ui::frameToScreen(lay, ImVec2(rec->points[i].x, rec->points[i].y));
        dl->AddCircleFilled(p, look.radius, look.colour);
        ++drawn;
        if (look.weak) ++weak;
    }
    if (registered) {
        const Quad2f& q = *rec->quad;
        ImVec2 c[4];
        for (int i = 0; i < 4; ++i) c[i] = ui::frameToScreen(lay, ImVec2(q[i].x, q[i].y));
        // The registered quad is outlined in orange, and its L corner is circled when the index is
        // 0 to 3.
        for (int i = 0; i < 4; ++i) dl->AddLine(c[i], c[(i + 1) % 4], withAlpha(kOrange, 217.0f / 255.0f), 2.0f * s);
        if (rec->l_corner >= 0 && rec->l_corner < 4) dl->AddCircle(c[rec->l_corner], 7.0f * s, kOrange, 0, 2.5f * s);
    }
    const std::string info = localizerInfoLine(*rec, drawn, weak);
    // The info line sits 64 units below the panel's top, on a dark box padded by 6 by 4 units.
    const ImVec2 tp(origin.x + 12.0f * s, origin.y + 64.0f * s);
    const ImVec2 sz = ui::textSize(info.c_str(), 14.0f, 0.0f);
    dl->AddRectFilled(ImVec2(tp.x - 6.0f * s, tp.y - 4.0f * s), ImVec2(tp.x + sz.x + 6.0f * s, tp.y + sz.y + 4.0f * s),
                      IM_COL32(0, 0, 0, 160), 2.0f * s);
    ui::text(dl, tp, registered ? kGreen : kOrange, info.c_str(), 14.0f, 0.0f);
}

void drawRecognitionQuad(App& app, bool scanning) {
    ScreenState& st = screenState();
    const float s = ui::scale();
    ui::AnchorInput in;
    // The input stays empty outside scanning and while the debug overlay is on. Either way the
    // smoother is updated each frame, and the outline it returns is drawn.
    if (scanning && !app.localizerOverlay()) {
        const App::LocalizerDebugSnapshot snap = app.localizerDebugSnapshot();
        const LocalizerDebug* rec = snap.record.get();
        if (!snap.stale && rec != nullptr && rec->frame_width > 0 && rec->frame_height > 0) {
            const float fw = static_cast<float>(rec->frame_width), fh = static_cast<float>(rec->frame_height);
            // A registered quad is passed as is with codeWeight 1. Otherwise, a box with
            // confidence of at least 0.1 becomes its four corners divided by the frame size, with
            // codeWeight 0, which selects the dashed look.
            if (rec->has_quad && rec->quad) {
                for (int i = 0; i < 4; ++i) in.quad[i] = ImVec2((*rec->quad)[i].x, (*rec->quad)[i].y);
                in.codeWeight = 1.0f;
                in.valid = true;
            } else if (rec->box.width > 0 && rec->box.height > 0 && rec->confidence >= 0.1f) {
                const float x0 = rec->box.x / fw, y0 = rec->box.y / fh;
                const float x1 = (rec->box.x + rec->box.width) / fw, y1 = (rec->box.y + rec->box.height) / fh;
                in.quad = {ImVec2(x0, y0), ImVec2(x1, y0), ImVec2(x1, y1), ImVec2(x0, y1)};
                in.codeWeight = 0.0f;
                in.valid = true;
            }
            // Score and immediate are set for every fresh record that has a frame size, even when
            // neither shape was accepted.
            in.score = rec->confidence;
            in.immediate = snap.valid;
        }
    }
    ui::AnchorParams params;
    ui::AnchorSmoother& sm = st.anchorSmoother;
    // Nothing is drawn when the smoother reports no outline.
    if (!ui::smoothRecognitionAnchor(sm, in, params, ImGui::GetIO().DeltaTime)) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 c[4];
    for (int i = 0; i < 4; ++i) c[i] = ui::frameToScreen(st.previewLayout, sm.quad[i]);
    // t blends the colour from white toward green. It rises from 0 at score 0.1 to 1 at score 0.8
    // and is never below codeWeight. For example, score 0.45 gives t = 0.5, so a channel going
    // from 255 to 0 becomes 128.
    const float t = std::max(std::clamp((sm.score - 0.1f) / 0.7f, 0.0f, 1.0f), sm.codeWeight);
    const auto mix = [t](int from, int to) { return static_cast<int>(std::lround(from + (to - from) * t)); };
    const unsigned int rgb = IM_COL32(mix(255, 0x00), mix(255, 0xCD), mix(255, 0x38), 0);
    // The dashed outline gets the candidate share (1 - codeWeight) of the alpha. Its pattern moves
    // with sm.phase, wrapped to one 16-unit period.
    if ((1.0f - sm.codeWeight) * sm.alpha > 0.01f) {
        const unsigned int col = withAlpha(rgb, std::min(1.0f, 0.85f * (1.0f - sm.codeWeight) * sm.alpha));
        const float shift = std::fmod(sm.phase, 16.0f * s);
        for (int i = 0; i < 4; ++i) dashedLine(dl, c[i], c[(i + 1) % 4], col, 9.0f * s, 7.0f * s, 2.0f * s, shift);
    }
    // The code share is drawn as a wide faint line under a 2-unit solid one, which gives a glow.
    if (sm.alpha * sm.codeWeight > 0.01f) {
        const unsigned int glow = withAlpha(rgb, std::min(1.0f, 0.18f * sm.alpha * sm.codeWeight));
        const unsigned int line = withAlpha(rgb, std::min(1.0f, 0.95f * sm.alpha * sm.codeWeight));
        for (int i = 0; i < 4; ++i) dl->AddLine(c[i], c[(i + 1) % 4], glow, 6.0f * s);
        for (int i = 0; i < 4; ++i) dl->AddLine(c[i], c[(i + 1) % 4], line, 2.0f * s);
    }
}

// Darkens the panel edges with gradients. The top band is 88 units and the bottom band 120 units;
// each goes from alpha 190 at the edge to 67 halfway and 0 at its inner end. The side bands are 56
// units and go from 105 to 38 to 0.
void edgeShading(ImDrawList* dl, ImVec2 o, ImVec2 size) {
    const float s = ui::scale();
    const auto c = [](int a) { return IM_COL32(20, 20, 20, a); };
    const float x1 = o.x + size.x, y1 = o.y + size.y;
    const float top = 88.0f * s, bottom = 120.0f * s, side = 56.0f * s;
    dl->AddRectFilledMultiColor(o, ImVec2(x1, o.y + top / 2), c(190), c(190), c(67), c(67));
    dl->AddRectFilledMultiColor(ImVec2(o.x, o.y + top / 2), ImVec2(x1, o.y + top), c(67), c(67), c(0), c(0));
    dl->AddRectFilledMultiColor(ImVec2(o.x, y1 - bottom), ImVec2(x1, y1 - bottom / 2), c(0), c(0), c(67), c(67));
    dl->AddRectFilledMultiColor(ImVec2(o.x, y1 - bottom / 2), ImVec2(x1, y1), c(67), c(67), c(190), c(190));
    dl->AddRectFilledMultiColor(o, ImVec2(o.x + side / 2, y1), c(105), c(38), c(38), c(105));
    dl->AddRectFilledMultiColor(ImVec2(o.x + side / 2, o.y), ImVec2(o.x + side, y1), c(38), c(0), c(0), c(38));
    dl->AddRectFilledMultiColor(ImVec2(x1 - side, o.y), ImVec2(x1 - side / 2, y1), c(0), c(38), c(38), c(0));
    dl->AddRectFilledMultiColor(ImVec2(x1 - side / 2, o.y), ImVec2(x1, y1), c(38), c(105), c(105), c(38));
}

// The capture frame: the searched region (fractions of the frame's width and
// height, centred; App::searchRegion) mapped through the layout, ordered and
// kept 1 pixel inside the panel, its four sides dashed.
void drawCaptureFrame(ImDrawList* dl, const ui::PreviewLayout& layout, App::SearchRegion region, ImVec2 origin,
                      ImVec2 size) {
    const float s = ui::scale();
    // Example: a region of 0.6 by 0.5 gives frame corners (0.2, 0.25) and (0.8, 0.75) before
    // mapping.
    const ImVec2 p = ui::frameToScreen(layout, ImVec2(0.5f - region.x / 2, 0.5f - region.y / 2));
    const ImVec2 q = ui::frameToScreen(layout, ImVec2(0.5f + region.x / 2, 0.5f + region.y / 2));
    const ImVec2 mn(std::max(std::min(p.x, q.x), origin.x + 1.0f), std::max(std::min(p.y, q.y), origin.y + 1.0f));
    const ImVec2 mx(std::min(std::max(p.x, q.x), origin.x + size.x - 1.0f),
                    std::min(std::max(p.y, q.y), origin.y + size.y - 1.0f));
    // Lines are at least 1 pixel thick at small scales.
    const float th = std::max(s, 1.0f);
    dashedLine(dl, mn, ImVec2(mx.x, mn.y), kGreen, 6.0f * s, 4.0f * s, th, 0.0f);
    dashedLine(dl, ImVec2(mx.x, mn.y), mx, kGreen, 6.0f * s, 4.0f * s, th, 0.0f);
    dashedLine(dl, mx, ImVec2(mn.x, mx.y), kGreen, 6.0f * s, 4.0f * s, th, 0.0f);
    dashedLine(dl, ImVec2(mn.x, mx.y), mn, kGreen, 6.0f * s, 4.0f * s, th, 0.0f);
}

void drawZoomControls(App& app, ImVec2 origin, ImVec2 size) {
    const float s = ui::scale();
    const float zoom = app.previewZoomFrac();
    // The row is 242 units: a 40-unit button, 2 units, the 158-unit slider, 2 units and another
    // 40-unit button. floor keeps the row on whole pixels.
    const ImVec2 row(std::floor(origin.x + (size.x - 242.0f * s) * 0.5f), origin.y + size.y - 56.0f * s);
    ui::IconButtonStyle style;
    style.background = 0x80383838u;
    style.backgroundHover = kRaised;
    if (ui::iconButton("##zoom_minus", row, 0xE11C, "Отдалить", style)) app.setPreviewZoomFrac(zoom - 0.1f);
    ui::SliderStyle ss;
    ss.track = 0x80383838u;
    ss.knob = kWhite;
    ss.knobActive = kWhite;
    // The slider runs from 0 to 1 over zoom 1 to 3: zoom 2 puts the knob at 0.5, and moving the
    // knob to 0.25 sets zoom 1.5. The buttons step the zoom by 0.1.
    float pos = (zoom - 1.0f) / 2.0f;
    if (ui::diamondSlider("##zoom", ImVec2(row.x + 42.0f * s, row.y), 158.0f, &pos, ss))
        app.setPreviewZoomFrac(pos * 2.0f + 1.0f);
    if (ui::iconButton("##zoom_plus", ImVec2(row.x + 202.0f * s, row.y), 0xE13D, "Приблизить", style))
        app.setPreviewZoomFrac(zoom + 0.1f);
}

void drawRecordingBadge(ImVec2 origin) {
    const float s = ui::scale();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p(origin.x + 64.0f * s, origin.y + 16.0f * s);
    const float w = ui::textSize("Запись", 14.0f, 0.0f).x + 34.0f * s;
    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + 40.0f * s), 0x80383838u, 2.0f * s);
    // The dot's alpha pulses between 0.1 and 1.0, once about every 1.57 seconds.
    const float a = std::clamp(0.55f + 0.45f * std::sin(4.0f * static_cast<float>(ImGui::GetTime())), 0.0f, 1.0f);
    ui::dot(dl, ImVec2(p.x + 14.0f * s, p.y + 20.0f * s), withAlpha(0x000000ffu, a), 8.0f);
    ui::text(dl, ImVec2(p.x + 24.0f * s, p.y + 20.0f * s - ui::textMidY(0.0f, 14.0f)), kWhite,
             "Запись", 14.0f, 0.0f);
}

}  // namespace

PreviewFit fitPreview(ImVec2 origin, ImVec2 panel, int frameWidth, int frameHeight, float zoom, bool rotated180) {
    PreviewFit f;
    f.layout.rotated180 = rotated180;
    f.layout.panelOrigin = origin;
    // An empty panel or frame returns an invalid fit that holds only the rotation and the origin.
    if (panel.x <= 0.0f || panel.y <= 0.0f || frameWidth <= 0 || frameHeight <= 0) return f;
    const float z = std::max(std::min(zoom, 3.0f), 1.0f);
    const float fw = static_cast<float>(frameWidth), fh = static_cast<float>(frameHeight);
    const float k = std::max(panel.x / fw, panel.y / fh) * z;
    const ImVec2 scaled(fw * k, fh * k);
    const ImVec2 shown(std::min(panel.x, scaled.x), std::min(panel.y, scaled.y));
    const float mx = ((scaled.x - shown.x) / scaled.x) / 2.0f;
    const float my = ((scaled.y - shown.y) / scaled.y) / 2.0f;
    f.layout.cropMin = ImVec2(mx, my);
    f.layout.cropMax = ImVec2(1.0f - mx, 1.0f - my);
    // With the cover scale, shown equals the panel on both axes, so this offset comes out zero.
    f.layout.imageOffset = ImVec2((panel.x - shown.x) / 2.0f, (panel.y - shown.y) / 2.0f);
    f.layout.imageSize = shown;
    f.visibleFrac = ImVec2(1.0f - 2.0f * mx, 1.0f - 2.0f * my);
    f.valid = true;
    return f;
}

PeakLook peakLook(float score, float cutoff, float threshold, bool registered) {
    PeakLook p;
    // Peaks below cutoff are hidden. Peaks below threshold are weak and drawn smaller in their own
    // colour; strong peaks are coloured by whether the record is registered. Alpha is 0.3 + 0.7 ×
    // score, so score 0.5 gives 0.65.
    if (score < cutoff) return p;
    const float s = ui::scale();
    p.shown = true;
    p.weak = score < threshold;
    p.radius = (p.weak ? 1.8f : 2.5f) * s;
    const unsigned int rgb = p.weak ? IM_COL32(235, 80, 140, 0) : registered ? IM_COL32(64, 224, 208, 0) : IM_COL32(255, 176, 32, 0);
    p.colour = withAlpha(rgb, 0.3f + 0.7f * std::clamp(score, 0.0f, 1.0f));
    return p;
}

bool localizerRecordShown(int peakCount, int minPeaks) { return peakCount >= minPeaks; }

std::string localizerInfoLine(const LocalizerDebug& rec, int drawn, int weak) {
    // The line is formatted into a 192-byte buffer, so a long reader name or failure text is cut
    // off.
    char buf[192];
    const char* reader = rec.class_name.empty() ? "?" : rec.class_name.c_str();
    if (rec.has_quad && rec.quad) {
        std::snprintf(buf, sizeof buf, "%s %.2f | prod=%d (thr %.2f) показано=%d слабых=%d | reg=OK %dx%d L=%d", reader,
                      static_cast<double>(rec.confidence), rec.peak_count, static_cast<double>(rec.loc_peak_thr), drawn,
                      weak, rec.grid_cols, rec.grid_rows, rec.l_corner);
    } else {
        std::snprintf(buf, sizeof buf, "%s %.2f | prod=%d (thr %.2f) показано=%d слабых=%d | reg=FAIL(%s)", reader,
                      static_cast<double>(rec.confidence), rec.peak_count, static_cast<double>(rec.loc_peak_thr), drawn,
                      weak, rec.failure.empty() ? "-" : rec.failure.c_str());
    }
    std::string line(buf);
    // A cut in the middle of a character would show a broken glyph.
    size_t end = line.size();
    size_t i = end;
    while (i > 0 && (static_cast<unsigned char>(line[i - 1]) & 0xC0) == 0x80) --i;
    if (i > 0) {
        const auto lead = static_cast<unsigned char>(line[i - 1]);
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (end - (i - 1) < need) line.resize(i - 1);
    }
    return line;
}

void drawPreviewPanel(App& app, uint64_t texture, int frameWidth, int frameHeight, const DebugFrameTex& localizerMap,
                      ImVec2 origin, ImVec2 size) {
    ScreenState& st = screenState();
    const float s = ui::scale();
    // The layout is marked invalid until a valid fit is stored below, so a frame that returns
    // early leaves it invalid.
    st.previewLayoutValid = false;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y), kPanel);

    const bool fileOpen = app.isFileOpen();
    const bool cameraOpen = app.isCameraOpen();
    // A blocked camera (open, not lost, no file open) shows the help text instead of any image.
    if (!fileOpen && !app.isCameraLost() && cameraOpen && app.isCameraBlocked()) {
        // Resetting the fade start makes the picture fade in again when it returns.
        st.previewFadeStart = -1.0;
        drawBlockedHelp(app, origin, size);
        return;
    }
    // With no texture, no frame size or no open source, a status message is drawn instead.
    if (texture == 0 || frameWidth <= 0 || frameHeight <= 0 || !(cameraOpen || fileOpen)) {
        st.previewFadeStart = -1.0;
        drawCameraState(app, origin, size);
        return;
    }

    const bool scanning = app.state() == App::State::Scanning;
    const PreviewFit fit =
        fitPreview(origin, size, frameWidth, frameHeight, app.previewZoomFrac(), app.focusWheelTop.load());
    app.setPreviewVisibleFrac(fit.visibleFrac.x, fit.visibleFrac.y);
    if (fit.valid) {
        st.previewLayout = fit.layout;
        st.previewPanelSize = size;
        st.previewLayoutValid = true;
    }
    const ui::PreviewLayout& lay = fit.layout;
    const double now = ImGui::GetTime();
    if (st.previewFadeStart < 0.0) st.previewFadeStart = now;
    // Fades in over 0.25 seconds with a cubic ease-out: halfway through, ft = 0.5 gives alpha
    // 0.875.
    const float ft = std::min(4.0f * static_cast<float>(now - st.previewFadeStart), 1.0f);
    const float alpha = 1.0f - (1.0f - ft) * (1.0f - ft) * (1.0f - ft);

    // Everything up to PopClipRect is clipped to the panel; the zoom controls and the badge are
    // drawn after it.
    dl->PushClipRect(origin, ImVec2(origin.x + size.x, origin.y + size.y), true);
    if (fit.valid) {
        const ImVec2 a(origin.x + lay.imageOffset.x, origin.y + lay.imageOffset.y);
        const ImVec2 b(a.x + lay.imageSize.x, a.y + lay.imageSize.y);
        // When rotated180 is set, the UV corners are swapped, which turns the cropped image by 180
        // degrees.
        const ImVec2 uv0 = lay.rotated180 ? lay.cropMax : lay.cropMin;
        const ImVec2 uv1 = lay.rotated180 ? lay.cropMin : lay.cropMax;
        dl->AddImage(ImTextureRef(static_cast<ImTextureID>(texture)), a, b, uv0, uv1, withAlpha(0x00ffffffu, alpha));

        // Where the App searches: its visible fraction was set from this layout above.
        if (scanning) drawCaptureFrame(dl, lay, app.searchRegion(), origin, size);
        drawRecognitionQuad(app, scanning);
        if (app.localizerOverlay()) drawLocalizerOverlay(app, localizerMap, origin);
    }
    edgeShading(dl, origin, size);
    if (scanning) {
        const std::string uin = app.lastDecodedUIN();
        const int64_t age = app.lastDecodedAgeMs();
        const ImVec2 tp(origin.x + 18.0f * s, origin.y + size.y - 29.0f * s);
        // While scanning and recording, a UIN decoded less than 1.5 seconds ago is shown with a
        // tick; otherwise the searching message is shown.
        if (app.isRecording() && !uin.empty() && age >= 0 && age < 1500) {
            const std::string line = "✓ " + uin;
            ui::text(dl, tp, kGreen, line.c_str(), 14.0f, 0.0f);
        } else {
            ui::text(dl, tp, kWhite, "Поиск DataMatrix…", 14.0f, 0.0f);
        }
    }
    dl->PopClipRect();
    if (scanning) drawZoomControls(app, origin, size);
    if (app.isRecording()) drawRecordingBadge(origin);
}

}  // namespace orvel::gui
