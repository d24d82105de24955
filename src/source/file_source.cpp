/*
 * Opens a local video file once at construction, caches its width, height, frame rate and frame
 * count, and hands out frames one per read under a single mutex. The constructor resolves the path
 * to a regular file and opens it through the restricted FFmpeg route, throwing if either step
 * fails. Each read goes through readLooping until close sets closed_ and releases the capture;
 * later calls to close do nothing.
 */
#include "source/file_source.h"

#include <memory>
#include <stdexcept>

#include "source/detail/capture_values.h"
#include "source/detail/video_file.h"

namespace orvel::source {

FileSource::FileSource(const std::string& path) : path_(path) {
    const auto resolved = detail::resolveVideoFile(path);
    if (!resolved || !detail::openVideoFile(capture_, *resolved)) {
        throw std::runtime_error("FileSource: failed to open video " + path);
    }
    resolved_ = *resolved;
    width_ = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_WIDTH));
    height_ = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_HEIGHT));
    fps_ = detail::captureFps(capture_.get(cv::CAP_PROP_FPS));
    frame_count_ = detail::captureInt(capture_.get(cv::CAP_PROP_FRAME_COUNT));
    // Timestamps are measured from this point, so the first frame's timestamp is the time elapsed
    // since construction rather than zero.
    opened_at_ = std::chrono::steady_clock::now();
}

FileSource::~FileSource() {
    close();
}

bool FileSource::read(orvel::Frame& frame) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    cv::Mat image;
    // frames_read_ grows only when a frame was obtained, so the index keeps counting across loops:
    // after a 100-frame file restarts, the next frame has index 101.
    if (!detail::readLooping(capture_, resolved_, loop_, image)) return false;
    ++frames_read_;
    frame.image = std::make_shared<const cv::Mat>(std::move(image));
    frame.index = frames_read_;
    frame.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - opened_at_)
                             .count();
    return true;
}

void FileSource::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (capture_.isOpened()) capture_.release();
}

int32_t FileSource::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

int32_t FileSource::height() const {
    std::lock_guard lock(mutex_);
    return height_;
}

double FileSource::fps() const {
    std::lock_guard lock(mutex_);
    return fps_;
}

int32_t FileSource::frame_count() const {
    std::lock_guard lock(mutex_);
    return frame_count_;
}

void FileSource::set_loop(bool loop) {
    std::lock_guard lock(mutex_);
    loop_ = loop;
}

}  // namespace orvel::source
