/*
 * Moves each admitted scan through the scan host, one main-loop pass at a time. tick first applies
 * any change to the snap-button setting and checks deadlines. When no scan is active, it takes a
 * pending IPC scan or lets the listener start a hardware one. driveScan then advances the active
 * scan: source ready, UIN taken, confirmation seen through the host's confirm count, card awaited,
 * and finally finishScan. releaseAfterScan resets the per-scan fields and arms the idle timer that
 * manageCameraIdle uses to close the camera. Results reach the main loop only through the header's
 * atomic flags and the keyboard result.
 */
#include "daemon/session.h"

#include <algorithm>

namespace orvel::gui {

using ipc::Status;
using namespace std::chrono_literals;

namespace {

// Five seconds: after confirmation, driveScan waits this long for the registry card before
// answering giis_partial.
constexpr auto kCardWait = std::chrono::nanoseconds(5'000'000'000);
// The camera may stay in Opening this long before the scan fails; the error text at the check
// states the same 10 s.
constexpr auto kCameraOpenBudget = 10s;
// Delay before the listener chooses a camera again, after none was found or the chosen one
// disappeared.
constexpr auto kChooseRetry = 2s;
// How often the listener re-enumerates cameras to notice that its camera was unplugged.
constexpr auto kRelistEvery = 1s;

// Truncates toward zero: 1'999'999 ns gives 1.
long long wholeMs(std::chrono::nanoseconds d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The returned pointer points into a per-thread string and is valid only until the next call on
// the same thread, so it is passed straight to the log call.
const char* statusName(Status s) {
    static thread_local std::string name;
    name = ipc::to_string(s);
    return name.c_str();
}

}  // namespace

// An empty clock falls back to steady_clock, and the controller receives the same clock.
// lastSnapEnabled_ is seeded from the settings so the first tick does not treat the current
// setting as a change. The daemon claims the camera at once; stop gives it back.
DaemonSession::DaemonSession(IScanHost& host, const Config& settings, std::function<void()> wake, DaemonClock clock,
                             platform::IpcServerOptions serverOptions)
    : host_(host),
      clock_(clock ? std::move(clock) : DaemonClock([] { return std::chrono::steady_clock::now(); })),
      settings_(settings),
      controller_(std::move(wake), clock_, serverOptions) {
    // The callback only raises the flag; the main loop performs the foreground action.
    controller_.setForegroundCallback([this] { foregroundRequested = true; });
    lastSnapEnabled_ = settings_.snap_background_enabled;
    host_.setDaemonOwnsCamera(true);
}

DaemonSession::~DaemonSession() { stop(); }

bool DaemonSession::start(std::string* error) { return controller_.start(error); }

// stopped_ makes this run once; the destructor calls it again. The controller is stopped before
// any active scan's state is dropped, and frame capture is turned back on whatever the snap
// setting is.
void DaemonSession::stop() {
    if (stopped_) return;
    stopped_ = true;
    host_.setDaemonOwnsCamera(false);
    controller_.stop();
    if (active_) releaseAfterScan();
    host_.setCameraFrameCaptureEnabled(true);
}

std::string DaemonSession::takeKeyboardResult() {
    std::lock_guard lock(keyboardMutex_);
    // The exchange leaves the stored result empty, so each UIN is handed out once.
    return std::exchange(keyboardResult_, std::string());
}

void DaemonSession::tick() {
    syncHardwareListenerMode();

    if (active_) {
        syncConfirmation();
        // Only a confirmed scan is ended here; the UIN stays in the answer. An unconfirmed scan's
        // expiry is reported by the controller's tickDeadline below, and then only local state is
        // released.
        if (active_ && confirmed_ && now() >= active_->deadline) {
            daemonLog("deadline after confirm — giis_partial (uin kept)");
            finishScan(Status::giis_partial);
        }
    }

    if (controller_.tickDeadline()) {
        daemonLog("scan expired by deadline");
        releaseAfterScan();
    }

    if (!active_) {
        if (auto scan = controller_.takePendingScan()) {
            // A scan taken while a notice is shown counts as raised, so its release sets
            // keyboardResultPending when background snap is enabled.
            if (noticeShown) raisedForScan_ = true;
            // Read before the pointer is moved into beginScan.
            const bool autoConfirm = scan->auto_confirm;
            beginScan(std::move(scan));
            // A scan the operator must confirm asks for the window when the window is inactive or
            // a notice covers it.
            if (!autoConfirm && (!windowActive || noticeShown)) {
                confirmRaiseRequested = true;
                raisedForScan_ = true;
                daemonLog("ipc scan needs confirmation window — raise requested");
            }
        }
    }

    if (!active_) {
        // The listener returns true only when it started a hardware scan. That scan is then driven
        // in this same pass; otherwise only the idle camera is managed.
        if (!manageHardwareListener()) {
            manageCameraIdle();
            return;
        }
    }

    driveScan();
    manageCameraIdle();
}

// A Confirm left over from earlier is dismissed so its UIN cannot be taken for this scan.
// confirmCountAtStart_ is the baseline syncConfirmation compares against. idleArmed_ stays false
// until release. openStarted_ starts here so the camera-open budget covers a camera that is
// already Opening.
void DaemonSession::beginScan(std::shared_ptr<ScanContext> scan) {
    if (host_.isConfirmPending()) {
        daemonLog("dropping stale CONFIRM before new scan");
        host_.dismiss();
    }
    active_ = std::move(scan);
    noticeClearRequested = true;
    hardwareScan_ = false;
    host_.setGiisLookupEnabled(active_->giis);
    host_.setCameraFrameCaptureEnabled(true);
    confirmCountAtStart_ = host_.confirmCount();
    uinTaken_ = false;
    uin_.clear();
    cardTaken_ = false;
    cardOk_ = false;
    confirmed_ = false;
    otherUinSeen_ = false;
    sourceReady_ = false;
    fileOpened_ = false;
    idleArmed_ = false;
    const SteadyTime t = now();
    openStarted_ = t;
    daemonLog("scan begin req_id=%s auto_confirm=%d timeout_at=+%lldms", active_->req_id.c_str(),
              active_->auto_confirm ? 1 : 0, wholeMs(active_->deadline - t));
}

// active_ must be set. The controller answers first, then the local state is cleared.
void DaemonSession::finishScan(Status status, std::string error) {
    daemonLog("scan done req_id=%s status=%s", active_->req_id.c_str(), statusName(status));
    controller_.respondToScan(active_, status, std::move(error));
    releaseAfterScan();
}

void DaemonSession::driveScan() {
    if (!active_) return;
    // The scan was completed elsewhere, so no second answer is sent; only local state is released.
    if (active_->snapshot().done) {
        daemonLog("scan finished outside main loop");
        releaseAfterScan();
        return;
    }
    // A false return means wait, or that ensureSource already finished the scan and reset active_.
    if (!ensureSource()) return;

    // The UIN is taken once per recognition. It is written into the shared context under its mutex
    // unless the scan is already done.
    if (!uinTaken_ && host_.isConfirmPending()) {
        std::string uin = host_.currentUIN();
        if (!uin.empty()) {
            {
                std::lock_guard lock(active_->mutex);
                if (!active_->done) active_->uin = uin;
            }
            uinTaken_ = true;
            uin_ = uin;
            daemonLog("scan uin=%s", uin_.c_str());
            // A hardware scan does not wait for the card: it confirms, queues the UIN for typing
            // and ends in this pass.
            if (hardwareScan_) {
                handOverHardwareScan();
                return;
            }
            // Other scans wait for the operator; syncConfirmation detects the confirmation through
            // the count.
            if (active_->auto_confirm) host_.confirm();
        }
    }

    syncConfirmation();
    if (!confirmed_) return;

    // Without GIIS the answer is ok. Otherwise the card's ok flag decides between ok and
    // giis_partial. With no card, confirmed at t=0 and checked at 4.9 s, the pass returns and
    // waits; at 5.0 s the answer is giis_partial.
    Status status;
    if (!active_->giis) {
        status = Status::ok;
    } else {
        if (!cardTaken_) takeCard();
        if (cardTaken_) {
            status = cardOk_ ? Status::ok : Status::giis_partial;
        } else if (now() - confirmedAt_ < kCardWait) {
            return;
        } else {
            status = Status::giis_partial;
        }
    }
    finishScan(status);
}

void DaemonSession::takeCard() {
    // After the confirmation the App may move on to another item; its
    // current registry result then belongs to that item, not to this scan.
    if (host_.isConfirmPending() && host_.currentUIN() != uin_) otherUinSeen_ = true;
    // The App's last confirmed result is preferred. The App's current registry result is used only
    // while no other UIN has been seen, and otherUinSeen_ stays set until release.
    const App::ConfirmedGiis last = host_.lastConfirmedGiis();
    if (!last.uin.empty() && last.uin != uin_) otherUinSeen_ = true;

    giis::GIISInfo card;
    if (last.ready && last.uin == uin_) {
        card = last.card;
    } else if (!otherUinSeen_ && host_.isGiisReady()) {
        card = host_.giisInfo();
    } else {
        // Nothing usable yet: cardTaken_ stays false and driveScan keeps waiting until kCardWait
        // runs out.
        return;
    }
    {
        std::lock_guard lock(active_->mutex);
        if (!active_->done) {
            active_->card = card;
            active_->card_taken = true;
        }
    }
    cardTaken_ = true;
    cardOk_ = card.ok;
}

// Any rise of the confirm count above the baseline counts as confirmation. confirmedAt_ starts the
// card wait.
void DaemonSession::syncConfirmation() {
    if (!active_ || !uinTaken_ || confirmed_) return;
    if (host_.confirmCount() > confirmCountAtStart_) {
        confirmed_ = true;
        confirmedAt_ = now();
        std::lock_guard lock(active_->mutex);
        if (!active_->done) active_->confirmed = true;
        return;
    }
    // Dismissed, or replaced by another UIN between two passes: the next
    // recognition is taken again.
    if (!host_.isConfirmPending() || host_.currentUIN() != uin_) {
        daemonLog("uin dismissed by operator — keep scanning");
        uinTaken_ = false;
        uin_.clear();
    }
}

// A non-empty file path wins over the camera. The result is true only once the source is ready;
// false means wait, or that the scan has already been finished with an error.
bool DaemonSession::ensureSource() {
    if (sourceReady_) return true;
    if (active_->file && !active_->file->empty()) {
        daemonLog("scan source: file %s", active_->file->c_str());
        if (!host_.openFile(*active_->file)) {
            // Nothing would ever come of it: say so now, not at the deadline.
            daemonLog("scan file did not open — error");
            finishScan(Status::error, "scan file is not a video or image the scanner can open: " +
                                          ipc::cutUtf8(*active_->file, ipc::kMaxQuotedErrorBytes));
            return false;
        }
        sourceReady_ = true;
        fileOpened_ = true;
        return true;
    }
    // Closed leads to a choice and an open request, then waiting. Opening is checked against the
    // budget. Open is held. Failed or any other code fails the scan.
    switch (host_.cameraOpenState()) {
    case kCameraClosed: {
        auto choice = chooseCamera(false);
        if (!choice) {
            daemonLog("no cameras enumerated — camera_error");
            finishScan(Status::camera_error, "no camera found");
            return false;
        }
        chosen_ = *choice;
        openStarted_ = now();
        host_.openCamera(chosen_.index, settings_.width, settings_.height);
        return false;
    }
    case kCameraOpening:
        if (openStarted_ && now() - *openStarted_ > kCameraOpenBudget) {
            daemonLog("camera did not open within budget — camera_error");
            finishScan(Status::camera_error, "camera did not open within 10 s");
        }
        return false;
    case kCameraOpen:
        host_.setCameraFrameCaptureEnabled(true);
        cameraHeld_ = true;
        sourceReady_ = true;
        if (openStarted_) {
            daemonLog("camera ready in %lldms", wholeMs(now() - *openStarted_));
            openStarted_.reset();
        }
        return true;
    default:
        daemonLog("camera open failed — camera_error");
        finishScan(Status::camera_error, "camera could not be opened");
        return false;
    }
}

// Does not close the camera: a camera source stays open, and manageCameraIdle decides its release
// from the idle timer armed at the end. Only a file source is closed here. GIIS lookup is returned
// to enabled.
void DaemonSession::releaseAfterScan() {
    const bool wasHardware = hardwareScan_;
    // raisedForScan_ is consumed once per scan.
    if (raisedForScan_) {
        raisedForScan_ = false;
        if (settings_.snap_background_enabled) keyboardResultPending = true;
    }
    active_.reset();
    uinTaken_ = false;
    uin_.clear();
    cardTaken_ = false;
    cardOk_ = false;
    confirmed_ = false;
    otherUinSeen_ = false;
    hardwareScan_ = false;
    host_.setGiisLookupEnabled(true);
    // After a hardware scan in background mode, frame capture again follows whether the window is
    // active, as it does while listening.
    if (wasHardware && settings_.snap_background_enabled) host_.setCameraFrameCaptureEnabled(windowActive);
    if (fileOpened_) {
        host_.closeFile();
        sourceReady_ = false;
        fileOpened_ = false;
    }
    idleSince_ = now();
    idleArmed_ = true;
}

// With background snap on, the camera is kept open, capture follows window activity, and the timer
// is disarmed. Otherwise a negative grace counts as 0. With a grace of 3000 ms and a release at
// t=10 s, the camera closes on the first pass at or after 13 s.
void DaemonSession::manageCameraIdle() {
    if (active_) return;  // a scan keeps its camera and its frames
    if (settings_.snap_background_enabled) {
        if (host_.isCameraOpen()) {
            cameraHeld_ = true;
            host_.setCameraFrameCaptureEnabled(windowActive);
        }
        idleArmed_ = false;
        return;
    }
    const bool open = host_.isCameraOpen();
    if (!cameraHeld_ && !open) return;
    if (!idleArmed_) {
        // While disarmed, cameraHeld_ only drops when the camera has been closed by someone else.
        cameraHeld_ = cameraHeld_ && open;
        return;
    }
    const auto grace = std::chrono::milliseconds(std::max(settings_.daemon_camera_grace_ms, 0));
    if (now() - idleSince_ >= grace) {
        daemonLog("releasing camera after %lldms idle", static_cast<long long>(grace.count()));
        host_.closeCamera();
        cameraHeld_ = false;
        idleArmed_ = false;
        sourceReady_ = false;
    }
}

// ---- camera choice and the snap-button listener

std::optional<source::CameraInfo> DaemonSession::chooseCamera(bool hardwareMode) {
    const auto devices = host_.listCamerasFast();
    // The settings file as it is now: the window may have saved another camera.
    RememberedCamera remembered;
    try {
        // The settings are reloaded from disk. If loading throws anything, the live copy is used
        // instead.
        remembered = rememberedCamera(Config::load(Config::default_path()));
    } catch (...) {
        remembered = rememberedCamera(settings_);
    }
    // The chooser also receives the mode and the current time, which it uses with its rejection
    // records.
    return chooser_.choose(devices, remembered, hardwareMode, now());
}

void DaemonSession::clearChosenDevice() {
    chosen_ = source::CameraInfo{};
    // Resetting selectionRemembered_ makes the next opened camera be remembered again.
    selectionRemembered_ = false;
}

// Acts only when the setting changes. Enabling clears permanent rejections and allows an immediate
// choice. Disabling cancels a hardware scan, closes a camera no scan is using, restores capture,
// disarms the idle timer and forgets the chosen device. IPC scans are left running.
void DaemonSession::syncHardwareListenerMode() {
    const bool enabled = settings_.snap_background_enabled;
    if (enabled == lastSnapEnabled_) return;
    lastSnapEnabled_ = enabled;
    if (enabled) {
        chooser_.clearRejectedForGood();
        nextChoose_ = SteadyTime{};
        daemonLog("hardware Snap listener enabled");
        return;
    }
    if (active_ && hardwareScan_) {
        controller_.finishLocalScan(active_, Status::cancelled);
        host_.dismiss();
        releaseAfterScan();
    }
    // Also the camera the cancelled snap scan was using: nothing would
    // release it otherwise once the idle timer is disarmed below.
    if (!active_ && cameraHeld_) {
        host_.closeCamera();
        cameraHeld_ = false;
        sourceReady_ = false;
    }
    host_.setCameraFrameCaptureEnabled(true);
    idleArmed_ = false;
    clearChosenDevice();
    chooser_.clearRejectedForGood();
    daemonLog("hardware Snap listener disabled; IPC session retained");
}

// Only runs with no scan, background snap on and not stopped. It steps one camera state per pass;
// once Open, it checks presence, the Still pin, the remembered selection and the button, in that
// order.
bool DaemonSession::manageHardwareListener() {
    if (active_ || !settings_.snap_background_enabled || stopped_) return false;
    const SteadyTime t = now();
    switch (host_.cameraOpenState()) {
    case kCameraClosed: {
        // nextChoose_ starts at the epoch, so the first pass chooses at once.
        if (t < nextChoose_) return false;
        auto choice = chooseCamera(true);
        if (!choice) {
            nextChoose_ = t + kChooseRetry;
            return false;
        }
        chosen_ = *choice;
        selectionRemembered_ = false;
        openStarted_ = t;
        host_.openCamera(chosen_.index, settings_.width, settings_.height);
        daemonLog("opening camera %d (%s) for hardware Snap listener", chosen_.index, chosen_.name.c_str());
        return false;
    }
    case kCameraOpening:
        return false;
    case kCameraFailed:
        daemonLog("camera %d (%s) failed to open; retry later", chosen_.index, chosen_.name.c_str());
        // A failed open is rejected not for good, unlike a camera without a Still pin.
        rejectHardwareCamera(false);
        return false;
    default:
        break;
    }

    cameraHeld_ = true;
    host_.setCameraFrameCaptureEnabled(windowActive);
    if (t >= nextRelist_) {
        nextRelist_ = t + kRelistEvery;
        const auto devices = host_.listCamerasFast();
        const bool present = std::any_of(devices.begin(), devices.end(), [&](const source::CameraInfo& d) {
            // A camera with a unique id is matched by that id alone; otherwise both index and name
            // must match.
            if (!chosen_.unique_id.empty()) return d.unique_id == chosen_.unique_id;
            return d.index == chosen_.index && d.name == chosen_.name;
        });
        if (!present) {
            daemonLog("Snap camera disconnected; waiting for hot-plug");
            host_.closeCamera();
            cameraHeld_ = false;
            chosen_.index = -1;
            nextChoose_ = t + kChooseRetry;
            return false;
        }
    }
    if (!host_.hasHardwareSnap()) {
        daemonLog("camera %d (%s) has no Still pin; trying next device", chosen_.index, chosen_.name.c_str());
        rejectHardwareCamera(true);
        return false;
    }
    if (!selectionRemembered_) {
        // The selection is remembered once per opened camera, from a copy with the webcam and
        // virtual flags cleared; chosen_ itself is unchanged.
        source::CameraInfo device = chosen_;
        device.likely_webcam = false;
        device.likely_virtual = false;
        host_.rememberCameraSelection(device);
        selectionRemembered_ = true;
    }
    if (!host_.pollHardwareSnap()) return false;
    // A negative debounce counts as 0. Time is measured from the last accepted press: with 300 ms
    // and an accepted press at 1.0 s, presses at 1.2 s are ignored and 1.3 s is accepted.
    const auto debounce = std::chrono::milliseconds(std::max(settings_.trigger.debounce_ms, 0));
    if (lastPress_ && t - *lastPress_ < debounce) return false;
    lastPress_ = t;
    if (windowActive && !noticeShown) {
        // The operator works in the window: the button confirms what it shows.
        if (host_.isConfirmPending()) host_.confirm();
        return false;
    }
    beginHardwareScan();
    // False when the controller refused to begin the local scan.
    return active_ != nullptr;
}

// The request's 30000 ms timeout goes to the controller, but the deadline is replaced below.
// hardwareScan_ is set only after beginScan, because beginScan clears it. sourceReady_ reuses the
// listener's open camera, so ensureSource skips the open.
void DaemonSession::beginHardwareScan() {
    ipc::Request request;
    request.cmd = ipc::Command::scan;
    request.req_id = "hardware-snap";
    request.timeout_ms = 30000;
    request.auto_confirm = true;
    request.giis = false;
    auto scan = controller_.beginLocalScan(request);
    if (!scan) return;
    // A local scan has no deadline: it ends by hand-over or cancellation.
    scan->deadline = SteadyTime::max();
    beginScan(std::move(scan));
    hardwareScan_ = true;
    host_.setCameraFrameCaptureEnabled(true);
    sourceReady_ = host_.isCameraOpen();
    snapRaiseRequested = true;
    daemonLog("hardware Snap admitted — window requested, GIIS disabled");
}

void DaemonSession::handOverHardwareScan() {
    // Confirming in the App records the UIN there. The string is stored before
    // keyboardResultPending is raised, so the main loop finds it when it sees the flag.
    host_.confirm();
    {
        std::lock_guard lock(keyboardMutex_);
        keyboardResult_ = uin_;
    }
    controller_.finishLocalScan(active_, Status::ok);
    keyboardResultPending = true;
    daemonLog("hardware Snap decoded — keyboard result queued");
    releaseAfterScan();
}

void DaemonSession::rejectHardwareCamera(bool forGood) {
    const std::string key = cameraKey(chosen_);
    // A device with an empty key is not recorded in the chooser but is still closed and forgotten.
    if (!key.empty()) chooser_.reject(key, forGood, now());
    host_.closeCamera();
    cameraHeld_ = false;
    clearChosenDevice();
}

// Same cancellation path as when the setting is disabled: the local scan is answered cancelled,
// Confirm is dismissed, and the state is released.
bool DaemonSession::cancelHardwareScan() {
    if (!active_ || !hardwareScan_) return false;
    controller_.finishLocalScan(active_, Status::cancelled);
    host_.dismiss();
    releaseAfterScan();
    return true;
}

}  // namespace orvel::gui
