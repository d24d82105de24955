// The per-frame step and the scan state machine.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "app/app.h"
#include "app/detail/seams.h"
#include "foundation/log.h"
#include "pipeline/config_value.h"
#include "pipeline/worker.h"
#include "record/recorder.h"

namespace orvel {

namespace {

constexpr int64_t kCameraLossNs = 5000000000LL;        // no good frame for this long: lost
constexpr int64_t kMaxClipNs = 60000000000LL;          // a recording is cut after 60 s
constexpr int64_t kRecordingRepeatMs = 2001;           // same UIN within this: only its time moves
// This caps uin_log_; once the log is full, codes are still beeped and saved but no longer logged.
constexpr size_t kMaxLogEntries = 10000;

// The result is a double in milliseconds, so sub-millisecond stage times are kept.
double msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

namespace app::detail {

// The text must be exactly 16 ASCII digits; 15 digits, or 16 characters that include a letter,
// fail.
bool isUinText(const std::string& text) {
    if (text.size() != 16) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Printable ASCII from space to tilde is kept, and every other byte becomes \xHH in uppercase, so
// a newline becomes \x0A. buf holds those four characters plus the terminator.
std::string escapeForLog(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) {
            out.push_back(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            out += buf;
        }
    }
    return out;
}

}  // namespace app::detail

App::State App::state() {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

App::TickStats App::tick() {
    using Clock = std::chrono::steady_clock;
    TickStats stats;
    const auto t0 = Clock::now();
    std::vector<std::thread> finished;
    {
        std::unique_lock<std::mutex> lock(mu_);
        // This measures the time spent waiting for mu_, for example while a setter holds it.
        stats.lock_wait = msBetween(t0, Clock::now());
        // Finished lookup threads are collected under the lock; they are joined after it is
        // released.
        finished = takeFinishedLookupsLocked_();
        try {
            bool go = true;
            // In Confirm without auto-confirm, this tick reads no frame until the operator
            // decides. With auto-confirm, the state returns to Scanning and the same tick carries
            // on.
            if (state_ == State::Confirm) {
                if (auto_confirm_) {
                    autoConfirmLocked_();
                } else {
                    go = false;
                }
            }
            // A frame is processed only with an open source plus both a detector and a worker;
            // otherwise the tick records timing only.
            if (go && (camera_open_ || video_file_open_) && detector_ && worker_) {
                cv::Mat raw;
                auto t = Clock::now();
                const bool gotFrame = captureLocked_(raw, stats);
                stats.capture = msBetween(t, Clock::now());
                if (gotFrame) {
                    t = Clock::now();
                    cv::Mat destriped;
                    cameraChecksLocked_(raw, destriped);
                    stats.camera_checks = msBetween(t, Clock::now());

                    t = Clock::now();
                    // The clip receives the raw frame, not the destriped one.
                    recordingLocked_(raw);
                    stats.recording = msBetween(t, Clock::now());

                    t = Clock::now();
                    // Results are consumed before submitting, so an output that moves the state to
                    // Confirm keeps this frame from being submitted.
                    resultsLocked_();
                    stats.results = msBetween(t, Clock::now());

                    if (state_ == State::Scanning) {
                        t = Clock::now();
                        submitLocked_(raw, destriped);
                        stats.submit = msBetween(t, Clock::now());
                    }
                }
            }
        } catch (const std::exception& e) {
            // One odd frame must not take the main loop down: log it and drop the frame.
            slog("[App] tick: %s\n", e.what());
        } catch (...) {
            slog("[App] tick: %s\n", "unknown exception");
        }
        stats.total = msBetween(t0, Clock::now());
        const double staged = stats.lock_wait + stats.capture + stats.camera_checks + stats.recording +
                              stats.results + stats.submit + stats.burst;
        // This is whatever the named stages do not account for, never negative.
        stats.other = std::max(0.0, stats.total - staged);
    }
    // Lookups that ended are joined here, never under the App mutex.
    for (auto& t : finished) t.join();
    return stats;
}

// Confirm with auto-confirm on: the pending UIN is confirmed without a history row.
void App::autoConfirmLocked_() {
    recordConfirmationLocked_(false);
    rememberDecidedLocked_();
    transitionToScanning();
}

bool App::captureLocked_(cv::Mat& raw, TickStats&) {
    // File sources skip the loss detection below; a failed or empty read just yields no frame this
    // tick.
    if (video_file_open_) {
        if (!file_) return false;
        Frame frame;
        if (!file_->read(frame) || !frame.image || frame.image->empty()) return false;
        raw = *frame.image;
        return true;
    }
    const bool ok = camera_.read(raw);
    const int64_t now = steadyNs_();
    if (!ok || raw.empty()) {
        // Read failures count toward loss only while the camera is open and capture is enabled.
        if (!camera_open_ || !frame_capture_enabled_) return false;
        // no_frame_since_ns_ holds the time of the last good read, or of the first failure if none
        // has succeeded. Loss is therefore declared 5 s after the last good frame.
        if (no_frame_since_ns_ == 0) no_frame_since_ns_ = now;
        if (now - no_frame_since_ns_ < kCameraLossNs) return false;
        const int32_t index = camera_.deviceIndex();
        slog("[App] camera lost (read failures), deviceIndex=%d\n", index);
        std::fflush(stderr);
        lost_device_index_ = index;
        // Loss ends the whole camera session: the clip is finished, the hold is cleared, and the
        // new generation discards this camera's outputs.
        finishRecordingLocked_();
        clearHoldLocked_();
        camera_.close();
        camera_open_ = false;
        camera_lost_ = true;
        camera_blocked_.store(false);
        zero_frames_ = 0;
        ++generation_;
        destriper_.reset();
        return false;
    }
    no_frame_since_ns_ = now;
    if (last_good_read_ns_ != 0) {
        const double dt = static_cast<double>(now - last_good_read_ns_) / 1e6;
        // Only gaps between 1 ms and 5 s feed the average, with the new gap weighted 0.1: an
        // average of 66.7 and a gap of 100 give 70.0. The first sample is taken as is.
        if (dt > 1.0 && dt < 5000.0)
            frame_interval_avg_ms_ = frame_interval_avg_ms_ > 0.0 ? 0.9 * frame_interval_avg_ms_ + 0.1 * dt : dt;
    }
    last_good_read_ns_ = now;
    return true;
}

void App::cameraChecksLocked_(const cv::Mat& raw, cv::Mat& destriped) {
    // Every 6th frame from a live camera is tested. Five tested frames in a row that are all zero,
    // about 30 frames, mark the camera as blocked.
    if (camera_open_ && !video_file_open_ && !raw.empty() && frame_counter_ % 6 == 0) {
        // Seen as one channel: a colour frame's values are counted all together.
        if (cv::countNonZero(raw.reshape(1)) > 0) {
            if (camera_blocked_.load()) {
                slog("[cam] recovered: frames flowing again\n");
                camera_blocked_.store(false);
                camera_privacy_.store(0);
            }
            zero_frames_ = 0;
        } else if (++zero_frames_ == 5) {
            // The privacy state is queried only on the fifth zero frame, and exchange lets the
            // BLOCKED line print only when the flag changes.
            camera_privacy_.store(platform::queryCameraPrivacy());
            if (!camera_blocked_.exchange(true))
                slog("[cam] BLOCKED: zero-filled frames — antivirus webcam protection or Windows privacy "
                     "(privacy=%d)\n",
                     camera_privacy_.load());
        }
    }
    // The mean brightness is logged every 30th frame, averaged over the first three channels for
    // colour frames.
    if (camera_open_ && !raw.empty() && frame_counter_ % 30 == 0) {
        const cv::Scalar m = cv::mean(raw);
        const double mean = raw.channels() >= 3 ? (m[0] + m[1] + m[2]) / 3.0 : m[0];
        slog("[cam] frame=%d mean=%.2f/255%s\n", static_cast<int>(frame_counter_), mean,
             mean < 2.0 ? "  <-- FRAME IS BLACK" : "");
    }
    const std::string modeName =
        pipeline::readText(pipeline_cfg_, "frame_destripe", imgproc::destripeModeName(imgproc::DestripeMode::Auto));
    // The mode is read from the configuration on every frame, so a change applies at once; an
    // unknown name falls back to Auto.
    destriper_.setMode(imgproc::destripeModeOr(modeName, imgproc::DestripeMode::Auto));
    const bool wasActive = destriper_.applied();
    destriped = destriper_.process(raw);
    // A line is logged only when stripe removal switches on or off.
    if (destriper_.applied() != wasActive) {
        const imgproc::StripeLine& line = destriper_.lastLine();
        slog("[destripe] stripe %s: period=%.2fpx snr=%.1f amp=%.4f frame=%d %dx%d\n",
             destriper_.applied() ? "ON" : "OFF", line.period, line.snr, line.amp, static_cast<int>(frame_counter_),
             raw.cols, raw.rows);
    }
    // While the detector debug or the localizer overlay is on, consumeProcOutputLocked_ sets the
    // preview instead, so the preview is not overwritten here.
    if (!pipeline::readBool(pipeline_cfg_, "det_debug", false) && !pipeline::readBool(pipeline_cfg_, "loc_overlay", false)) preview_ = destriped;
    // The counter is incremented after the checks, so the first frame, index 0, is tested.
    ++frame_counter_;
}

void App::handleRecorderFailureLocked_() {
    // Only a failure reported for the current session aborts the clip. Clearing the path means a
    // later finishRecordingLocked_ neither closes nor reports it.
    if (recorder_ && recording_ && recorder_->takeFailedSession() == recording_session_) {
        std::fprintf(stderr, "[App] recording aborted: writer open failed (%s)\n", recording_path_.c_str());
        recording_ = false;
        recording_path_.clear();
    }
}

void App::recordingLocked_(const cv::Mat& raw) {
    handleRecorderFailureLocked_();
    if (!recording_) return;
    // The first frame at or past 60 s ends the clip instead of being written to it.
    if (steadyNs_() - recording_start_ns_ >= kMaxClipNs) {
        finishRecordingLocked_();
    } else if (recorder_) {
        recorder_->writeFrame(raw);
    }
}

void App::resultsLocked_() {
    for (;;) {
        std::optional<pipeline::ProcOutput> out = worker_->tryFetch();
        if (!out) return;
        // Outputs from before the last generation bump are dropped without counting as processed.
        if (static_cast<uint64_t>(out->generation) != generation_) continue;  // an older source's answer
        consumeProcOutputLocked_(*out);
        if (state_ == State::Confirm) return;  // later outputs wait in the worker
    }
}

void App::submitLocked_(const cv::Mat& raw, const cv::Mat& destriped) {
    // The destriper returns the input's own buffer when it removed nothing, so equal data pointers
    // mean the frame is unchanged.
    const bool changed = destriped.data != raw.data;
    pipeline::ProcJob job;
    job.frame.image = std::make_shared<const cv::Mat>(destriped);
    job.frame.index = static_cast<int32_t>(frame_counter_);
    job.frame.timestamp_ms = steadyMs_();
    job.frame.class_hint = "unknown";
    // The untouched frame travels with the job only when destriping altered it.
    if (changed) job.frame.raw = std::make_shared<const cv::Mat>(raw);
    // Each job gets its own copy of the configuration with the current search region added, so
    // later setter calls do not reach jobs already submitted.
    job.cfg = pipeline_cfg_;
    const SearchRegion region = searchRegionLocked_();
    job.cfg["det_region_frac_x"] = static_cast<double>(region.x);
    job.cfg["det_region_frac_y"] = static_cast<double>(region.y);
    // The generation stamp lets resultsLocked_ discard the answer if the source or settings change
    // first.
    job.generation = static_cast<int64_t>(generation_);
    if (changed) job.raw = raw;
    worker_->submit(std::move(job));
}

void App::consumeProcOutputLocked_(pipeline::ProcOutput& out) {
    // Every output of the current generation is counted, including failed ones.
    ++processed_;
    if (out.error) {
        slog("[pipeline] exception on frame=%d: %s\n", out.frame_index, out.error_text.c_str());
        std::fflush(stderr);
        clearHoldLocked_();
        return;
    }
    // Processing time is an exponential average with the newest value weighted 0.1; the first
    // output sets it directly. localizerDebugSnapshot uses it to judge staleness.
    proc_avg_ms_ = proc_avg_ms_ > 0.0 ? 0.9 * proc_avg_ms_ + 0.1 * out.processing_ms : out.processing_ms;
    proc_samples_.add(out.processing_ms);
    if (!out.result) {
        slog("[pipeline] frame=%d: null result\n", out.frame_index);
        std::fflush(stderr);
        clearHoldLocked_();
        return;
    }
    Result& result = *out.result;
    // Saved stills use the raw frame when the worker returned one, and the processed image
    // otherwise.
    const cv::Mat still = !out.raw_or_image.empty() ? out.raw_or_image : out.image;
    const std::string codeForLog = app::detail::escapeForLog(result.code);
    // A summary line is logged only every 15th frame.
    if (out.frame_index % 15 == 0) {
        const char* yolo = !result.detection ? "none" : (result.detection->quad ? "quad" : "bbox");
        slog("[tick] frame=%d proc=%.0fms yolo=%s conf=%.2f found=%d valid=%d code=%s\n", out.frame_index,
             out.processing_ms, yolo, result.detection ? static_cast<double>(result.detection->score) : 0.0,
             result.found ? 1 : 0, result.valid ? 1 : 0, result.code.empty() ? "-" : codeForLog.c_str());
        std::fflush(stderr);
    }
    // A code is accepted only when the pipeline found and validated it and it is 16 digits; every
    // other found code is logged as rejected, on every frame.
    const bool accepted = result.found && result.valid && app::detail::isUinText(result.code);
    if (result.found && !result.code.empty() && !accepted) {
        slog("[tick] frame=%d REJECTED code='%s' valid=%d len=%zu\n", out.frame_index, codeForLog.c_str(),
             result.valid ? 1 : 0, result.code.size());
        std::fflush(stderr);
    }

    const bool detDebug = pipeline::readBool(pipeline_cfg_, "det_debug", false);
    const bool locOverlay = pipeline::readBool(pipeline_cfg_, "loc_overlay", false);
    if (detDebug) {
        // Debug drawing goes on a clone, so out.image stays unmarked.
        cv::Mat canvas = out.image.clone();
        if (const DetectionInfo* det = result.detection.get()) {
            slog("[yolo] frame=%d conf=%.3f det=%s reason=%s region=(%d,%d %dx%d) in %dx%d\n", out.frame_index,
                 static_cast<double>(det->score), det->quad ? "YES" : "NO", "-", det->region[0], det->region[1],
                 det->region[2], det->region[3], det->frame_width, det->frame_height);
            // The detection region is drawn as a red rectangle in pixel coordinates. Quad corners
            // are fractions of the frame and are scaled to the canvas.
            cv::rectangle(canvas, cv::Point(det->region[0], det->region[1]),
                          cv::Point(det->region[0] + det->region[2], det->region[1] + det->region[3]),
                          cv::Scalar(0, 0, 255), 2, cv::LINE_8);
            if (det->quad) {
                std::vector<cv::Point> poly;
                for (const cv::Point2f& p : *det->quad)
                    poly.emplace_back(static_cast<int>(p.x * static_cast<float>(canvas.cols)),
                                      static_cast<int>(p.y * static_cast<float>(canvas.rows)));
                cv::polylines(canvas, poly, true, cv::Scalar(0, 255, 255), 2, cv::LINE_8);
                char score[32];
                std::snprintf(score, sizeof score, "%.2f", static_cast<double>(det->score));
                cv::putText(canvas, score, cv::Point(poly[0].x, poly[0].y - 6), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                            cv::Scalar(0, 255, 255), 2, cv::LINE_8);
            }
        }
        preview_ = canvas;
    } else if (locOverlay) {
        preview_ = out.image;
    }
    if (locOverlay || pipeline::readBool(pipeline_cfg_, "roi_highlight", false) || pipeline::readBool(pipeline_cfg_, "ingest_capture", false)) {
        // The localizer record is taken over from the result, not copied; it is marked valid only
        // if this frame's code was accepted.
        loc_debug_ = std::shared_ptr<LocalizerDebug>(std::move(result.localizer));
        loc_debug_time_ms_ = out.timestamp_ms;
        loc_debug_valid_ = accepted;
    }
    // Debug snapshots are replaced only when this output brought new ones, so the last set stays
    // visible otherwise.
    if (!result.debug_frames.empty()) {
        debug_frames_.clear();
        for (auto& f : result.debug_frames) debug_frames_.emplace_back(std::move(f.label), std::move(f.image));
        result.debug_frames.clear();
    }
    // The hold is updated for every output before the accept test, because it tracks frames that
    // were not decoded.
    confidenceHoldLocked_(out, result, accepted, still);
    if (!accepted) return;
    clearHoldLocked_();
    const bool decidedThere = decidedStillThereLocked_(result.code, out.timestamp_ms);
    if (!recording_) {
        if (decidedThere) return;  // the operator has decided on this item already
        // A decoded still is saved only with upload consent and from a live camera, never from a
        // file.
        if (upload_consent_ && camera_open_) saveDecodedFrameLocked_(still, result.code);
        counters_.onDecoded(video_file_open_);
        transitionToConfirm(result.code, out.image, &result);
        return;
    }
    const int64_t now = steadyMs_();
    // While recording, the same UIN read again within 2001 ms only refreshes its time, so a code
    // held steadily in view is logged once. A gap of 2001 ms or more counts it again.
    if (result.code == last_decoded_uin_ && now - last_decoded_ms_ < kRecordingRepeatMs) {
        last_decoded_ms_ = now;
        return;
    }
    // Recording never enters Confirm: each new read is logged, beeped, saved and becomes the
    // clip's last UIN.
    if (uin_log_.size() < kMaxLogEntries) uin_log_.push_back(result.code);
    if (sound_) beep_();
    if (upload_consent_ && camera_open_) saveDecodedFrameLocked_(still, result.code);
    last_decoded_uin_ = result.code;
    last_decoded_ms_ = now;
}

void App::confidenceHoldLocked_(const pipeline::ProcOutput& out, const Result& result, bool accepted,
                                const cv::Mat& still) {
    // Confidence comes from the last localizer record when one exists, otherwise from the detector
    // score, otherwise it is 0.
    float c = 0.0f;
    if (loc_debug_) {
        c = loc_debug_->confidence;
    } else if (result.detection) {
        c = result.detection->score;
    }
    // Without consent, on a file source, or for an accepted frame, the value is 0, and the hold is
    // cleared below.
    const float v = upload_consent_ && !accepted && camera_open_ ? c : 0.0f;
    const int64_t t = out.timestamp_ms;
    // A hold needs a positive timestamp and a confidence of at least 0.3.
    if (t < 1 || v < 0.3f || !std::isfinite(v)) {
        clearHoldLocked_();
        return;
    }
    if (hold_.active) {
        // A gap of more than 1 s, or a clock step backwards, restarts the hold at t.
        if (t - hold_.last > 1000 || t < hold_.last) {
            hold_ = ConfidenceHold{1, 0, t, t};
            return;
        }
        hold_.last = t;
        // A hold saves one still, once it has lasted 2 s. Starting at 1000 with frames at 1500,
        // 2200 and 3000, the still is saved at 3000; a next frame at 4200 (a gap of 1200) starts a
        // new hold.
        if (!hold_.saved && t - hold_.start >= 2000) {
            hold_.saved = 1;
            saveConfidenceFrameLocked_(still, c);
        }
        return;
    }
    hold_ = ConfidenceHold{1, 0, t, t};
}

void App::transitionToScanning() {
    clearHoldLocked_();
    pending_uin_.clear();
    confirm_frame_ = cv::Mat();
    // Leaving Confirm resets everything tied to the decided item. The generation bump drops
    // outputs computed while confirming, and both lookup flags are reset.
    anchor_ = RecognitionAnchor{};
    state_ = State::Scanning;
    ++generation_;
    giisInFlight.store(false);
    giisReady.store(false);
}

}  // namespace orvel
