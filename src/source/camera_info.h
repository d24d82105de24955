#pragma once
// One video device as the camera list shows it.

#include <cstdint>
#include <string>

namespace orvel::source {

struct CameraInfo {
    int32_t index = -1;          // what CameraSource::open takes to open this device
    std::string name;            // display name, valid UTF-8
    std::string unique_id;       // stable identifier, remembered in the settings
    bool likely_webcam = false;
    bool likely_virtual = false;
};

}  // namespace orvel::source
