#pragma once
// Frame destriper: removes horizontal periodic banding (rows brighter or
// darker in a pattern repeating every few rows) from the frames of one camera
// stream. It measures the banding with the stripe spectrum, decides whether a
// periodicity is banding (in auto mode through a lock that persists over
// frames), and divides every row by a gain.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "imgproc/destripe/stripe_spectrum.h"

namespace orvel::imgproc {

// How the destriper treats frames; the values are those of the setting "frame_destripe".
enum class DestripeMode { Off = 0, Auto = 1, On = 2 };

// Parses exactly "off", "auto" or "on"; anything else returns false and leaves mode.
bool parseDestripeMode(const std::string& text, DestripeMode& mode);
// The mode named by text, else fallback.
DestripeMode destripeModeOr(const std::string& text, DestripeMode fallback);
// "off", "auto" or "on" ("off" for a value outside the enumeration).
const char* destripeModeName(DestripeMode mode);

// Gains that follow only the periodic part of the deviation at the period and its harmonics.
void rowGainNotch(const std::vector<float>& deviation, double period, int harmonics,
                  std::vector<float>& gains);
// Gains that bring every row to its smoothed level: clamp(deviation + 1, 0.5, 2).
void rowGainNorm(const std::vector<float>& deviation, std::vector<float>& gains);
// out row i = in row i / gain[i]; out must not share in's pixels.
void applyRowGain(const cv::Mat& in, const std::vector<float>& gain, cv::Mat& out);

// One destriper per frame stream; not thread-safe.
class FrameDestriper {
public:
    explicit FrameDestriper(DestripeParams params);

    // A different mode first clears the lock state; the same mode changes nothing.
    void setMode(DestripeMode m);
    // Clears the lock, the locked period, the weak-frame count and the last line.
    void reset();
    // The frame itself (sharing its pixels) when nothing is corrected, else a new corrected image.
    cv::Mat process(const cv::Mat& frame);
    // Extra tests before a lock: prefers the double period, refuses column-wise patterns.
    bool admit(const cv::Mat& frame, StripeLine& line);
    // snr of the last analysed frame near the locked period (and its half, when in the band).
    double streamSnr() const;

    DestripeMode mode() const { return mode_; }
    bool locked() const { return locked_; }
    bool applied() const { return applied_; }
    double lockedPeriod() const { return lockedPeriod_; }
    const StripeLine& lastLine() const { return lastLine_; }

private:
    void clearLock();

    DestripeParams params_;
    DestripeMode mode_ = DestripeMode::Off;
    bool locked_ = false;
    bool applied_ = false;
    double lockedPeriod_ = 0.0;
    int weakFrames_ = 0;
    StripeLine lastLine_;
    // Buffers of the last analysed frame, kept so their storage is reused.
    std::vector<float> rowProf_, rowDev_, gains_, colProf_, colDev_;
};

}  // namespace orvel::imgproc
