#pragma once
// What the scanner measures about itself and reports as telemetry: bounded sets
// of durations with their quantiles, the scan counters, the start-up and
// performance profile with the machine's CPU and OS, and their JSON forms.
// Plain data and pure functions; the owners (the App, main) do the locking.
//
// Contents:
//   SampleSet, Quantiles               durations and their summary
//   ScanCounterTracker, ScanCounters   decodes and confirmations
//   CpuInfo, StartupProfile, ScanCountersEvent   telemetry records
//   collectCpu, collectOsVersion, makeSessionId, toJson

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::diag {

struct Quantiles {
    double p50 = 0.0;
    double p95 = 0.0;
    double max = 0.0;
    int32_t count = 0;
};

// The first 2000 durations (ms) added; anything but a non-negative finite number is ignored.
class SampleSet {
public:
    static constexpr size_t kMaxSamples = 2000;

    void add(double ms);
    // Nearest-rank p50 and p95, the maximum and the count; zeros when empty.
    Quantiles quantiles() const;
    const std::vector<double>& samples() const { return samples_; }

private:
    std::vector<double> samples_;
};

struct ScanCounters {
    uint64_t decoded = 0;
    uint64_t confirmed = 0;
    uint64_t confirmed_unique = 0;
    uint64_t file_decoded = 0;
};

// The App's counters of decodes and confirmations.
struct ScanCounterTracker {
    static constexpr size_t kMaxUniqueUins = 10000;

    uint64_t decoded = 0;
    uint64_t confirmed = 0;
    uint64_t confirmed_unique = 0;
    uint64_t file_decoded = 0;
    bool last_decode_from_file = false;
    std::unordered_set<std::string> confirmed_uins;  // at most kMaxUniqueUins

    void onDecoded(bool fromFile);
    // Not counted at all when the last decode came from a video file.
    void onConfirmed(const std::string& uin);
    ScanCounters counters() const { return {decoded, confirmed, confirmed_unique, file_decoded}; }
};

struct CpuInfo {
    std::string arch;
    std::string vendor;
    std::string brand;
    int32_t cores = 0;
    bool sse2 = false;
    bool sse41 = false;
    bool avx = false;
    bool avx2 = false;
    bool avx512f = false;
    bool f16c = false;
    bool fma = false;
    bool osxsave = false;
    bool avx_os_enabled = false;
    bool avx512_os_enabled = false;
};

// Filled by main once the window runs; sent once per process.
struct StartupProfile {
    std::string app_version;
    std::string os;
    CpuInfo cpu;
    // Graphics.
    std::string renderer_api;
    bool software = false;
    bool basic_adapter = false;
    int32_t device_recoveries = 0;
    std::string gl_vendor;
    std::string gl_renderer;
    std::string gl_version;
    int32_t fb_w = 0;
    int32_t fb_h = 0;
    // Frame and tick timings, in the order of their "perf" keys.
    Quantiles render_ms, tick_ms, proc_ms, frame_ms, between_frames_ms, events_ms, new_frame_ms, app_tick_ms,
        preview_copy_ms, preview_upload_ms, debug_upload_ms, locmap_upload_ms, ui_build_ms, imgui_render_ms,
        clear_ms, draw_ms, swap_ms, frame_other_ms, tick_lock_wait_ms, capture_ms, camera_checks_ms, recording_ms,
        results_ms, submit_ms, burst_ms, tick_other_ms;
    // Start-up steps in ms; -1 = not measured.
    int64_t window_ms = -1;
    int64_t imgui_ms = -1;
    int64_t app_init_ms = -1;
    int64_t first_frame_ms = -1;
    bool splash_shown = false;
    int64_t uptime_ms = 0;
    bool timed_out = false;
};

struct ScanCountersEvent {
    std::string app_version;
    std::string session_id;
    int64_t uptime_ms = 0;
    ScanCounters scans;
};

// This machine's processor (CPUID and XGETBV).
CpuInfo collectCpu();
// PRETTY_NAME of the os-release file, else "Linux " + the kernel release.
std::string collectOsVersion();
// 16 lower-case hexadecimal digits from the system's random device.
std::string makeSessionId();

// {"kind": "startup_profile", ...}; texts are made valid UTF-8 on the way in.
nlohmann::json toJson(const StartupProfile& profile);
// {"kind": "scan_counters", ...}
nlohmann::json toJson(const ScanCountersEvent& event);

}  // namespace orvel::diag
