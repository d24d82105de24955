#pragma once
// The development camera: plays a video file in a loop at a fixed rate on its
// own thread, keeping only the newest frame like a real camera's reader, and
// emulates the microscope's snap button with a trigger file (one snap each
// time the file appears; the file is then deleted).
//
// Environment:
//   ORVEL_CAM_FAKE_VIDEO      video file to play (required; a regular file)
//   ORVEL_CAM_FAKE_FPS        playback rate when above 0 (else the file's own);
//                             rates outside 0..240 play at 30
//   ORVEL_CAM_FAKE_SNAP_FILE  trigger file; default "fake_snap.trigger" in the
//                             data folder (created), none without a data folder
//
// Lines go to standard error as "[cam:fake] " + text.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "source/camera_info.h"

namespace orvel::source {

class FakeCamera {
public:
    FakeCamera() = default;
    ~FakeCamera();
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    // The one device it lists: index 0, "ORVEL Fake Camera (Snap)".
    static std::vector<CameraInfo> devices();

    // (Re)opens on ORVEL_CAM_FAKE_VIDEO and starts playback; a trigger file left
    // from before is deleted so it does not fire.
    bool open();
    void close();
    // A copy of the newest frame not handed out yet; false between frames.
    bool read(cv::Mat& frame);
    // Pauses playback; disabling drops the frame not taken yet.
    void setCaptureEnabled(bool enabled);
    // True once per appearance of the trigger file (a regular file; it is deleted).
    bool pollSnap();

    int32_t frameWidth();
    int32_t frameHeight();
    double fps();
    std::string triggerPath();

    // The playback thread's body.
    void loop();

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    cv::Mat latest_;
    bool new_frame_ = false;
    bool stop_ = false;
    std::atomic<bool> capture_enabled_{true};
    bool open_ = false;
    cv::VideoCapture capture_;   // used by the playback thread only while it runs
    std::string video_path_;     // the resolved file
    std::string trigger_path_;
    double fps_ = 30.0;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

}  // namespace orvel::source
