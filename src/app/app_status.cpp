// Sources, plain switches and the readers of the App's statistics.

#include <cstdio>
#include <exception>

#include "app/app.h"
#include "app/detail/seams.h"
#include "pipeline/worker.h"
#include "source/file_source.h"

namespace orvel {

void App::openFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    retireCameraOpenLocked_();  // an open in progress must not publish over the file
    // The running clip is finished before the camera it comes from is closed.
    if (recording_) finishRecordingLocked_();
    clearHoldLocked_();
    if (camera_open_) {
        camera_.close();
        camera_open_ = false;
        // The blocked flag and the zero-frame count belong to one camera session and start over
        // with the next.
        camera_blocked_.store(false);
        zero_frames_ = 0;
    }
    if (file_) {
        file_->close();
        file_.reset();
        video_file_open_ = false;
    }
    // The new generation makes resultsLocked_ drop outputs the worker still holds for the previous
    // source; the destriper's state is reset for the new source as well.
    ++generation_;
    destriper_.reset();
    std::unique_ptr<source::FileSource> source;
    try {
        source = std::make_unique<source::FileSource>(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[App] Failed to open file: %s\n", e.what());
        video_file_open_ = false;
        return;
    }
    // The file replays from the start when it reaches the end.
    source->set_loop(true);
    file_ = std::move(source);
    video_file_open_ = true;
    file_path_ = path;
    std::fprintf(stderr, "[App] Opened file source: %s\n", path.c_str());
}

void App::closeFile() {
    std::lock_guard<std::mutex> lock(mu_);
    if (file_) {
        file_->close();
        file_.reset();
    }
    video_file_open_ = false;
    file_path_.clear();
    // The preview is emptied so neither the UI nor takeScreenshot keeps using the file's last
    // frame; an open camera is left untouched.
    preview_ = cv::Mat();
    clearHoldLocked_();
    ++generation_;
    destriper_.reset();
}

bool App::isFileOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    return video_file_open_;
}

void App::setSoundEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    sound_ = enabled;
}

bool App::isSoundEnabled() {
    std::lock_guard<std::mutex> lock(mu_);
    return sound_;
}

void App::setAutoConfirm(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    auto_confirm_ = enabled;
}

diag::Quantiles App::procQuantiles() {
    std::lock_guard<std::mutex> lock(mu_);
    return proc_samples_.quantiles();
}

App::PipelinePerf App::pipelinePerf() {
    std::lock_guard<std::mutex> lock(mu_);
    // With no worker, the result is a value-initialised struct.
    if (!worker_) return {};
    const pipeline::PipelineWorker::Stats s = worker_->stats();
    return {s.in_flight, s.last_processing_ms, s.jobs_done};
}

uint64_t App::processedFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    return processed_;
}

diag::ScanCounters App::scanCounters() {
    std::lock_guard<std::mutex> lock(mu_);
    return counters_.counters();
}

namespace app::detail {

uint64_t AppTestAccess::generation(App& app) {
    std::lock_guard<std::mutex> lock(app.mu_);
    return app.generation_;
}

size_t AppTestAccess::cacheSize(App& app) {
    // The lookup cache is guarded by its own mutex, giis_mu_, not mu_.
    std::lock_guard<std::mutex> lock(app.giis_mu_);
    return app.giis_cache_.size();
}

void AppTestAccess::bumpGeneration(App& app) {
    std::lock_guard<std::mutex> lock(app.mu_);
    ++app.generation_;
}

void AppTestAccess::installFileSource(App& app, std::unique_ptr<source::FrameSource> source) {
    std::lock_guard<std::mutex> lock(app.mu_);
    app.file_ = std::move(source);
    app.video_file_open_ = true;
    ++app.generation_;
}

bool AppTestAccess::cameraCheck(App& app, const cv::Mat& frame) {
    std::lock_guard<std::mutex> lock(app.mu_);
    const bool wasOpen = app.camera_open_;
    // The camera is marked open and the counter set to 0, so both the every-6th and every-30th
    // checks run on this call, and camera_open_ is restored afterwards. Five calls with all-zero
    // frames are needed before blocked is reported.
    app.camera_open_ = true;
    app.frame_counter_ = 0;
    cv::Mat destriped;
    app.cameraChecksLocked_(frame, destriped);
    app.camera_open_ = wasOpen;
    return app.camera_blocked_.load();
}

}  // namespace app::detail

}  // namespace orvel
