/*
 * Fills and serialises the telemetry records. SampleSet keeps the first durations it accepts and
 * computes nearest-rank quantiles on a sorted copy. ScanCounterTracker counts decodes by source,
 * and it counts confirmations only when the most recent decode was from the camera. toJson builds
 * the two event objects, passing every outside string through validUtf8, and writes the 26 timing
 * sets from a single table of key and member pairs.
 */
#include "diag/diag.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>

#include "foundation/utf8.h"

namespace orvel::diag {

void SampleSet::add(double ms) {
    if (!std::isfinite(ms) || ms < 0.0) return;  // -0.0 < 0.0 is false: negative zero is kept
    // Once full, every later sample is dropped, so the set holds the earliest values rather than a
    // rolling window.
    if (samples_.size() >= kMaxSamples) return;
    samples_.push_back(ms);
}

Quantiles SampleSet::quantiles() const {
    Quantiles q;
    if (samples_.empty()) return q;
    // Sorts a copy so the stored order and the const method are unaffected.
    std::vector<double> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // Nearest rank: rank = ceil(fraction * n), clamped to 1..n, then index rank - 1. With n = 10,
    // p50 takes rank 5, sorted[4], and p95 takes ceil(9.5) = 10, sorted[9], the maximum. With n =
    // 1, every quantile is the one sample.
    auto atRank = [&](double fraction) {
        const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(n)));
        return sorted[std::clamp<size_t>(rank, 1, n) - 1];
    };
    q.p50 = atRank(0.5);
    q.p95 = atRank(0.95);
    q.max = sorted.back();
    q.count = static_cast<int32_t>(n);
    return q;
}

void ScanCounterTracker::onDecoded(bool fromFile) {
    // Recorded so that the next onConfirmed knows where the decode came from; the calls must come
    // in the order decode, then confirm.
    last_decode_from_file = fromFile;
    if (fromFile) ++file_decoded;
    else ++decoded;
}

void ScanCounterTracker::onConfirmed(const std::string& uin) {
    if (last_decode_from_file) return;
    ++confirmed;
    // Once the set holds 10000 UINs, new ones still raise confirmed but no longer raise
    // confirmed_unique. A repeated UIN fails insert and is counted only in confirmed.
    if (confirmed_uins.size() < kMaxUniqueUins && confirmed_uins.insert(uin).second) ++confirmed_unique;
}

std::string makeSessionId() {
    // Two draws from the random device; each keeps its low 32 bits, with the first in the high
    // half. For example, draws 0x1 and 0x2 give "0000000100000002". The buffer holds 16 digits
    // plus the terminator.
    std::random_device device("/dev/urandom");
    const uint64_t hi = device();
    const uint64_t lo = device();
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, ((hi & 0xFFFFFFFFu) << 32) | (lo & 0xFFFFFFFFu));
    return text;
}

namespace {

using nlohmann::json;

json quantilesJson(const Quantiles& q) {
    return {{"p50", q.p50}, {"p95", q.p95}, {"max", q.max}, {"count", q.count}};
}

// The pointer-to-member lets one loop read every timing set from a profile.
struct PerfKey {
    const char* key;
    Quantiles StartupProfile::*member;
};

// The profile's timing sets in their order, with the keys they are sent under.
constexpr PerfKey kPerfKeys[] = {
    {"render_ms", &StartupProfile::render_ms},
    {"tick_ms", &StartupProfile::tick_ms},
    {"proc_ms", &StartupProfile::proc_ms},
    {"frame_ms", &StartupProfile::frame_ms},
    {"between_frames_ms", &StartupProfile::between_frames_ms},
    {"events_ms", &StartupProfile::events_ms},
    {"new_frame_ms", &StartupProfile::new_frame_ms},
    {"app_tick_ms", &StartupProfile::app_tick_ms},
    {"preview_copy_ms", &StartupProfile::preview_copy_ms},
    {"preview_upload_ms", &StartupProfile::preview_upload_ms},
    {"debug_upload_ms", &StartupProfile::debug_upload_ms},
    {"locmap_upload_ms", &StartupProfile::locmap_upload_ms},
    {"ui_build_ms", &StartupProfile::ui_build_ms},
    {"imgui_render_ms", &StartupProfile::imgui_render_ms},
    {"clear_ms", &StartupProfile::clear_ms},
    {"draw_ms", &StartupProfile::draw_ms},
    {"swap_ms", &StartupProfile::swap_ms},
    {"frame_other_ms", &StartupProfile::frame_other_ms},
    {"tick_lock_wait_ms", &StartupProfile::tick_lock_wait_ms},
    {"capture_ms", &StartupProfile::capture_ms},
    {"camera_checks_ms", &StartupProfile::camera_checks_ms},
    {"recording_ms", &StartupProfile::recording_ms},
    {"results_ms", &StartupProfile::results_ms},
    {"submit_ms", &StartupProfile::submit_ms},
    {"burst_ms", &StartupProfile::burst_ms},
    {"tick_other_ms", &StartupProfile::tick_other_ms},
};
// Both the table and StartupProfile's timing list hold 26 entries; adding a timing set means
// extending both and updating this count.
static_assert(std::size(kPerfKeys) == 26);

}  // namespace

nlohmann::json toJson(const StartupProfile& p) {
    // Driver and OS texts come from outside; the JSON library refuses invalid UTF-8 when dumping.
    json cpu = {
        {"arch", validUtf8(p.cpu.arch)},
        {"vendor", validUtf8(p.cpu.vendor)},
        {"brand", validUtf8(p.cpu.brand)},
        {"cores", p.cpu.cores},
        {"sse2", p.cpu.sse2},
        {"sse41", p.cpu.sse41},
        {"avx", p.cpu.avx},
        {"avx2", p.cpu.avx2},
        {"avx512f", p.cpu.avx512f},
        {"f16c", p.cpu.f16c},
        {"fma", p.cpu.fma},
        {"osxsave", p.cpu.osxsave},
        {"avx_os_enabled", p.cpu.avx_os_enabled},
        {"avx512_os_enabled", p.cpu.avx512_os_enabled},
    };
    // Only the three GL texts and the renderer API need filtering; the counts and flags go in as
    // they are.
    json gfx = {
        {"renderer_api", validUtf8(p.renderer_api)},
        {"software", p.software},
        {"basic_adapter", p.basic_adapter},
        {"device_recoveries", p.device_recoveries},
        {"gl_vendor", validUtf8(p.gl_vendor)},
        {"gl_renderer", validUtf8(p.gl_renderer)},
        {"gl_version", validUtf8(p.gl_version)},
        {"fb_w", p.fb_w},
        {"fb_h", p.fb_h},
    };
    // Unmeasured steps are sent as -1, not omitted.
    json startup = {
        {"window_ms", p.window_ms},
        {"imgui_ms", p.imgui_ms},
        {"app_init_ms", p.app_init_ms},
        {"first_frame_ms", p.first_frame_ms},
        {"splash_shown", p.splash_shown},
    };
    json perf = json::object();
    // nlohmann::json keeps object keys sorted, so the serialised "perf" order follows the keys,
    // not this table.
    for (const auto& k : kPerfKeys) perf[k.key] = quantilesJson(p.*(k.member));
    return {
        {"kind", "startup_profile"},
        {"app_version", validUtf8(p.app_version)},
        {"os", validUtf8(p.os)},
        {"uptime_ms", p.uptime_ms},
        {"timed_out", p.timed_out},
        {"cpu", std::move(cpu)},
        {"gfx", std::move(gfx)},
        {"startup", std::move(startup)},
        {"perf", std::move(perf)},
    };
}

// Only the two strings are filtered; the four counters are copied straight from the event's
// ScanCounters.
nlohmann::json toJson(const ScanCountersEvent& e) {
    return {
        {"kind", "scan_counters"},
        {"app_version", validUtf8(e.app_version)},
        {"session_id", validUtf8(e.session_id)},
        {"uptime_ms", e.uptime_ms},
        {"scans",
         {{"decoded", e.scans.decoded},
          {"confirmed", e.scans.confirmed},
          {"confirmed_unique", e.scans.confirmed_unique},
          {"file_decoded", e.scans.file_decoded}}},
    };
}

}  // namespace orvel::diag
