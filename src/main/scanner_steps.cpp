#include "main/scanner_steps.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "app/app.h"
#include "gui/shutdown.h"

namespace orvel::scanner {

void applyDebugSwitches(App& app, const Switches& sw) {
    if (sw.debugFrames) {
        app.setDebugFramesEnabled(true);
        std::fprintf(stderr, "[scanner] debug frames enabled\n");
    }
    if (sw.detectorDebug) {
        app.setDetectorDebug(true);
        std::fprintf(stderr, "[scanner] detector debug overlay enabled\n");
    }
    if (sw.localizerMaps) app.setLocalizerMaps(true);
    if (sw.localizerOverlay) {
        app.setRegPeakThr(0.15f);
        app.setLocalizerOverlay(true);
        std::fprintf(stderr, "[scanner] localizer overlay enabled (preview runs at inference rate)\n");
    }
}

gui::DebugFrameTex updateLocalizerMap(gui::IRenderer& renderer, App& app, gui::DebugFrameTex& slot,
                                      bool occluded) {
    if (!app.localizerMaps()) return {};
    const std::shared_ptr<LocalizerDebug> record = app.localizerDebug();
    if (!record) return {};
    return gui::updateLocalizerMapTexture(renderer, slot, record->overlay, occluded);
}

void stopRecordingForShutdown(App& app) {
    if (!app.isRecording()) return;
    gui::logShutdownStep("stopRecording...");
    app.stopRecording();
    gui::logShutdownStep("stopRecording done");
}

void sendLoopTelemetry(gui::LoopTelemetry& telemetry, App& app, const gui::IRenderer& renderer,
                       const LoopTelemetryInputs& in) {
    const gui::TelemetrySubmit submit = [&app](nlohmann::json record, bool coalesce) {
        app.submitTelemetry(std::move(record), coalesce);
    };
    if (!telemetry.profileSent())
        telemetry.sendStartupProfile(in.nowNs, in.drawnFrames, renderer.info(), in.fbWidth,
                                     in.fbHeight, *in.timings, *in.samples,
                                     [&app] { return app.procQuantiles(); }, submit);
    telemetry.sendScanCounters(in.nowNs, [&app] { return app.scanCounters(); }, submit);
}

}  // namespace orvel::scanner
