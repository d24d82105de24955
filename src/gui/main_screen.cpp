/*
 * Draws the scanner's main screen each frame with Dear ImGui. The screen is one window over the
 * whole viewport, split into an optional settings column, the video panel with its overlay buttons
 * and keyboard notice, an optional debug thumbnail strip under the video, and an optional history
 * column with an upload band. renderUI drives the frame: computeMainLayout sets the sizes, and
 * placeDebugThumbnails and keyboardNoticeLines hold geometry that the drawing helpers reuse. Every
 * drawing function shares one lazily created ScreenState through screenState(). After the main
 * window ends, either the confirmation layer or the popup, history card and update layers are
 * drawn over it.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gui/colours.h"
#include "gui/screen.h"
#include "imgui_internal.h"
#include "ui/kit.h"
#include "ui/widgets.h"

namespace orvel::gui {

namespace {

constexpr unsigned int kNoticeYellow = 0xff15ccfau;  // #FACC15
constexpr unsigned int kNoticeText = 0xff111111u;

// Holds the single ScreenState as a function-local static, so it is created on first use and
// detail::resetScreenState can replace it.
std::unique_ptr<ScreenState>& stateSlot() {
    static std::unique_ptr<ScreenState> st;
    return st;
}

constexpr ImGuiWindowFlags kChildFlags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

// Overlay buttons on the video get a translucent background so the picture stays visible under
// them; they are 40 units across before scaling.
ui::IconButtonStyle overlayButtonStyle() {
    ui::IconButtonStyle s;
    s.background = 0x802c2c2cu;
    s.backgroundHover = kRaised;
    s.iconColour = kWhite;
    s.size = 40.0f;
    return s;
}

// Draws the notice banner; true when it was clicked away.
bool drawKeyboardNotice(const KeyboardInputNotice& notice, ImVec2 videoPos, float videoWidth) {
    const float s = ui::scale();
    // The banner is at most 480 units wide but keeps a 16-unit margin on each side of a narrower
    // video; it is centred horizontally, 100 units below the video's top.
    const float w = std::min(480.0f * s, videoWidth - 32.0f * s);
    const ImVec2 pos(videoPos.x + (videoWidth - w) * 0.5f, videoPos.y + 100.0f * s);
    const std::vector<std::string> lines = keyboardNoticeLines(notice, w);
    // Uses the same formula as keyboardNoticeHeight: 88 units for the title, the number and
    // padding, plus 18 per wrapped hint line. Two lines give 124 units at scale 1.
    const float h = (88.0f + 18.0f * static_cast<float>(lines.size())) * s;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, ImVec2(pos.x + w, pos.y + h), kNoticeYellow, 2.0f * s);
    ui::textStrong(dl, ImVec2(pos.x + 16.0f * s, pos.y + 16.0f * s), kNoticeText,
                   notice.partial ? "Номер введён не полностью" : "Не удалось ввести номер", 14.0f);
    ui::textStrong(dl, ImVec2(pos.x + 16.0f * s, pos.y + 42.0f * s), kNoticeText, notice.text.c_str(), 22.0f);
    for (size_t i = 0; i < lines.size(); ++i) {
        ui::text(dl, ImVec2(pos.x + 16.0f * s, pos.y + (78.0f + 18.0f * static_cast<float>(i)) * s), kNoticeText,
                 lines[i].c_str(), 14.0f, 0.0f);
    }
    // The invisible button is laid over the whole banner after it is drawn, so a click anywhere on
    // the banner dismisses it.
    ImGui::SetCursorScreenPos(pos);
    const bool clicked = ImGui::InvisibleButton("##dismiss_keyboard_notice", ImVec2(w, h));
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return clicked;
}

// Draws the strip as its own child window filled with the background. Each thumbnail that
// placeDebugThumbnails found room for is drawn with its optional label 2 units below the image.
void drawDebugStrip(const std::vector<DebugFrameTex>& thumbs, ImVec2 pos, float width, float height) {
    const float s = ui::scale();
    ImGui::SetCursorScreenPos(pos);
    ImGui::BeginChild("##debug_strip", ImVec2(width, height), ImGuiChildFlags_None, kChildFlags);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + height), kBackground);
    for (const ThumbnailPlace& p : placeDebugThumbnails(thumbs, pos, width, height)) {
        // p.index points back into thumbs, so each place keeps its original index even when the
        // placer skipped earlier entries.
        const DebugFrameTex& t = thumbs[p.index];
        dl->AddImage(ImTextureRef(static_cast<ImTextureID>(t.id)), p.pos,
                     ImVec2(p.pos.x + p.size.x, p.pos.y + p.size.y));
        if (t.label != nullptr)
            ui::text(dl, ImVec2(p.pos.x, p.pos.y + p.size.y + 2.0f * s), kHalfWhite, t.label, 14.0f, 0.0f);
    }
    ImGui::EndChild();
}

void drawUploadBar(App& app, ImVec2 origin, float height) {
    // Nothing is drawn unless an upload is busy. The band is 3 units tall along the bottom of the
    // 290-unit history column.
    if (!app.uploadStatus().busy) return;
    const float s = ui::scale();
    const float bandW = 290.0f * s;
    const ImVec2 a(origin.x, origin.y + height - 3.0f * s);
    const ImVec2 b(origin.x + bandW, origin.y + height);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, b, kRaised);
    // The segment is 28% of the band wide and crosses the band once every 1.6 seconds, from fully
    // left of it to fully right. At t = 0 its right edge is on the band's left edge, so nothing is
    // drawn. At t = 0.5 it spans 0.36 to 0.64 of the band.
    const float w = 0.28f * bandW;
    const double t = std::fmod(ImGui::GetTime(), 1.6) / 1.6;
    const float left = origin.x - w + (bandW + w) * static_cast<float>(t);
    const float l = std::max(left, a.x);
    const float r = std::min(left + w, b.x);
    if (r > l) dl->AddRectFilled(ImVec2(l, a.y), ImVec2(r, b.y), kOrange);
}

}  // namespace

// Every caller gets a reference to the same object until detail::resetScreenState replaces it;
// replacing it destroys the old object, so earlier references then dangle.
ScreenState& screenState() {
    auto& slot = stateSlot();
    if (!slot) slot = std::make_unique<ScreenState>();
    return *slot;
}

namespace detail {
void resetScreenState() { stateSlot() = std::make_unique<ScreenState>(); }
}  // namespace detail

// Settings and history columns are 290 units each when shown and 0 when hidden. The video takes
// the rest but never less than 400 units, so on a narrow window the columns can pass the work
// area. At scale 1, a 1280-wide work area with both columns shown gives a 700-unit video. The
// strip takes 150 units off the video's height only when there are thumbnails.
MainLayout computeMainLayout(ImVec2 workSize, bool settingsHidden, bool historyHidden, bool hasDebugThumbnails) {
    const float s = ui::scale();
    MainLayout m;
    m.left = settingsHidden ? 0.0f : 290.0f * s;
    m.right = historyHidden ? 0.0f : 290.0f * s;
    m.video = std::max(workSize.x - m.left - m.right, 400.0f * s);
    m.strip = hasDebugThumbnails ? 150.0f * s : 0.0f;
    m.height = workSize.y;
    return m;
}

// Lays thumbnails left to right, 8 units apart and 8 units from the strip's left edge. Each is
// scaled to the strip height less 28 units (6 above, the rest below for the label) and keeps its
// aspect ratio.
std::vector<ThumbnailPlace> placeDebugThumbnails(const std::vector<DebugFrameTex>& thumbs, ImVec2 stripPos,
                                                 float stripWidth, float stripHeight) {
    const float s = ui::scale();
    std::vector<ThumbnailPlace> out;
    const float h = stripHeight - 28.0f * s;
    float x = stripPos.x + 8.0f * s;
    for (size_t i = 0; i < thumbs.size(); ++i) {
        const DebugFrameTex& t = thumbs[i];
        // Skips entries without a texture or with a non-positive size; this also keeps the
        // division below from using a zero height.
        if (t.id == 0 || t.width <= 0 || t.height <= 0) continue;
        // Example: a 150-unit strip gives h = 122, so a 640x480 frame becomes about 162.7 units
        // wide.
        const float w = static_cast<float>(t.width) * h / static_cast<float>(t.height);
        // Stops at the first thumbnail that would pass the right edge; later ones are not tried,
        // even narrower ones.
        if (x + w > stripPos.x + stripWidth) break;
        out.push_back({i, ImVec2(x, stripPos.y + 6.0f * s), ImVec2(w, h)});
        x += w + 8.0f * s;
    }
    return out;
}

// Any hint code other than 0, 1 or 2 gives an empty string, which means the notice has no hint.
const char* keyboardNoticeHint(int hint) {
    switch (hint) {
        case 0: return "Щёлкните в нужном поле и нажмите кнопку ещё раз.";
        case 1: return "Очистите нужное поле и нажмите кнопку ещё раз.";
        case 2: return "Перезапустите сканер. Если ошибка повторится, обратитесь в техподдержку.";
        default: return "";
    }
}

std::vector<std::string> keyboardNoticeLines(const KeyboardInputNotice& notice, float width) {
    const char* hint = keyboardNoticeHint(notice.hint);
    // With no hint there are no lines, so the banner is 88 units tall.
    if (*hint == '\0') return {};
    return ui::wrapLines(hint, width - 32.0f * ui::scale(), 14.0f);
}

float keyboardNoticeHeight(const KeyboardInputNotice& notice, float width) {
    return (88.0f + 18.0f * static_cast<float>(keyboardNoticeLines(notice, width).size())) * ui::scale();
}

// Returns the step to add to the region fraction: +0.05 for ] or =, -0.05 for [ or -, otherwise 0.
// The step is always 0 outside scanning and while a text field wants the keyboard, so typing into
// a field never resizes the region.
float captureRegionKeyDelta(bool scanning) {
    if (!scanning || ImGui::GetIO().WantTextInput) return 0.0f;
    // Only these keys repeat while held.
    if (ImGui::IsKeyPressed(ImGuiKey_RightBracket, true) || ImGui::IsKeyPressed(ImGuiKey_Equal, true))
        return 0.05f;
    if (ImGui::IsKeyPressed(ImGuiKey_LeftBracket, true) || ImGui::IsKeyPressed(ImGuiKey_Minus, true))
        return -0.05f;
    return 0.0f;
}

bool confirmKeyPressed() {
    // A held Enter must not confirm the next scan: new presses only.
    return ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false);
}

// Renders one frame and returns true when the keyboard notice was clicked away in this frame; the
// notice itself is passed in and is not kept here.
bool renderUI(App& app, uint64_t previewTexture, int frameWidth, int frameHeight,
              const std::vector<DebugFrameTex>& debugThumbnails, const DebugFrameTex& localizerMap,
              const KeyboardInputNotice& notice) {
    ScreenState& st = screenState();
    const float s = ui::scale();
    const ImGuiIO& io = ImGui::GetIO();

    {
        // Camera housekeeping runs before any panel is drawn. The host adapter lives only for this
        // call.
        AppCameraHost host(app);
        cameraHousekeeping(host, st, io.DeltaTime, ImGui::GetTime(), !io.AppFocusLost);
    }

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Makes a borderless, fixed window with zero padding over the work area, so child regions can
    // be placed by absolute screen position. NoBringToFrontOnFocus keeps it under the layers drawn
    // after it.
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(kBackground));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("##main_window", nullptr, flags);

    const ImVec2 work = vp->WorkPos;
    // The hidden flags are read once and used for both the layout and the toggle buttons, so a
    // toggle click takes effect in the layout on the next frame.
    const bool settingsHidden = app.settingsPanelHidden.load();
    const bool historyHidden = app.historyPanelHidden.load();
    const MainLayout m = computeMainLayout(vp->WorkSize, settingsHidden, historyHidden, !debugThumbnails.empty());

    if (m.left > 0.0f) {
        ImGui::SetCursorScreenPos(work);
        ImGui::BeginChild("##left", ImVec2(m.left, m.height), ImGuiChildFlags_None, kChildFlags);
        drawSettingsPanel(app, work, m.height);
        ImGui::EndChild();
    }

    st.videoPos = ImVec2(work.x + m.left, work.y);
    st.videoSize = ImVec2(m.video, m.height - m.strip);
    bool dismissed = false;
    ImGui::SetCursorScreenPos(st.videoPos);
    ImGui::BeginChild("##video", st.videoSize, ImGuiChildFlags_None, kChildFlags);
    drawPreviewPanel(app, previewTexture, frameWidth, frameHeight, localizerMap, st.videoPos, st.videoSize);
    {
        const ui::IconButtonStyle style = overlayButtonStyle();
        const ImVec2 togglePos(st.videoPos.x + 16.0f * s, st.videoPos.y + 16.0f * s);
        if (ui::iconButton("##toggle_left", togglePos, settingsHidden ? 0xE3D1 : 0xE3D0,
                           settingsHidden ? "Показать настройки" : "Скрыть настройки", style))
            app.setSettingsPanelHidden(!settingsHidden);
        // The show-history button appears only while the history column is hidden. It sits 56
        // units in from the video's right edge: a 40-unit button plus a 16-unit margin.
        if (historyHidden &&
            ui::iconButton("##show_history", ImVec2(st.videoPos.x + m.video - 56.0f * s, st.videoPos.y + 16.0f * s),
                           0xE098, "Показать историю", style))
            app.setHistoryPanelHidden(false);
        if (!notice.text.empty()) dismissed = drawKeyboardNotice(notice, st.videoPos, m.video);
    }
    ImGui::EndChild();

    // The strip goes under the video, in the height that computeMainLayout took from it.
    if (m.strip > 0.0f)
        drawDebugStrip(debugThumbnails, ImVec2(st.videoPos.x, work.y + m.height - m.strip), m.video, m.strip);

    if (m.right > 0.0f) {
        const ImVec2 origin(st.videoPos.x + m.video, work.y);
        ImGui::SetCursorScreenPos(origin);
        ImGui::BeginChild("##right", ImVec2(m.right, m.height), ImGuiChildFlags_None, kChildFlags);
        drawHistoryColumn(app, origin, m.height);
        drawUploadBar(app, origin, m.height);
        ImGui::EndChild();
    }

    // The state is read once and decides both the region keys and which layers are drawn below.
    const App::State state = app.state();
    const float delta = captureRegionKeyDelta(state == App::State::Scanning);
    if (delta != 0.0f) app.setRegionFrac(app.regionFrac() + delta);

    // The window and its style pushes end before the layers, so the zero padding and background
    // colour do not apply to them.
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();

    // During confirmation only the confirm layer is drawn. Otherwise the transition overlay, the
    // history card and the update dialog are drawn, in that order.
    if (state == App::State::Confirm) {
        drawConfirmLayer(app);
    } else {
        drawPopupTransitionOverlay(st.confirmTransition);
        drawHistoryCardLayer(app);
        drawUpdateDialog(app);
    }
    return dismissed;
}

}  // namespace orvel::gui
