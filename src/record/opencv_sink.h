#pragma once
// The recorder's real sink, visible for its tests.
//
// A clip is written to "<stem>.tmp<ext>" beside its path (OpenCV picks the
// container by the extension) with OpenCV's own MJPEG writer; close() checks
// that the clip reopens with as many frames as were written, flushes it to disk
// and renames it over the path. Stills are encoded in memory and replace their
// path atomically. Any failure leaves no temporary file and an earlier file of
// that name untouched.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "record/recorder.h"

namespace orvel::record {

class OpenCvSink : public IRecorderSink {
public:
    ~OpenCvSink() override;
    bool open(const std::string& path, cv::Size frame_size, double fps) override;
    // Frames of another size or type than the clip's are refused (one log line per clip).
    void write(const cv::Mat& frame) override;
    bool close() override;
    bool isOpen() const override;
    // ".jpg", ".jpeg", ".JPG", ".JPEG": JPEG at quality 95; any other extension
    // with the image library's defaults.
    bool writeImage(const std::string& path, const cv::Mat& image) override;
    std::string lastError() const override { return error_; }

    // The temporary name of a clip.
    static std::string tempClipPath(const std::string& path);

private:
    bool fail(const std::string& reason);

    cv::VideoWriter writer_;
    std::string path_;
    std::string temp_;
    cv::Size size_;
    int64_t written_ = 0;
    bool refused_logged_ = false;
    std::string error_;
};

}  // namespace orvel::record
