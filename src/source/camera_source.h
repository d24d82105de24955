#pragma once
// The live camera: device listing, opening with the microscope's format and a
// fixed manual exposure, and a reader thread that keeps only the newest frame.
//
// Cameras open through OpenCV's V4L2 backend only (another backend could ignore
// the format and exposure asked for). With ORVEL_CAM_BACKEND "fake" or "FAKE"
// the development camera (FakeCamera) is listed and opened instead.
//
// Exposure is asked for on the scale the screens use: e is log2 of the exposure
// time in seconds (-5 = 1/32 s). V4L2 counts exposure in 100 µs units, so the
// device is given 2^e * 10000 (312 for -5), and AUTO_EXPOSURE takes its menu
// value (1 manual, 3 aperture priority).
//
// Environment (flags per envFlag):
//   ORVEL_CAM_BACKEND       "fake"/"FAKE": the development camera
//   ORVEL_CAM_EXPOSURE      initial requested exposure e (read once, at construction)
//   ORVEL_CAM_NO_MJPG       flag: do not ask for format, size and fps
//   ORVEL_CAM_NO_EXPOSURE   flag: never touch exposure
//   ORVEL_CAM_AUTOEXP       value written to AUTO_EXPOSURE before a manual exposure (default 1)
//   ORVEL_CAM_GAIN          when present, value written to GAIN
//
// Locks: the device mutex serialises open, close, read and the flags; the frame
// mutex alone guards the newest-frame slot between the reader thread and read
// (order: device mutex, then frame mutex). The reader never takes the device mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "source/camera_info.h"

namespace orvel::source {

class FakeCamera;

// A flag variable is set when its value, trimmed and lower-cased, is not empty,
// "0", "no" or "false".
bool envFlag(const char* name);

// ORVEL_CAM_BACKEND selects the development camera.
bool fakeBackendSelected();

class CameraSource {
public:
    CameraSource();
    ~CameraSource();
    CameraSource(const CameraSource&) = delete;
    CameraSource& operator=(const CameraSource&) = delete;

    // Opens the device that listDevicesFast() listed with this index and starts
    // the reader; false (and deviceIndex() -1) when it cannot be opened.
    bool open(int index, int width, int height);
    void close();
    // The newest frame not handed out yet (a freshly allocated image); false when
    // there is none, when no camera is open or after the device was lost.
    bool read(cv::Mat& frame);
    int32_t deviceIndex();
    int32_t width();
    int32_t height();

    // The video devices (or the development camera); takes no lock.
    static std::vector<CameraInfo> listDevicesFast();

    // True while a camera of any kind is open: a read miss only means "no new frame yet".
    bool usesPolledRead();

    // Stores the requested exposure and applies it when the device is free.
    void setExposure(double e);
    double exposure() const;

    void setFrameCaptureEnabled(bool enabled);
    // One press of the development camera's snap trigger; false for real cameras.
    bool pollHardwareSnap();
    bool hasHardwareSnap();

    // (Re)starts the reader thread; the caller holds the device mutex.
    void startOpenCvReaderLocked();

private:
    friend struct CameraSourceTestAccess;  // holds the device mutex in tests
    enum Kind : int32_t { kNone = 0, kOpenCv = 2, kFake = 3 };

    void stopReaderLocked();
    void negotiateCaptureFormat(int width, int height);
    void applyCameraExposure(double e);
    void applyExposureNow(double e);
    void cameraReaderLoop();

    cv::VideoCapture capture_;
    int32_t kind_ = kNone;
    std::unique_ptr<FakeCamera> fake_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::atomic<bool> capture_enabled_{true};
    std::atomic<bool> exposure_pending_{false};
    // The capture's open state, readable while the reader thread uses the capture.
    std::atomic<bool> capture_open_{false};
    std::mutex frame_mutex_;
    cv::Mat latest_;
    bool new_frame_ = false;
    int32_t device_index_ = -1;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::atomic<double> requested_exposure_;
    std::mutex device_mutex_;
};

}  // namespace orvel::source

namespace orvel::platform {

// Camera privacy on this platform: access is always allowed and there is no
// settings page to open.
int32_t queryCameraPrivacy();                // 0 = allowed
bool cameraPrivacySettingsAvailable();       // false
bool openCameraPrivacySettings();            // false, does nothing

}  // namespace orvel::platform
