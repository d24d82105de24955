/*
 * Writes MJPEG clips under a temporary name and publishes each one by rename only after checking
 * it and flushing it, and encodes stills in memory before passing the bytes to an atomic file
 * replace. open prepares the temporary path and the writer, and write counts the frames it
 * accepts. close compares that count with what the reopened clip reports, then runs fsync and
 * rename. fail removes the temporary file and keeps the reason for lastError.
 */
#include "record/opencv_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "foundation/detail/atomic_file.h"
#include "foundation/log.h"

namespace orvel::record {

namespace {

constexpr int kJpegQuality = 95;
constexpr mode_t kMediaMode = 0644;

bool isJpegExtension(const std::string& ext) {
    return ext == ".jpg" || ext == ".jpeg" || ext == ".JPG" || ext == ".JPEG";
}

// The file is opened again by path so the data left by the released writer can be flushed; an
// error from close also counts as failure.
bool fsyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
}

// Frames the clip at `path` holds according to its index.
int64_t clipFrameCount(const std::string& path) {
    // Any error opening or reading the clip yields -1, which never equals a positive written
    // count, so close fails.
    try {
        cv::VideoCapture check(path, cv::CAP_OPENCV_MJPEG);
        if (!check.isOpened()) return -1;
        const double n = check.get(cv::CAP_PROP_FRAME_COUNT);
        // Negative or over-large counts become -1 instead of going through the cast.
        return (n >= 0 && n < 9.0e15) ? static_cast<int64_t>(n) : -1;
    } catch (const cv::Exception&) {
        return -1;
    }
}

}  // namespace

OpenCvSink::~OpenCvSink() {
    if (isOpen()) close();
}

std::string OpenCvSink::tempClipPath(const std::string& path) {
    const std::filesystem::path p(path);
    // For example, /v/clip.avi becomes /v/clip.tmp.avi; the extension stays last so OpenCV still
    // picks the container by it.
    return (p.parent_path() / (p.stem().string() + ".tmp" + p.extension().string())).string();
}

bool OpenCvSink::open(const std::string& path, cv::Size frame_size, double fps) {
    // Reopening finishes the previous clip first and discards its result.
    if (isOpen()) close();
    path_ = path;
    temp_ = tempClipPath(path);
    size_ = frame_size;
    written_ = 0;
    refused_logged_ = false;
    error_.clear();
    try {
        writer_.open(temp_, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, frame_size, true);
    } catch (const cv::Exception& e) {
        writer_.release();
    }
    // Whether open failed or threw, any partial temporary file is removed.
    if (!writer_.isOpened()) {
        std::remove(temp_.c_str());
        return false;
    }
    return true;
}

void OpenCvSink::write(const cv::Mat& frame) {
    if (!writer_.isOpened()) return;
    if (frame.size() != size_ || frame.type() != CV_8UC3) {
        // The writer would drop (or throw on) such a frame without a word.
        if (!refused_logged_) {
            refused_logged_ = true;
            slog("[recorder] frame refused: %dx%d type %d, clip is %dx%d 8-bit BGR: %s\n", frame.cols, frame.rows,
                 frame.type(), size_.width, size_.height, path_.c_str());
        }
        return;
    }
    writer_.write(frame);
    ++written_;
}

bool OpenCvSink::fail(const std::string& reason) {
    error_ = reason;
    std::remove(temp_.c_str());
    return false;
}

bool OpenCvSink::close() {
    if (!writer_.isOpened()) return false;
    error_.clear();
    try {
        writer_.release();
    } catch (const cv::Exception& e) {
        return fail(std::string("writer failed: ") + e.what());
    }
    // A clip with no accepted frames fails even though the writer opened, so an empty file never
    // replaces the path.
    if (written_ == 0) return fail("no frame written");
    const int64_t found = clipFrameCount(temp_);
    if (found != written_) {
        return fail("clip holds " + std::to_string(found < 0 ? 0 : found) + " of " + std::to_string(written_) +
                    " frames (disk full?)");
    }
    if (!fsyncFile(temp_)) return fail(std::string("cannot flush: ") + std::strerror(errno));
    // rename replaces the destination in one step, so the path holds either the earlier file or
    // the complete new clip.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(std::string("cannot rename: ") + std::strerror(errno));
    return true;
}

bool OpenCvSink::isOpen() const {
    return writer_.isOpened();
}

bool OpenCvSink::writeImage(const std::string& path, const cv::Mat& image) {
    error_.clear();
    const std::string ext = std::filesystem::path(path).extension().string();
    std::vector<uchar> bytes;
    try {
        // Every JPEG spelling is encoded as .jpg at kJpegQuality; other extensions go to imencode
        // as given, so an unsupported one ends in the encode error.
        const bool encoded = isJpegExtension(ext)
                                 ? cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality})
                                 : cv::imencode(ext, image, bytes);
        if (!encoded) {
            error_ = "cannot encode " + (ext.empty() ? std::string("(no extension)") : ext);
            return false;
        }
    } catch (const cv::Exception& e) {
        error_ = "cannot encode " + (ext.empty() ? std::string("(no extension)") : ext);
        return false;
    }
    try {
        orvel::detail::replaceFileAtomically(path, std::string(bytes.begin(), bytes.end()), kMediaMode, "recorder");
    } catch (const std::exception& e) {
        error_ = std::string(e.what()) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<IRecorderSink> makeOpenCvSink() {
    return std::make_unique<OpenCvSink>();
}

}  // namespace orvel::record
