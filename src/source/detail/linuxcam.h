#pragma once
// The device walk with its roots and capability probe replaceable, so a fake
// sysfs tree can stand in for the system's.

#include <functional>
#include <string>
#include <vector>

#include "source/linuxcam.h"

namespace orvel::source::linuxcam::detail {

struct DeviceTree {
    std::string sysfs_class = "/sys/class/video4linux";  // holds videoN/{name,device}
    std::string by_id = "/dev/v4l/by-id";                // symlinks to the nodes
    std::string dev = "/dev";                            // holds the videoN nodes
};

// Whether the node at this path is a video capture device.
using CaptureProbe = std::function<bool(const std::string& node)>;

// VIDIOC_QUERYCAP on the node: device caps (or the capabilities of a driver that
// reports none) include V4L2_CAP_VIDEO_CAPTURE.
bool queryCaptureCaps(const std::string& node);

std::vector<Device> enumerate(const DeviceTree& tree, const CaptureProbe& probe);

}  // namespace orvel::source::linuxcam::detail
