#pragma once
// The App-facing steps of zavelscan's start-up, loop and shutdown that are
// more than a call: the debug switches of the command line, the localizer-map
// texture, stopping a recording before the file closes, and the loop's
// telemetry. Main thread only.

#include <cstdint>

#include "gui/debug_textures.h"
#include "gui/renderer.h"
#include "gui/telemetry.h"
#include "main/args.h"

namespace orvel {
class App;
}

namespace orvel::scanner {

// Applies the debug switches in their order (debug frames, detector overlay,
// localizer maps, localizer overlay with its peak threshold) and writes their
// lines to standard error, unflushed.
void applyDebugSwitches(App& app, const Switches& switches);

// This iteration's localizer-map texture: empty unless the maps are on and
// the kept localizer record has a map image.
gui::DebugFrameTex updateLocalizerMap(gui::IRenderer& renderer, App& app, gui::DebugFrameTex& slot,
                                      bool occluded);

// Shutdown: stops a running recording (its lines around the call); nothing
// when none runs.
void stopRecordingForShutdown(App& app);

// What the loop knows at the end of an iteration (time T13).
struct LoopTelemetryInputs {
    int64_t nowNs = 0;
    int drawnFrames = 0;
    int fbWidth = 0;
    int fbHeight = 0;
    const gui::StartupTimings* timings = nullptr;
    const gui::PerfSampleSets* samples = nullptr;
};
// The start-up profile and the scan counters when due, through the App.
void sendLoopTelemetry(gui::LoopTelemetry& telemetry, App& app, const gui::IRenderer& renderer,
                       const LoopTelemetryInputs& in);

}  // namespace orvel::scanner
