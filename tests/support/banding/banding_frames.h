#pragma once
// Synthetic camera frames with horizontal banding, for the destriper's tests
// and benchmark: a noisy background multiplied by 1 + sum of A sin(2 pi y / P),
// optionally also by 1 + Ax sin(2 pi x / Px) (a pattern periodic along x too).

#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace orvel::testsupport {

struct Band {
    double amp = 0.0;     // relative amplitude
    double period = 0.0;  // pixels per cycle
};

struct BandingSpec {
    int rows = 720;
    int cols = 1280;
    int channels = 3;          // 1 or 3
    double base = 120.0;       // mean gray level
    double noise = 8.0;        // standard deviation of the background noise, gray levels
    std::vector<Band> rowBands;
    Band colBand;              // amp 0: no pattern along x
    std::uint64_t seed = 1;
};

inline cv::Mat makeBandingFrame(const BandingSpec& s) {
    cv::Mat f(s.rows, s.cols * s.channels, CV_32F);
    cv::RNG rng(s.seed);
    rng.fill(f, cv::RNG::NORMAL, cv::Scalar(s.base), cv::Scalar(s.noise));
    std::vector<float> colGain(static_cast<std::size_t>(s.cols), 1.0f);
    if (s.colBand.amp != 0.0) {
        for (int x = 0; x < s.cols; ++x) {
            colGain[static_cast<std::size_t>(x)] =
                static_cast<float>(1.0 + s.colBand.amp * std::sin(2.0 * CV_PI * x / s.colBand.period));
        }
    }
    for (int y = 0; y < s.rows; ++y) {
        double g = 1.0;
        for (const Band& b : s.rowBands) g += b.amp * std::sin(2.0 * CV_PI * y / b.period);
        float* row = f.ptr<float>(y);
        for (int x = 0; x < s.cols; ++x) {
            const float k = static_cast<float>(g) * colGain[static_cast<std::size_t>(x)];
            for (int c = 0; c < s.channels; ++c) row[x * s.channels + c] *= k;
        }
    }
    cv::Mat out;
    f.convertTo(out, CV_8U);
    return out.reshape(s.channels, s.rows);
}

}  // namespace orvel::testsupport
