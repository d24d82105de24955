/*
 * Each IScanHost operation here is a single forward to the held App. Camera and file actions pass
 * straight through. The App's atomic flags giisReady, giisLookupsEnabled and daemonOwnsCamera are
 * loaded or stored directly. Nothing is cached, so every answer reflects the App at the moment of
 * the call.
 */
#include "daemon/app_scan_host.h"

namespace orvel::gui {

// A pending confirmation means exactly that the App is in its Confirm state; any other state reads
// as false.
bool AppScanHost::isConfirmPending() { return app_.state() == App::State::Confirm; }
std::string AppScanHost::currentUIN() { return app_.currentUIN(); }
void AppScanHost::confirm() { app_.confirm(); }
void AppScanHost::dismiss() { app_.dismiss(); }
uint64_t AppScanHost::confirmCount() { return app_.confirmCount(); }
App::ConfirmedGiis AppScanHost::lastConfirmedGiis() { return app_.lastConfirmedGiis(); }
bool AppScanHost::isGiisReady() { return app_.giisReady.load(); }
giis::GIISInfo AppScanHost::giisInfo() { return app_.giisInfo(); }
void AppScanHost::setGiisLookupEnabled(bool enabled) { app_.giisLookupsEnabled.store(enabled); }

void AppScanHost::openCamera(int index, int width, int height) { app_.openCamera(index, width, height); }
void AppScanHost::closeCamera() { app_.closeCamera(); }
bool AppScanHost::isCameraOpen() { return app_.isCameraOpen(); }

int AppScanHost::cameraOpenState() {
    // The App's open-state enum is cast to int and passed through cameraOpenStateCode, so callers
    // get that mapped code rather than the enum's raw value.
    return cameraOpenStateCode(static_cast<int>(app_.cameraOpenState()));
}

std::vector<source::CameraInfo> AppScanHost::listCamerasFast() { return app_.listCamerasFast(); }

// The daemon's choice is remembered, but never as the operator's own.
void AppScanHost::rememberCameraSelection(const source::CameraInfo& device) {
    app_.rememberCameraSelection(device, false);
}

bool AppScanHost::pollHardwareSnap() { return app_.pollHardwareSnap(); }
bool AppScanHost::hasHardwareSnap() { return app_.hasHardwareSnap(); }
void AppScanHost::setCameraFrameCaptureEnabled(bool enabled) { app_.setCameraFrameCaptureEnabled(enabled); }
void AppScanHost::setDaemonOwnsCamera(bool owns) { app_.daemonOwnsCamera.store(owns); }
bool AppScanHost::openFile(const std::string& path) {
    // Success is read back from isFileOpen after the call; whatever openFile itself returns is not
    // used.
    app_.openFile(path);
    return app_.isFileOpen();
}
void AppScanHost::closeFile() { app_.closeFile(); }

}  // namespace orvel::gui
