#pragma once
// Shared by the file source and the development camera.

#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

namespace orvel::source::detail {

// The canonical path of an existing regular file (symlinks resolved); nothing
// for a missing path, a folder, a device, a URL or a pipeline description.
std::optional<std::string> resolveVideoFile(const std::string& path);

// Whether FFmpeg is restricted to local files (restrictVideoProtocols ran).
bool videoProtocolsRestricted();

// Opens a path that resolveVideoFile accepted with the FFmpeg backend; false
// when the protocols are not restricted or FFmpeg cannot open it.
bool openVideoFile(cv::VideoCapture& capture, const std::string& resolved);

// The next frame of a file as a fresh image; when the file has ended and
// `loop` is set, rewinds to frame 0, and when that gives nothing (a still image
// ignores the seek), reopens the file once.
bool readLooping(cv::VideoCapture& capture, const std::string& resolved, bool loop, cv::Mat& out);

}  // namespace orvel::source::detail
