#pragma once
// The scan host over the application core: each operation forwards to one App,
// on the main thread. The host owns nothing and keeps no state of its own; the
// App must outlive it and every session that uses it.

#include "app/app.h"
#include "daemon/scan_host.h"

namespace orvel::gui {

class AppScanHost final : public IScanHost {
public:
    explicit AppScanHost(App& app) : app_(app) {}

    bool isConfirmPending() override;
    std::string currentUIN() override;
    void confirm() override;
    void dismiss() override;
    uint64_t confirmCount() override;
    App::ConfirmedGiis lastConfirmedGiis() override;
    bool isGiisReady() override;
    giis::GIISInfo giisInfo() override;
    void setGiisLookupEnabled(bool enabled) override;
    void openCamera(int index, int width, int height) override;
    void closeCamera() override;
    bool isCameraOpen() override;
    int cameraOpenState() override;
    std::vector<source::CameraInfo> listCamerasFast() override;
    void rememberCameraSelection(const source::CameraInfo& device) override;
    bool pollHardwareSnap() override;
    bool hasHardwareSnap() override;
    void setCameraFrameCaptureEnabled(bool enabled) override;
    void setDaemonOwnsCamera(bool owns) override;
    bool openFile(const std::string& path) override;
    void closeFile() override;

private:
    App& app_;
};

}  // namespace orvel::gui
