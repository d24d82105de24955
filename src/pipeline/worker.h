#pragma once
// Runs a pipeline on a thread of its own so the UI thread never waits for
// recognition. Jobs go in and answers come out through small queues that drop
// their oldest entry when full: the worker always works on the newest frame
// and the App always finds the newest answers.
//
// Contents:
//   ProcJob, ProcOutput   records that cross the queues
//   PipelineWorker        the worker thread around one pipeline

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "models/cancel.h"
#include "pipeline/bounded_queue.h"
#include "pipeline/pipeline.h"

namespace orvel::pipeline {

// One frame to recognise.
struct ProcJob {
    Frame frame;              // the frame (its pixels become the job's own on submit)
    nlohmann::json cfg;       // the job's copy of the pipeline configuration
    int64_t generation = 0;   // the App's generation when the job was made
    cv::Mat raw;              // the frame before destriping; empty unless that changed it
};

// The answer to one job.
struct ProcOutput {
    std::unique_ptr<Result> result;  // null when process threw
    bool error = false;              // process threw (other than a stop's cancellation)
    std::string error_text;          // the exception's message, or "unknown exception"
    int32_t frame_index = 0;
    int64_t timestamp_ms = 0;
    int64_t generation = 0;
    cv::Mat image;                   // the job frame's image (same pixels)
    cv::Mat raw_or_image;            // the job's raw frame when present, else image
    double processing_ms = 0.0;      // time spent in process
};

// The worker thread around one pipeline. submit, tryFetch, stats, start and stop
// are called from the App's thread; stop may also race with itself.
class PipelineWorker {
public:
    struct Stats {
        bool in_flight = false;
        double last_processing_ms = 0.0;
        int32_t jobs_done = 0;
    };

    explicit PipelineWorker(Pipeline& pipeline);
    ~PipelineWorker();

    PipelineWorker(const PipelineWorker&) = delete;
    PipelineWorker& operator=(const PipelineWorker&) = delete;

    // Hands the token to the pipeline and starts the thread; a second call does
    // nothing. Throws std::logic_error after stop (stopping is final) and
    // std::system_error when no thread can be made.
    void start();
    // Queues the job, replacing one still waiting. Pixels that another cv::Mat
    // shares (a camera's reused buffer) or that the Mat does not own are copied
    // first, so the job's image cannot change while it is processed.
    void submit(ProcJob job);
    // The oldest waiting output; never blocks.
    std::optional<ProcOutput> tryFetch();
    // A snapshot, read without locks.
    Stats stats() const;
    // Cancels a running job, ends the thread and waits for it; later submits are
    // dropped. Does nothing before start. Safe to call from several threads.
    void stop();

private:
    enum class State { Built, Running, Stopped };

    void run();
    // The job loop; returns why it ended ("queue closed" or "cancelled").
    const char* loop();

    Pipeline& pipeline_;
    BoundedQueue<ProcJob> jobs_{1};
    BoundedQueue<ProcOutput> outputs_{4};
    std::thread thread_;
    std::mutex stop_mu_;     // held for the whole of stop: one caller joins, the others wait
    std::mutex running_mu_;  // guards state_
    State state_ = State::Built;
    std::atomic<bool> in_flight_{false};
    std::atomic<double> last_processing_ms_{0.0};
    std::atomic<int32_t> jobs_done_{0};
    std::atomic<int32_t> cancelled_{0};
    CancelToken cancel_;
};

}  // namespace orvel::pipeline
