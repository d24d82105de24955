// Stills, recordings and screenshots through the recorder, and the hand-off of
// what the recorder finished to the upload queue.
//
// A clip reports only the codes read since it started, and a screenshot taken
// while scanning carries a UIN only while the clip that read it runs: an older
// read never travels with a newer file.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>

#include "app/app.h"
#include "diag/diag.h"
#include "foundation/log.h"
#include "foundation/product.h"
#include "foundation/random.h"
#include "record/recorder.h"
#include "source/app_data_dir.h"
#include "upload/upload_queue.h"
#include "upload/upload_worker.h"

namespace orvel {

namespace {

// Files larger than 100 MiB (104,857,600 bytes) are written but never queued; a file one byte
// larger is dropped in enqueueUploadUnlocked_.
constexpr int64_t kMaxUploadBytes = 100LL * 1024 * 1024;
// Every clip is handed to the recorder at this frame rate, whatever rate the camera actually
// delivers.
constexpr double kClipFps = 15.0;

// A process-wide sequence number is added to each media file name. fetch_add gives concurrent
// callers distinct values, and the counter wraps to 0 after 2^32 names.
std::atomic<uint32_t> g_still_counter{0};

// Each byte becomes two lowercase hex digits, high nibble first: 0x3a becomes "3a", so 8 bytes
// give 16 characters.
std::string hexBytes(const unsigned char* bytes, size_t count) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

// When the platform cannot supply secure random bytes, the steady clock's tick count fills the 8
// bytes, low byte first. The nonce is then still 16 hex characters, but it varies only as much as
// the clock.
std::string makeNonce() {
    unsigned char bytes[8];
    if (!platform::secure_random_bytes(bytes, sizeof bytes)) {
        auto count = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(count & 0xff);
            count >>= 8;
        }
    }
    return hexBytes(bytes, sizeof bytes);
}

// The media folder: made with its parents, the last level private to the user.
std::string mediaFolder() {
    // With no app data directory, the folder is the relative path "output", resolved against the
    // current working directory.
    const std::string data = platform::appDataDir();
    const std::string folder = data.empty() ? std::string("output") : data + "/output";
    std::error_code ec;
    // The mode is set only when this call created the folder; an existing folder keeps whatever
    // permissions it already has.
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (!ec) ::chmod(folder.c_str(), 0700);
    }
    return folder;
}

// Local time is formatted as YYYYmmdd_HHMMSS, 15 characters, which fits the 32-byte buffer with
// room for the terminator.
std::string localStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// This returns wall-clock milliseconds since the epoch, used only for the queue's created_at;
// durations elsewhere use steadyNs_ and steadyMs_.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- names and ids

std::string App::mediaNonce() {
    // The nonce is computed once per process on the first call (function-local static
    // initialisation is thread-safe). Every file from one run shares it, and the counter tells
    // those files apart.
    static const std::string nonce = makeNonce();
    return nonce;
}

// Names take the form stem_stamp_nonce_n.jpg; the counter keeps two saves in the same second from
// colliding.
std::string App::mediaFilePath(const std::string& stem) {
    const std::string folder = mediaFolder();
    const uint32_t n = g_still_counter.fetch_add(1);
    return folder + "/" + stem + "_" + localStamp() + "_" + mediaNonce() + "_" + std::to_string(n) + ".jpg";
}

std::string App::makeUploadId(const std::string& path) {
    static std::mutex mu;
    // One generator serves the whole process and is seeded from random_device on first use. The
    // mutex covers both the seeding and every draw.
    static std::mt19937 gen;
    static bool seeded = false;
    static const char* digits = "0123456789abcdef";
    std::string suffix;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!seeded) {
            std::random_device device;
            gen.seed(device());
            seeded = true;
        }
        // The suffix is eight hex digits, each taken from the low four bits of one draw.
        for (int i = 0; i < 8; ++i) suffix.push_back(digits[gen() & 0x0f]);
    }
    // The id is the file name without folder or extension, plus the suffix:
    // "/x/img_decoded_a_3.jpg" gives "img_decoded_a_3-" followed by 8 hex digits.
    return std::filesystem::path(path).stem().string() + "-" + suffix;
}

// ---- recordings and stills

void App::startRecording(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    // A second start during a recording, or a start with no open camera, is ignored, so a file
    // source is never recorded.
    if (recording_ || !camera_open_) return;
    cv::Size size(camera_.width(), camera_.height());
    // Once a frame has been shown, the preview's dimensions replace the camera's reported ones as
    // the clip size.
    if (!preview_.empty()) size = cv::Size(preview_.cols, preview_.rows);
    // Each clip gets a new session number; handleRecorderFailureLocked_ aborts the clip only when
    // the recorder reports this exact number as failed.
    ++recording_session_;
    if (recorder_) recorder_->openVideo(recording_session_, path, size, kClipFps);
    // The flag is set even when there is no recorder, so the clip still times out and ends through
    // finishRecordingLocked_.
    recording_ = true;
    // This start time feeds both the 60-second cut in recordingLocked_ and the duration reported
    // when the clip finishes.
    recording_start_ns_ = steadyNs_();
    recording_path_ = path;
    // Only codes read during this clip belong to it.
    last_decoded_uin_.clear();
    last_decoded_ms_ = 0;
}

void App::stopRecording() {
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_) finishRecordingLocked_();
}

bool App::isRecording() {
    std::lock_guard<std::mutex> lock(mu_);
    return recording_;
}

void App::finishRecordingLocked_() {
    recording_ = false;
    std::string path = std::move(recording_path_);
    // A moved-from string is valid but unspecified, so it is cleared explicitly.
    recording_path_.clear();
    // captureLocked_ also calls this on camera loss when no clip is running; with no path, nothing
    // is closed or reported.
    if (path.empty()) return;
    record::UploadMeta meta;
    meta.source = "recording";
    meta.decoded_uin = last_decoded_uin_;
    // Since startRecording cleared the last UIN, the outcome says whether any code was read during
    // this clip.
    meta.outcome = last_decoded_uin_.empty() ? "no_decode" : "decoded";
    meta.content_type = "video/x-msvideo";
    meta.is_video = true;
    // Nanoseconds are truncated to whole milliseconds: 12,345,678,901 ns gives 12345 ms.
    meta.duration_ms = (steadyNs_() - recording_start_ns_) / 1000000;
    meta.session_id = recording_session_;
    // A negative confidence means there is none; enqueueFromRecorderUnlocked_ then leaves
    // detector_confidence out of the upload context.
    meta.detector_confidence = -1.0f;
    if (recorder_) recorder_->closeVideo(path, meta, false);
}

void App::takeScreenshot(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    // In Confirm, the frozen confirm frame and the pending UIN are used, so the screenshot matches
    // what the operator is deciding on.
    const bool confirming = state_ == State::Confirm;
    const cv::Mat frame = confirming ? confirm_frame_ : preview_;
    if (frame.empty() || !recorder_) return;
    record::UploadMeta meta;
    meta.source = "screenshot";
    meta.outcome = confirming ? "confirm" : "scanning";
    meta.decoded_uin = confirming ? pending_uin_ : (recording_ ? last_decoded_uin_ : std::string());
    meta.content_type = "image/png";
    recorder_->saveImage(path, frame, meta);
}

// The confidence hold calls this with mu_ held; mediaFilePath gives the still a name distinct from
// every other save.
void App::saveConfidenceFrameLocked_(const cv::Mat& image, float confidence) {
    if (image.empty() || !recorder_) return;
    record::UploadMeta meta;
    meta.source = "confidence_hold";
    meta.outcome = "not_decoded";
    meta.content_type = "image/jpeg";
    meta.detector_confidence = confidence;
    recorder_->saveImage(mediaFilePath("img_confident"), image, meta);
}

void App::saveDecodedFrameLocked_(const cv::Mat& image, const std::string& uin) {
    if (image.empty() || !recorder_) return;
    record::UploadMeta meta;
    meta.source = "decoded_frame";
    meta.outcome = "decoded";
    meta.decoded_uin = uin;
    meta.content_type = "image/jpeg";
    recorder_->saveImage(mediaFilePath("img_decoded"), image, meta);
}

std::string App::lastDecodedUIN() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_decoded_uin_;
}

int64_t App::lastDecodedAgeMs() {
    std::lock_guard<std::mutex> lock(mu_);
    // -1 means no code is held, including just after a recording starts and clears it; otherwise
    // the age is in steady-clock milliseconds.
    if (last_decoded_uin_.empty()) return -1;
    return steadyMs_() - last_decoded_ms_;
}

// ---- uploads

void App::enqueueFromRecorderUnlocked_(const std::string& path, const record::UploadMeta& meta, bool ok) {
    // The source policy is checked before mu_ is taken, so a blocked source costs no lock.
    if (!upload::isAllowedUploadSource(meta.source)) {
        slog("[App] upload blocked by source policy: %s\n", meta.source.c_str());
        return;
    }
    upload::UploadQueue* queue = nullptr;
    upload::UploadWorker* worker = nullptr;
    bool consent = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue = upload_queue_.get();
        worker = upload_worker_.get();
        consent = upload_consent_;
    }
    // Files are written either way; only consent sends them anywhere.
    if (!queue || !ok || !consent) return;
    nlohmann::json extra = {{"source", meta.source}, {"outcome", meta.outcome}, {"decoded_uin", meta.decoded_uin}};
    // Recordings carry -1 and so omit this key, while confidence-hold stills include their score.
    if (meta.detector_confidence >= 0.0f) extra["detector_confidence"] = static_cast<double>(meta.detector_confidence);
    enqueueUploadUnlocked_(queue, worker, path, meta.is_video ? upload::Category::video : upload::Category::scan,
                           meta.content_type, meta.duration_ms, extra);
}

bool App::enqueueUploadUnlocked_(upload::UploadQueue* queue, upload::UploadWorker* worker, const std::string& path,
                                 upload::Category category, const std::string& contentType, int64_t durationMs,
                                 const nlohmann::json& extra) {
    // The method returns false and queues nothing for an empty path, a missing queue, a file that
    // cannot be stat'ed, an oversized file or a refusal by the queue.
    if (path.empty() || queue == nullptr) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const auto size = static_cast<int64_t>(st.st_size);
    if (size > kMaxUploadBytes) {
        std::fprintf(stderr, "[App] upload dropped (> limit): %s (%lld bytes)\n", path.c_str(),
                     static_cast<long long>(size));
        return false;
    }
    nlohmann::json context = {{"os", diag::collectOsVersion()}, {"app_version", kProductVersion}};
    // Keys in extra overwrite os and app_version when the names match; an extra that is not an
    // object adds nothing.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) context[it.key()] = it.value();

    upload::UploadItem item;
    // Each call draws a fresh suffix, so queuing the same path twice gives two different ids.
    item.id = makeUploadId(path);
    item.file_path = path;
    item.category = category;
    item.content_type = contentType;
    item.size_bytes = size;
    item.duration_ms = durationMs;
    item.capture_context = std::move(context);
    item.status = "pending";
    item.attempts = 0;
    item.created_at = wallMs();
    // The queue refuses an item past its pending cap or with text it cannot store.
    if (!queue->enqueue(item)) return false;
    // The worker is woken only after the item is stored, so it finds the item when it wakes.
    if (worker) worker->notify();
    return true;
}

App::UploadStatus App::uploadStatus() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!upload_worker_) return {};
    const upload::UploadProgress p = upload_worker_->progress();
    return {p.pending, p.busy};
}

void App::submitTelemetry(nlohmann::json record, bool coalesce) {
    std::lock_guard<std::mutex> lock(mu_);
    if (upload_worker_) upload_worker_->submitTelemetry(std::move(record), coalesce);
}

}  // namespace orvel
