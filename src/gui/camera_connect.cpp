/*
 * Decides which camera the screen opens and when; cameraHousekeeping runs on each frame it is
 * called for. It advances timers, reopens a camera that was blocked when window focus returns, and
 * relists devices every few seconds or on request. From the list it picks an auto-connect camera,
 * by the operator's stored choice or a known microscope name, marks the remembered camera lost
 * when it leaves the list and reopens it once it returns. ScreenState carries the list, selected
 * index and remembered id and name between calls.
 */
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "gui/screen.h"

namespace orvel::gui {

namespace {

constexpr int kOpenWidth = 1280;
constexpr int kOpenHeight = 720;
constexpr float kListInterval = 5.0f;
constexpr float kReconnectCooldown = 10.0f;

// Compares in order, so the same devices listed in another order count as a change.
bool listChanged(const std::vector<source::CameraInfo>& a, const std::vector<source::CameraInfo>& b) {
    if (a.size() != b.size()) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].index != b[i].index || a[i].name != b[i].name || a[i].unique_id != b[i].unique_id)
            return true;
    }
    return false;
}

// False when nothing has been remembered, so an empty remembered name does not match unnamed
// devices.
bool rememberedPresent(const ScreenState& st) {
    if (st.rememberedUniqueId.empty() && st.rememberedName.empty()) return false;
    for (const source::CameraInfo& c : st.cameras)
        if (isRememberedCamera(st, c)) return true;
    return false;
}

void log(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

}  // namespace

bool isKnownMicroscopeName(const std::string& name) {
    std::string lower = name;
    // Lowercases ASCII only, then matches either marker anywhere in the name.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("kq-m7x") != std::string::npos || lower.find("usb 2.0 camera") != std::string::npos;
}

bool isRememberedCamera(const ScreenState& st, const source::CameraInfo& entry) {
    // A remembered unique id takes precedence; the name decides only when no id is stored.
    if (!st.rememberedUniqueId.empty()) return entry.unique_id == st.rememberedUniqueId;
    return entry.name == st.rememberedName;
}

int findAutoConnectCamera(const std::vector<source::CameraInfo>& list, const App::CameraChoice& choice) {
    if (!choice.unique_id.empty() || !choice.name.empty()) {
        // Entries are tried in list order and each may match by id or, when a name is also stored,
        // by name, so an earlier name match wins over a later id match; likely-virtual devices are
        // never chosen.
        for (size_t i = 0; i < list.size(); ++i) {
            const source::CameraInfo& c = list[i];
            if (c.likely_virtual) continue;
            if (!choice.unique_id.empty()) {
                if (c.unique_id == choice.unique_id) return static_cast<int>(i);
                if (!choice.name.empty() && c.name == choice.name) return static_cast<int>(i);
            } else if (c.name == choice.name) {
                return static_cast<int>(i);
            }
        }
    }
    // Without a stored choice or a match, the first non-virtual device with a known microscope
    // name is used; -1 means none.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].likely_virtual && isKnownMicroscopeName(list[i].name)) return static_cast<int>(i);
    }
    return -1;
}

void reconnectSelectedCamera(CameraHost& host, ScreenState& st) {
    // Does nothing while a file is the source or an open is already in progress.
    if (host.isFileOpen() || host.cameraOpening()) return;
    if (st.selectedCamera < 0 || st.selectedCamera >= static_cast<int>(st.cameras.size())) return;
    host.openCamera(st.cameras[st.selectedCamera].index, kOpenWidth, kOpenHeight);
}

void cameraHousekeeping(CameraHost& host, ScreenState& st, float dt, double uiTime, bool focused) {
    // 1. timers
    st.listTimer += dt;
    if (st.reconnectCooldown > 0.0f) st.reconnectCooldown -= dt;

    // 2. focus back after a while with a blocked camera: try again
    if (!focused) {
        if (st.focusLostTime < 0.0) st.focusLostTime = uiTime;
    } else if (st.focusLostTime >= 0.0) {
        const double away = uiTime - st.focusLostTime;
        st.focusLostTime = -1.0;
        // Only an absence of a second or more triggers a retry, and only for a camera that is open
        // but blocked.
        if (away >= 1.0 && !host.isFileOpen() && !host.isCameraLost() && host.isCameraOpen() &&
            host.isCameraBlocked()) {
            slog("[ui] focus back after %.1fs while camera denied — rechecking\n", away);
            reconnectSelectedCamera(host, st);
        }
    }

    // 3. listing
    if (st.listRefreshRequested || st.listTimer >= kListInterval) {
        st.listTimer = 0.0f;
        log("[ui] listCamerasFast (DShow enum)...\n");
        std::vector<source::CameraInfo> list = host.listCamerasFast();
        std::fprintf(stderr, "[ui] listCamerasFast done: %d device(s)\n", static_cast<int>(list.size()));
        std::fflush(stderr);
        const bool changed = listChanged(list, st.cameras);
        if (changed || st.listRefreshRequested) {
            st.cameras = std::move(list);
            if (!st.cameras.empty() && !host.isFileOpen()) {
                const int g = findAutoConnectCamera(st.cameras, host.operatorCameraChoice());
                const bool present = rememberedPresent(st);
                // The first non-empty listing selects the auto-connect match if there is one;
                // later listings switch only when a match appears while the remembered camera is
                // absent, so a present remembered camera is not replaced.
                if (!st.firstListingDone) {
                    st.firstListingDone = true;
                    if (g >= 0) {
                        st.selectedCamera = g;
                        st.autoConnectPending = true;
                    } else {
                        std::fprintf(stderr,
                                     "[ui] auto-connect: no known microscope among %d device(s) — "
                                     "waiting for operator choice\n",
                                     static_cast<int>(st.cameras.size()));
                        std::fflush(stderr);
                    }
                } else if (g >= 0 && !present) {
                    std::fprintf(stderr, "[App] known camera \"%s\" appeared, connecting\n",
                                 st.cameras[g].name.c_str());
                    std::fflush(stderr);
                    st.selectedCamera = g;
                    st.autoConnectPending = true;
                }
            }
            // Keeps the selection inside the new list: the last entry when it ran past the end, or
            // 0 for an empty list.
            if (st.selectedCamera >= static_cast<int>(st.cameras.size()))
                st.selectedCamera = st.cameras.empty() ? 0 : static_cast<int>(st.cameras.size()) - 1;
            st.listRefreshRequested = false;
            // Disconnection is judged only when the list changed, and only with an open camera and
            // a remembered name.
            if (changed && host.isCameraOpen() && !st.rememberedName.empty() && !rememberedPresent(st)) {
                std::fprintf(stderr, "[App] camera \"%s\" disconnected\n", st.rememberedName.c_str());
                std::fflush(stderr);
                host.markCameraLost();
            }
        }
        // reconnect of a lost camera, from every listing
        if (!host.isFileOpen() && !host.isCameraOpen() && host.isCameraLost() && !st.cameras.empty() &&
            !st.rememberedName.empty() && !(st.reconnectCooldown > 0.0f)) {
            for (size_t i = 0; i < st.cameras.size(); ++i) {
                if (!isRememberedCamera(st, st.cameras[i])) continue;
                st.selectedCamera = static_cast<int>(i);
                st.rememberedUniqueId = st.cameras[i].unique_id;
                st.rememberedName = st.cameras[i].name;
                host.openCamera(st.cameras[i].index, kOpenWidth, kOpenHeight);
                st.reconnectCooldown = kReconnectCooldown;
                break;
            }
        }
    }

    // 4. pending auto-connect
    if (st.autoConnectPending && !host.isFileOpen() && !host.daemonOwnsCamera()) {
        st.autoConnectPending = false;
        if (st.selectedCamera >= 0 && st.selectedCamera < static_cast<int>(st.cameras.size())) {
            const source::CameraInfo entry = st.cameras[st.selectedCamera];
            st.rememberedName = entry.name;
            st.rememberedUniqueId = entry.unique_id;
            host.rememberCameraSelection(entry, false);
            std::fprintf(stderr, "[ui] auto-connect -> openCamera index=%d name=%s\n", entry.index,
                         entry.name.c_str());
            std::fflush(stderr);
            host.openCamera(entry.index, kOpenWidth, kOpenHeight);
        }
    }
}

}  // namespace orvel::gui
