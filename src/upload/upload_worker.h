#pragma once
// The background uploader: one thread that walks the upload queue (ticket,
// upload, confirmation per file) and posts the usage telemetry records handed
// in, while the App's predicate says uploads are enabled.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "upload/detail/worker_timing.h"
#include "upload/ingest_transport.h"
#include "upload/upload_queue.h"

namespace orvel::upload {

// Where to send and who is sending.
struct WorkerConfig {
    std::string base_url;  // ingest server, https only
    std::string token;     // bearer token
    std::string device_id;
    std::string app_version;
    std::string engine_version;
    std::string customer_ref;
};

// Snapshot for the screen.
struct UploadProgress {
    uint64_t uploaded = 0;  // items "uploaded"
    uint64_t total = 0;     // all items
    uint64_t pending = 0;   // items "pending"
    bool busy = false;      // a pass over pending items is running
};

// Result of one item's upload.
enum class UploadOutcome : int {
    Uploaded = 0,
    Transient = 1,   // the item itself failed: counts an attempt, the pass goes on
    Permanent = 2,   // give up on the item
    AuthFailed = 3,  // the server could not or would not take it now: not counted, the pass ends
};

class UploadWorker {
public:
    using EnabledFn = std::function<bool()>;

    // Sends through an HttpIngestTransport made from the config's base_url and token.
    UploadWorker(UploadQueue& queue, WorkerConfig config, EnabledFn enabled);
    UploadWorker(UploadQueue& queue, WorkerConfig config, EnabledFn enabled,
                 std::unique_ptr<IngestTransport> transport);
    ~UploadWorker();
    UploadWorker(const UploadWorker&) = delete;
    UploadWorker& operator=(const UploadWorker&) = delete;

    // The waits of the thread; takes effect at the next start.
    void setTiming(const detail::WorkerTiming& timing);

    void start();   // no-op while running; throws std::system_error when no thread can be made
    void stop();    // cancels the request in flight and joins; may be called repeatedly
    void notify();  // wakes an idle thread (never shortens a back-off)

    // Queues a record (an object with a "kind") for the next pass; with
    // `coalesce` it replaces a queued record of the same kind in place.
    void submitTelemetry(nlohmann::json record, bool coalesce);

    UploadProgress progress() const;

private:
    struct Telemetry {
        nlohmann::json record;
        int32_t failures = 0;
    };
    struct PassResult {
        bool failure = false;  // a failed request: back off
        bool work = false;     // the queue changed for good: go on at once
    };

    void run();
    void loop();
    PassResult pass();
    bool postTelemetry();  // true when a post failed
    std::optional<UploadOutcome> uploadOne(const UploadItem& item);  // nullopt: interrupted
    bool enabled();
    bool stopRequested();
    void publish(bool busy);

    UploadQueue& queue_;
    const WorkerConfig config_;
    EnabledFn enabled_;
    std::unique_ptr<IngestTransport> transport_;
    detail::WorkerTiming timing_;
    const bool base_is_https_;
    std::atomic<bool> cancel_{false};  // handed to the transport; set by stop
    bool said_disabled_ = false;       // worker thread only

    std::thread thread_;
    mutable std::mutex mutex_;         // guards the flags and the telemetry list
    std::condition_variable cv_;
    bool stop_ = false;
    bool wake_ = false;
    bool running_ = false;
    std::list<Telemetry> telemetry_;

    mutable std::mutex progress_mutex_;
    UploadProgress progress_;
};

}  // namespace orvel::upload
