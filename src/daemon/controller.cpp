/*
 * Connection threads deliver frames to onFrame, which answers ping, cancel, foreground and
 * shutdown at once and hands scan requests to admitFromFrame. An admitted scan fills the single
 * inFlight_ slot and is queued for the main thread, which takes it with takePendingScan and ends
 * it through respondToScan or finishLocalScan. Completion, cancel, disconnect and deadline all end
 * a scan through endInFlightLocked under the in-flight mutex, after checking the slot and `done`,
 * so each scan is ended at most once. Scan answers go out through sendOn, which looks the
 * connection up in connections_; that map is filled as frames arrive.
 */
#include "daemon/controller.h"

#include <sys/stat.h>

#include <utility>

namespace orvel::gui {

using ipc::Command;
using ipc::DaemonState;
using ipc::Status;

ScanSnapshot ScanContext::snapshot() const {
    // All fields are copied under the scan's mutex, so a main-thread update is never seen
    // half-written; deadline, file and the request flags are not part of the snapshot.
    std::lock_guard lock(mutex);
    ScanSnapshot s;
    s.id = id;
    s.req_id = req_id;
    s.connection_id = connection_id;
    s.uin = uin;
    s.confirmed = confirmed;
    s.card = card;
    s.card_taken = card_taken;
    s.status = status;
    s.error = error;
    s.done = done;
    return s;
}

bool isUsableScanFile(const std::string& path) {
    // Only absolute paths pass. stat follows symbolic links, so a link to a regular file is
    // accepted.
    if (path.empty() || path.front() != '/') return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

DaemonController::DaemonController(std::function<void()> wake, DaemonClock clock,
                                   platform::IpcServerOptions serverOptions)
    : wake_(std::move(wake)),
      clock_(clock ? std::move(clock) : DaemonClock([] { return std::chrono::steady_clock::now(); })),
      serverOptions_(serverOptions) {}

// Destruction runs stop(), which answers the in-flight scan with updating and destroys the server.
DaemonController::~DaemonController() { stop(); }

void DaemonController::setForegroundCallback(std::function<void()> callback) {
    foreground_ = std::move(callback);
}

bool DaemonController::start(std::string* error) {
    // The previous server is destroyed before the new one is created.
    server_.reset();
    server_ = platform::makeIpcServer(serverOptions_);
    platform::IpcServerHandlers handlers;
    // The handlers capture this, so they must not outlive the controller; stop() resets server_
    // for that reason.
    handlers.on_frame = [this](platform::IIpcServerConnection& c, const std::string& f) { onFrame(c, f); };
    handlers.on_disconnect = [this](uint64_t id) { onDisconnect(id); };
    return server_->start(std::move(handlers), error);
}

void DaemonController::stop() {
    {
        // Both mutexes are taken in the same order as setState, so a concurrent setState cannot
        // overwrite updating.
        std::lock_guard stateLock(stateMutex_);
        std::lock_guard lock(inFlightMutex_);
        setUpdatingLocked();
    }
    shutdownRequested = true;
    // respondToScan answers the in-flight scan with updating; endInFlightLocked leaves updating in
    // place, so the state stays updating.
    abortInFlight(Status::updating);
    if (server_) {
        server_->stop();
        server_.reset();
    }
    // Connections are dropped last, after the scan's answer has been sent on its connection.
    std::lock_guard lock(connectionMutex_);
    connections_.clear();
}

void DaemonController::setState(DaemonState state) {
    std::lock_guard stateLock(stateMutex_);
    std::lock_guard lock(inFlightMutex_);
    // Once the state is updating nothing here leaves it; endInFlightLocked and admitScan also
    // check for updating before writing another state.
    if (state_.load() != DaemonState::updating) state_ = state;
}

void DaemonController::setUpdatingLocked() { state_ = DaemonState::updating; }

void DaemonController::runWake() {
    if (wake_) wake_();
}

void DaemonController::reply(platform::IIpcServerConnection& connection, const ipc::Response& response) {
    connection.send(ipc::encodeResponse(response));
}

void DaemonController::onFrame(platform::IIpcServerConnection& connection, const std::string& frame) {
    // Each frame registers its connection under its id, so sendOn can later answer a scan from the
    // main thread; if weak_from_this yields nothing, the connection is not registered.
    if (auto shared = connection.weak_from_this().lock()) {
        std::lock_guard lock(connectionMutex_);
        connections_[connection.id()] = std::move(shared);
    }

    ipc::Request request;
    const ipc::ParseResult parsed = ipc::parseRequest(frame, request);
    ipc::Response response;
    // The error goes out before req_id is copied, so it carries the Response's default req_id.
    if (!parsed.ok) {
        response.status = Status::error;
        response.daemon_state = state();
        response.error = parsed.error;
        reply(connection, response);
        return;
    }
    response.req_id = request.req_id;

    switch (request.cmd) {
    case Command::ping:
        response.status = Status::ok;
        response.daemon_state = state();
        response.has_handshake = true;
        response.min_v = ipc::kProtocolVersion;
        response.max_v = ipc::kProtocolVersion;
        response.session_id = platform::currentOsSessionId();
        response.pid = platform::currentProcessId();
        reply(connection, response);
        return;
    case Command::cancel:
        // Cancelling your own scan gives two frames with the same "req_id":
        // the scan's cancelled answer, then this ok.
        if (auto scan = claimByRequestId(request.req_id)) {
            const ScanSnapshot snap = scan->snapshot();
            sendOn(snap.connection_id, buildScanResponse(snap));
            runWake();
        }
        response.status = Status::ok;
        response.daemon_state = state();
        reply(connection, response);
        return;
    case Command::shutdown_for_update:
        {
            // Updating is set under both locks before the reply, so every scan request after this
            // point is refused; the scan already in flight is not ended here, and the main loop is
            // woken below.
            std::lock_guard stateLock(stateMutex_);
            std::lock_guard lock(inFlightMutex_);
            setUpdatingLocked();
        }
        response.status = Status::updating;
        response.daemon_state = DaemonState::updating;
        reply(connection, response);
        shutdownRequested = true;
        runWake();
        return;
    case Command::foreground:
        if (foreground_) foreground_();
        response.status = Status::ok;
        response.daemon_state = state();
        reply(connection, response);
        runWake();
        return;
    case Command::scan: {
        bool admitted = false;
        // An admitted scan gets no frame now; its only answer is sent through sendOn when it ends.
        response = admitFromFrame(connection, request, admitted);
        if (admitted) {
            runWake();
        } else {
            reply(connection, response);
        }
        return;
    }
    }
    // A command outside the enumeration cannot come out of the parser.
    response.status = Status::error;
    response.daemon_state = state();
    response.error = "unknown command";
    reply(connection, response);
}

ipc::Response DaemonController::admitFromFrame(platform::IIpcServerConnection& connection,
                                               const ipc::Request& request, bool& admitted) {
    ipc::Response refusal;
    refusal.req_id = request.req_id;
    // The state mutex is held from reading the state through admission and queueing, and every
    // caller of setUpdatingLocked holds it too, so the state cannot turn updating before the scan
    // is queued.
    std::lock_guard stateLock(stateMutex_);
    const DaemonState current = state();
    refusal.daemon_state = current;
    switch (current) {
    case DaemonState::ready:
    case DaemonState::scanning:
        // The daemon's working directory is not the client's: only a path
        // that means the same thing on both sides is taken, and one that
        // cannot be read is refused now instead of at the deadline.
        if (request.file && !request.file->empty() && !isUsableScanFile(*request.file)) {
            refusal.status = Status::error;
            refusal.error = "scan file not usable: " + ipc::cutUtf8(*request.file, ipc::kMaxQuotedErrorBytes);
            return refusal;
        }
        // Busy means another scan holds the slot. The state is read again because that scan may
        // have ended since `current` was read: claims take only the in-flight mutex.
        if (auto scan = admitScan(request, connection.id())) {
            std::lock_guard queueLock(queueMutex_);
            queue_.push_back(std::move(scan));
            admitted = true;
            return refusal;
        }
        refusal.status = Status::busy;
        refusal.daemon_state = state();
        return refusal;
    case DaemonState::updating:
        refusal.status = Status::updating;
        return refusal;
    case DaemonState::camera_error:
        refusal.status = Status::camera_error;
        return refusal;
    // starting, and any other state, is refused with the state's name in the error.
    default:
        refusal.status = Status::error;
        refusal.error = "daemon not ready: " + ipc::to_string(current);
        return refusal;
    }
}

void DaemonController::onDisconnect(uint64_t connectionId) {
    // A disconnect cancels the scan that connection asked for. It gets no answer, since the
    // connection is erased right after.
    if (claimByConnection(connectionId)) runWake();
    std::lock_guard lock(connectionMutex_);
    connections_.erase(connectionId);
}

std::shared_ptr<ScanContext> DaemonController::takePendingScan() {
    std::lock_guard lock(queueMutex_);
    // Scans ended while queued (cancelled or timed out) are dropped here, so the main thread never
    // starts a finished scan.
    while (!queue_.empty()) {
        std::shared_ptr<ScanContext> scan = std::move(queue_.front());
        queue_.pop_front();
        bool done;
        {
            std::lock_guard scanLock(scan->mutex);
            done = scan->done;
        }
        if (!done) return scan;
    }
    return nullptr;
}

std::shared_ptr<ScanContext> DaemonController::beginLocalScan(const ipc::Request& request) {
    std::lock_guard stateLock(stateMutex_);
    // Only from ready: a local scan is refused while scanning, and admitScan also refuses it when
    // the slot is taken.
    if (state() != DaemonState::ready) return nullptr;
    // Connection id 0 marks the scan as local: sendOn finds no connection for it, and
    // claimByRequestId never cancels it.
    return admitScan(request, 0);
}

bool DaemonController::finishLocalScan(const std::shared_ptr<ScanContext>& scan, Status status) {
    std::lock_guard stateLock(stateMutex_);
    // Holding the state mutex orders this completion against admissions. The result is false when
    // the scan was already ended elsewhere.
    return completeInFlight(scan, status);
}

bool DaemonController::respondToScan(const std::shared_ptr<ScanContext>& scan, Status status, std::string error) {
    // Nothing is sent when a cancel, disconnect or deadline ended the scan first, so it is
    // answered at most once.
    if (!completeInFlight(scan, status, std::move(error))) return false;
    const ScanSnapshot snap = scan->snapshot();
    sendOn(snap.connection_id, buildScanResponse(snap));
    return true;
}

bool DaemonController::tickDeadline() {
    // claimExpired ends the scan with timeout only once now() is at or past its deadline.
    auto scan = claimExpired(now());
    if (!scan) return false;
    const ScanSnapshot snap = scan->snapshot();
    sendOn(snap.connection_id, buildScanResponse(snap));
    return true;
}

void DaemonController::abortInFlight(Status status) {
    std::shared_ptr<ScanContext> scan;
    {
        // The slot is copied under its mutex and answered after the lock is released, because
        // respondToScan takes the same non-recursive mutex.
        std::lock_guard lock(inFlightMutex_);
        scan = inFlight_;
    }
    if (scan) respondToScan(scan, status);
    std::lock_guard queueLock(queueMutex_);
    // Queued entries are dropped without an answer.
    queue_.clear();
}

bool DaemonController::hasWorkInFlight() const {
    std::lock_guard lock(inFlightMutex_);
    return inFlight_ != nullptr;
}

void DaemonController::sendOn(uint64_t connectionId, const ipc::Response& response) {
    std::shared_ptr<platform::IIpcServerConnection> connection;
    {
        std::lock_guard lock(connectionMutex_);
        auto it = connections_.find(connectionId);
        if (it == connections_.end()) return;
        connection = it->second;
    }
    // Outside every lock: a peer that does not read blocks only this send.
    connection->send(ipc::encodeResponse(response));
}

ipc::Response DaemonController::buildScanResponse(const ScanSnapshot& scan) const {
    ipc::Response r;
    r.v = ipc::kProtocolVersion;
    r.req_id = scan.req_id;
    r.status = scan.status;
    // daemon_state is read when the answer is built, so an answer for a scan that has ended shows
    // ready or updating, not scanning.
    r.daemon_state = state();
    r.error = scan.error;
    // Only ok and giis_partial carry uin and giis; when no card was taken, giis is a default
    // GIISInfo and giis_ok is false.
    if (scan.status == Status::ok || scan.status == Status::giis_partial) {
        r.uin = scan.uin;
        r.has_giis = true;
        r.giis = scan.card_taken ? scan.card : giis::GIISInfo{};
        r.giis_ok = scan.card_taken && scan.card.ok;
    }
    return r;
}

std::shared_ptr<ScanContext> DaemonController::admitScan(const ipc::Request& request, uint64_t connectionId) {
    std::lock_guard lock(inFlightMutex_);
    // The scan counter is not advanced when admission is refused.
    if (state_.load() == DaemonState::updating || inFlight_) return nullptr;
    auto scan = std::make_shared<ScanContext>();
    // Ids start at 1 and increase with each admission.
    scan->id = ++scanCounter_;
    scan->req_id = request.req_id;
    scan->auto_confirm = request.auto_confirm;
    scan->giis = request.giis;
    scan->file = request.file;
    scan->connection_id = connectionId;
    // timeout_ms counts from admission on the controller's clock: 5000 ms admitted at t gives a
    // deadline of t + 5 s, and claimExpired compares against the same clock.
    scan->deadline = now() + std::chrono::milliseconds(request.timeout_ms);
    // Until the scan is ended, its status reads error.
    scan->status = Status::error;
    inFlight_ = scan;
    state_ = DaemonState::scanning;
    return scan;
}

void DaemonController::endInFlightLocked(ScanContext& scan, Status status, std::string error) {
    {
        std::lock_guard scanLock(scan.mutex);
        scan.status = status;
        scan.error = std::move(error);
        scan.done = true;
    }
    // Clearing the slot lets the next scan be admitted and makes every later claim on this scan
    // fail.
    inFlight_.reset();
    // Updating stays; any other state returns to ready, including a camera_error set by setState
    // while the scan ran.
    if (state_.load() != DaemonState::updating) state_ = DaemonState::ready;
}

std::shared_ptr<ScanContext> DaemonController::claimByRequestId(const std::string& reqId) {
    std::lock_guard lock(inFlightMutex_);
    auto scan = inFlight_;
    // The snap-button scan has no connection and ends only by hand-over,
    // switch-off or cancelHardwareScan: no client can cancel it.
    if (!scan || scan->connection_id == 0 || scan->req_id != reqId) return nullptr;
    {
        std::lock_guard scanLock(scan->mutex);
        if (scan->done) return nullptr;
    }
    endInFlightLocked(*scan, Status::cancelled);
    return scan;
}

std::shared_ptr<ScanContext> DaemonController::claimByConnection(uint64_t connectionId) {
    std::lock_guard lock(inFlightMutex_);
    auto scan = inFlight_;
    if (!scan || scan->connection_id != connectionId) return nullptr;
    {
        std::lock_guard scanLock(scan->mutex);
        if (scan->done) return nullptr;
    }
    endInFlightLocked(*scan, Status::cancelled);
    return scan;
}

bool DaemonController::completeInFlight(const std::shared_ptr<ScanContext>& scan, Status status,
                                        std::string error) {
    std::lock_guard lock(inFlightMutex_);
    // Only the scan still in the slot can be completed; a pointer to an earlier scan returns
    // false.
    if (!scan || inFlight_ != scan) return false;
    {
        std::lock_guard scanLock(scan->mutex);
        if (scan->done) return false;
    }
    endInFlightLocked(*scan, status, std::move(error));
    return true;
}

std::shared_ptr<ScanContext> DaemonController::claimExpired(SteadyTime at) {
    std::lock_guard lock(inFlightMutex_);
    auto scan = inFlight_;
    if (!scan || at < scan->deadline) return nullptr;
    {
        std::lock_guard scanLock(scan->mutex);
        if (scan->done) return nullptr;
    }
    endInFlightLocked(*scan, Status::timeout);
    return scan;
}

}  // namespace orvel::gui
