#pragma once
// A scripted scan host: camera states and device lists, a UIN that the
// "App" recognises a number of steps after a frame source becomes active,
// confirmCount rising on confirm(), a registry card ready at a set time with
// its ok flag, and snap-button presses. It records every call and flag.
// The test (or the harness) calls step() once per session tick, before it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/scan_host.h"

namespace orvel::testsupport {

class FakeScanHost : public gui::IScanHost {
public:
    struct Script {
        std::vector<source::CameraInfo> devices{{0, "Development camera", "", false, false}};
        int open_steps = 1;          // steps from openCamera to Open; negative: stays Opening
        bool open_fails = false;     // the open ends Failed instead
        bool has_snap = false;
        // UINs recognised in turn; the last one repeats. Empty: nothing is recognised.
        std::vector<std::string> uins{"6431000000000017"};
        int recognise_steps = 1;     // steps with an active source before a UIN shows
        bool card_ok = true;
        // The registry lookup starts when a UIN shows (while lookups are
        // enabled) and is ready this long after.
        std::chrono::milliseconds card_delay{0};
        bool card_never = false;
        bool file_fails = false;     // openFile finds no video or image in the file
    };

    FakeScanHost(Script script, std::function<gui::SteadyTime()> clock)
        : script_(std::move(script)), clock_(std::move(clock)) {}

    // ---- driving
    void step() {
        if (openState_ == gui::kCameraOpening && script_.open_steps >= 0 && --openCountdown_ <= 0)
            openState_ = script_.open_fails ? gui::kCameraFailed : gui::kCameraOpen;
        const bool sourceActive = fileOpen_ || (openState_ == gui::kCameraOpen && captureEnabled);
        if (!sourceActive || pending_ || script_.uins.empty()) {
            activeSteps_ = 0;
            return;
        }
        if (++activeSteps_ >= script_.recognise_steps) {
            const std::size_t i = std::min(nextUin_, script_.uins.size() - 1);
            ++nextUin_;
            showUin(script_.uins[i]);
        }
    }
    // The App enters Confirm with `uin` now.
    void showUin(const std::string& uin) {
        pending_ = true;
        current_ = uin;
        activeSteps_ = 0;
        if (giisLookupEnabled) {
            lookupUin_ = uin;
            lookupReadyAt_[uin] = clock_() + script_.card_delay;
        }
    }
    void press(int n = 1) { presses_ += n; }
    void setDevices(std::vector<source::CameraInfo> devices) { script_.devices = std::move(devices); }
    Script& script() { return script_; }

    // ---- what happened
    std::vector<std::string> calls;
    bool daemonOwnsCamera = false;
    bool captureEnabled = true;
    bool giisLookupEnabled = true;
    std::vector<source::CameraInfo> remembered;
    std::vector<int> opened;  // indices passed to openCamera
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
    bool fileOpen() const { return fileOpen_; }

    // ---- IScanHost
    bool isConfirmPending() override { return pending_; }
    std::string currentUIN() override { return pending_ ? current_ : std::string(); }
    void confirm() override {
        calls.push_back("confirm");
        if (!pending_) return;
        pending_ = false;
        ++confirmCount_;
        lastUin_ = current_;
        current_.clear();
    }
    void dismiss() override {
        calls.push_back("dismiss");
        pending_ = false;
        current_.clear();
    }
    uint64_t confirmCount() override { return confirmCount_; }
    App::ConfirmedGiis lastConfirmedGiis() override {
        App::ConfirmedGiis g;
        g.uin = lastUin_;
        g.ready = cardReady(lastUin_);
        if (g.ready) g.card = card(lastUin_);
        return g;
    }
    // The lookup of the UIN shown last, which may not be the confirmed one.
    bool isGiisReady() override { return cardReady(lookupUin_); }
    giis::GIISInfo giisInfo() override { return cardReady(lookupUin_) ? card(lookupUin_) : giis::GIISInfo{}; }
    void setGiisLookupEnabled(bool enabled) override { giisLookupEnabled = enabled; }
    void openCamera(int index, int, int) override {
        calls.push_back("openCamera");
        opened.push_back(index);
        openState_ = gui::kCameraOpening;
        openCountdown_ = script_.open_steps;
    }
    void closeCamera() override {
        calls.push_back("closeCamera");
        openState_ = gui::kCameraClosed;
    }
    bool isCameraOpen() override { return openState_ == gui::kCameraOpen; }
    int cameraOpenState() override { return openState_; }
    std::vector<source::CameraInfo> listCamerasFast() override { return script_.devices; }
    void rememberCameraSelection(const source::CameraInfo& device) override { remembered.push_back(device); }
    bool pollHardwareSnap() override {
        if (openState_ != gui::kCameraOpen || presses_ == 0) return false;
        --presses_;
        return true;
    }
    bool hasHardwareSnap() override { return openState_ == gui::kCameraOpen && script_.has_snap; }
    void setCameraFrameCaptureEnabled(bool enabled) override { captureEnabled = enabled; }
    void setDaemonOwnsCamera(bool owns) override { daemonOwnsCamera = owns; }
    bool openFile(const std::string& path) override {
        calls.push_back("openFile " + path);
        fileOpen_ = !script_.file_fails;
        return fileOpen_;
    }
    void closeFile() override {
        calls.push_back("closeFile");
        fileOpen_ = false;
    }

    // The card the fake registry gives `uin`.
    giis::GIISInfo card(const std::string& uin) const {
        giis::GIISInfo c;
        c.ok = script_.card_ok;
        c.item_name = "Кольцо " + uin;
        if (!c.ok) c.error = "not found";
        return c;
    }

private:
    bool cardReady(const std::string& uin) const {
        auto it = lookupReadyAt_.find(uin);
        return !uin.empty() && it != lookupReadyAt_.end() && !script_.card_never && clock_() >= it->second;
    }

    Script script_;
    std::function<gui::SteadyTime()> clock_;
    int openState_ = gui::kCameraClosed;
    int openCountdown_ = 0;
    bool fileOpen_ = false;
    bool pending_ = false;
    std::string current_;
    std::size_t nextUin_ = 0;
    int activeSteps_ = 0;
    uint64_t confirmCount_ = 0;
    std::string lastUin_;
    std::string lookupUin_;
    std::map<std::string, gui::SteadyTime> lookupReadyAt_;
    int presses_ = 0;
};

}  // namespace orvel::testsupport
