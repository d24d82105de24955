#pragma once
// The two telemetry records of the main loop: the start-up and performance
// profile (once per process) and the scan counters (every 5 minutes, only
// after a change). The App's upload worker sends what these build.

#include <array>
#include <cstdint>

#include "diag/diag.h"
#include "gui/frame_timing.h"
#include "gui/renderer.h"

namespace orvel::gui {

using PerfSampleSets = std::array<diag::SampleSet, kPerfSampleSets>;

// Start-up timings in ms (-1 = not measured) and whether the splash showed.
struct StartupTimings {
    int64_t window = -1;
    int64_t imgui = -1;
    int64_t appInit = -1;
    int64_t firstFrame = -1;
    bool splashShown = false;
};

// The 26 perf entries of the profile: sets 0 and 1, the worker's processing
// quantiles, then sets 2 to 24.
std::array<diag::Quantiles, 26> summarizePerf(const PerfSampleSets& sets,
                                              const diag::Quantiles& processing);

// The profile of this process (the machine description is read here).
diag::StartupProfile makeStartupProfile(const RendererInfo& renderer, int fbWidth, int fbHeight,
                                        const StartupTimings& timings,
                                        const std::array<diag::Quantiles, 26>& perf,
                                        int64_t uptimeMs, bool timedOut);

}  // namespace orvel::gui
