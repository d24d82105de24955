// One headless frame of the main screen on the kit's harness (1280 x 720,
// scale 1, real fonts): renderUI over a real App in Confirm, with the frozen
// 1280 x 720 picture in the preview, the confirmation card open and a history
// of 200 rows (more than the column shows) or of 10,000 (the most the App
// keeps). A scripted pipeline reads a new UIN in every frame and the registry
// is a fake, so the history fills in seconds: first from a small clip, then
// the App reads the 1280 x 720 clip and stays in Confirm for the timed frames.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "gui/screen.h"
#include "support/app_harness/app_harness.h"
#include "support/ui_harness/ui_harness.h"

namespace orvel::gui {
namespace {

// Confirms `rows` scans: ticks until the App is in Confirm, confirms, again.
bool fillHistory(App& app, size_t rows) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (app.logEntries().size() < rows) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        app.tick();
        if (app.state() == App::State::Confirm) app.confirm();
    }
    return true;
}

void BM_ScreenFrameInConfirm(benchmark::State& state) {
    const size_t rows = static_cast<size_t>(state.range(0));
    testsupport::UiHarness harness(1.0f);
    detail::resetScreenState();
    testsupport::AppEnvironment env;
    env.writeSettings();
    testsupport::AppRig rig;
    App& app = rig.app;
    auto shared = rig.installScripted();
    testsupport::ScriptedPipeline::Action read;
    shared->actions[120] = read;
    shared->codeFor = [](int n) { return std::to_string(1000000000000000LL + n); };
    if (!app.init()) {
        state.SkipWithError("App init failed");
        return;
    }
    const std::string small = env.file("small.avi"), full = env.file("full.avi");
    testsupport::writeGreyClip(small, std::vector<int>(4, 128), {64, 48});
    testsupport::writeGreyClip(full, std::vector<int>(4, 128), {1280, 720});
    app.openFile(small);
    if (!fillHistory(app, rows)) {
        state.SkipWithError("history not filled in time");
        return;
    }
    app.openFile(full);
    const bool confirm = testsupport::tickUntil(app, [&] { return app.state() == App::State::Confirm; }, 40) &&
                         testsupport::waitFor([&] { return app.giisReady.load(); }, std::chrono::seconds(5));
    if (!confirm) {
        state.SkipWithError("no Confirm on the 1280 x 720 clip");
        return;
    }
    // The card shows 0.85 s after the code was seen; then let it open fully.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ScreenState& st = screenState();
    st.listRefreshRequested = false;
    const KeyboardInputNotice notice;
    const DebugFrameTex noMap;
    const auto frame = [&] { harness.frame([&] { renderUI(app, 1, 1280, 720, {}, noMap, notice); }); };
    for (int i = 0; i < 30; ++i) frame();
    if (app.state() != App::State::Confirm || !st.confirmTransition.open || !st.previewLayoutValid) {
        state.SkipWithError("not showing the card over the picture");
        return;
    }
    for (auto _ : state) {
        frame();
        benchmark::ClobberMemory();
    }
    state.counters["history_rows"] = static_cast<double>(app.logEntries().size());
    app.shutdown();
}
// The set-up takes seconds (up to ~20 s for the full history), so each size
// runs once with a fixed number of frames.
BENCHMARK(BM_ScreenFrameInConfirm)->Arg(200)->Arg(10000)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvel::gui
