#pragma once
// Frame timing of the main loop: the durations of one iteration's phases, the
// values sampled per drawn frame, the "[perf/...]" log and when the start-up
// profile and the scan counters are due. Times are steady-clock nanoseconds
// so tests can inject them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orvel::gui {

// P (end of the previous iteration) and T1..T13 of one iteration.
struct LoopTimePoints {
    int64_t p = 0;
    std::array<int64_t, 14> t{};  // t[1]..t[13]; t[0] unused
};

// Milliseconds of one iteration's phases.
struct FrameTimings {
    double total = 0, betweenFrames = 0, events = 0, newFrame = 0, appTick = 0, previewCopy = 0,
           previewUpload = 0, debugUpload = 0, locmapUpload = 0, uiBuild = 0, imguiRender = 0,
           clear = 0, draw = 0, swap = 0, other = 0;
    double tick = 0;    // T8 - T1
    double render = 0;  // T13 - T8
};

// The App's tick statistics in milliseconds: total, lock_wait, capture,
// camera_checks, recording, results, submit, burst, other.
using TickTimes = std::array<double, 9>;

// The worker figures of the "[perf/tick]" line.
struct WorkerPerf {
    double lastProcMs = 0;
    bool busy = false;
    int jobsDone = 0;
};

inline constexpr int kPerfSampleSets = 25;

FrameTimings computeFrameTimings(const LoopTimePoints& points);
// One value per sample set, in set order: render, tick, total, the 14 phases
// from between_frames to other, then the eight tick statistics after total.
std::array<double, kPerfSampleSets> perfSampleValues(const FrameTimings& f, const TickTimes& tick);

// "[perf/gui] ..." and "[perf/tick] ..." lines, each ending in "\n".
std::string perfGuiLine(int frame, const FrameTimings& f, int fbWidth, int fbHeight, int texWidth,
                        int texHeight);
std::string perfTickLine(int frame, const TickTimes& tick, const WorkerPerf& worker);

// The timing log: the first three drawn frames, then every 5 s.
class TimingLogSchedule {
public:
    // True when a log is due for this drawn frame at `nowNs` (then remembered).
    bool due(int drawnFrame, int64_t nowNs);

private:
    int64_t last_ = 0;  // 0 = never
};

// The start-up profile: once, after 10 s and 300 drawn frames, or at 30 s.
class StartupProfileSchedule {
public:
    explicit StartupProfileSchedule(int64_t loopStartNs) : start_(loopStartNs) {}
    // When the profile is due: whether it timed out (sent while still early).
    std::optional<bool> check(int64_t nowNs, int drawnFrames);
    bool sent() const { return sent_; }

private:
    int64_t start_;
    bool sent_ = false;
};

// The scan counters: decoded, confirmed, confirmed_unique, file_decoded.
using ScanCounts = std::array<uint64_t, 4>;

// Every 5 minutes from the loop start, and only when the counters changed.
class ScanCounterSchedule {
public:
    explicit ScanCounterSchedule(int64_t loopStartNs) : lastSend_(loopStartNs) {}
    // Whether the period is over, so the counters are worth reading.
    bool due(int64_t nowNs) const;
    // True when `counts` should be sent now (they become the last sent).
    bool check(int64_t nowNs, const ScanCounts& counts);

private:
    int64_t lastSend_;
    ScanCounts lastSent_{};
};

}  // namespace orvel::gui
