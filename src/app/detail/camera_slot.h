#pragma once
// The App's camera: the device that feeds the tick, replaced as a whole when a
// new one has opened. Each open builds its own CameraSource off the main
// thread; only a finished open is installed, so nothing on the main thread ever
// waits behind a slow device. The exposure and the capture switch carry over to
// the next device.

#include <cstdint>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>

#include "source/camera_source.h"

namespace orvel::app::detail {

class CameraSlot {
public:
    CameraSlot() : cam_(std::make_shared<source::CameraSource>()) {}

    // A closed source that will open with this slot's exposure.
    std::shared_ptr<source::CameraSource> makeFresh() const {
        auto fresh = std::make_shared<source::CameraSource>();
        std::lock_guard<std::mutex> lock(mu_);
        if (exposure_set_) fresh->setExposure(exposure_);
        return fresh;
    }
    // Makes `fresh` the current device; returns the one it replaces.
    std::shared_ptr<source::CameraSource> install(std::shared_ptr<source::CameraSource> fresh) {
        std::lock_guard<std::mutex> lock(mu_);
        std::swap(cam_, fresh);
        return fresh;
    }
    std::shared_ptr<source::CameraSource> current() const {
        std::lock_guard<std::mutex> lock(mu_);
        return cam_;
    }

    bool read(cv::Mat& frame) { return current()->read(frame); }
    void close() { current()->close(); }
    int32_t deviceIndex() { return current()->deviceIndex(); }
    int32_t width() { return current()->width(); }
    int32_t height() { return current()->height(); }
    void setExposure(double e) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            exposure_ = e;
            exposure_set_ = true;
        }
        current()->setExposure(e);
    }
    double exposure() const { return current()->exposure(); }
    void setFrameCaptureEnabled(bool enabled) { current()->setFrameCaptureEnabled(enabled); }
    bool pollHardwareSnap() { return current()->pollHardwareSnap(); }
    bool hasHardwareSnap() { return current()->hasHardwareSnap(); }

private:
    mutable std::mutex mu_;
    std::shared_ptr<source::CameraSource> cam_;
    double exposure_ = 0.0;
    bool exposure_set_ = false;
};

}  // namespace orvel::app::detail
