/*
 * Passes App camera states 1 to 3 through unchanged and maps everything else to Closed.
 */
#include "daemon/scan_host.h"

namespace orvel::gui {

int cameraOpenStateCode(int appValue) {
    return appValue >= kCameraOpening && appValue <= kCameraFailed ? appValue : kCameraClosed;
}

}  // namespace orvel::gui
