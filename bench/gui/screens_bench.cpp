// One headless frame of the main screen on the kit's harness (1280 x 720,
// scale 1, real fonts): renderUI over an App without a camera, plus a full
// history list (200 rows, the card of one open) and the preview of a
// 1280 x 720 picture drawn through the same fit as the live one.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gui/screen.h"
#include "support/ui_harness/ui_harness.h"
#include "ui/kit.h"

namespace orvel::gui {
namespace {

std::vector<App::LogEntry> fullHistory() {
    std::vector<App::LogEntry> out;
    for (int i = 0; i < 200; ++i) {
        App::LogEntry e;
        e.uin = std::to_string(1000000000000000LL + i);
        e.time = "12:34";
        e.card_ready = i % 3 != 0;
        e.card.ok = true;
        e.card.status_text = i % 2 ? "Продано" : "В продаже в магазине";
        out.push_back(e);
    }
    return out;
}

void BM_ScreenFrame(benchmark::State& state) {
    testsupport::UiHarness harness(1.0f);
    detail::resetScreenState();
    App app;
    const std::vector<App::LogEntry> history = fullHistory();
    ScreenState& st = screenState();
    st.listRefreshRequested = false;
    st.historyCardEntry = history.back();
    st.historyCardShown = true;
    const KeyboardInputNotice notice;
    const DebugFrameTex noMap;
    const float s = ui::scale();
    for (auto _ : state) {
        harness.frame([&] {
            renderUI(app, 1, 1280, 720, {}, noMap, notice);
            const PreviewFit fit = fitPreview(st.videoPos, st.videoSize, 1280, 720, 1.0f, false);
            ImDrawList* dl = ImGui::GetWindowDrawList();
            dl->AddImage(ImTextureRef(static_cast<ImTextureID>(1)), st.videoPos,
                         ImVec2(st.videoPos.x + fit.layout.imageSize.x, st.videoPos.y + fit.layout.imageSize.y),
                         fit.layout.cropMin, fit.layout.cropMax);
            drawHistoryList(history, 1, ImVec2(990 * s + 24 * s, 142 * s), ImVec2(246 * s, 554 * s));
            drawHistoryCard(history, 1);
        });
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScreenFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvel::gui
