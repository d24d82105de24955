/*
 * Queues recording commands from any thread and runs them one at a time against the sink on a
 * worker thread. Frame and image pixels are counted against a byte budget under the mutex and
 * deep-copied before they are queued. The worker gives the budget back as it dequeues each
 * command, and push gives it back for commands refused after stop. stop sets the flag, lets the
 * worker finish everything already queued, joins, and then closes any clip still open.
 */
#include "record/recorder.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "foundation/log.h"

namespace orvel::record {

namespace {

// Names for the slow-command log; kinds outside the enum print as ?.
const char* kindName(int32_t kind) {
    switch (kind) {
    case RecorderWorker::Cmd::Open: return "open";
    case RecorderWorker::Cmd::Write: return "write";
    case RecorderWorker::Cmd::Close: return "close";
    case RecorderWorker::Cmd::Imwrite: return "imwrite";
    case RecorderWorker::Cmd::Reject: return "reject";
    default: return "?";
    }
}

uint64_t pixelBytes(const cv::Mat& m) {
    // Counts pixel data only. For example, a 1920x1080 CV_8UC3 frame is 2073600 elements times 3
    // bytes = 6220800; row padding is not counted.
    return static_cast<uint64_t>(m.total()) * static_cast<uint64_t>(m.elemSize());
}

// " (reason)" when the sink gave one.
std::string withReason(const std::string& reason) {
    return reason.empty() ? std::string() : " (" + reason + ")";
}

}  // namespace

RecorderWorker::RecorderWorker(std::unique_ptr<IRecorderSink> sink, RecorderCallback on_complete)
    : sink_(std::move(sink)), on_complete_(std::move(on_complete)) {}

RecorderWorker::~RecorderWorker() {
    stop();
    sink_.reset();
}

void RecorderWorker::start() {
    std::lock_guard lock(mutex_);
    if (started_ || stop_) return;
    started_ = true;
    thread_ = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            slog("[recorder] fatal in run(): %s\n", e.what());
        } catch (...) {
            slog("[recorder] fatal in run(): unknown\n");
        }
    });
}

bool RecorderWorker::reserveLocked(uint64_t bytes) {
    // For example, with 30 MiB queued, a 6220800-byte frame would raise the total to 37678080,
    // above 33554432, so it is refused and counted as dropped.
    if (queued_bytes_ + bytes <= kQueueBudgetBytes) {
        queued_bytes_ += bytes;
        return true;
    }
    const uint64_t dropped = ++dropped_;
    // Only the first drop of a congested period is logged; congested_ clears once the queued bytes
    // return to zero.
    if (!congested_) {
        congested_ = true;
        slog("[recorder] queue full (%llu bytes) — dropping frames, disk is behind (dropped=%llu)\n",
             static_cast<unsigned long long>(queued_bytes_), static_cast<unsigned long long>(dropped));
    }
    return false;
}

// The payload, when there is one, was reserved by reserveLocked.
void RecorderWorker::push(Cmd cmd) {
    {
        std::lock_guard lock(mutex_);
        // A command that lost the race with stop may still hold a reservation from writeFrame or
        // saveImage; releasing it keeps queued_bytes_ equal to the payloads actually queued.
        if (stop_) {
            queued_bytes_ -= cmd.payload_bytes;
            if (queued_bytes_ == 0) congested_ = false;
            return;
        }
        queue_.push_back(std::move(cmd));
    }
    wake_.notify_one();
}

void RecorderWorker::openVideo(uint64_t session_id, const std::string& path, cv::Size frame_size, double fps) {
    Cmd cmd;
    cmd.kind = Cmd::Open;
    cmd.session_id = session_id;
    cmd.path = path;
    cmd.frame_size = frame_size;
    cmd.fps = fps;
    push(std::move(cmd));
}

void RecorderWorker::writeFrame(const cv::Mat& frame) {
    if (frame.empty()) return;
    const uint64_t bytes = pixelBytes(frame);
    {
        std::lock_guard lock(mutex_);
        // The budget is reserved before the clone, so a frame that does not fit is never copied.
        if (stop_ || !reserveLocked(bytes)) return;
    }
    Cmd cmd;
    cmd.kind = Cmd::Write;
    cmd.frame = frame.clone();  // outside the mutex: the caller may reuse its buffer at once
    cmd.payload_bytes = bytes;
    push(std::move(cmd));
}

void RecorderWorker::closeVideo(const std::string& path, const UploadMeta& meta, bool discard) {
    Cmd cmd;
    cmd.kind = Cmd::Close;
    cmd.path = path;
    cmd.meta = meta;
    cmd.discard = discard;
    push(std::move(cmd));
}

void RecorderWorker::saveImage(const std::string& path, const cv::Mat& image, const UploadMeta& meta) {
    Cmd cmd;
    cmd.path = path;
    cmd.meta = meta;
    const uint64_t bytes = pixelBytes(image);
    bool fits = false;
    // An empty image reserves nothing and is queued as Reject, so its caller still gets a failed
    // callback.
    if (!image.empty()) {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        fits = reserveLocked(bytes);
    }
    if (fits) {
        cmd.kind = Cmd::Imwrite;
        cmd.frame = image.clone();
        cmd.payload_bytes = bytes;
    } else {
        cmd.kind = Cmd::Reject;  // reported back as not written, in queue order
    }
    push(std::move(cmd));
}

uint64_t RecorderWorker::takeFailedSession() {
    // exchange reads and clears in one step, so each failed session is handed out only once.
    return failed_session_.exchange(0);
}

void RecorderWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // join waits until run has handled every queued command, because run leaves its loop only when
    // the queue is empty; a worker never started has nothing to join.
    if (thread_.joinable()) thread_.join();
    // This runs after the join, so only one thread uses the sink at a time; if run already closed
    // the clip, isOpen is false and nothing happens.
    closeSinkAtEnd();
}

void RecorderWorker::closeSinkAtEnd() {
    if (!sink_) return;
    try {
        if (sink_->isOpen()) sink_->close();
    } catch (...) {
        slog("[recorder] tail close threw\n");
    }
}

void RecorderWorker::run() {
    for (;;) {
        Cmd cmd;
        {
            std::unique_lock lock(mutex_);
            // Once stop_ is set, the remaining commands are still taken one per pass until the
            // queue is empty.
            wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
            if (queue_.empty()) break;  // stopping, and everything queued was handled
            cmd = std::move(queue_.front());
            queue_.pop_front();
            // The budget is released at dequeue, before the disk work, so producers can queue
            // again while this command runs.
            queued_bytes_ -= cmd.payload_bytes;
            if (queued_bytes_ == 0) congested_ = false;
        }
        const auto t0 = std::chrono::steady_clock::now();
        try {
            // An exception from one command is logged and the loop goes on, so one bad file does
            // not end the thread.
            handle(cmd);
        } catch (const std::exception& e) {
            slog("[recorder] command failed: %s\n", e.what());
        } catch (...) {
            slog("[recorder] command failed: unknown\n");
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > kSlowCommandMs) slog("[recorder] SLOW %s took %.0f ms: %s\n", kindName(cmd.kind), ms, cmd.path.c_str());
    }
    closeSinkAtEnd();
}

void RecorderWorker::handle(Cmd& cmd) {
    switch (cmd.kind) {
    case Cmd::Open: {
        // An Open that arrives while a clip is open closes that clip without a callback.
        if (sink_->isOpen()) {
            try {
                sink_->close();  // a clip that was never closed
            } catch (...) {
                slog("[recorder] stale close threw\n");
            }
        }
        clip_ok_ = false;
        try {
            clip_ok_ = sink_->open(cmd.path, cmd.frame_size, cmd.fps);
        } catch (const std::exception&) {
            slog("[recorder] open threw: %s\n", cmd.path.c_str());
            clip_ok_ = false;
        }
        if (!clip_ok_) {
            slog("[recorder] open failed: %s\n", cmd.path.c_str());
            // The id is kept for takeFailedSession; a later failure overwrites an id that was not
            // yet taken.
            failed_session_ = cmd.session_id;
        }
        break;
    }
    case Cmd::Write:
        try {
            sink_->write(cmd.frame);
        } catch (...) {
            // Only the first throw is logged; later writes to the same bad clip stay quiet.
            if (clip_ok_) slog("[recorder] write threw, clip marked bad\n");
            clip_ok_ = false;
        }
        break;
    case Cmd::Close: {
        // ok needs a clean open with clean writes (clip_ok_) and a complete close; a write that
        // threw makes ok false even when close succeeds.
        bool ok = clip_ok_;
        try {
            const bool complete = sink_->close();
            if (!complete && clip_ok_) {
                slog("[recorder] clip failed: %s%s\n", cmd.path.c_str(), withReason(sink_->lastError()).c_str());
            }
            ok = ok && complete;
        } catch (const std::exception&) {
            slog("[recorder] close threw: %s\n", cmd.path.c_str());
            ok = false;
        }
        clip_ok_ = false;
        if (cmd.discard) {
            // Only a clip this close completed is ours to delete: after a failure
            // the path may still hold an earlier file of that name.
            if (ok) {
                std::error_code ec;
                std::filesystem::remove(cmd.path, ec);
            }
        } else if (on_complete_ && !cmd.path.empty()) {
            on_complete_(cmd.path, cmd.meta, ok);
        }
        break;
    }
    case Cmd::Imwrite: {
        bool ok = false;
        try {
            ok = sink_->writeImage(cmd.path, cmd.frame);
            if (!ok) {
                slog("[recorder] imwrite failed: %s%s\n", cmd.path.c_str(), withReason(sink_->lastError()).c_str());
            }
        } catch (const std::exception& e) {
            slog("[recorder] imwrite threw: %s\n", e.what());
            ok = false;
        }
        if (on_complete_) on_complete_(cmd.path, cmd.meta, ok);
        break;
    }
    case Cmd::Reject:
        if (on_complete_) on_complete_(cmd.path, cmd.meta, false);
        break;
    default:
        break;
    }
}

}  // namespace orvel::record
