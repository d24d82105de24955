#pragma once
// Which camera daemon mode opens: the one remembered in the settings first,
// never a virtual device, webcams only when remembered (or outside the
// snap-button listener), and devices that failed the listener kept out for
// a while.

#include <cstdarg>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/controller.h"
#include "foundation/config.h"
#include "source/camera_info.h"

namespace orvel::gui {

// "[daemon] " + the printf-formatted text + a line break on standard error, flushed.
void daemonLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The camera remembered in the settings: "camera_id", "camera_name", "camera".
struct RememberedCamera {
    std::string camera_id;
    std::string camera_name;
    int camera = -1;
};
RememberedCamera rememberedCamera(const Config& settings);

// The device's unique id when it has one, else name + "#" + index.
std::string cameraKey(const source::CameraInfo& device);

// Every device's key, sorted bytewise, each followed by 0x1F: equal exactly
// when two lists hold the same devices.
std::string cameraSetSignature(const std::vector<source::CameraInfo>& devices);

// Candidates in order of preference without duplicates: remembered id,
// remembered name, remembered index, non-webcams, everything else. Virtual
// devices never; webcams without `webcamsAllowed` only when remembered by id or name.
std::vector<source::CameraInfo> rankCameraCandidates(const std::vector<source::CameraInfo>& devices,
                                                     const RememberedCamera& remembered, bool webcamsAllowed);

// The camera choice with the snap-button listener's rejection lists.
class CameraChooser {
public:
    // Picks from `devices` (the quick device list). In hardware mode webcams
    // are allowed only when remembered and rejected devices are skipped.
    std::optional<source::CameraInfo> choose(const std::vector<source::CameraInfo>& devices,
                                             const RememberedCamera& remembered, bool hardwareMode, SteadyTime now);
    // Keeps `key` out until the device set changes (for good) or for 30 s.
    void reject(const std::string& key, bool forGood, SteadyTime now);
    void clearRejectedForGood() { rejectedForGood_.clear(); }

    const std::vector<std::string>& rejectedForGood() const { return rejectedForGood_; }
    const std::map<std::string, SteadyTime>& rejectedUntil() const { return rejectedUntil_; }

private:
    std::string signature_;
    std::vector<std::string> rejectedForGood_;
    std::map<std::string, SteadyTime> rejectedUntil_;
};

}  // namespace orvel::gui
