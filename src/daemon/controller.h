#pragma once
// The IPC side of daemon mode: owns the socket server, answers every request
// on the connection thread that received it, keeps the daemon state, admits
// at most one scan at a time and queues it for the main thread, and answers
// each scan on the connection that asked once the main thread or its
// deadline ends it.
//
// Locks, outermost first: the state mutex, then the in-flight mutex, then a
// scan's mutex; the state mutex, then the queue mutex, then a scan's mutex.
// The connection mutex is taken alone: it guards only the map, and frames
// are sent after it is released, so a client that stops reading holds up
// nobody but the thread answering it (and that for at most the transport's
// write limit). The wake and foreground callbacks run with no lock held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "giis/card.h"
#include "ipc/protocol.h"
#include "ipc/transport.h"

namespace orvel::gui {

using SteadyTime = std::chrono::steady_clock::time_point;
// The clock the controller and the session share; empty means the steady clock.
using DaemonClock = std::function<SteadyTime()>;

// A plain copy of a scan's fields, taken under its mutex.
struct ScanSnapshot {
    uint64_t id = 0;
    std::string req_id;
    uint64_t connection_id = 0;
    std::string uin;
    bool confirmed = false;
    giis::GIISInfo card;
    bool card_taken = false;
    ipc::Status status = ipc::Status::error;
    std::string error;  // why a scan failed, for the client
    bool done = false;
};

// One admitted scan, shared by the controller, its queue and the session.
// The fields above `mutex` are fixed at admission (a local scan's deadline is
// replaced right after); the ones below change only under `mutex` and only
// while `done` is false.
struct ScanContext {
    uint64_t id = 0;
    std::string req_id;
    SteadyTime deadline{};
    bool auto_confirm = false;
    bool giis = true;
    std::optional<std::string> file;
    uint64_t connection_id = 0;  // 0 for a local (snap-button) scan

    mutable std::mutex mutex;
    std::string uin;
    bool confirmed = false;
    giis::GIISInfo card;
    bool card_taken = false;
    ipc::Status status = ipc::Status::error;
    std::string error;  // the reason of a failed scan, sent as "error"
    bool done = false;

    ScanSnapshot snapshot() const;
};

class DaemonController {
public:
    // `wake` makes the main thread run a loop pass soon; `clock` is the
    // session's clock, so deadlines are set and checked on one time line.
    explicit DaemonController(std::function<void()> wake = {}, DaemonClock clock = {},
                              platform::IpcServerOptions serverOptions = {});
    ~DaemonController();
    DaemonController(const DaemonController&) = delete;
    DaemonController& operator=(const DaemonController&) = delete;

    // Set by "shutdown-for-update" and by stop(); the main loop reads it.
    std::atomic<bool> shutdownRequested{false};

    // Installed once, before start().
    void setForegroundCallback(std::function<void()> callback);

    // Takes the endpoint and starts serving; false with a text when it cannot.
    bool start(std::string* error);
    // State updating, the scan in flight answered updating, server stopped.
    void stop();

    // Sets the state unless it is updating (updating is sticky).
    void setState(ipc::DaemonState state);
    ipc::DaemonState state() const { return state_.load(); }

    // The server's handlers, on connection threads. onFrame lets the codec's
    // type errors out; the transport then closes that connection, which
    // cancels a scan that connection asked for. A client cancelling its own
    // scan gets two frames with its "req_id": the scan's cancelled answer,
    // then the cancel's ok. "cancel" never ends the snap-button scan.
    void onFrame(platform::IIpcServerConnection& connection, const std::string& frame);
    void onDisconnect(uint64_t connectionId);

    // ---- main thread
    // The next queued scan that is not done yet, or empty.
    std::shared_ptr<ScanContext> takePendingScan();
    // Admits a scan with no connection when ready and idle; it is not queued.
    std::shared_ptr<ScanContext> beginLocalScan(const ipc::Request& request);
    // Completes the in-flight scan without sending anything.
    bool finishLocalScan(const std::shared_ptr<ScanContext>& scan, ipc::Status status);
    // Completes the in-flight scan and answers its connection, with `error`
    // as the reason of a failure; true when it did complete it.
    bool respondToScan(const std::shared_ptr<ScanContext>& scan, ipc::Status status, std::string error = {});
    // Ends the in-flight scan with timeout once its deadline has passed.
    bool tickDeadline();
    // Answers the in-flight scan with `status` and drops the queue unanswered.
    void abortInFlight(ipc::Status status);
    bool hasWorkInFlight() const;

    // Sends a response on a connection; an unknown id (0, or gone) sends nothing.
    void sendOn(uint64_t connectionId, const ipc::Response& response);
    ipc::Response buildScanResponse(const ScanSnapshot& scan) const;

private:
    SteadyTime now() const { return clock_(); }
    void runWake();
    void reply(platform::IIpcServerConnection& connection, const ipc::Response& response);
    ipc::Response admitFromFrame(platform::IIpcServerConnection& connection, const ipc::Request& request,
                                 bool& admitted);

    std::shared_ptr<ScanContext> admitScan(const ipc::Request& request, uint64_t connectionId);
    std::shared_ptr<ScanContext> claimByRequestId(const std::string& reqId);
    std::shared_ptr<ScanContext> claimByConnection(uint64_t connectionId);
    bool completeInFlight(const std::shared_ptr<ScanContext>& scan, ipc::Status status, std::string error = {});
    std::shared_ptr<ScanContext> claimExpired(SteadyTime at);
    // Under the in-flight mutex: ends `scan` with `status`, clears the slot.
    void endInFlightLocked(ScanContext& scan, ipc::Status status, std::string error = {});
    void setUpdatingLocked();

    std::function<void()> wake_;
    std::function<void()> foreground_;
    DaemonClock clock_;
    platform::IpcServerOptions serverOptions_;
    std::unique_ptr<platform::IIpcServer> server_;

    mutable std::mutex inFlightMutex_;
    std::shared_ptr<ScanContext> inFlight_;
    uint64_t scanCounter_ = 0;
    std::atomic<ipc::DaemonState> state_{ipc::DaemonState::starting};

    std::mutex stateMutex_;

    std::mutex connectionMutex_;
    std::map<uint64_t, std::shared_ptr<platform::IIpcServerConnection>> connections_;

    std::mutex queueMutex_;
    std::deque<std::shared_ptr<ScanContext>> queue_;
};

// Whether a scan request's "file" can be opened as the daemon sees it: an
// absolute path to an existing regular file. Empty means "use a camera".
bool isUsableScanFile(const std::string& path);

}  // namespace orvel::gui
