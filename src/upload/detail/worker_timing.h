#pragma once
// The upload worker's waits, and the classification of failed requests that
// decides whether a failure counts against the item.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orvel::upload::detail {

struct WorkerTiming {
    std::chrono::milliseconds idle_wait{30000};         // idle: look again after this long
    std::chrono::milliseconds backoff_first{30000};     // after a failed pass
    std::chrono::milliseconds backoff_max{30 * 60000};  // doubling stops here
    double jitter = 0.2;                                // each back-off times 1 +- this
    // Told every back-off chosen, before it starts (tests watch the sequence).
    std::function<void(std::chrono::milliseconds)> on_backoff;
};

// Files above this size are never sent (100 MiB).
inline constexpr int64_t kMaxUploadBytes = 104857600;
// Counted failed attempts after which an item is given up.
inline constexpr int32_t kMaxAttempts = 20;
// Queued telemetry records; more are dropped.
inline constexpr size_t kMaxTelemetry = 8;
// Failed posts after which a telemetry record is dropped.
inline constexpr int32_t kMaxTelemetryFailures = 3;

// The back-off after `failed_passes` failed passes in a row (1 or more), before jitter.
std::chrono::milliseconds backoffBase(const WorkerTiming& timing, int failed_passes);

// How one failed request of an item's upload is handled.
enum class Verdict {
    Counted,    // the item itself failed: one attempt, the pass goes on
    Deferred,   // no answer, refused credentials, busy or broken server: not counted, the pass ends
    Permanent,  // refused for good
};
enum class Step { Ticket, Put, Complete };

// A failed request that got an HTTP `status` (0: no answer).
Verdict classifyStatus(Step step, int status);

// A failed putObject by its failure text ("PUT http <status>...", a file error, or
// the client's text for no answer).
Verdict classifyPutError(const std::string& error);

}  // namespace orvel::upload::detail
