// The operator's saved switches, the preview and capture region, the debug
// switches of the pipeline configuration, the exposure and the debug snapshots.
//
// Settings writes: each load-modify-save runs under the settings lock and never
// under the App mutex, so the tick does not wait for the disk. A value that
// cannot be saved still takes effect for this run.

#include <algorithm>
#include <cmath>
#include <exception>

#include "app/app.h"
#include "app/detail/seams.h"
#include "app/detail/settings_lock.h"
#include "foundation/config.h"
#include "pipeline/config_value.h"

namespace orvel {

namespace app::detail {

// One mutex serves the whole process and is created on first use. It serialises every
// load-modify-save, so two edits cannot both load the old file and then overwrite each other.
std::mutex& settingsMutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace app::detail

namespace {

// Each edit reads the whole settings file, applies one change and writes the file back. Any
// exception from load, edit or save abandons the edit, and lock_guard still releases the lock.
template <typename Edit>
void editSettings(Edit&& edit) {
    try {
        std::lock_guard<std::mutex> lock(app::detail::settingsMutex());
        Config cfg = Config::load();
        edit(cfg);
        cfg.save();
    } catch (...) {
        // Unreadable or unwritable settings: the change holds for this run only.
    }
}

// v is bounded to [lo, hi]: with bounds 1 and 3, 3.7 becomes 3.0 and 0.5 becomes 1.0.
float clampTo(float v, float lo, float hi) {
    return std::min(hi, std::max(lo, v));
}

}  // namespace

// ---- saved switches

void App::setBackgroundEnabled(bool enabled) {
    // The in-memory switch is set before the save, so the change applies at once and holds for
    // this run even if the write fails.
    backgroundTyping.store(enabled);
    editSettings([&](Config& c) { c.snap_background_enabled = enabled; });
}

void App::setFocusWheelTop(bool enabled) {
    focusWheelTop.store(enabled);
    editSettings([&](Config& c) { c.focus_wheel_top = enabled; });
}

void App::setPawnshopMode(bool enabled) {
    pawnshopMode.store(enabled);
    editSettings([&](Config& c) { c.pawnshop_mode = enabled; });
}

void App::setSettingsPanelHidden(bool hidden) {
    settingsPanelHidden.store(hidden);
    editSettings([&](Config& c) { c.settings_panel_hidden = hidden; });
}

void App::setHistoryPanelHidden(bool hidden) {
    historyPanelHidden.store(hidden);
    editSettings([&](Config& c) { c.history_panel_hidden = hidden; });
}

void App::setPreviewZoomFrac(float z) {
    if (!std::isfinite(z)) return;  // NaN would pass every comparison below
    z = clampTo(z, 1.0f, 3.0f);
    {
        std::lock_guard<std::mutex> lock(mu_);
        preview_zoom_ = z;
    }
    editSettings([&](Config& c) { c.preview_zoom_frac = z; });
}

float App::previewZoomFrac() {
    std::lock_guard<std::mutex> lock(mu_);
    return preview_zoom_;
}

void App::setRegionFrac(float r) {
    if (!std::isfinite(r)) return;
    r = clampTo(r, 0.1f, 1.0f);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The value is written into the live pipeline configuration under mu_, and submitLocked_
        // copies it into the next job.
        pipeline_cfg_["det_region_frac"] = static_cast<double>(r);
    }
    editSettings([&](Config& c) {
        // A settings file without pipeline parameters first gets an empty object, so the key can
        // be set.
        if (c.pipeline_params.is_null()) c.pipeline_params = nlohmann::json::object();
        c.pipeline_params["det_region_frac"] = static_cast<double>(r);
    });
}

float App::regionFrac() {
    std::lock_guard<std::mutex> lock(mu_);
    // The default is 0.7 when the key has never been set.
    return static_cast<float>(pipeline::readDouble(pipeline_cfg_, "det_region_frac", 0.7));
}

App::SearchRegion App::searchRegionFor(float regionFrac, float visibleX, float visibleY) {
    return {std::max(std::min(0.05f, visibleX), regionFrac * visibleX),
            std::max(std::min(0.05f, visibleY), regionFrac * visibleY)};
}

App::SearchRegion App::searchRegionLocked_() const {
    const auto f = static_cast<float>(pipeline::readDouble(pipeline_cfg_, "det_region_frac", 0.7));
    return searchRegionFor(f, visible_x_, visible_y_);
}

App::SearchRegion App::searchRegion() {
    std::lock_guard<std::mutex> lock(mu_);
    return searchRegionLocked_();
}

void App::setPreviewVisibleFrac(float x, float y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    // The lower bound keeps both fractions above zero.
    x = clampTo(x, 0.0001f, 1.0f);
    y = clampTo(y, 0.0001f, 1.0f);
    std::lock_guard<std::mutex> lock(mu_);
    // Only a change of more than 0.005 on either axis bumps the generation, which makes
    // resultsLocked_ drop outputs still in flight. A move from 0.500 to 0.504 keeps them; a move
    // to 0.506 drops them.
    if (std::fabs(x - visible_x_) > 0.005f || std::fabs(y - visible_y_) > 0.005f) ++generation_;
    visible_x_ = x;
    visible_y_ = y;
}

// ---- debug switches

void App::setDetectorDebug(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    pipeline_cfg_["det_debug"] = enabled;
}

void App::setDebugFramesEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    pipeline_cfg_["debug_frames"] = enabled;
    // Turning the snapshots off also drops the last set, so debugFrames() returns nothing old.
    if (!enabled) debug_frames_.clear();
}

void App::setLocalizerOverlay(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    pipeline_cfg_["loc_overlay"] = enabled;
    // Turning the overlay off forgets the last localizer record. The generation bump, in either
    // direction, discards outputs computed under the old setting.
    if (!enabled) {
        loc_debug_.reset();
        loc_debug_time_ms_ = 0;
        loc_debug_valid_ = false;
    }
    ++generation_;
}

void App::setLocalizerMaps(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    pipeline_cfg_["loc_maps"] = enabled;
}

void App::setRegPeakThr(float t) {
    if (!std::isfinite(t)) return;
    // The threshold is bounded to [0.01, 0.9], and the bump discards outputs computed with the
    // previous threshold.
    t = std::max(0.01f, std::min(0.9f, t));
    std::lock_guard<std::mutex> lock(mu_);
    pipeline_cfg_["reg_peak_thr"] = static_cast<double>(t);
    ++generation_;
}

bool App::debugFramesEnabled() {
    std::lock_guard<std::mutex> lock(mu_);
    return pipeline::readBool(pipeline_cfg_, "debug_frames", false);
}

bool App::localizerOverlay() {
    std::lock_guard<std::mutex> lock(mu_);
    return pipeline::readBool(pipeline_cfg_, "loc_overlay", false);
}

bool App::localizerMaps() {
    std::lock_guard<std::mutex> lock(mu_);
    return pipeline::readBool(pipeline_cfg_, "loc_maps", false);
}

float App::regPeakThr() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<float>(pipeline::readDouble(pipeline_cfg_, "reg_peak_thr", 0.3));
}

void App::setCameraExposure(double e) {
    if (!std::isfinite(e)) return;
    // The value goes straight to the camera without taking mu_; only non-finite values are refused
    // here.
    camera_.setExposure(e);
}

double App::cameraExposure() {
    return camera_.exposure();
}

// ---- debug snapshots

std::vector<std::pair<std::string, cv::Mat>> App::debugFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is returned as a copy; the cv::Mat entries still share pixel data with the stored
    // ones.
    return debug_frames_;
}

std::shared_ptr<LocalizerDebug> App::localizerDebug() {
    std::lock_guard<std::mutex> lock(mu_);
    return loc_debug_;
}

App::LocalizerDebugSnapshot App::localizerDebugSnapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    LocalizerDebugSnapshot snap;
    snap.record = loc_debug_;
    snap.valid = loc_debug_valid_;
    // The snapshot counts as stale unless a record exists with a nonzero time that is recent
    // enough.
    snap.stale = true;
    if (loc_debug_ && loc_debug_time_ms_ > 0) {
        // The window is three times the slower of the frame interval and the processing time, and
        // at least 300 ms: an average of 150 gives 450 ms, and 80 gives 300. The negated test
        // turns NaN or negative averages into 0.
        double a = std::max(frame_interval_avg_ms_, proc_avg_ms_);
        if (!(a > 0.0)) a = 0.0;
        const int64_t limit = std::max<int64_t>(300, static_cast<int64_t>(std::ceil(3.0 * a)));
        snap.stale = steadyMs_() - loc_debug_time_ms_ > limit;
    }
    return snap;
}

}  // namespace orvel
