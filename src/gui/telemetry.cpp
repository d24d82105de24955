/*
 * Builds and sends two telemetry events from the render loop: a startup profile and scan counters.
 * summarizePerf flattens the sample sets into 26 quantile slots with the processing quantiles
 * inserted at slot 2, and makeStartupProfile copies those slots into the profile's fields in the
 * same order. LoopTelemetry keeps the loop start time and session id and leaves the decision of
 * when to send to its profile_ and counters_ members, both built from that start time. Uptime is
 * given as whole milliseconds since the loop start.
 */
#include "gui/telemetry.h"

#include <utility>

#include "foundation/product.h"

namespace orvel::gui {

std::array<diag::Quantiles, 26> summarizePerf(const PerfSampleSets& sets,
                                              const diag::Quantiles& processing) {
    std::array<diag::Quantiles, 26> out;
    out[0] = sets[0].quantiles();
    out[1] = sets[1].quantiles();
    out[2] = processing;
    // From index 2 on, each set moves up one slot to make room for processing: set 2 lands in slot
    // 3 (frame_ms), and set i in slot i+1.
    for (int i = 2; i < kPerfSampleSets; ++i) out[static_cast<size_t>(i) + 1] = sets[static_cast<size_t>(i)].quantiles();
    return out;
}

diag::StartupProfile makeStartupProfile(const RendererInfo& r, int fbWidth, int fbHeight,
                                        const StartupTimings& t,
                                        const std::array<diag::Quantiles, 26>& perf,
                                        int64_t uptimeMs, bool timedOut) {
    diag::StartupProfile p;
    p.app_version = kProductVersion;
    p.os = diag::collectOsVersion();
    p.cpu = diag::collectCpu();
    p.renderer_api = r.api;
    p.software = r.software;
    p.basic_adapter = r.basicAdapter;
    p.device_recoveries = r.deviceRecoveries;
    p.gl_vendor = r.vendor;
    p.gl_renderer = r.renderer;
    p.gl_version = r.version;
    p.fb_w = fbWidth;
    p.fb_h = fbHeight;
    // This order must match summarizePerf. Slot 2 is proc_ms, which receives the processing
    // quantiles.
    diag::Quantiles* fields[26] = {
        &p.render_ms,         &p.tick_ms,          &p.proc_ms,          &p.frame_ms,
        &p.between_frames_ms, &p.events_ms,        &p.new_frame_ms,     &p.app_tick_ms,
        &p.preview_copy_ms,   &p.preview_upload_ms, &p.debug_upload_ms, &p.locmap_upload_ms,
        &p.ui_build_ms,       &p.imgui_render_ms,  &p.clear_ms,         &p.draw_ms,
        &p.swap_ms,           &p.frame_other_ms,   &p.tick_lock_wait_ms, &p.capture_ms,
        &p.camera_checks_ms,  &p.recording_ms,     &p.results_ms,       &p.submit_ms,
        &p.burst_ms,          &p.tick_other_ms};
    // perf has exactly 26 entries, one for each pointer in fields.
    for (size_t i = 0; i < perf.size(); ++i) *fields[i] = perf[i];
    p.window_ms = t.window;
    p.imgui_ms = t.imgui;
    p.app_init_ms = t.appInit;
    p.first_frame_ms = t.firstFrame;
    p.splash_shown = t.splashShown;
    p.uptime_ms = uptimeMs;
    p.timed_out = timedOut;
    return p;
}

namespace {

// Integer division truncates toward zero, so 2,999,999 ns gives 2 ms.
int64_t msBetween(int64_t fromNs, int64_t toNs) { return (toNs - fromNs) / 1000000; }

}  // namespace

LoopTelemetry::LoopTelemetry(int64_t loopStartNs, std::string sessionId)
    : start_(loopStartNs), sessionId_(std::move(sessionId)), profile_(loopStartNs),
      counters_(loopStartNs) {}

bool LoopTelemetry::sendStartupProfile(int64_t nowNs, int drawnFrames, const RendererInfo& renderer,
                                       int fbWidth, int fbHeight, const StartupTimings& timings,
                                       const PerfSampleSets& sets,
                                       const std::function<diag::Quantiles()>& processing,
                                       const TelemetrySubmit& submit) {
    // An empty result means the profile is not due yet. Otherwise the held value becomes the
    // profile's timed_out flag.
    const std::optional<bool> timedOut = profile_.check(nowNs, drawnFrames);
    if (!timedOut) return false;
    // The processing callback only runs once the profile is due. Without a callback, default
    // quantiles are used.
    const diag::Quantiles proc = processing ? processing() : diag::Quantiles{};
    const diag::StartupProfile p =
        makeStartupProfile(renderer, fbWidth, fbHeight, timings, summarizePerf(sets, proc),
                           msBetween(start_, nowNs), *timedOut);
    if (submit) submit(diag::toJson(p), false);
    // Returns true once the profile was built, even when there is no submit callback.
    return true;
}

bool LoopTelemetry::sendScanCounters(int64_t nowNs,
                                     const std::function<diag::ScanCounters()>& counters,
                                     const TelemetrySubmit& submit) {
    // due is checked before the counters callback is called, so the callback only runs when a send
    // is possible. check can still decline based on the four counts.
    if (!counters_.due(nowNs)) return false;
    const diag::ScanCounters c = counters ? counters() : diag::ScanCounters{};
    if (!counters_.check(nowNs, {c.decoded, c.confirmed, c.confirmed_unique, c.file_decoded}))
        return false;
    diag::ScanCountersEvent e;
    e.app_version = kProductVersion;
    e.session_id = sessionId_;
    e.uptime_ms = msBetween(start_, nowNs);
    e.scans = c;
    if (submit) submit(diag::toJson(e), true);
    return true;
}

}  // namespace orvel::gui
