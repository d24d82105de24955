/*
 * Restricts FFmpeg to the file protocol through an environment variable, and resolves, opens and
 * reads local video files for FileSource. openVideoFile refuses to open anything unless the
 * variable holds exactly the file-only value, so restrictVideoProtocols must run before the first
 * open.
 */
#include "source/video_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "source/detail/capture_values.h"
#include "source/detail/video_file.h"

namespace orvel::source {

namespace {

constexpr const char* kOptionsVar = "OPENCV_FFMPEG_CAPTURE_OPTIONS";
constexpr const char* kFileOnly = "protocol_whitelist;file";

}  // namespace

void restrictVideoProtocols() {
    ::setenv(kOptionsVar, kFileOnly, 1);
}

namespace detail {

std::optional<std::string> resolveVideoFile(const std::string& path) {
    if (path.empty()) return std::nullopt;
    char resolved[PATH_MAX];
    // realpath follows symlinks, so the stat below checks the link's target. A dangling link, a
    // directory or a device gives nullopt.
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::string(resolved);
}

bool videoProtocolsRestricted() {
    const char* v = std::getenv(kOptionsVar);
    return v && std::strcmp(v, kFileOnly) == 0;
}

bool openVideoFile(cv::VideoCapture& capture, const std::string& resolved) {
    if (!videoProtocolsRestricted()) {
        std::fprintf(stderr, "[source] video file refused: FFmpeg protocols are not restricted "
                             "(restrictVideoProtocols was not called at start-up)\n");
        std::fflush(stderr);
        return false;
    }
    try {
        // An OpenCV exception is turned into a plain false, the same result as a file that did not
        // open.
        return capture.open(resolved, cv::CAP_FFMPEG) && capture.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

bool readLooping(cv::VideoCapture& capture, const std::string& resolved, bool loop, cv::Mat& out) {
    if (readFreshFrame(capture, out)) return true;
    if (!loop) return false;
    // Seeking to frame 0 is tried first because it keeps the open capture. The file is reopened
    // only when the read after the seek also fails.
    capture.set(cv::CAP_PROP_POS_FRAMES, 0);
    if (readFreshFrame(capture, out)) return true;
    // FFmpeg delivers a still image once and ignores the seek: start over.
    capture.release();
    return openVideoFile(capture, resolved) && readFreshFrame(capture, out);
}

}  // namespace detail
}  // namespace orvel::source
