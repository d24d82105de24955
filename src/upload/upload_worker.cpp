/*
 * Runs one background thread that, while the enabled callback allows, the base URL is https and
 * this process owns the queue folder, posts queued telemetry records and then works through the
 * pending queue items via the transport: ticket, PUT, confirmation. Each failure is sorted by step
 * and HTTP status into counted (requeued with attempts + 1), permanent (marked failed) or deferred
 * (requeued uncounted, pass ended). A pass with any failure makes the loop back off exponentially
 * with jitter; otherwise it sleeps until notify, submitTelemetry or the idle timeout. stop sets
 * the cancel flag shared with the transport and joins the thread; progress is published under its
 * own mutex.
 */
#include "upload/upload_worker.h"

#include "upload/http_ingest_transport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <vector>

namespace orvel::upload {

using nlohmann::json;

namespace detail {

// Doubles backoff_first once per failed pass after the first, capped at backoff_max; with 1 s and
// 60 s, passes 1, 2 and 3 give 1, 2 and 4 s, and pass 7 gives 60 s instead of 64. A count of zero
// or less gives backoff_first.
std::chrono::milliseconds backoffBase(const WorkerTiming& timing, int failed_passes) {
    auto wait = timing.backoff_first;
    for (int i = 1; i < failed_passes && wait < timing.backoff_max; ++i) wait *= 2;
    return std::min(wait, timing.backoff_max);
}

// Step-specific codes are checked before the generic 4xx rule. Examples: Ticket 413 gives
// Permanent, Complete 404 gives Counted, Put 429 gives Deferred, and status 0 or 503 at any step
// gives Deferred.
Verdict classifyStatus(Step step, int status) {
    if (step == Step::Ticket && (status == 400 || status == 413)) return Verdict::Permanent;
    if (step == Step::Complete && (status == 409 || status == 422)) return Verdict::Permanent;
    if (step == Step::Ticket && status == 200) return Verdict::Counted;  // an unusable ticket
    if (status == 401 || status == 403 || status == 408 || status == 429) return Verdict::Deferred;
    if (status >= 400 && status < 500) return Verdict::Counted;
    return Verdict::Deferred;  // no answer, 5xx, or an answer the server should not give
}

Verdict classifyPutError(const std::string& error) {
    static const std::string kHttp = "PUT http ";
    // Reads the decimal digits right after the prefix: "PUT http 503 ..." gives 503 and Deferred,
    // while no digits give 0, also Deferred.
    if (error.rfind(kHttp, 0) == 0) {
        int status = 0;
        for (size_t i = kHttp.size(); i < error.size() && std::isdigit(static_cast<unsigned char>(error[i])); ++i)
            status = status * 10 + (error[i] - '0');
        return classifyStatus(Step::Put, status);
    }
    // File problems are counted against the item so an unreadable file eventually reaches
    // kMaxAttempts; any other text, such as a network error, is deferred.
    for (const char* prefix : kPutFileErrors)
        if (error.rfind(prefix, 0) == 0) return Verdict::Counted;
    return Verdict::Deferred;
}

}  // namespace detail

namespace {

// Counted leads pass to requeue with attempts + 1, Permanent to mark failed, and Deferred reuses
// AuthFailed, which requeues uncounted and ends the pass.
UploadOutcome fromVerdict(detail::Verdict verdict) {
    switch (verdict) {
        case detail::Verdict::Counted: return UploadOutcome::Transient;
        case detail::Verdict::Permanent: return UploadOutcome::Permanent;
        case detail::Verdict::Deferred: break;
    }
    return UploadOutcome::AuthFailed;
}

}  // namespace

// Builds the default HTTP transport from the configured base URL and token.
UploadWorker::UploadWorker(UploadQueue& queue, WorkerConfig config, EnabledFn enabled)
    : UploadWorker(queue, config, std::move(enabled),
                   std::make_unique<HttpIngestTransport>(config.base_url, config.token)) {}

UploadWorker::UploadWorker(UploadQueue& queue, WorkerConfig config, EnabledFn enabled,
                           std::unique_ptr<IngestTransport> transport)
    : queue_(queue),
      config_(std::move(config)),
      enabled_(std::move(enabled)),
      transport_(std::move(transport)),
      base_is_https_(isHttpsUrl(config_.base_url)) {
    // The flag is a member of the worker, and the destructor releases the transport before the
    // worker's members go.
    if (transport_) transport_->setCancelFlag(&cancel_);
}

UploadWorker::~UploadWorker() {
    // Joins the thread before the transport and callback it uses are released.
    stop();
    transport_.reset();
    enabled_ = nullptr;
}

void UploadWorker::setTiming(const detail::WorkerTiming& timing) {
    std::lock_guard<std::mutex> lock(mutex_);
    timing_ = timing;
}

void UploadWorker::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return;
    }
    publish(false);  // outside the worker's mutex: the queue is never called under it
    std::lock_guard<std::mutex> lock(mutex_);
    // Rechecked because another start may have won while publish ran unlocked.
    if (running_) return;
    running_ = true;
    stop_ = false;
    // Cleared so a worker restarted after stop does not have every request cancelled at once.
    cancel_ = false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        running_ = false;
        throw;
    }
}

void UploadWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        stop_ = true;
        cancel_ = true;  // ends the request in flight
        cv_.notify_all();
    }
    // Joined without the mutex, which the thread needs to see stop_ and finish.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
}

void UploadWorker::notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = true;
    cv_.notify_all();
}

UploadProgress UploadWorker::progress() const {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    return progress_;
}

// Calls into the queue, so callers must not hold mutex_; progress_ has its own mutex so progress()
// does not wait on the worker's mutex.
void UploadWorker::publish(bool busy) {
    UploadProgress p;
    queue_.counts(p.uploaded, p.total);
    p.pending = queue_.pendingCount();
    p.busy = busy;
    std::lock_guard<std::mutex> lock(progress_mutex_);
    progress_ = p;
}

bool UploadWorker::stopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

// Checked in this order: the enabled callback, an https base URL, then a transport and queue
// ownership; called before each request, so withdrawn consent stops the next one.
bool UploadWorker::enabled() {
    if (!enabled_ || !enabled_()) return false;
    // Without TLS the bearer token would travel in clear text.
    if (!base_is_https_) return false;
    // Another process owns the queue folder: its worker does the sending.
    return transport_ && queue_.ownsIndex();
}

void UploadWorker::submitTelemetry(json record, bool coalesce) {
    // Records are dropped, not held, while uploads are disabled.
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // With coalesce, a queued record of the same "kind" is replaced in place, keeping its place in
    // line and resetting its failure count, so a repeatedly updated state has one queued copy.
    if (coalesce && record.is_object() && record.contains("kind")) {
        const json& kind = record["kind"];
        for (auto& entry : telemetry_) {
            const json own = entry.record.is_object() ? entry.record.value("kind", json("")) : json("");
            if (own == kind) {
                entry.record = std::move(record);
                entry.failures = 0;
                wake_ = true;
                cv_.notify_all();
                return;
            }
        }
    }
    // Past kMaxTelemetry, new records are dropped without a message.
    if (telemetry_.size() >= detail::kMaxTelemetry) return;
    telemetry_.push_back({std::move(record), 0});
    wake_ = true;
    cv_.notify_all();
}

void UploadWorker::run() {
    // Keeps an exception from leaving the thread function, where it would end the process through
    // std::terminate; it is logged and the thread ends.
    try {
        loop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[UploadWorker] thread EXCEPTION: %s\n", e.what());
        std::fflush(stderr);
    } catch (...) {
        std::fprintf(stderr, "[UploadWorker] thread EXCEPTION: non-std\n");
        std::fflush(stderr);
    }
}

void UploadWorker::loop() {
    // Timing is read once per thread start; setTiming while running takes effect only after the
    // next stop and start.
    detail::WorkerTiming timing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timing = timing_;
    }
    // Seeded per thread so workers in several processes spread their retries differently.
    std::mt19937 rng(std::random_device{}());
    int failed_passes = 0;
    for (;;) {
        if (stopRequested()) return;
        const PassResult result = pass();
        publish(false);

        std::chrono::milliseconds backoff{0};
        if (result.failure) {
            ++failed_passes;
            backoff = detail::backoffBase(timing, failed_passes);
            if (timing.jitter > 0) {
                // With jitter 0.2, a 10 s back-off becomes anything from 8 s to 12 s.
                std::uniform_real_distribution<double> spread(1.0 - timing.jitter, 1.0 + timing.jitter);
                backoff = std::chrono::milliseconds(static_cast<int64_t>(backoff.count() * spread(rng)));
            }
            if (timing.on_backoff) timing.on_backoff(backoff);
        } else {
            failed_passes = 0;
        }

        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) return;
        if (result.failure) {
            // Wake-ups do not shorten a back-off; only stop ends it early.
            cv_.wait_for(lock, backoff, [this] { return stop_; });
            if (stop_) return;
            wake_ = false;
        } else if (wake_) {
            wake_ = false;
        } else if (!result.work) {
            cv_.wait_for(lock, timing.idle_wait, [this] { return stop_ || wake_; });
            wake_ = false;
        }
    }
}

UploadWorker::PassResult UploadWorker::pass() {
    PassResult result;
    if (!enabled()) {
        // Explains the block once, and only while the callback allows uploads, so a user who opted
        // out sees no message.
        if (!said_disabled_ && enabled_ && enabled_()) {
            if (!base_is_https_) {
                std::fprintf(stderr, "[UploadWorker] ingest base URL is not https; uploads disabled\n");
            } else if (!queue_.ownsIndex()) {
                std::fprintf(stderr, "[UploadWorker] upload queue owned by another process; not sending\n");
            }
            said_disabled_ = true;
        }
        return result;
    }
    // Telemetry goes first; its failure alone makes the pass back off even if every upload
    // succeeds.
    result.failure = postTelemetry();

    // A snapshot: items queued during the pass wait for the next one, and each step below acts
    // through the queue by id.
    const std::vector<UploadItem> pending = queue_.listPending();
    if (!pending.empty()) publish(true);
    for (const UploadItem& item : pending) {
        if (stopRequested()) break;
        bool end_pass = false;
        // Disallowed sources and oversized files are dropped without a request; this counts as
        // work, not failure.
        if (!isAllowedUploadItem(item) || item.size_bytes > detail::kMaxUploadBytes) {
            queue_.remove(item.id);
            result.work = true;
        } else if (item.attempts >= detail::kMaxAttempts) {
            queue_.markFailed(item.id);
            result.work = true;
        } else {
            // Marked before any request, so a crash mid-upload leaves it "uploading" until
            // resetStaleUploading returns it to pending.
            queue_.markUploading(item.id);
            std::optional<UploadOutcome> outcome;
            try {
                outcome = uploadOne(item);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[UploadWorker] upload of %s threw: %s\n", item.id.c_str(), e.what());
                // An exception counts as a transient failure, so an item that throws every time
                // still reaches kMaxAttempts.
                outcome = UploadOutcome::Transient;
            } catch (...) {
                std::fprintf(stderr, "[UploadWorker] upload of %s threw: non-std\n", item.id.c_str());
                outcome = UploadOutcome::Transient;
            }
            if (!outcome) {
                // Consent withdrawn or stop: the item waits, uncounted.
                queue_.requeue(item.id);
                end_pass = true;
            } else {
                switch (*outcome) {
                    case UploadOutcome::Uploaded:
                        // uploadOne marked it uploaded, or removed a file that grew past the limit.
                        result.work = true;
                        break;
                    case UploadOutcome::Transient:
                        queue_.requeueTransient(item.id);
                        result.failure = true;
                        break;
                    case UploadOutcome::Permanent:
                        queue_.markFailed(item.id);
                        result.work = true;
                        break;
                    case UploadOutcome::AuthFailed:
                        queue_.requeue(item.id);
                        result.failure = true;
                        end_pass = true;
                        break;
                }
            }
        }
        publish(true);
        if (end_pass) break;
    }
    return result;
}

std::optional<UploadOutcome> UploadWorker::uploadOne(const UploadItem& item) {
    // A file that vanished or was replaced by something else fails without a request.
    struct stat st {};
    // Transient, so a missing file is counted and ends as failed after kMaxAttempts passes.
    if (::stat(item.file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return UploadOutcome::Transient;
    // Measured now rather than taken from size_bytes, so a file that grew past the limit since
    // queueing is removed.
    if (st.st_size > detail::kMaxUploadBytes) {
        queue_.remove(item.id);
        return UploadOutcome::Uploaded;  // gone from the queue: work done
    }

    TicketRequest request;
    request.device_id = config_.device_id;
    request.customer_ref = config_.customer_ref;
    request.app_version = config_.app_version;
    request.engine_version = config_.engine_version;
    request.category = item.category;
    request.content_type = item.content_type;
    request.size_bytes = item.size_bytes;
    // Zero, as for stills, or a negative value becomes -1, which the ticket request leaves out.
    request.duration_ms = item.duration_ms > 0 ? item.duration_ms : -1;
    // True because enabled() is checked just before the request goes out.
    request.consent = true;
    request.capture_context = item.capture_context;

    // Each request is preceded by a consent and stop check and followed by a stop check; nullopt
    // makes pass requeue the item uncounted, so a request ended by the cancel flag is not counted
    // as a failure.
    if (!enabled() || stopRequested()) return std::nullopt;
    const UploadTicket ticket = transport_->createUploadTicket(request);
    if (stopRequested()) return std::nullopt;
    if (!ticket.ok) return fromVerdict(detail::classifyStatus(detail::Step::Ticket, ticket.http_status));

    if (!enabled() || stopRequested()) return std::nullopt;
    std::string put_error;
    const bool put_ok = transport_->putObject(ticket.upload_url, item.content_type, ticket.required_headers,
                                              item.file_path, &put_error);
    if (stopRequested()) return std::nullopt;
    if (!put_ok) {
        if (put_error.rfind(kPutTooLarge, 0) == 0) {
            queue_.remove(item.id);  // grew past the limit since it was queued
            return UploadOutcome::Uploaded;
        }
        return fromVerdict(detail::classifyPutError(put_error));
    }

    const CompleteResult done = transport_->completeUpload(ticket.object_key, "");
    // A confirmed upload is recorded before any stop check, so stopping right after success does
    // not send the file again.
    if (done.ok) {
        queue_.markUploaded(item.id, ticket.object_key);
        return UploadOutcome::Uploaded;
    }
    if (stopRequested()) return std::nullopt;
    // The transport's permanent flag takes precedence over the status mapping.
    if (done.permanent) return UploadOutcome::Permanent;
    return fromVerdict(detail::classifyStatus(detail::Step::Complete, done.http_status));
}

bool UploadWorker::postTelemetry() {
    // The list is swapped out whole so submitTelemetry can queue new records while these post
    // without the mutex held.
    std::list<Telemetry> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(telemetry_);
    }
    bool failed = false;
    std::list<Telemetry> retry;
    for (auto it = taken.begin(); it != taken.end(); ++it) {
        // Stopping discards what was not posted; so does withdrawn consent.
        if (stopRequested() || !enabled()) break;
        std::string error;
        if (transport_->postTelemetry(config_.device_id, config_.customer_ref, config_.app_version, it->record,
                                      &error))
            continue;
        failed = true;
        // A record is retried on later passes until kMaxTelemetryFailures failures, then logged
        // and dropped.
        if (++it->failures >= detail::kMaxTelemetryFailures) {
            std::fprintf(stderr, "[UploadWorker] telemetry dropped after %d attempts: %s\n", it->failures,
                         error.c_str());
        } else {
            retry.push_back(std::move(*it));
        }
    }
    if (!retry.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Retries go back in front, ahead of records submitted meanwhile, and keep their original
        // order.
        telemetry_.splice(telemetry_.begin(), retry);
    }
    // True on any failed post, even one that will be retried, which makes the pass back off.
    return failed;
}

}  // namespace orvel::upload
