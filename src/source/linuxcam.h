#pragma once
// Video devices of a Linux system (V4L2 capture nodes).

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::source::linuxcam {

// One capture node.
struct Device {
    int32_t index = -1;     // N of /dev/videoN: the number OpenCV opens
    std::string name;       // the driver's card name as valid UTF-8, "Camera" when it has none
    std::string unique_id;  // the /dev/v4l/by-id link name, else the sysfs device path + ":" + N
};

// The nodes of /sys/class/video4linux whose device capabilities include video
// capture (metadata and output nodes are left out), sorted by unique id.
std::vector<Device> enumerate();

// Whether this process may read and write /dev/video<index> now.
bool requestAccess(int32_t index);

}  // namespace orvel::source::linuxcam
