#include "pipeline/worker.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/log.h"
#include "pipeline/detail/timing.h"

namespace orvel::pipeline {

namespace {

using detail::Clock;
using detail::msSince;

// A Mat whose buffer no other Mat holds: it owns its pixels (not wrapped
// external memory) and its reference count is 1. Anything else may be written
// by whoever shares it.
bool ownsPixelsAlone(const cv::Mat& m) { return m.u != nullptr && m.u->refcount == 1; }

cv::Mat privatePixels(const cv::Mat& m) { return m.empty() || ownsPixelsAlone(m) ? m : m.clone(); }

std::shared_ptr<const cv::Mat> privatePixels(const std::shared_ptr<const cv::Mat>& m) {
    if (!m || m->empty() || ownsPixelsAlone(*m)) return m;
    return std::make_shared<const cv::Mat>(m->clone());
}

}  // namespace

PipelineWorker::PipelineWorker(Pipeline& pipeline) : pipeline_(pipeline) {}

PipelineWorker::~PipelineWorker() { stop(); }

void PipelineWorker::start() {
    std::lock_guard<std::mutex> lock(running_mu_);
    if (state_ == State::Running) return;
    // The queues are closed and the token set for good: a thread started now
    // would end at once and every later job would vanish without an answer.
    if (state_ == State::Stopped)
        throw std::logic_error("PipelineWorker: cannot start again after stop");
    pipeline_.setCancelToken(&cancel_);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        pipeline_.setCancelToken(nullptr);
        throw;
    }
    state_ = State::Running;
}

void PipelineWorker::submit(ProcJob job) {
    // A camera may fill the same buffer with the next frame while this one is
    // still being recognised; give the job pixels nobody else can write.
    job.frame.image = privatePixels(job.frame.image);
    job.frame.raw = privatePixels(job.frame.raw);
    job.raw = privatePixels(job.raw);
    jobs_.push(std::move(job));
}

std::optional<ProcOutput> PipelineWorker::tryFetch() { return outputs_.tryPop(); }

PipelineWorker::Stats PipelineWorker::stats() const {
    Stats s;
    s.in_flight = in_flight_.load();
    s.last_processing_ms = last_processing_ms_.load();
    s.jobs_done = jobs_done_.load();
    return s;
}

void PipelineWorker::stop() {
    // Two callers must never both join the thread; the second waits here until
    // the first has finished and then finds the worker stopped.
    std::lock_guard<std::mutex> stopLock(stop_mu_);
    {
        std::lock_guard<std::mutex> lock(running_mu_);
        if (state_ != State::Running) return;
    }
    const bool inFlight = in_flight_.load();
    const double lastMs = last_processing_ms_.load();
    const int32_t done = jobs_done_.load();
    const Clock::time_point t0 = Clock::now();

    cancel_.cancel();
    jobs_.close();
    outputs_.close();
    if (thread_.joinable()) thread_.join();
    const double joinMs = msSince(t0);

    // The engines keep a raw pointer to the token; leave none behind that could
    // outlive this worker.
    pipeline_.setCancelToken(nullptr);

    slog("[pipeline_worker] stop: join=%.0fms in_flight=%d last_proc=%.0fms jobs_done=%d "
         "cancelled=%d\n",
         joinMs, inFlight ? 1 : 0, lastMs, done, cancelled_.load());

    std::lock_guard<std::mutex> lock(running_mu_);
    state_ = State::Stopped;
}

void PipelineWorker::run() {
    const char* reason = "fatal";
    try {
        reason = loop();
    } catch (const std::exception& e) {
        in_flight_.store(false);
        slog("[pipeline_worker] fatal in run(): %s\n", e.what());
    } catch (...) {
        in_flight_.store(false);
        slog("[pipeline_worker] fatal in run(): unknown\n");
    }
    slog("[pipeline_worker] thread ended: %s\n", reason);
}

const char* PipelineWorker::loop() {
    while (std::optional<ProcJob> job = jobs_.pop()) {
        ProcOutput out;
        out.frame_index = job->frame.index;
        out.timestamp_ms = job->frame.timestamp_ms;
        out.generation = job->generation;
        if (job->frame.image) out.image = *job->frame.image;
        out.raw_or_image = job->raw.empty() ? out.image : job->raw;

        in_flight_.store(true);
        const Clock::time_point t0 = Clock::now();
        try {
            out.result = pipeline_.process(job->frame, job->cfg);
        } catch (const OperationCancelled& e) {
            if (cancel_.cancelled.load()) {
                in_flight_.store(false);
                cancelled_.fetch_add(1);
                return "cancelled";
            }
            // Not our stop: some other token fired inside the pipeline. Treat it
            // like any failure so the job gets an answer and the worker goes on.
            out.error = true;
            out.error_text = e.what();
        } catch (const std::exception& e) {
            out.error = true;
            out.error_text = e.what();
        } catch (...) {
            out.error = true;
            out.error_text = "unknown exception";
        }
        const double ms = msSince(t0);
        out.processing_ms = ms;
        in_flight_.store(false);
        last_processing_ms_.store(ms);
        jobs_done_.fetch_add(1);
        if (ms > 1000.0) slog("[pipeline_worker] slow process(): %.0fms frame=%d\n", ms, out.frame_index);

        outputs_.push(std::move(out));
    }
    return "queue closed";
}

}  // namespace orvel::pipeline
