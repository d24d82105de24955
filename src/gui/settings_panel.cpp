/*
 * Draws the settings column: a fixed header with the logo link, a fixed footer with the version
 * and the output-folder button, and between them a scrolling child window of controls. Each
 * control reads its current value from the App every frame and writes back through the App's
 * setters only when its widget reports a change. The camera list, the selection, the cached
 * exposure and the debug-only slider values live in the shared ScreenState. Rows are placed by a
 * running y that each row advances by its own height, and a final Dummy of that extent gives the
 * child its scroll range.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/product.h"
#include "gui/colours.h"
#include "gui/screen.h"
#include "ui/kit.h"
#include "ui/widgets.h"

namespace orvel::gui {

namespace {

// The marker is a slider position: the region slider passes 2/3, which its mapping turns into a
// fraction of 2/3·0.9+0.1 = 0.7, the normal size its help text mentions; the other sliders pass
// -1.
ui::SliderStyle sliderStyle(float marker) {
    ui::SliderStyle st;
    st.track = kRaised;
    st.knob = 0xff7e7e7eu;
    st.knobActive = kWhite;
    st.marker = marker;
    return st;
}

float wrappedText(ImDrawList* dl, ImVec2 pos, const char* text, float width, unsigned int colour) {
    const float s = ui::scale();
    const std::vector<std::string> lines = ui::wrapLines(text, width, 14.0f);
    for (size_t i = 0; i < lines.size(); ++i)
        ui::text(dl, ImVec2(pos.x, pos.y + 18.0f * s * static_cast<float>(i)), colour, lines[i].c_str(), 14.0f, 0.0f);
    return 18.0f * s * static_cast<float>(lines.size());
}

void sectionTitle(ImDrawList* dl, ImVec2 pos, const char* text) { ui::textStrong(dl, pos, kOrange, text, 14.0f); }

// A label on the left and a value right-aligned at the row's end.
void valueRight(ImDrawList* dl, float rightX, float y, const char* text) {
    const ImVec2 sz = ui::textSize(text, 14.0f, 0.0f);
    ui::text(dl, ImVec2(rightX - sz.x, y), kWhite, text, 14.0f, 0.0f);
}

// Formats the current local time with strftime; the names it makes change only once a second, so
// callers pass them through uniqueFilePath to keep two clicks in one second apart.
std::string localName(const char* format) {
    char buf[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

// The checks run in priority order: file playback beats every camera state, a lost camera beats a
// blocked one, blocked counts only for an open camera, and a camera that is open while still
// opening shows as connecting.
DeviceStateText deviceState(bool fileOpen, bool lost, bool open, bool blocked, bool opening, bool listEmpty) {
    if (fileOpen) return {"Файл", kGreen};
    if (lost) return {"Отключена", kRed};
    if (open && blocked) return {"Нет доступа", kRed};
    if (opening) return {"Подключение", kDimWhite};
    if (open) return {"Активно", kGreen};
    return {listEmpty ? "Нет камер" : "Не подключена", kDimWhite};
}

// Maps the exposure range -13..2 onto 0..100 and clamps outside it; e.g. the default -5 gives 8/15
// = 0.533, shown as 53%.
int exposurePercent(double exposure) {
    const double pos = std::clamp((exposure + 13.0) / 15.0, 0.0, 1.0);
    return static_cast<int>(std::lround(pos * 100.0));
}

// Rounds without clamping, e.g. 0.7 shows as 70.
int regionPercent(float regionFrac) { return static_cast<int>(std::lround(regionFrac * 100.0f)); }

// Reads the environment on every call, so every frame; only the exact values "fake" and "FAKE"
// show the row.
bool backgroundTypingRowShown() {
    const char* v = std::getenv("ORVEL_CAM_BACKEND");
    return v != nullptr && (std::string(v) == "fake" || std::string(v) == "FAKE");
}

// An empty list wins over everything; without a remembered id or name the operator is asked to
// choose; otherwise the index is clamped into the list, so an index of 4 left over after the list
// shrank to two entries names entry 1.
std::string cameraComboText(const ScreenState& st) {
    if (st.cameras.empty()) return "Нет камер";
    if (st.rememberedUniqueId.empty() && st.rememberedName.empty()) return "Выберите камеру";
    const int i = std::clamp(st.selectedCamera, 0, static_cast<int>(st.cameras.size()) - 1);
    return st.cameras[i].name;
}

// The label wraps in 196·s to the left of the switch at 206·s, and changed is written on every
// call. The returned height is at least 18·s; help text starts 6·s below the larger of the label's
// bottom and 20·s. E.g. at scale 1 a one-line label and two-line help give top 26 and a height of
// 26+36 = 62.
float drawToggleRow(const char* id, const char* label, const char* help, bool* value, bool* changed, ImVec2 origin) {
    const float s = ui::scale();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float labelH = wrappedText(dl, origin, label, 196.0f * s, kWhite);
    *changed = ui::toggle(id, ImVec2(origin.x + 206.0f * s, origin.y), value);
    float end = origin.y + std::max(labelH, 18.0f * s);
    if (help != nullptr && *help != '\0') {
        const float top = std::max(origin.y + labelH, origin.y + 20.0f * s) + 6.0f * s;
        end = top + wrappedText(dl, ImVec2(origin.x, top), help, 242.0f * s, kHalfWhite);
    }
    return end - origin.y;
}

// The value shows with two decimals and maps linearly to a 0..1 position, which is 0 when maximum
// is not above minimum; e.g. 0.3 in 0.05..0.6 sits at 0.25/0.55 ≈ 0.45. The value is written only
// when the knob moved, but y always advances by 74·s.
bool drawSliderRow(const char* id, const char* label, float* value, float minimum, float maximum, float* y, float x) {
    const float s = ui::scale();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const std::string labelId = std::string(id) + "_l";
    ui::labelInfo(labelId.c_str(), ImVec2(x, *y), label, nullptr, kWhite);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(*value));
    valueRight(dl, x + 242.0f * s, *y, buf);
    float pos = maximum > minimum ? (*value - minimum) / (maximum - minimum) : 0.0f;
    const bool moved = ui::diamondSlider(id, ImVec2(x, *y + 22.0f * s), 242.0f, &pos, sliderStyle(-1.0f));
    if (moved) *value = minimum + pos * (maximum - minimum);
    *y += 22.0f * s + 52.0f * s;
    return moved;
}

void drawSettingsPanel(App& app, ImVec2 origin, float height) {
    ScreenState& st = screenState();
    const float s = ui::scale();
    ImDrawList* dl = ImGui::GetWindowDrawList();

    // logo with the maker's page
    ui::drawLogo(dl, ImVec2(origin.x + 24.0f * s, origin.y + 24.0f * s));
    // An invisible button over the logo's 138×24·s area makes the logo clickable; openPath opens
    // the page on its own thread.
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 24.0f * s, origin.y + 24.0f * s));
    if (ImGui::InvisibleButton("##logo", ImVec2(138.0f * s, 24.0f * s))) openPath(kMakerWebsiteUrl);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    // The two separators bound the header and footer; the child window below fills exactly the
    // 73·s to height-88·s band between them.
    ui::hline(dl, ImVec2(origin.x, origin.y + 72.0f * s), 290.0f, kSeparator);
    ui::hline(dl, ImVec2(origin.x, origin.y + height - 88.0f * s), 290.0f, kSeparator);
    const std::string version = std::string("V ") + kProductVersion;
    ui::text(dl, ImVec2(origin.x + 24.0f * s, origin.y + height - 44.0f * s), kHalfWhite, version.c_str(), 14.0f, 0.0f);
    ui::IconButtonStyle plain;
    plain.background = kBackground;
    plain.backgroundHover = kRaised;
    if (ui::iconButton("##open_output", ImVec2(origin.x + 226.0f * s, origin.y + height - 64.0f * s), 0xE5FB,
                       "Папка с фото и записями", plain))
        openPath(ensureOutputDir());

    // the scrolling controls
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + 73.0f * s));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4.0f * s);
    ImGui::BeginChild("##left_mid", ImVec2(290.0f * s, height - 88.0f * s - 73.0f * s));
    // The child has its own draw list; drawing into the parent's list would neither scroll nor
    // clip with the controls.
    dl = ImGui::GetWindowDrawList();
    // The first cursor position of the child; every row is placed from it, and the closing Dummy
    // sizes the content as y - top.
    const float top = ImGui::GetCursorScreenPos().y;
    const float x0 = origin.x + 24.0f * s;
    float y = top + 27.0f * s;

    sectionTitle(dl, ImVec2(x0, y), "Режим работы");
    y += 30.0f * s;
    if (backgroundTypingRowShown()) {
        bool v = app.backgroundTyping.load();
        bool changed = false;
        const float h = drawToggleRow("##mode_input", "Ввод кода в другие программы",
                                      "Нажали кнопку на микроскопе — номер сам напечатается в 1С или Excel, там, "
                                      "где мигает курсор. Окно можно закрыть: сканер продолжит работать.",
                                      &v, &changed, ImVec2(x0, y));
        if (changed) app.setBackgroundEnabled(v);
        y += h + 14.0f * s;
    }
    ui::text(dl, ImVec2(x0, y), kWhite, "Колесо фокуса", 14.0f, 0.0f);
    y += 24.0f * s;
    {
        static const char* const kWheel[] = {"Снизу", "Сверху"};
        // Index 1 means the wheel is on top; the App is told only when the segment changes.
        int sel = app.focusWheelTop.load() ? 1 : 0;
        if (ui::segmented("##wheel", ImVec2(x0, y), 242.0f, kWheel, 2, &sel)) app.setFocusWheelTop(sel == 1);
        y += 38.0f * s;
    }
    y += wrappedText(dl, ImVec2(x0, y),
                     "Если колесо сверху, картинка перевернётся: изделие на экране будет двигаться туда же, "
                     "куда вы его двигаете.",
                     242.0f * s, kHalfWhite);
    y += 14.0f * s;
    {
        bool v = app.pawnshopMode.load();
        bool changed = false;
        const float h = drawToggleRow("##mode_pawn", "Режим ломбарда",
                                      "Зелёным — изделия, которые уже купили в магазине: их можно принимать. "
                                      "Оранжевым — те, что ещё продаются в магазине, в другом ломбарде или "
                                      "лежат в залоге.",
                                      &v, &changed, ImVec2(x0, y));
        if (changed) app.setPawnshopMode(v);
        y += h + 32.0f * s;
    }

    sectionTitle(dl, ImVec2(x0, y), "Настройки камеры");
    y += 38.0f * s;
    {
        ui::labelInfo("##dev_l", ImVec2(x0, y), "Устройство", nullptr, kWhite);
        const bool open = app.isCameraOpen();
        const DeviceStateText ds = deviceState(app.isFileOpen(), app.isCameraLost(), open,
                                               open && app.isCameraBlocked(), app.cameraOpening.load(),
                                               st.cameras.empty());
        const ImVec2 sz = ui::textSize(ds.text, 14.0f, 0.0f);
        const float tx = x0 + 242.0f * s - sz.x;
        ui::text(dl, ImVec2(tx, y), kWhite, ds.text, 14.0f, 0.0f);
        ui::dot(dl, ImVec2(tx - 7.0f * s, ui::textMidY(y, 14.0f)), ds.colour, 8.0f);
        y += 22.0f * s;
    }
    {
        const std::string combo = cameraComboText(st);
        // The popup opens only with cameras listed, so a click on an empty list does nothing.
        if (ui::comboField("##cam", ImVec2(x0, y), 200.0f, combo.c_str()) && !st.cameras.empty())
            ImGui::OpenPopup("##cam_popup");
        ui::IconButtonStyle raised;
        if (ui::iconButton("##cam_refresh", ImVec2(x0 + 202.0f * s, y), 0xE144, "Обновить список камер", raised))
            st.listRefreshRequested = true;
        std::vector<std::string> names;
        names.reserve(st.cameras.size());
        for (const source::CameraInfo& c : st.cameras) names.push_back(c.name);
        const int chosen = ui::comboPopup("##cam_popup", ImVec2(x0, y + 42.0f * s), 242.0f, names, st.selectedCamera);
        // Only an index inside the current list is acted on. Choosing stores the id and name that
        // cameraComboText and the auto-connect read, records the choice in the App as the
        // operator's own, and opens the camera at 1280×720.
        if (chosen >= 0 && chosen < static_cast<int>(st.cameras.size())) {
            const source::CameraInfo entry = st.cameras[chosen];
            st.selectedCamera = chosen;
            st.rememberedUniqueId = entry.unique_id;
            st.rememberedName = entry.name;
            app.rememberCameraSelection(entry, true);
            app.openCamera(entry.index, 1280, 720);
        }
        y += 64.0f * s;
    }
    {
        // The exposure is read from the App once and then served from the screen state, so a
        // change made outside this slider shows only after exposureKnown is cleared.
        if (!st.exposureKnown) {
            st.exposureValue = static_cast<float>(app.cameraExposure());
            st.exposureKnown = true;
        }
        ui::labelInfo("##exp_l", ImVec2(x0, y), "Яркость",
                      "Темнее — меньше бликов на блестящем металле. Светлее — лучше видно бледную маркировку.", kWhite);
        char pct[16];
        std::snprintf(pct, sizeof pct, "%d%%", exposurePercent(st.exposureValue));
        valueRight(dl, x0 + 242.0f * s, y, pct);
        // The inverse of the mapping below: -13..2 onto 0..1; unlike exposurePercent this is not
        // clamped.
        float pos = (st.exposureValue + 13.0f) / 15.0f;
        if (ui::diamondSlider("##exposure", ImVec2(x0, y + 22.0f * s), 242.0f, &pos, sliderStyle(-1.0f))) {
            st.exposureValue = pos * 15.0f - 13.0f;
            app.setCameraExposure(st.exposureValue);
        }
        y += 22.0f * s + 64.0f * s;
    }
    {
        const float r = app.regionFrac();
        ui::labelInfo("##roi_l", ImVec2(x0, y), "Область захвата",
                      "Зелёная рамка — там программа ищет код. Рамка меньше — не мешают соседние клейма. Рамка "
                      "больше — не нужно точно наводить. Чёрточка — обычный размер.",
                      kWhite);
        char pct[16];
        std::snprintf(pct, sizeof pct, "%d%%", regionPercent(r));
        valueRight(dl, x0 + 242.0f * s, y, pct);
        // The capture region spans 0.1..1.0 of the frame, so e.g. 0.55 sits at position 0.5.
        float pos = (r - 0.1f) / 0.9f;
        if (ui::diamondSlider("##region", ImVec2(x0, y + 22.0f * s), 242.0f, &pos, sliderStyle(2.0f / 3.0f)))
            app.setRegionFrac(pos * 0.9f + 0.1f);
        y += 22.0f * s + 72.0f * s;
    }
    {
        // The same button stops a running recording or starts one into a new time-stamped file in
        // the output folder.
        const bool recording = app.isRecording();
        if (ui::rowButton("##rec", ImVec2(x0, y), 242.0f, recording ? "Остановить запись" : "Начать запись",
                          recording ? 0xE685 : 0xE076, recording ? kRed : kWhite)) {
            if (recording) app.stopRecording();
            else app.startRecording(uniqueFilePath(outputFilePath(localName("rec_%Y%m%d_%H%M%S.avi"))));
        }
        y += 44.0f * s;
        if (ui::rowButton("##photo", ImVec2(x0, y), 242.0f, "Сделать фото", 0xE064, kWhite))
            app.takeScreenshot(uniqueFilePath(outputFilePath(localName("shot_%Y%m%d_%H%M%S.png"))));
        y += 64.0f * s;
    }

    // Once the overlay has been seen on, the section stays for the rest of the run, so the
    // operator can switch it back on after turning it off.
    if (app.localizerOverlay()) st.debugSectionSeen = true;
    if (st.debugSectionSeen) {
        sectionTitle(dl, ImVec2(x0, y), "Отладка: созвездие");
        y += 30.0f * s;
        bool overlay = app.localizerOverlay();
        bool changed = false;
        y += drawToggleRow("##loc_on", "Пики и quad поверх кадра", nullptr, &overlay, &changed, ImVec2(x0, y));
        if (changed) app.setLocalizerOverlay(overlay);
        if (overlay) {
            // The cutoff, minimum peaks and map opacity live only in the screen state for the
            // preview's drawing; of these sliders only the registration threshold reaches the App.
            drawSliderRow("##loc_thr", "Отсечка показа пиков", &st.peakCutoff, 0.0f, 1.0f, &y, x0);
            float thr = app.regPeakThr();
            if (drawSliderRow("##reg_thr", "Порог регистрации (меняет пайплайн)", &thr, 0.05f, 0.6f, &y, x0))
                app.setRegPeakThr(thr);
            float minPeaks = static_cast<float>(st.minPeaks);
            if (drawSliderRow("##loc_min", "Мин. пиков для показа", &minPeaks, 0.0f, 150.0f, &y, x0))
                st.minPeaks = static_cast<int>(minPeaks + 0.5f);
            bool maps = app.localizerMaps();
            bool mapsChanged = false;
            y += drawToggleRow("##loc_maps", "Карта отклика (R точки, G L, B timing)", nullptr, &maps, &mapsChanged,
                               ImVec2(x0, y));
            if (mapsChanged) app.setLocalizerMaps(maps);
            if (maps) drawSliderRow("##loc_alpha", "Прозрачность карты", &st.mapOpacity, 0.0f, 1.0f, &y, x0);
        }
        y += 12.0f * s;
    }

    // Rows are drawn through the draw list and do not advance the cursor, so this Dummy of the
    // rows' full height is what gives the child something to scroll.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, top));
    ImGui::Dummy(ImVec2(290.0f * s, y - top));
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

}  // namespace orvel::gui
