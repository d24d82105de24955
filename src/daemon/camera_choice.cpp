/*
 * Picks the camera that daemon mode should open. rankCameraCandidates orders the quick device list
 * by preference, and CameraChooser::choose takes the first candidate; in hardware mode it skips
 * keys that were rejected through reject(). Both rejection lists are wiped whenever
 * cameraSetSignature changes, so plugging or unplugging a device gives every camera a fresh try.
 * cameraKey is the identity used both for rejections and for the signature.
 */
#include "daemon/camera_choice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace orvel::gui {

void daemonLog(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text longer than 1023 bytes is cut by vsnprintf to fit the buffer and stays NUL-terminated.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[daemon] %s\n", text);
    std::fflush(stderr);
}

RememberedCamera rememberedCamera(const Config& settings) {
    return {settings.camera_id, settings.camera_name, settings.camera};
}

std::string cameraKey(const source::CameraInfo& device) {
    if (!device.unique_id.empty()) return device.unique_id;
    // Devices with no unique id and the same name are told apart only by index, e.g. "USB
    // Camera#0" and "USB Camera#1".
    return device.name + "#" + std::to_string(device.index);
}

std::string cameraSetSignature(const std::vector<source::CameraInfo>& devices) {
    std::vector<std::string> keys;
    keys.reserve(devices.size());
    for (const auto& d : devices) keys.push_back(cameraKey(d));
    // Sorting makes the signature independent of the order in which the devices were listed.
    std::sort(keys.begin(), keys.end());
    std::string signature;
    for (const auto& k : keys) {
        signature += k;
        signature += '\x1F';
    }
    return signature;
}

std::vector<source::CameraInfo> rankCameraCandidates(const std::vector<source::CameraInfo>& devices,
                                                     const RememberedCamera& remembered, bool webcamsAllowed) {
    std::vector<source::CameraInfo> ranked;
    auto rememberedByIdOrName = [&](const source::CameraInfo& d) {
        return (!remembered.camera_id.empty() && d.unique_id == remembered.camera_id) ||
               (!remembered.camera_name.empty() && d.name == remembered.camera_name);
    };
    // A device with a unique id matches an entry with the same id; one without matches only an
    // id-less entry at the same index, so the passes below never add a device twice.
    auto listed = [&](const source::CameraInfo& d) {
        return std::any_of(ranked.begin(), ranked.end(), [&](const source::CameraInfo& r) {
            if (!d.unique_id.empty()) return r.unique_id == d.unique_id;
            return r.unique_id.empty() && r.index == d.index;
        });
    };
    auto add = [&](const source::CameraInfo& d) {
        if (d.likely_virtual) return;
        // A webcam remembered by index alone is still dropped here when webcams are not allowed.
        if (!webcamsAllowed && d.likely_webcam && !rememberedByIdOrName(d)) return;
        if (listed(d)) return;
        ranked.push_back(d);
    };
    // Passes run from most to least specific, and add() filters and removes duplicates, so a
    // device keeps the position of the first pass it qualifies in. Example: with remembered name
    // "Cam A" and a plain non-webcam "Cam B", the result is [Cam A, Cam B] even if Cam B is listed
    // first.
    if (!remembered.camera_id.empty())
        for (const auto& d : devices)
            if (d.unique_id == remembered.camera_id) add(d);
    if (!remembered.camera_name.empty())
        for (const auto& d : devices)
            if (d.name == remembered.camera_name) add(d);
    if (remembered.camera >= 0)
        for (const auto& d : devices)
            if (d.index == remembered.camera) add(d);
    for (const auto& d : devices)
        if (!d.likely_webcam) add(d);
    // This last pass brings in the remaining webcams, which add() drops again when webcams are not
    // allowed.
    for (const auto& d : devices) add(d);
    return ranked;
}

std::optional<source::CameraInfo> CameraChooser::choose(const std::vector<source::CameraInfo>& devices,
                                                        const RememberedCamera& remembered, bool hardwareMode,
                                                        SteadyTime now) {
    const std::string signature = cameraSetSignature(devices);
    // Any change in the device set, including the first call, stores the new signature; the lists
    // are only cleared and logged when they hold something.
    if (signature != signature_) {
        signature_ = signature;
        if (!rejectedForGood_.empty() || !rejectedUntil_.empty()) {
            daemonLog("device set changed — re-checking previously rejected cameras");
            rejectedForGood_.clear();
            rejectedUntil_.clear();
        }
    }
    if (devices.empty()) return std::nullopt;
    const auto candidates = rankCameraCandidates(devices, remembered, !hardwareMode);
    if (candidates.empty()) return std::nullopt;
    // Outside hardware mode the rejection lists are not consulted.
    if (!hardwareMode) return candidates.front();
    for (const auto& c : candidates) {
        const std::string key = cameraKey(c);
        if (std::find(rejectedForGood_.begin(), rejectedForGood_.end(), key) != rejectedForGood_.end()) continue;
        if (auto it = rejectedUntil_.find(key); it != rejectedUntil_.end()) {
            // A timed rejection still in force skips the device; an expired one is erased and the
            // device is returned.
            if (now < it->second) continue;
            rejectedUntil_.erase(it);
        }
        return c;
    }
    return std::nullopt;
}

void CameraChooser::reject(const std::string& key, bool forGood, SteadyTime now) {
    if (key.empty()) return;
    if (forGood) {
        if (std::find(rejectedForGood_.begin(), rejectedForGood_.end(), key) == rejectedForGood_.end())
            rejectedForGood_.push_back(key);
    } else {
        // Repeating a temporary rejection restarts the 30 s from `now`; no count of rejections is
        // kept.
        rejectedUntil_[key] = now + std::chrono::seconds(30);
    }
}

}  // namespace orvel::gui
