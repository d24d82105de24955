/*
 * Plays a video file as a camera: open resolves and opens the file through the FFmpeg helpers,
 * deletes a stale trigger file and starts a playback thread. The thread waits on wake_ until each
 * tick, decodes the next frame (rewinding at the end), and stores it as the newest frame under
 * mutex_; read copies it out once. close sets stop_ under the mutex and notifies, so the waiting
 * thread wakes at once, then joins it before releasing the capture. pollSnap deletes the trigger
 * file and reports a snap when there was one to delete.
 */
#include "source/fake_camera.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/detail/atomic_file.h"
#include "source/app_data_dir.h"
#include "source/detail/capture_values.h"
#include "source/detail/video_file.h"

namespace orvel::source {

namespace {

void fakeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text longer than 1023 bytes is cut off by vsnprintf.
void fakeLog(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[cam:fake] %s\n", text);
    std::fflush(stderr);
}

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A failure to create the folder is ignored and the path is still returned.
std::string defaultTriggerPath() {
    const std::string dir = platform::appDataDir();
    if (dir.empty()) return {};
    try {
        orvel::detail::createFolders(dir, 0700);
    } catch (const std::exception&) {
        // The trigger is still polled there; it just cannot appear until the folder does.
    }
    return dir + "/fake_snap.trigger";
}

// Deletes the trigger only when it is a regular file: a folder or a symlink
// given as the trigger path is never removed. True when a file was deleted.
bool removeTriggerFile(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symlink is never a regular file here and stays in place.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

FakeCamera::~FakeCamera() {
    close();
}

// The one entry keeps the default likely_webcam and likely_virtual values.
std::vector<CameraInfo> FakeCamera::devices() {
    CameraInfo info;
    info.index = 0;
    info.name = "ORVEL Fake Camera (Snap)";
    info.unique_id = "fake://orvel/snap-camera-0";
    return {info};
}

bool FakeCamera::open() {
    // Stops any earlier playback thread first, so a reopen never leaves two threads on capture_.
    close();
    const std::string video = envText("ORVEL_CAM_FAKE_VIDEO");
    if (video.empty()) {
        fakeLog("ORVEL_CAM_FAKE_VIDEO is not set — nothing to play");
        return false;
    }
    const auto resolved = detail::resolveVideoFile(video);
    // Paths the resolver refuses never reach FFmpeg; on either failure the capture is left
    // released.
    if (!resolved || !detail::openVideoFile(capture_, *resolved)) {
        capture_.release();
        fakeLog("cannot open video %s", video.c_str());
        return false;
    }
    video_path_ = *resolved;
    const int32_t w = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_WIDTH));
    const int32_t h = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_HEIGHT));
    const double fps = detail::playbackFps(std::getenv("ORVEL_CAM_FAKE_FPS"),
                                           detail::captureFps(capture_.get(cv::CAP_PROP_FPS)));

    std::string trigger = envText("ORVEL_CAM_FAKE_SNAP_FILE");
    if (trigger.empty()) trigger = defaultTriggerPath();
    // A trigger left from an earlier run is deleted before playback starts, so it cannot fire on
    // the first poll.
    if (!trigger.empty()) removeTriggerFile(trigger);

    {
        std::lock_guard lock(mutex_);
        width_ = w;
        height_ = h;
        fps_ = fps;
        trigger_path_ = trigger;
        new_frame_ = false;
        stop_ = false;
        latest_.release();
    }
    // Each open resumes playback, so a pause from before does not carry over.
    capture_enabled_ = true;
    open_ = true;
    thread_ = std::thread([this] { loop(); });
    fakeLog("opened %s %dx%d @%.1f fps; snap trigger: %s", video.c_str(), w, h, fps,
            trigger.empty() ? "<unavailable>" : trigger.c_str());
    return true;
}

void FakeCamera::loop() {
    using clock = std::chrono::steady_clock;
    double fps;
    {
        std::lock_guard lock(mutex_);
        fps = fps_;
    }
    // playbackFps never returns 0 or less, so the division is defined; at 30 fps the interval is
    // about 33.3 ms.
    const auto interval = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto next = clock::now();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Sleeps until the tick unless close sets stop_ first, which ends the thread without
            // another decode.
            wake_.wait_until(lock, next, [this] { return stop_; });
            if (stop_) return;
        }
        const auto t = clock::now();
        // While disabled no frame is decoded, so the file position holds still while the schedule
        // keeps advancing.
        if (capture_enabled_) {
            cv::Mat frame;
            if (detail::readLooping(capture_, video_path_, true, frame)) {
                std::lock_guard lock(mutex_);
                // Capture may have been switched off while the frame was decoded:
                // a frame held back must not turn up afterwards.
                if (capture_enabled_) {
                    latest_ = std::move(frame);
                    new_frame_ = true;
                    width_ = latest_.cols;
                    height_ = latest_.rows;
                }
            }
        }
        // A late round starts the schedule afresh instead of catching up in a burst.
        next = (next + interval < t) ? t + interval : next + interval;
    }
}

bool FakeCamera::read(cv::Mat& frame) {
    std::lock_guard lock(mutex_);
    if (!new_frame_ || latest_.empty()) return false;
    new_frame_ = false;
    // A clone, so the caller's image never shares a buffer with latest_; new_frame_ keeps the same
    // frame from being handed out twice.
    frame = latest_.clone();
    return !frame.empty();
}

void FakeCamera::setCaptureEnabled(bool enabled) {
    capture_enabled_ = enabled;
    // latest_ is kept, but clearing new_frame_ means read returns false until a new frame arrives.
    if (!enabled) {
        std::lock_guard lock(mutex_);
        new_frame_ = false;
    }
}

bool FakeCamera::pollSnap() {
    std::string trigger;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock so the filesystem calls run without holding it.
        trigger = trigger_path_;
    }
    if (trigger.empty()) return false;
    if (!removeTriggerFile(trigger)) return false;
    fakeLog("snap trigger fired");
    return true;
}

void FakeCamera::close() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so the thread cannot check the predicate and then miss the
            // notification.
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Every field is reset, so close is harmless before open or when called twice.
    open_ = false;
    if (capture_.isOpened()) capture_.release();
    std::lock_guard lock(mutex_);
    latest_.release();
    new_frame_ = false;
    stop_ = false;
    width_ = 0;
    height_ = 0;
}

int32_t FakeCamera::frameWidth() {
    std::lock_guard lock(mutex_);
    return width_;
}

int32_t FakeCamera::frameHeight() {
    std::lock_guard lock(mutex_);
    return height_;
}

double FakeCamera::fps() {
    std::lock_guard lock(mutex_);
    return fps_;
}

std::string FakeCamera::triggerPath() {
    std::lock_guard lock(mutex_);
    return trigger_path_;
}

}  // namespace orvel::source
