/*
 * Lists V4L2 capture nodes by walking the sysfs class directory for "videoN" entries, probing each
 * matching /dev node for capture capability, and naming each one by its card name and a stable id.
 * The by-id directory is read once, and only after the first node passes the probe. Its links are
 * mapped back to node numbers through their canonical targets. A node with no by-id link falls
 * back to its sysfs device path plus N. The list is sorted by unique id, then index.
 */
#include "source/linuxcam.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/utf8.h"
#include "source/detail/linuxcam.h"

namespace orvel::source::linuxcam {

namespace detail {

namespace fs = std::filesystem;

namespace {

// N of a "videoN" entry, or -1.
int nodeNumber(const std::string& name) {
    // A bare "video" or any other prefix gives -1. The n > 100000 check stops accumulation before
    // int overflow: for "video1234567" n reaches 123456, and the next digit is rejected.
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return -1;
    int n = 0;
    for (size_t i = 5; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || n > 100000) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

std::string cardName(const fs::path& entry) {
    std::ifstream in(entry / "name", std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    // Trailing newlines, blanks and NULs from the sysfs file are removed. An unreadable or blank
    // file yields "Camera".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\0')) {
        text.pop_back();
    }
    if (text.empty()) return "Camera";
    return orvel::validUtf8(text);
}

// by-id link name of each node number (the smallest name when several point to one node).
std::map<int, std::string> byIdNames(const std::string& byId) {
    std::map<int, std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = fs::canonical(it->path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        const int n = nodeNumber(target.filename().string());
        if (n < 0) continue;
        const std::string link = it->path().filename().string();
        auto [pos, inserted] = names.emplace(n, link);
        // Keeping the lexicographically smallest link makes the chosen id independent of directory
        // iteration order.
        if (!inserted && link < pos->second) pos->second = link;
    }
    return names;
}

std::string sysfsId(const fs::path& entry, int n) {
    std::error_code ec;
    // The canonical parent device is preferred, so the id follows the hardware. The code falls
    // back to the class entry itself, then to the unresolved path.
    fs::path device = fs::canonical(entry / "device", ec);
    if (ec) device = fs::canonical(entry, ec);
    if (ec) device = entry;
    return device.string() + ":" + std::to_string(n);
}

}  // namespace

bool queryCaptureCaps(const std::string& node) {
    // With O_NONBLOCK the open does not wait on the device. The descriptor is closed before the
    // ioctl result is examined.
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    v4l2_capability caps{};
    int rc;
    do {
        rc = ::ioctl(fd, VIDIOC_QUERYCAP, &caps);
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    if (rc < 0) return false;
    // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node alone rather than the
    // whole driver. Because of this, a camera's metadata node is not counted as a capture node.
    const uint32_t device = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    return (device & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

std::vector<Device> enumerate(const DeviceTree& tree, const CaptureProbe& probe) {
    std::vector<Device> devices;
    std::error_code ec;
    std::map<int, std::string> ids;
    bool idsRead = false;
    for (fs::directory_iterator it(tree.sysfs_class, ec), end; !ec && it != end; it.increment(ec)) {
        const int n = nodeNumber(it->path().filename().string());
        if (n < 0) continue;
        const std::string node = (fs::path(tree.dev) / ("video" + std::to_string(n))).string();
        // An empty probe leaves every node out.
        if (!probe || !probe(node)) continue;
        if (!idsRead) {
            ids = byIdNames(tree.by_id);
            idsRead = true;
        }
        Device d;
        d.index = n;
        d.name = cardName(it->path());
        const auto id = ids.find(n);
        d.unique_id = id != ids.end() ? orvel::validUtf8(id->second) : orvel::validUtf8(sysfsId(it->path(), n));
        devices.push_back(std::move(d));
    }
    std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        return a.unique_id != b.unique_id ? a.unique_id < b.unique_id : a.index < b.index;
    });
    return devices;
}

}  // namespace detail

std::vector<Device> enumerate() {
    return detail::enumerate(detail::DeviceTree{}, detail::queryCaptureCaps);
}

bool requestAccess(int32_t index) {
    if (index < 0) return false;
    const std::string node = "/dev/video" + std::to_string(index);
    return ::access(node.c_str(), R_OK | W_OK) == 0;
}

}  // namespace orvel::source::linuxcam
