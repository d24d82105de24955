/*
 * Runs the live camera: open chooses the development camera when fakeBackendSelected, otherwise
 * opens the index through OpenCV's V4L2 backend, sets the format and exposure, reads back the real
 * size and starts a reader thread. The reader keeps one frame slot under frame_mutex_, overwriting
 * any frame not yet taken, and read moves the frame out of that slot. While the reader runs,
 * exposure changes reach it through exposure_pending_ and are applied between reads. close and the
 * real-camera branch of open join the reader before releasing the capture; open, close, read and
 * the getters serialise on device_mutex_.
 */
#include "source/camera_source.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "source/detail/capture_values.h"
#include "source/fake_camera.h"
#include "source/linuxcam.h"

namespace orvel::source {

namespace {

// Counted consecutively by the reader; any successful read resets the count to zero.
constexpr int kLostAfterFailures = 30;
constexpr double kDefaultExposure = -5.0;  // 1/32 s
constexpr double kManualExposureMenu = 1.0;  // V4L2_EXPOSURE_MANUAL
constexpr double kReadbackTolerance = 0.001;

// The format attribute lets the compiler check the printf arguments at every call.
void camLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

void camLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// Read again on every exposure write, not cached; non-numeric text gives atof's 0, which is
// written as it stands.
double autoExposureValue() {
    const char* v = std::getenv("ORVEL_CAM_AUTOEXP");
    return v ? std::atof(v) : kManualExposureMenu;
}

// Read once, by the constructor; non-numeric text gives e = 0, which v4l2Exposure turns into 10000
// units (one second).
double initialExposure() {
    const char* v = std::getenv("ORVEL_CAM_EXPOSURE");
    return v ? std::atof(v) : kDefaultExposure;
}

}  // namespace

// Reads the environment on every call, so a value changed while running counts at the next check.
bool envFlag(const char* name) {
    return detail::envFlagValue(std::getenv(name));
}

// Only these two exact spellings match; "Fake" keeps the real V4L2 path.
bool fakeBackendSelected() {
    const char* v = std::getenv("ORVEL_CAM_BACKEND");
    return v && (std::strcmp(v, "fake") == 0 || std::strcmp(v, "FAKE") == 0);
}

CameraSource::CameraSource() : requested_exposure_(initialExposure()) {}

CameraSource::~CameraSource() {
    close();
}

// Every real device gets the same fixed likely_webcam and likely_virtual values; linuxcam's index
// is the one open takes.
std::vector<CameraInfo> CameraSource::listDevicesFast() {
    if (fakeBackendSelected()) return FakeCamera::devices();
    std::vector<CameraInfo> out;
    for (const auto& d : linuxcam::enumerate()) {
        CameraInfo info;
        info.index = d.index;
        info.name = d.name;
        info.unique_id = d.unique_id;
        info.likely_webcam = true;
        info.likely_virtual = false;
        out.push_back(std::move(info));
    }
    return out;
}

bool CameraSource::open(int index, int width, int height) {
    if (fakeBackendSelected()) {
        // close takes device_mutex_ itself and std::mutex is not recursive, so it has to run
        // before the lock below.
        close();
        std::lock_guard lock(device_mutex_);
        auto fake = std::make_unique<FakeCamera>();
        if (fake->open()) {
            width_ = fake->frameWidth();
            height_ = fake->frameHeight();
            // Any index is accepted and remembered as it is: the development camera has one device
            // only.
            device_index_ = index;
            kind_ = kFake;
            fake_ = std::move(fake);
            return true;
        }
        kind_ = kNone;
        device_index_ = -1;
        width_ = 0;
        height_ = 0;
        return false;
    }

    std::lock_guard lock(device_mutex_);
    linuxcam::requestAccess(index);
    // The reader uses capture_, so it must be joined before the capture is released or reopened.
    stopReaderLocked();
    // Drops a development camera left from an earlier open; its destructor runs its close.
    fake_.reset();
    // Releases when either the flag or the capture itself reports open; exchange clears the flag
    // in the same step.
    if (capture_open_.exchange(false) || capture_.isOpened()) capture_.release();

    camLog("[cam] capture_.open(%s) index=%d...\n", "V4L2", index);
    bool opened = false;
    // A negative index is never passed to OpenCV and takes the failure path below.
    if (index >= 0) {
        try {
            opened = capture_.open(index, cv::CAP_V4L2) && capture_.isOpened();
        } catch (const cv::Exception&) {
            opened = false;
        }
    }
    camLog("[cam] capture_.open(%s) returned %d\n", "V4L2", opened ? 1 : 0);
    // On failure every field is left as close leaves it, so deviceIndex() reports -1.
    if (!opened) {
        capture_.release();
        kind_ = kNone;
        device_index_ = -1;
        width_ = 0;
        height_ = 0;
        return false;
    }

    // Format, then exposure, then the size readback: the driver may pick a size other than the one
    // asked for, and width_/height_ hold what it reports (0 when unreadable).
    negotiateCaptureFormat(width, height);
    applyCameraExposure(requested_exposure_.load());
    width_ = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_WIDTH));
    height_ = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_HEIGHT));
    device_index_ = index;
    kind_ = kOpenCv;
    capture_open_ = true;
    camLog("[cam] opened backend=OpenCV %s index=%d actual=%dx%d\n", "V4L2", index, width_, height_);
    // capture_open_ is set before the reader starts, so read and setExposure see the capture as
    // open as soon as frames can arrive.
    startOpenCvReaderLocked();
    return true;
}

// Size is asked for only together with MJPG and a fixed 30 fps; the negotiated values are logged
// either way.
void CameraSource::negotiateCaptureFormat(int width, int height) {
    const bool noMjpg = envFlag("ORVEL_CAM_NO_MJPG");
    if (!noMjpg) {
        capture_.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
        capture_.set(cv::CAP_PROP_FRAME_WIDTH, width);
        capture_.set(cv::CAP_PROP_FRAME_HEIGHT, height);
        capture_.set(cv::CAP_PROP_FPS, 30);
    }
    const uint32_t fourcc = detail::captureFourcc(capture_.get(cv::CAP_PROP_FOURCC));
    const int32_t w = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_WIDTH));
    const int32_t h = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_HEIGHT));
    const double fps = detail::captureFps(capture_.get(cv::CAP_PROP_FPS));
    camLog("%s", detail::negotiatedLine(w, h, fourcc, fps, noMjpg).c_str());
}

// Called only by open, with the device mutex held and before the reader starts, so capture_ is
// used directly here.
void CameraSource::applyCameraExposure(double e) {
    camLog("[cam] exposure before: auto=%.3f exposure=%.3f gain=%.3f brightness=%.3f\n",
           capture_.get(cv::CAP_PROP_AUTO_EXPOSURE), capture_.get(cv::CAP_PROP_EXPOSURE),
           capture_.get(cv::CAP_PROP_GAIN), capture_.get(cv::CAP_PROP_BRIGHTNESS));
    if (envFlag("ORVEL_CAM_NO_EXPOSURE")) {
        camLog("[cam] ORVEL_CAM_NO_EXPOSURE: exposure left untouched\n");
        return;
    }
    const double autoexp = autoExposureValue();
    const double units = detail::v4l2Exposure(e);
    capture_.set(cv::CAP_PROP_AUTO_EXPOSURE, autoexp);
    capture_.set(cv::CAP_PROP_EXPOSURE, units);
    // Gain is written only when the variable exists; non-numeric text writes 0.
    if (const char* gain = std::getenv("ORVEL_CAM_GAIN")) capture_.set(cv::CAP_PROP_GAIN, std::atof(gain));
    const double autoBack = capture_.get(cv::CAP_PROP_AUTO_EXPOSURE);
    const double expBack = capture_.get(cv::CAP_PROP_EXPOSURE);
    const double gainBack = capture_.get(cv::CAP_PROP_GAIN);
    camLog("[cam] exposure after:  auto=%.3f exposure=%.3f gain=%.3f (set autoexp=%.3f exp=%.3f)\n", autoBack,
           expBack, gainBack, autoexp, units);
    // A device that limits the value reads back something else, e.g. asked 312 and read back 250
    // gives this warning.
    if (std::fabs(expBack - units) > kReadbackTolerance) {
        camLog("[cam] WARNING: exposure clamped by device: asked %.3f, got %.3f (device range limit — frame may "
               "be black)\n",
               units, expBack);
    }
    // A negative readback is taken as the device not reporting the control at all.
    if (autoBack < 0.0) {
        camLog("[cam] WARNING: device does not report AUTO_EXPOSURE (readback %.3f) — manual mode applied blind\n",
               autoBack);
    }
}

// Runs on the reader thread or, with no reader running, from setExposure; unlike
// applyCameraExposure it writes no gain and leaves the ORVEL_CAM_NO_EXPOSURE check to its callers.
void CameraSource::applyExposureNow(double e) {
    const double units = detail::v4l2Exposure(e);
    capture_.set(cv::CAP_PROP_AUTO_EXPOSURE, autoExposureValue());
    capture_.set(cv::CAP_PROP_EXPOSURE, units);
    const double back = capture_.get(cv::CAP_PROP_EXPOSURE);
    camLog("[cam] setExposure(%.3f) -> readback=%.3f%s\n", units, back,
           std::fabs(back - units) > kReadbackTolerance ? "  (CLAMPED by device)" : "");
}

// Does nothing without a thread; stop_ stays true after the join until startOpenCvReaderLocked
// clears it.
void CameraSource::stopReaderLocked() {
    if (!reader_.joinable()) return;
    stop_ = true;
    reader_.join();
}

// Clears loss, pending exposure and the slot so nothing from an earlier device or run is handed
// out.
void CameraSource::startOpenCvReaderLocked() {
    stopReaderLocked();
    stop_ = false;
    lost_ = false;
    exposure_pending_ = false;
    {
        std::lock_guard lock(frame_mutex_);
        latest_.release();
        new_frame_ = false;
    }
    reader_ = std::thread([this] { cameraReaderLoop(); });
}

void CameraSource::cameraReaderLoop() {
    int failures = 0;
    while (!stop_) {
        // Applied here, between reads, so only this thread touches capture_ while the reader runs.
        if (exposure_pending_.exchange(false) && !envFlag("ORVEL_CAM_NO_EXPOSURE")) {
            applyExposureNow(requested_exposure_.load());
        }
        cv::Mat frame;
        if (!detail::readFreshFrame(capture_, frame)) {
            // After loss the thread ends but stays joinable until stopReaderLocked joins it; read
            // returns false until the next open.
            if (++failures >= kLostAfterFailures) {
                camLog("[cam] OpenCV reader: %d read failures in a row — device lost\n", kLostAfterFailures);
                lost_ = true;
                return;
            }
            // The short pause keeps a failing device from spinning a core.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        failures = 0;
        std::lock_guard lock(frame_mutex_);
        // Checked under the lock: switching capture off drops the frame in hand,
        // and one read before the switch must not be published after it.
        if (capture_enabled_) {
            latest_ = std::move(frame);
            new_frame_ = true;
        }
    }
}

// The development camera is read directly; the OpenCV path only takes what the reader left in the
// slot.
bool CameraSource::read(cv::Mat& frame) {
    std::lock_guard lock(device_mutex_);
    if (kind_ == kFake && fake_) {
        if (!fake_->read(frame)) return false;
        width_ = frame.cols;
        height_ = frame.rows;
        return true;
    }
    if (kind_ != kOpenCv || !capture_open_ || lost_) return false;
    std::lock_guard frameLock(frame_mutex_);
    if (!new_frame_) return false;
    // The slot is reset to an empty image after the move so the same buffer cannot be handed out
    // twice.
    frame = std::move(latest_);
    latest_ = cv::Mat();
    new_frame_ = false;
    // width_ and height_ follow the last frame handed out, not only the size negotiated at open.
    width_ = frame.cols;
    height_ = frame.rows;
    return !frame.empty();
}

// Can be called on a closed source (the destructor always calls it); it then only resets the
// fields.
void CameraSource::close() {
    camLog("[CameraSource::close] taking mutex...\n");
    std::lock_guard lock(device_mutex_);
    camLog("[CameraSource::close] mutex taken\n");
    if (kind_ == kFake) {
        fake_.reset();
        kind_ = kNone;
        camLog("[CameraSource::close] fake closed\n");
    } else {
        stopReaderLocked();
        if (capture_open_.exchange(false) || capture_.isOpened()) {
            camLog("[CameraSource::close] calling capture_.release()...\n");
            capture_.release();
            camLog("[CameraSource::close] capture_.release() returned\n");
        }
        fake_.reset();
        kind_ = kNone;
        camLog("[CameraSource::close] done\n");
    }
    device_index_ = -1;
    width_ = 0;
    height_ = 0;
}

int32_t CameraSource::deviceIndex() {
    std::lock_guard lock(device_mutex_);
    return device_index_;
}

int32_t CameraSource::width() {
    std::lock_guard lock(device_mutex_);
    return width_;
}

int32_t CameraSource::height() {
    std::lock_guard lock(device_mutex_);
    return height_;
}

bool CameraSource::usesPolledRead() {
    std::lock_guard lock(device_mutex_);
    return kind_ != kNone;
}

// The value is stored before the try-lock, so a call that finds the mutex busy still changes what
// the next open applies.
void CameraSource::setExposure(double e) {
    requested_exposure_ = e;
    std::unique_lock lock(device_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // applied at the next open
    if (kind_ == kFake || !capture_open_ || envFlag("ORVEL_CAM_NO_EXPOSURE")) return;
    // A live reader picks the request up at its next round; after a loss, or with no reader, it is
    // applied here directly.
    if (reader_.joinable() && !lost_) {
        exposure_pending_ = true;
    } else {
        applyExposureNow(e);
    }
}

double CameraSource::exposure() const {
    return requested_exposure_.load();
}

// For the real camera the reader keeps reading but stops publishing; switching off also empties
// the slot.
void CameraSource::setFrameCaptureEnabled(bool enabled) {
    std::lock_guard lock(device_mutex_);
    if (kind_ == kFake && fake_) {
        fake_->setCaptureEnabled(enabled);
        return;
    }
    std::lock_guard frameLock(frame_mutex_);
    capture_enabled_ = enabled;
    if (!enabled) {
        latest_ = cv::Mat();
        new_frame_ = false;
    }
}

// Each true consumes the trigger file, so one appearance of the file gives one snap.
bool CameraSource::pollHardwareSnap() {
    std::lock_guard lock(device_mutex_);
    return kind_ == kFake && fake_ ? fake_->pollSnap() : false;
}

bool CameraSource::hasHardwareSnap() {
    std::lock_guard lock(device_mutex_);
    return kind_ == kFake && fake_ != nullptr;
}

}  // namespace orvel::source

namespace orvel::platform {

int32_t queryCameraPrivacy() {
    return 0;
}

bool cameraPrivacySettingsAvailable() {
    return false;
}

bool openCameraPrivacySettings() {
    return false;
}

}  // namespace orvel::platform
