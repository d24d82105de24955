#pragma once
// The recorder: video clips and still images written on a thread of its own,
// so the main loop never waits for the disk.
//
// Producers queue commands (open a clip, write a frame, close the clip, write an
// image); the worker runs them in order through an IRecorderSink and reports
// each finished file with its UploadMeta through the completion callback (on
// the worker thread, without the worker's mutex). Queued pixels are bounded to
// 32 MiB: when the disk falls behind, frames are dropped, not queued.
//
// Contents:
//   IRecorderSink    where clips and images go (OpenCvSink is the real one)
//   RecorderWorker   the queue and its thread
//   makeOpenCvSink   the MJPG-clip and PNG/JPEG-still sink

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "record/upload_meta.h"

namespace orvel::record {

// Touched only by the worker thread (and by RecorderWorker::stop after the join).
class IRecorderSink {
public:
    virtual ~IRecorderSink() = default;
    // Starts a clip at `path`; false when it cannot be created.
    virtual bool open(const std::string& path, cv::Size frame_size, double fps) = 0;
    // Adds a frame to the open clip; ignored while no clip is open.
    virtual void write(const cv::Mat& frame) = 0;
    // Finishes the clip; true only when it is complete at its path. A failed
    // clip leaves nothing behind, and an earlier file of that name untouched.
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    // Writes a still; false when it is not complete at its path.
    virtual bool writeImage(const std::string& path, const cv::Mat& image) = 0;
    // Why the last close or writeImage failed (empty when it did not, or the sink cannot say).
    virtual std::string lastError() const { return {}; }
};

// Called with the file's path, its description and whether it was written whole.
using RecorderCallback = std::function<void(const std::string& path, const UploadMeta& meta, bool ok)>;

class RecorderWorker {
public:
    // Pixel bytes that may wait in the queue.
    static constexpr uint64_t kQueueBudgetBytes = 33554432;  // 32 MiB
    // Commands slower than this are logged.
    static constexpr double kSlowCommandMs = 200.0;

    struct Cmd {
        enum Kind : int32_t { Open = 0, Write = 1, Close = 2, Imwrite = 3, Reject = 4 };
        int32_t kind = Open;
        uint64_t session_id = 0;
        std::string path;
        cv::Mat frame;           // an own deep copy
        cv::Size frame_size;
        double fps = 15.0;
        bool discard = false;
        UploadMeta meta;
        uint64_t payload_bytes = 0;
    };

    // Nothing runs until start().
    RecorderWorker(std::unique_ptr<IRecorderSink> sink, RecorderCallback on_complete);
    // stop(), then the sink is released.
    ~RecorderWorker();
    RecorderWorker(const RecorderWorker&) = delete;
    RecorderWorker& operator=(const RecorderWorker&) = delete;

    void start();
    // Queueing: any thread, never waits for the disk; ignored after stop().
    void openVideo(uint64_t session_id, const std::string& path, cv::Size frame_size, double fps);
    void writeFrame(const cv::Mat& frame);
    void closeVideo(const std::string& path, const UploadMeta& meta, bool discard);
    void saveImage(const std::string& path, const cv::Mat& image, const UploadMeta& meta);
    // The session whose clip failed to open, cleared by the call; 0 = none.
    uint64_t takeFailedSession();
    // Runs every queued command, ends the thread and closes a clip still open
    // (without a callback). Idempotent.
    void stop();

    uint64_t droppedCount() const { return dropped_.load(); }

private:
    // Reserves the budget for b bytes; false (and the drop counted) when it does not fit.
    bool reserveLocked(uint64_t bytes);
    void push(Cmd cmd);
    void run();
    void handle(Cmd& cmd);
    void closeSinkAtEnd();

    std::unique_ptr<IRecorderSink> sink_;
    RecorderCallback on_complete_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Cmd> queue_;
    uint64_t queued_bytes_ = 0;
    bool stop_ = false;
    bool started_ = false;
    std::thread thread_;
    bool clip_ok_ = false;  // worker thread only
    std::atomic<uint64_t> failed_session_{0};
    std::atomic<uint64_t> dropped_{0};
    bool congested_ = false;
};

// The one real sink: MJPG clips and PNG or JPEG stills, each written under a
// temporary name and renamed into place only once complete.
std::unique_ptr<IRecorderSink> makeOpenCvSink();

}  // namespace orvel::record
