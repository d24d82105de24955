/*
 * Draws the modal update dialog over the video area and turns its buttons into calls on the
 * updater. drawUpdateDialog(App&) wraps the App's UpdateManager in a per-frame ManagerView and
 * passes it to the main overload. That overload reads the state once per frame and picks the
 * footer from it. ScreenState carries updateDialogHidden and installerLaunched across frames, and
 * updateTransition animates opening and closing.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gui/colours.h"
#include "gui/screen.h"
#include "ui/card_view.h"
#include "ui/fx.h"
#include "ui/kit.h"
#include "ui/widgets.h"
#include "update/update_manager.h"

namespace orvel::gui {

namespace {

// States are compared as ints because UpdaterView::state() returns int; the dialog shows only in
// these four.
constexpr int kAvailable = static_cast<int>(update::UpdateState::Available);
constexpr int kDownloading = static_cast<int>(update::UpdateState::Downloading);
constexpr int kReady = static_cast<int>(update::UpdateState::Ready);
constexpr int kFailed = static_cast<int>(update::UpdateState::Failed);

// Forwards each UpdaterView call to the manager it references, so it must not outlive that
// manager.
class ManagerView : public UpdaterView {
public:
    explicit ManagerView(update::UpdateManager& m) : m_(m) {}
    int state() override { return static_cast<int>(m_.state()); }
    double progress() override { return m_.progress(); }
    std::string version() override { return m_.manifest().version; }
    std::string notes() override { return m_.manifest().notes; }
    bool prompted() override { return m_.prompted(); }
    void markPrompted() override { m_.markPrompted(); }
    void dismiss() override { m_.dismiss(); }
    void startDownload() override { m_.startDownload(); }
    bool launch() override { return m_.launch(); }

private:
    update::UpdateManager& m_;
};

// Trailing carriage returns are stripped too, so CRLF notes parse like LF ones; leading whitespace
// is only spaces and tabs.
std::string trim(const std::string& line) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
    size_t start = 0;
    while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
    return line.substr(start, end - start);
}

// Only the first matching prefix, with its space, is removed; a line without one comes back
// unchanged.
std::string dropBullet(const std::string& item) {
    static const char* const kBullets[] = {"- ", "* ", "\xE2\x80\xA2 "};
    for (const char* b : kBullets) {
        const std::string p(b);
        if (item.compare(0, p.size(), p) == 0) return item.substr(p.size());
    }
    return item;
}

void centredText(ImDrawList* dl, float left, float width, float top, const char* text, unsigned int colour) {
    const ImVec2 sz = ui::textSize(text, 14.0f, 0.0f);
    ui::text(dl, ImVec2(left + (width - sz.x) / 2.0f, top), colour, text, 14.0f, 0.0f);
}

}  // namespace

// A trimmed line ending in ':' and at most 39 bytes long opens a section titled without the colon;
// any other non-empty line is an item, with a default section made for items before any heading.
// Each section gives one row per item, labelled only on its first: "Fixes:", "- a", "- b" give
// {Fixes, a} and {"", b}. A heading without items gives no row, and no rows at all gives one fixed
// row.
std::vector<NoteRow> parseReleaseNotes(const std::string& notes) {
    struct Section {
        std::string title;
        std::vector<std::string> items;
    };
    std::vector<Section> sections;
    size_t pos = 0;
    // Using <= reads the text after the last newline; empty notes give one empty line, then pos is
    // 1 and the loop ends.
    while (pos <= notes.size()) {
        size_t nl = notes.find('\n', pos);
        if (nl == std::string::npos) nl = notes.size();
        const std::string line = trim(notes.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty()) continue;
        if (line.back() == ':' && line.size() <= 39) {
            sections.push_back({line.substr(0, line.size() - 1), {}});
            continue;
        }
        if (sections.empty()) sections.push_back({"Что нового", {}});
        sections.back().items.push_back(dropBullet(line));
    }
    std::vector<NoteRow> rows;
    for (const Section& s : sections) {
        for (size_t i = 0; i < s.items.size(); ++i) rows.push_back({i == 0 ? s.title : std::string(), s.items[i]});
    }
    if (rows.empty()) rows.push_back({"Что нового", "Исправления и улучшения"});
    return rows;
}

void drawUpdateDialog(UpdaterView* up, ScreenState& st, std::atomic<bool>& exitRequested) {
    if (up == nullptr) return;
    const int state = up->state();
    // Marking on Available keeps the dialog showing through Downloading, Ready and Failed.
    if (state == kAvailable && !up->prompted()) up->markPrompted();
    const bool shows = up->prompted() && !st.updateDialogHidden &&
                       (state == kAvailable || state == kDownloading || state == kReady || state == kFailed);
    // The overlay still runs while hidden so a closing transition can finish.
    if (!shows) {
        drawPopupTransitionOverlay(st.updateTransition);
        return;
    }
    st.updateTransition.step(true);
    const float s = ui::scale();

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##update_layer", nullptr,
                 ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The backdrop dims only the video area and fades with the transition: open 0.5 gives alpha 55
    // of 255.
    const float open = std::clamp(st.updateTransition.openAmount(), 0.0f, 1.0f);
    dl->AddRectFilled(st.videoPos, ImVec2(st.videoPos.x + st.videoSize.x, st.videoPos.y + st.videoSize.y),
                      IM_COL32(0, 0, 0, static_cast<int>(std::lround(110.0f * open))));

    // Vertices added from here until flushActiveLayer are captured from the current count, so the
    // transition acts on the dialog alone.
    ui::LayerCapture cap;
    cap.transition = &st.updateTransition;
    cap.list = dl;
    cap.fx = st.updateTransition.fx();
    st.updateTransition.ghost.clear();
    cap.vtxStart = dl->VtxBuffer.Size;
    ui::activeLayer = &cap;

    const float w = 408.0f * s, header = 88.0f * s, footer = 89.0f * s;
    // The body takes the video height left after a 32 px margin, header and footer, at least 80 px
    // and at most ui::cardContentHeight; at scale 1 in a 600 px video that is 391 before the cap.
    const float body = std::min(std::max(80.0f * s, st.videoSize.y - 32.0f * s - header - footer), ui::cardContentHeight);
    const float x = std::floor(st.videoPos.x + (st.videoSize.x - w) / 2.0f);
    const float y = std::floor(st.videoPos.y + (st.videoSize.y - (header + body + footer)) / 2.0f);
    ui::dropShadow(dl, ImVec2(x, y), ImVec2(x + w, y + header + body + footer), 2.0f * s, 1.0f);
    dl->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + header + body + footer), kBackground, 2.0f * s);
    const std::string title = "Новая версия " + up->version();
    const float th = ui::textStrongSize(title.c_str(), 24.0f).y;
    ui::textStrong(dl, ImVec2(x + 32.0f * s, y + (header - th) / 2.0f), kWhite, title.c_str(), 24.0f);
    ui::hline(dl, ImVec2(x, y + header), 408.0f, kSeparator);
    std::vector<ui::CardRow> rows;
    for (const NoteRow& r : parseReleaseNotes(up->notes())) rows.push_back({r.label, r.value, kWhite});
    ui::CardGeometry g;
    g.pos = ImVec2(x, y);
    g.bodyHeight = body;
    g.width = 408.0f;
    ui::drawCardBody("##update_body", g, rows, ImVec2(x, y + header));
    // Read again so the footer goes to whichever window is current once drawCardBody returns.
    dl = ImGui::GetWindowDrawList();
    ui::hline(dl, ImVec2(x, y + header + body), 408.0f, kSeparator);

    const float ft = y + header + body + 1.0f;
    const float fh = footer - 1.0f;
    // The footer splits into two 204 px cells; Later dismisses and hides the dialog.
    if (state == kAvailable) {
        dl->AddLine(ImVec2(x + 204.0f * s, ft), ImVec2(x + 204.0f * s, ft + fh), kSeparator, 1.0f);
        if (ui::cellButton("##later", ImVec2(x, ft), ImVec2(204.0f * s, fh), "Позже", kWhite)) {
            up->dismiss();
            st.updateDialogHidden = true;
        }
        if (ui::cellButton("##update", ImVec2(x + 204.0f * s, ft), ImVec2(w - 204.0f * s, fh), "Обновить", kOrange))
            up->startDownload();
    } else if (state == kDownloading) {
        centredText(dl, x, w, ft + 26.0f * s, "Загрузка обновления…", kHalfWhite);
        const ImVec2 a(x + 32.0f * s, ft + 52.0f * s), b(x + w - 32.0f * s, ft + 56.0f * s);
        dl->AddRectFilled(a, b, kRaised, 2.0f * s);
        // Progress is clamped to [0,1]; at 0 only the track shows.
        const float p = static_cast<float>(std::clamp(up->progress(), 0.0, 1.0));
        if (p > 0.0f) dl->AddRectFilled(a, ImVec2(a.x + (b.x - a.x) * p, b.y), kOrange, 2.0f * s);
    } else if (state == kReady) {
        const float textH = ui::textSize("Запуск установки…", 14.0f, 0.0f).y;
        centredText(dl, x, w, ft + (fh - textH) / 2.0f, "Запуск установки…", kHalfWhite);
        // The flag makes launch() run once although Ready lasts many frames; success requests
        // exit, failure hides the dialog.
        if (!st.installerLaunched) {
            st.installerLaunched = true;
            if (up->launch()) exitRequested.store(true);
            else st.updateDialogHidden = true;
        }
    } else if (state == kFailed) {
        if (ui::cellButton("##upd_close", ImVec2(x, ft), ImVec2(w, fh), "Не удалось загрузить обновление. Закрыть",
                           kHalfWhite))
            st.updateDialogHidden = true;
    }
    ui::flushActiveLayer(cap);
    ui::activeLayer = nullptr;
    ImGui::End();
}

// Without an updater only the overlay runs, so a transition in progress still ends.
void drawUpdateDialog(App& app) {
    ScreenState& st = screenState();
    if (!app.updater) {
        drawPopupTransitionOverlay(st.updateTransition);
        return;
    }
    ManagerView view(*app.updater);
    drawUpdateDialog(&view, st, app.exitRequested);
}

}  // namespace orvel::gui
