#pragma once
// Measuring half of the frame destriper: robust brightness profiles of a
// frame, their relative deviation from a smoothed copy, and the strongest
// periodicity of a deviation profile inside a band of periods.
//
// The functions keep no state and write into caller-owned vectors so that a
// destriper can reuse its buffers frame after frame.

#include <vector>

#include <opencv2/core.hpp>

namespace orvel::imgproc {

// One measured periodicity; all zero means no line was found.
struct StripeLine {
    double period = 0.0;  // pixels per cycle along the profile (4096 / bin)
    double snr = 0.0;     // peak magnitude over the median magnitude of the band
    double amp = 0.0;     // relative amplitude (0.002 = 0.2 % of the local brightness)
};

// Tuning of the destriper (the stripe search reads minPeriod, maxPeriod and periodWindow).
struct DestripeParams {
    double minPeriod = 2.5;      // shortest period searched, pixels
    double maxPeriod = 11.0;     // longest period searched, pixels
    double smoothSigma = 6.0;    // Gaussian sigma of the deviation's smoothing, profile samples
    double lockSnr = 15.0;       // snr needed to lock in auto mode
    double lockAmp = 0.002;      // amplitude needed to lock in auto mode
    double keepSnr = 6.0;        // snr that keeps a lock; also the double-period and column-check threshold
    int weakFrameLimit = 30;     // consecutive weak frames that end a lock
    int sampleStep = 4;          // sampling step of the profiles
    int notchHarmonics = 0;      // harmonics fitted by the notch; <= 0: floor(period / 2), at least 1
    double periodWindow = 0.005; // relative half-width of the search around a known period
    int useRowNorm = 0;          // nonzero: plain row normalisation instead of the notch
};

// Length of the stripe spectrum; deviation profiles longer than this are
// analysed over their first kSpectrumLength samples.
inline constexpr int kSpectrumLength = 4096;

// Trimmed-mean brightness of every row (8-bit, 1 or 3 channels), sampling every step-th column.
void rowProfile(const cv::Mat& img, int step, std::vector<float>& out);
// The same per column, sampling every step-th row.
void colProfile(const cv::Mat& img, int step, std::vector<float>& out);
// Relative deviation of a profile from its Gaussian-smoothed copy (0 where the copy is <= 1).
void profileDeviation(const std::vector<float>& profile, double sigma, std::vector<float>& out);
// Strongest periodicity in the band; nearPeriod > 0 searches only around that period.
StripeLine findRowLine(const std::vector<float>& deviation, const DestripeParams& params,
                       double nearPeriod);

}  // namespace orvel::imgproc
