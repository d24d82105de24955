// Camera management: opening on the camera-open thread, closing, loss, the
// operator's remembered choice and the camera's flags.
//
// Every open carries an attempt number. Closing the camera, declaring it lost,
// opening a file or starting the next open retires the attempt; an open thread
// whose attempt was retired closes the device it opened and publishes nothing.
// The device opens outside the App mutex on its own CameraSource and is
// installed under the mutex, so no main-thread call waits for an open.

#include <chrono>
#include <cstdio>
#include <exception>

#include "app/app.h"
#include "app/detail/seams.h"
#include "app/detail/settings_lock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/utf8.h"

namespace orvel {

void App::openCamera(int index, int width, int height) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cameraOpening.load()) return;
    if (shutting_down_.load()) return;
    // Opens that ended are joined here; one still running was retired and
    // needs no App mutex to finish, so it is left to end on its own.
    for (auto it = camera_openers_.begin(); it != camera_openers_.end();) {
        if (it->finished->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = camera_openers_.erase(it);
        } else {
            ++it;
        }
    }
    if (camera_open_) {
        // The device in use is let go first: a camera opens only once at a time.
        camera_.close();
        camera_open_ = false;
    }
    cameraOpening.store(true);
    clearHoldLocked_();
    camera_open_failed_ = true;
    camera_open_start_ = steadyNs_();
    ++generation_;
    destriper_.reset();
    const uint64_t attempt = ++camera_attempt_;
    OpenRun run;
    auto finished = run.finished;
    run.thread = std::thread([this, attempt, index, width, height, finished] {
        cameraOpenThread_(attempt, index, width, height, finished);
    });
    camera_openers_.push_back(std::move(run));
}

void App::cameraOpenThread_(uint64_t attempt, int index, int width, int height,
                            std::shared_ptr<std::atomic<bool>> finished) {
    std::shared_ptr<source::CameraSource> fresh = camera_.makeFresh();
    if (camera_open_hook_) camera_open_hook_(index);
    bool ok = false;
    try {
        ok = fresh->open(index, width, height);
    } catch (const std::exception& e) {
        slog("[App] camera open EXCEPTION index=%d: %s\n", index, e.what());
        std::fflush(stderr);
    } catch (...) {
        slog("[App] camera open EXCEPTION index=%d: non-std\n", index);
        std::fflush(stderr);
    }

    std::shared_ptr<source::CameraSource> replaced;
    bool publish = false;
    if (!shutting_down_.load()) {
        std::lock_guard<std::mutex> lock(mu_);
        if (shutting_down_.load()) {
            cameraOpening.store(false);
        } else if (attempt == camera_attempt_) {
            publish = true;
            camera_open_ = ok;
            if (ok) {
                replaced = camera_.install(fresh);
                camera_.setFrameCaptureEnabled(frame_capture_enabled_);
                if (!camera_blocked_.load()) camera_privacy_.store(0);
                camera_lost_ = false;
                lost_device_index_ = -1;
                no_frame_since_ns_ = steadyNs_();
                zero_frames_ = 0;
                last_good_read_ns_ = 0;
                frame_interval_avg_ms_ = 0.0;
                slog("[App] camera opened: index=%d requested=%dx%d actual=%dx%d\n", index, width, height,
                     fresh->width(), fresh->height());
            } else {
                camera_privacy_.store(platform::queryCameraPrivacy());
                slog("[App] camera open FAILED: index=%d privacy=%d\n", index, camera_privacy_.load());
            }
            std::fflush(stderr);
            cameraOpening.store(false);
        }
    }
    // A retired or late open: what it opened is closed here, outside every lock.
    if (!publish) fresh->close();
    replaced.reset();  // the device this one replaced (already closed)
    finished->store(true);
}

void App::retireCameraOpenLocked_() {
    ++camera_attempt_;
    cameraOpening.store(false);
}

App::CameraOpenState App::cameraOpenState() {
    if (cameraOpening.load()) return CameraOpenState::Opening;
    std::lock_guard<std::mutex> lock(mu_);
    if (camera_open_) return CameraOpenState::Open;
    if (camera_open_failed_) return CameraOpenState::Failed;
    return CameraOpenState::Closed;
}

void App::closeCamera() {
    std::lock_guard<std::mutex> lock(mu_);
    retireCameraOpenLocked_();
    finishRecordingIfAnyLocked_();
    clearHoldLocked_();
    camera_.close();
    camera_open_ = false;
    camera_open_failed_ = false;
    camera_lost_ = false;
    lost_device_index_ = -1;
    last_good_read_ns_ = 0;
    frame_interval_avg_ms_ = 0.0;
    camera_blocked_.store(false);
    zero_frames_ = 0;
    camera_privacy_.store(0);
    preview_ = cv::Mat();
    ++generation_;
    destriper_.reset();
}

void App::markCameraLost() {
    std::lock_guard<std::mutex> lock(mu_);
    if (cameraOpening.load()) retireCameraOpenLocked_();
    if (!camera_open_) return;
    lost_device_index_ = camera_.deviceIndex();
    finishRecordingIfAnyLocked_();
    clearHoldLocked_();
    camera_.close();
    camera_open_ = false;
    camera_lost_ = true;
    last_good_read_ns_ = 0;
    frame_interval_avg_ms_ = 0.0;
    camera_blocked_.store(false);
    zero_frames_ = 0;
    ++generation_;
    destriper_.reset();
}

bool App::isCameraOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    return camera_open_;
}

bool App::isCameraLost() {
    std::lock_guard<std::mutex> lock(mu_);
    return camera_lost_;
}

int32_t App::cameraPrivacy() {
    return camera_privacy_.load();
}

bool App::isCameraBlocked() {
    return camera_blocked_.load();
}

std::vector<source::CameraInfo> App::listCamerasFast() {
    return source::CameraSource::listDevicesFast();
}

void App::rememberCameraSelection(const source::CameraInfo& info, bool userSelected) {
    // Device names come from drivers: made valid UTF-8 so the settings can be written.
    const std::string name = validUtf8(info.name);
    const std::string uniqueId = validUtf8(info.unique_id);
    try {
        std::lock_guard<std::mutex> lock(app::detail::settingsMutex());
        Config cfg = Config::load();
        bool keep = false;
        if (!uniqueId.empty()) {
            keep = cfg.camera_id == uniqueId && cfg.camera_user_selected;
        } else {
            keep = cfg.camera_name == name && cfg.camera_user_selected;
        }
        cfg.camera_user_selected = userSelected || keep;
        cfg.camera = info.index;
        cfg.camera_id = uniqueId;
        cfg.camera_name = name;
        cfg.save();
    } catch (...) {
        // Settings that cannot be read or written: the choice is not remembered.
    }
}

App::CameraChoice App::operatorCameraChoice() {
    try {
        Config cfg;
        {
            std::lock_guard<std::mutex> lock(app::detail::settingsMutex());
            cfg = Config::load();
        }
        if (cfg.camera_user_selected) return {cfg.camera_id, cfg.camera_name};
    } catch (...) {
    }
    return {};
}

void App::setCameraFrameCaptureEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    if (enabled && !frame_capture_enabled_) no_frame_since_ns_ = steadyNs_();
    frame_capture_enabled_ = enabled;
    camera_.setFrameCaptureEnabled(enabled);
}

bool App::pollHardwareSnap() {
    return camera_.pollHardwareSnap();
}

bool App::hasHardwareSnap() {
    return camera_.hasHardwareSnap();
}

}  // namespace orvel
