#pragma once
// The narrow interface through which daemon mode drives the application
// core. Every operation is called on the main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"
#include "giis/card.h"
#include "source/camera_info.h"

namespace orvel::gui {

// Camera open states as the scan host reports them.
inline constexpr int kCameraClosed = 0;
inline constexpr int kCameraOpening = 1;
inline constexpr int kCameraOpen = 2;
inline constexpr int kCameraFailed = 3;

// The App's camera open state as 0 Closed, 1 Opening, 2 Open, 3 Failed; any
// other value is reported as Closed.
int cameraOpenStateCode(int appValue);

class IScanHost {
public:
    virtual ~IScanHost() = default;
    virtual bool isConfirmPending() = 0;          // a recognised UIN awaits confirmation
    virtual std::string currentUIN() = 0;         // empty outside Confirm
    virtual void confirm() = 0;                   // as the operator's confirmation
    virtual void dismiss() = 0;                   // leave Confirm without recording
    virtual uint64_t confirmCount() = 0;
    virtual App::ConfirmedGiis lastConfirmedGiis() = 0;
    virtual bool isGiisReady() = 0;
    virtual giis::GIISInfo giisInfo() = 0;        // the registry result of the current UIN
    virtual void setGiisLookupEnabled(bool enabled) = 0;
    virtual void openCamera(int index, int width, int height) = 0;  // asynchronous
    virtual void closeCamera() = 0;
    virtual bool isCameraOpen() = 0;
    virtual int cameraOpenState() = 0;            // kCameraClosed .. kCameraFailed
    virtual std::vector<source::CameraInfo> listCamerasFast() = 0;
    virtual void rememberCameraSelection(const source::CameraInfo& device) = 0;  // not the operator's own choice
    virtual bool pollHardwareSnap() = 0;          // true once per snap-button press
    virtual bool hasHardwareSnap() = 0;
    virtual void setCameraFrameCaptureEnabled(bool enabled) = 0;
    virtual void setDaemonOwnsCamera(bool owns) = 0;
    virtual bool openFile(const std::string& path) = 0;  // false when it did not open
    virtual void closeFile() = 0;
};

}  // namespace orvel::gui
