#pragma once
// The two telemetry records of the main loop: the start-up and performance
// profile (once per process) and the scan counters (every 5 minutes, only
// after a change). The App's upload worker sends what these build.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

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

// Hands one record to the sender; `coalesce` lets it replace a queued record
// of the same kind.
using TelemetrySubmit = std::function<void(nlohmann::json record, bool coalesce)>;

// The main loop's two telemetry sends, checked every iteration with T13.
class LoopTelemetry {
public:
    LoopTelemetry(int64_t loopStartNs, std::string sessionId);

    // The start-up profile, once, when its schedule says so; `processing`
    // (the worker's processing quantiles) is read only then. True when sent.
    bool sendStartupProfile(int64_t nowNs, int drawnFrames, const RendererInfo& renderer, int fbWidth,
                            int fbHeight, const StartupTimings& timings, const PerfSampleSets& sets,
                            const std::function<diag::Quantiles()>& processing,
                            const TelemetrySubmit& submit);
    // The scan counters every 5 minutes when they changed; `counters` is read
    // only once the period is over. True when sent.
    bool sendScanCounters(int64_t nowNs, const std::function<diag::ScanCounters()>& counters,
                          const TelemetrySubmit& submit);

    bool profileSent() const { return profile_.sent(); }
    const std::string& sessionId() const { return sessionId_; }

private:
    int64_t start_;
    std::string sessionId_;
    StartupProfileSchedule profile_;
    ScanCounterSchedule counters_;
};

}  // namespace orvel::gui
