#pragma once
// Values read back from a video capture, and the camera's pure helpers.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace orvel::source::detail {

// A capture property as a count or size: the truncated value when it is finite
// and within 0..INT32_MAX, else 0 (FFmpeg reports a still image's frame count
// as about -9.2e18, a dead device NaN).
int32_t captureInt(double v);
// A FOURCC property: finite values within 0..0xFFFFFFFF, else 0.
uint32_t captureFourcc(double v);
// A rate: finite and not negative, else 0.
double captureFps(double v);

// The four FOURCC bytes, least significant first, with '?' for bytes outside 32..126.
std::string fourccText(uint32_t code);
bool fourccPrintable(uint32_t code);

// The negotiation log line ("[cam] negotiated ...\n").
std::string negotiatedLine(int32_t width, int32_t height, uint32_t fourcc, double fps, bool no_mjpg);

// The development camera's playback rate: ORVEL_CAM_FAKE_FPS (null = unset) when
// its atof value is above 0, else the file's rate; a rate outside 0..240 gives 30.
double playbackFps(const char* env_value, double file_fps);

// envFlag on a value (null = unset).
bool envFlagValue(const char* value);

// The V4L2 exposure (100 µs units) for e = log2 of the time in seconds, at least 1.
double v4l2Exposure(double e);

// Reads the next frame into a freshly allocated, continuous image, so frames
// handed out earlier are never written over; false on a failed or empty read.
bool readFreshFrame(cv::VideoCapture& capture, cv::Mat& out);

}  // namespace orvel::source::detail
