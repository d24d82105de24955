#pragma once
// A video file replayed as a frame source, one frame per read on the caller's
// thread, looping by default.
//
// Only an existing regular file is opened (symlinks resolved), through FFmpeg
// restricted to local files (restrictVideoProtocols), so neither a URL, a
// capture pipeline description, an image-sequence pattern nor a playlist that
// names a network address can make it reach anything but the file.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <opencv2/videoio.hpp>

#include "source/frame_source.h"

namespace orvel::source {

class FileSource : public FrameSource {
public:
    // Throws std::runtime_error "FileSource: failed to open video " + path when
    // the path is not a regular file or FFmpeg cannot open it.
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // The next frame as a fresh image, with index = frames read so far (from 1)
    // and timestamp = ms since open; other fields are left as the caller set them.
    // At the end: with loop on, starts again (a still image keeps delivering);
    // with loop off, false from then on.
    bool read(orvel::Frame& frame) override;
    // Releases the file once; later reads return false.
    void close() override;
    int32_t width() const override;
    int32_t height() const override;
    double fps() const override;
    int32_t frame_count() const override;  // 0 when the file does not say (a still image)
    void set_loop(bool loop);

private:
    std::string path_;
    std::string resolved_;
    cv::VideoCapture capture_;
    int32_t frames_read_ = 0;
    bool closed_ = false;
    bool loop_ = true;
    mutable std::mutex mutex_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    double fps_ = 0.0;
    int32_t frame_count_ = 0;
    std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace orvel::source
