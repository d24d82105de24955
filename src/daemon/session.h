#pragma once
// The main-thread half of daemon mode: takes the scans the controller
// admitted and drives each through the scan host (a frame source made ready,
// the recognised UIN taken and confirmed, the registry card awaited for a
// bounded time), closes a camera it no longer needs after a grace period,
// runs the snap-button listener, and raises flags the main loop turns into
// window actions. Only the main thread calls it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/camera_choice.h"
#include "daemon/controller.h"
#include "daemon/scan_host.h"
#include "foundation/config.h"

namespace orvel::gui {

class DaemonSession {
public:
    // `settings` is the main program's live copy; `clock` may be empty (steady clock).
    DaemonSession(IScanHost& host, const Config& settings, std::function<void()> wake, DaemonClock clock = {},
                  platform::IpcServerOptions serverOptions = {});
    ~DaemonSession();
    DaemonSession(const DaemonSession&) = delete;
    DaemonSession& operator=(const DaemonSession&) = delete;

    bool start(std::string* error);
    // Once only: the scan in flight answered updating, the App given back its camera.
    void stop();
    // One main-loop pass.
    void tick();
    // Forgets the active scan and restores the App.
    void releaseAfterScan();
    // Ends an active snap-button scan (the operator closed the window); false when none.
    bool cancelHardwareScan();
    // The window came to the front for another reason (a foreground request):
    // the scan that raised it no longer hides it when it ends.
    void clearRaisedForScan() { raisedForScan_ = false; }

    DaemonController& controller() { return controller_; }

    // Set here, taken (read and cleared) by the main loop.
    std::atomic<bool> foregroundRequested{false};
    std::atomic<bool> snapRaiseRequested{false};
    std::atomic<bool> confirmRaiseRequested{false};
    std::atomic<bool> noticeClearRequested{false};
    std::atomic<bool> keyboardResultPending{false};
    // The UIN to type that goes with keyboardResultPending; empty afterwards.
    std::string takeKeyboardResult();

    // Written by the main loop each frame.
    std::atomic<bool> windowActive{true};
    std::atomic<bool> noticeShown{false};

    // For tests and logs.
    bool hasActiveScan() const { return active_ != nullptr; }
    bool cameraHeld() const { return cameraHeld_; }

private:
    SteadyTime now() const { return clock_(); }

    void beginScan(std::shared_ptr<ScanContext> scan);
    void driveScan();
    void syncConfirmation();
    bool ensureSource();
    // Answers the active scan with `status` (and, for a failure, the reason
    // the client prints) and releases it.
    void finishScan(ipc::Status status, std::string error = {});
    void takeCard();
    void manageCameraIdle();

    void syncHardwareListenerMode();
    bool manageHardwareListener();  // true when it began a hardware scan
    void beginHardwareScan();
    void handOverHardwareScan();
    void rejectHardwareCamera(bool forGood);
    std::optional<source::CameraInfo> chooseCamera(bool hardwareMode);
    void clearChosenDevice();

    IScanHost& host_;
    DaemonClock clock_;
    const Config& settings_;
    DaemonController controller_;

    std::mutex keyboardMutex_;
    std::string keyboardResult_;

    std::shared_ptr<ScanContext> active_;
    uint64_t confirmCountAtStart_ = 0;
    bool uinTaken_ = false;
    std::string uin_;
    bool cardTaken_ = false;
    bool cardOk_ = false;
    bool confirmed_ = false;
    SteadyTime confirmedAt_{};
    // Set once the App shows or confirms a UIN other than the scan's after
    // its confirmation: the App's current registry result is then no longer
    // the scan's card.
    bool otherUinSeen_ = false;
    bool sourceReady_ = false;
    bool fileOpened_ = false;
    bool hardwareScan_ = false;
    std::optional<SteadyTime> openStarted_;
    bool raisedForScan_ = false;

    // Camera choice and the snap-button listener.
    CameraChooser chooser_;
    source::CameraInfo chosen_;  // index -1 when none
    bool selectionRemembered_ = false;
    SteadyTime nextChoose_{};
    SteadyTime nextRelist_{};
    std::optional<SteadyTime> lastPress_;

    bool stopped_ = false;
    bool lastSnapEnabled_ = false;
    bool cameraHeld_ = false;
    SteadyTime idleSince_{};
    bool idleArmed_ = false;
};

}  // namespace orvel::gui
