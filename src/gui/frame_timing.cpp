#include "gui/frame_timing.h"

#include <algorithm>
#include <cstdio>

namespace orvel::gui {
namespace {

constexpr int64_t kSecondNs = 1000000000;

double ms(int64_t from, int64_t to) { return static_cast<double>(to - from) / 1000000.0; }

std::string format(const char* fmt, auto... args) {
    char buf[1024];
    const int n = std::snprintf(buf, sizeof buf, fmt, args...);
    return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

FrameTimings computeFrameTimings(const LoopTimePoints& pt) {
    const auto& t = pt.t;
    FrameTimings f;
    f.total = ms(pt.p, t[13]);
    f.betweenFrames = ms(pt.p, t[1]);
    f.events = ms(t[1], t[2]);
    f.newFrame = ms(t[2], t[3]);
    f.appTick = ms(t[3], t[4]);
    f.previewCopy = ms(t[4], t[5]);
    f.previewUpload = ms(t[5], t[6]);
    f.debugUpload = ms(t[6], t[7]);
    f.locmapUpload = ms(t[7], t[8]);
    f.uiBuild = ms(t[8], t[9]);
    f.imguiRender = ms(t[9], t[10]);
    f.clear = ms(t[10], t[11]);
    f.draw = ms(t[11], t[12]);
    f.swap = ms(t[12], t[13]);
    const double parts = f.betweenFrames + f.events + f.newFrame + f.appTick + f.previewCopy +
                         f.previewUpload + f.debugUpload + f.locmapUpload + f.uiBuild +
                         f.imguiRender + f.clear + f.draw + f.swap;
    f.other = std::max(0.0, f.total - parts);
    f.tick = ms(t[1], t[8]);
    f.render = ms(t[8], t[13]);
    return f;
}

std::array<double, kPerfSampleSets> perfSampleValues(const FrameTimings& f, const TickTimes& k) {
    return {f.render,      f.tick,          f.total,       f.betweenFrames, f.events,
            f.newFrame,    f.appTick,       f.previewCopy, f.previewUpload, f.debugUpload,
            f.locmapUpload, f.uiBuild,      f.imguiRender, f.clear,         f.draw,
            f.swap,        f.other,         k[1],          k[2],            k[3],
            k[4],          k[5],            k[6],          k[7],            k[8]};
}

std::string perfGuiLine(int frame, const FrameTimings& f, int fbWidth, int fbHeight, int texWidth,
                        int texHeight) {
    const double fps = f.total > 0 ? 1000.0 / f.total : 0.0;
    return format(
        "[perf/gui] frame=%d total=%.1fms fps=%.2f between_frames=%.1f events=%.1f "
        "new_frame=%.1f app_tick=%.1f preview_copy=%.1f preview_upload=%.1f debug_upload=%.1f "
        "locmap_upload=%.1f ui_build=%.1f imgui_render=%.1f clear=%.1f draw=%.1f swap=%.1f "
        "other=%.1f fb=%dx%d tex=%dx%d\n",
        frame, f.total, fps, f.betweenFrames, f.events, f.newFrame, f.appTick, f.previewCopy,
        f.previewUpload, f.debugUpload, f.locmapUpload, f.uiBuild, f.imguiRender, f.clear, f.draw,
        f.swap, f.other, fbWidth, fbHeight, texWidth, texHeight);
}

std::string perfTickLine(int frame, const TickTimes& k, const WorkerPerf& w) {
    return format(
        "[perf/tick] frame=%d total=%.1fms lock_wait=%.1f capture=%.1f camera_checks=%.1f "
        "recording=%.1f results=%.1f submit=%.1f burst=%.1f other=%.1f worker_proc=%.1f "
        "worker_busy=%d jobs_done=%d\n",
        frame, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8], w.lastProcMs, w.busy ? 1 : 0,
        w.jobsDone);
}

bool TimingLogSchedule::due(int drawnFrame, int64_t nowNs) {
    if (drawnFrame < 3 || last_ == 0 || nowNs - last_ > 5 * kSecondNs - 1) {
        last_ = nowNs;
        return true;
    }
    return false;
}

std::optional<bool> StartupProfileSchedule::check(int64_t nowNs, int drawnFrames) {
    if (sent_) return std::nullopt;
    const int64_t elapsed = nowNs - start_;
    const bool early = elapsed < 10 * kSecondNs || drawnFrames < 300;
    if (early && elapsed < 30 * kSecondNs) return std::nullopt;
    sent_ = true;
    return early;
}

bool ScanCounterSchedule::due(int64_t nowNs) const { return nowNs - lastSend_ >= 300 * kSecondNs; }

bool ScanCounterSchedule::check(int64_t nowNs, const ScanCounts& counts) {
    if (!due(nowNs)) return false;
    lastSend_ = nowNs;
    if (counts == lastSent_) return false;
    lastSent_ = counts;
    return true;
}

}  // namespace orvel::gui
