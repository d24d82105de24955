/*
 * Turns the doubles an OpenCV capture reports into bounded counts, codes and rates, formats the
 * negotiation log line, parses flag variables, converts the exposure scale and reads frames into
 * buffers no backend shares.
 */
#include "source/detail/capture_values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace orvel::source::detail {

int32_t captureInt(double v) {
    // 2147483648.0 is 2^31, kept out so the cast is defined: 1920.7 gives 1920, -9.2e18 and NaN
    // give 0.
    if (!std::isfinite(v) || v < 0.0 || v >= 2147483648.0) return 0;
    return static_cast<int32_t>(v);
}

uint32_t captureFourcc(double v) {
    // The same rule with 2^32 as the excluded upper bound.
    if (!std::isfinite(v) || v < 0.0 || v >= 4294967296.0) return 0;
    return static_cast<uint32_t>(v);
}

double captureFps(double v) {
    return (std::isfinite(v) && v >= 0.0) ? v : 0.0;
}

// Byte i is taken from bit 8*i, so fourcc('M','J','P','G'), which packs 'M' lowest, reads "MJPG".
std::string fourccText(uint32_t code) {
    std::string s(4, '?');
    for (int i = 0; i < 4; ++i) {
        const unsigned b = (code >> (8 * i)) & 0xFFu;
        if (b >= 32 && b <= 126) s[i] = static_cast<char>(b);
    }
    return s;
}

bool fourccPrintable(uint32_t code) {
    for (int i = 0; i < 4; ++i) {
        const unsigned b = (code >> (8 * i)) & 0xFFu;
        if (b < 32 || b > 126) return false;
    }
    return true;
}

std::string negotiatedLine(int32_t width, int32_t height, uint32_t fourcc, double fps, bool no_mjpg) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "[cam] negotiated %dx%d FOURCC=%s (0x%08X%s) %.0f fps%s\n", width, height,
                  fourccText(fourcc).c_str(), fourcc,
                  fourccPrintable(fourcc) ? "" : ", not printable — driver reports garbage", fps,
                  no_mjpg ? " [ORVEL_CAM_NO_MJPG: format left as-is]" : "");
    return buf;
}

// An override applies only when positive: "abc" gives 0 and falls back to the file's rate, while
// "500" passes here and then fails the range check, giving 30 rather than the file's rate.
double playbackFps(const char* env_value, double file_fps) {
    double rate = file_fps;
    if (env_value) {
        const double r = std::atof(env_value);
        if (r > 0.0) rate = r;
    }
    return (std::isfinite(rate) && rate > 0.0 && rate <= 240.0) ? rate : 30.0;
}

// Surrounding spaces and case are ignored: " No " counts as unset, "yes" or "2" as set.
bool envFlagValue(const char* value) {
    if (!value) return false;
    std::string s(value);
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return !(s.empty() || s == "0" || s == "no" || s == "false");
}

// NaN or infinity gives 1. For e = -5, 2^-5 * 10000 = 312.5, floored to 312; for e = -20 the
// product is below 1, so the floor of 1 applies.
double v4l2Exposure(double e) {
    if (!std::isfinite(e)) return 1.0;
    // 2^e seconds in 100 µs steps; e is clamped so the power stays finite.
    const double units = std::floor(std::exp2(std::clamp(e, -40.0, 20.0)) * 10000.0);
    return std::max(units, 1.0);
}

bool readFreshFrame(cv::VideoCapture& capture, cv::Mat& out) {
    cv::Mat frame;  // empty: the backend has to allocate a new buffer
    try {
        if (!capture.read(frame) || frame.empty()) return false;
    } catch (const cv::Exception&) {
        return false;
    }
    // A backend may hand out a view of its own buffer (no owner, or an owner it
    // keeps a reference to and refills) or a strided view: copy those.
    if (!frame.isContinuous() || frame.u == nullptr || frame.u->refcount > 1) frame = frame.clone();
    out = frame;
    return true;
}

}  // namespace orvel::source::detail
