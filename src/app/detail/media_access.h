/*
 * Lets tests read and set the App's private state under the App's own mutex: the camera-open hook
 * and opener list, the frame counter, the visible fractions, the timing averages, the localizer
 * debug record, upload consent, the upload queue and the frame savers. Most accessors hold app.mu_
 * only for their one read or write. fromRecorder and enqueueUpload call the App's Unlocked_
 * members without taking that lock here.
 */
#pragma once
// Test access to the App's camera attempts, switches and upload hand-off.
// Nothing here is used by the program itself.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "record/upload_meta.h"
#include "upload/upload_queue.h"

namespace orvel::app::detail {

struct MediaTestAccess {
    // Runs in the camera-open thread before the device opens (a test latch).
    static void setCameraOpenHook(App& app, std::function<void(int)> hook) {
        std::lock_guard<std::mutex> lock(app.mu_);
        app.camera_open_hook_ = std::move(hook);
    }
    // Open threads not joined yet that are still running.
    static int runningOpeners(App& app) {
        std::lock_guard<std::mutex> lock(app.mu_);
        int n = 0;
        // Each entry's finished flag is read with load() without joining its thread; with three
        // entries of which two have finished, the count is 1.
        for (const auto& run : app.camera_openers_) n += run.finished->load() ? 0 : 1;
        return n;
    }
    static int startedOpeners(App& app) {
        std::lock_guard<std::mutex> lock(app.mu_);
        // Counts every entry in the list, finished or not, while runningOpeners counts only those
        // whose flag is still false.
        return static_cast<int>(app.camera_openers_.size());
    }
    // Pauses or resumes the device itself, behind the App's back (a camera that stops).
    static void pauseDevice(App& app, bool paused) { app.camera_.setFrameCaptureEnabled(!paused); }
    static uint32_t framesHandled(App& app) {
        std::lock_guard<std::mutex> lock(app.mu_);
        return app.frame_counter_;
    }
    static std::pair<float, float> visibleFrac(App& app) {
        std::lock_guard<std::mutex> lock(app.mu_);
        return {app.visible_x_, app.visible_y_};
    }
    static void setAverages(App& app, double frameIntervalMs, double procMs) {
        std::lock_guard<std::mutex> lock(app.mu_);
        app.frame_interval_avg_ms_ = frameIntervalMs;
        app.proc_avg_ms_ = procMs;
    }
    static void keepLocalizerRecord(App& app, std::shared_ptr<LocalizerDebug> record, int64_t timeMs, bool valid) {
        std::lock_guard<std::mutex> lock(app.mu_);
        app.loc_debug_ = std::move(record);
        app.loc_debug_time_ms_ = timeMs;
        app.loc_debug_valid_ = valid;
    }
    static void setUploadConsent(App& app, bool consent) {
        std::lock_guard<std::mutex> lock(app.mu_);
        app.upload_consent_ = consent;
    }
    static upload::UploadQueue* queue(App& app) {
        std::lock_guard<std::mutex> lock(app.mu_);
        // The pointer is taken under the lock but returned past it; it points at the queue the App
        // holds and is only as good as that object's lifetime.
        return app.upload_queue_.get();
    }
    static void fromRecorder(App& app, const std::string& path, const record::UploadMeta& meta, bool ok) {
        app.enqueueFromRecorderUnlocked_(path, meta, ok);
    }
    static bool enqueueUpload(upload::UploadQueue* queue, const std::string& path, upload::Category category,
                              const std::string& contentType, int64_t durationMs, const nlohmann::json& extra) {
        // Passes nullptr as the second argument and needs no App, so a test can drive any queue
        // directly.
        return App::enqueueUploadUnlocked_(queue, nullptr, path, category, contentType, durationMs, extra);
    }
    static void saveConfidenceFrame(App& app, const cv::Mat& image, float c) {
        std::lock_guard<std::mutex> lock(app.mu_);
        app.saveConfidenceFrameLocked_(image, c);
    }
    static void saveDecodedFrame(App& app, const cv::Mat& image, const std::string& uin) {
        std::lock_guard<std::mutex> lock(app.mu_);
        app.saveDecodedFrameLocked_(image, uin);
    }
};

}  // namespace orvel::app::detail
