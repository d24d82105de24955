/*
 * Removes periodic row banding from one stream of 8-bit frames. process builds a row brightness
 * profile and its relative deviation, then picks a period in one of three ways: on mode searches
 * every frame afresh; auto mode without a lock must pass snr, amplitude and admit tests before
 * locking; a lock searches only near the locked period and ends after weakFrameLimit consecutive
 * weak frames. Gains come from a sine/cosine least-squares fit at the period's harmonics (or plain
 * row normalisation), and applyRowGain divides each row by its gain. admit and streamSnr read
 * rowDev_, so they are only meaningful after process has filled it for the current frame.
 */
#include "imgproc/destripe/destripe.h"

#include <algorithm>
#include <cmath>

#include "imgproc/destripe/detail/notch.h"

namespace orvel::imgproc {

bool parseDestripeMode(const std::string& text, DestripeMode& mode) {
    if (text == "off") {
        mode = DestripeMode::Off;
    } else if (text == "auto") {
        mode = DestripeMode::Auto;
    } else if (text == "on") {
        mode = DestripeMode::On;
    } else {
        return false;
    }
    return true;
}

// parseDestripeMode writes mode only on a match, so any unparsed text returns the fallback
// unchanged.
DestripeMode destripeModeOr(const std::string& text, DestripeMode fallback) {
    DestripeMode m = fallback;
    parseDestripeMode(text, m);
    return m;
}

const char* destripeModeName(DestripeMode mode) {
    switch (mode) {
        case DestripeMode::On: return "on";
        case DestripeMode::Auto: return "auto";
        // The default branch covers Off and any cast value outside the enumeration.
        default: return "off";
    }
}

namespace detail {

std::vector<double> notchFrequencies(double period, int harmonics, int n) {
    std::vector<double> freqs;
    if (!(period > 0.0) || n <= 0) return freqs;
    // With no harmonics requested, the count follows the period: period 7 gives floor(3.5) = 3
    // harmonics, period 1.5 gives max(1, 0) = 1.
    const double count = harmonics >= 1 ? harmonics : std::max(1.0, std::floor(period / 2.0));
    // Bins closer than half a cycle over the profile cannot be told apart by
    // the fit; keeping both would make the normal matrix singular.
    const double minGap = 0.5 / n;
    for (double L = 1.0; L <= count; L += 1.0) {
        const double x = L / period;
        const double r = x - std::floor(x);
        // Each harmonic L/period is folded into 0 .. 0.5 cycles per row. Period 4: L = 1 gives
        // 0.25 (kept), L = 2 gives 0.5, which the test below drops as Nyquist.
        const double f = r <= 0.5 ? r : 1.0 - r;
        // Below 1/64 the "harmonic" is slow shading that must stay in the
        // image; above 0.49 it sits at the Nyquist limit where sin vanishes.
        if (f < 0.015625 || f > 0.49) continue;
        // Example: n = 480 gives minGap ≈ 0.00104, so two harmonics that fold within that of each
        // other are fitted once.
        const bool duplicate = std::any_of(freqs.begin(), freqs.end(),
                                           [&](double g) { return std::abs(g - f) < minGap; });
        if (!duplicate) freqs.push_back(f);
    }
    return freqs;
}

}  // namespace detail

void rowGainNotch(const std::vector<float>& deviation, double period, int harmonics,
                  std::vector<float>& gains) {
    const int n = static_cast<int>(deviation.size());
    // Every early return below leaves all gains at 1, which makes applyRowGain copy the rows
    // unchanged.
    gains.assign(deviation.size(), 1.0f);
    if (!(period > 0.0) || n == 0) return;
    const std::vector<double> freqs = detail::notchFrequencies(period, harmonics, n);
    if (freqs.empty()) return;

    // Least squares on sine and cosine pairs without a constant term, so
    // only the periodic part is removed and slow brightness changes stay.
    const int m = 2 * static_cast<int>(freqs.size());
    // Only the upper triangle is summed in the loop; the mirror loop below fills the lower half
    // before the solve.
    cv::Mat normal(m, m, CV_64F, cv::Scalar(0));
    cv::Mat rhs(m, 1, CV_64F, cv::Scalar(0));
    std::vector<double> basis(static_cast<std::size_t>(m));
    const double twoPi = 2.0 * CV_PI;
    auto fillBasis = [&](int i) {
        for (std::size_t h = 0; h < freqs.size(); ++h) {
            const double a = twoPi * freqs[h] * i;
            basis[2 * h] = std::cos(a);
            basis[2 * h + 1] = std::sin(a);
        }
    };
    for (int i = 0; i < n; ++i) {
        fillBasis(i);
        const double d = deviation[static_cast<std::size_t>(i)];
        for (int a = 0; a < m; ++a) {
            double* row = normal.ptr<double>(a);
            for (int b = a; b < m; ++b) row[b] += basis[a] * basis[b];
            rhs.at<double>(a) += basis[a] * d;
        }
    }
    for (int a = 0; a < m; ++a) {
        for (int b = 0; b < a; ++b) normal.at<double>(a, b) = normal.at<double>(b, a);
    }
    cv::Mat coef;
    // When Cholesky reports failure, the gains stay at the 1s assigned above.
    if (!cv::solve(normal, rhs, coef, cv::DECOMP_CHOLESKY)) return;
    const double* c = coef.ptr<double>();
    for (int i = 0; i < n; ++i) {
        fillBasis(i);
        // Gain is 1 plus the fitted periodic deviation: a row fitted 3 % bright gets 1.03 and is
        // divided by it. The clamp keeps one gain within a factor of 2.
        double v = 1.0;
        for (int a = 0; a < m; ++a) v += basis[a] * c[a];
        gains[static_cast<std::size_t>(i)] = static_cast<float>(std::clamp(v, 0.5, 2.0));
    }
}

void rowGainNorm(const std::vector<float>& deviation, std::vector<float>& gains) {
    gains.resize(deviation.size());
    for (std::size_t i = 0; i < deviation.size(); ++i) {
        // Deviation 0.03 gives 1.03; deviation -0.7 would give 0.3 and is clamped to 0.5.
        gains[i] = static_cast<float>(std::clamp(static_cast<double>(deviation[i]) + 1.0, 0.5, 2.0));
    }
}

void applyRowGain(const cv::Mat& in, const std::vector<float>& gain, cv::Mat& out) {
    // cv::error throws a cv::Exception, so a mismatched gain vector or an output aliasing the
    // input never reaches the loop.
    if (!(static_cast<int>(gain.size()) == in.rows && out.data != in.data)) {
        cv::error(cv::Error::StsAssert, "static_cast<int>(gain.size()) == in.rows && out.data != in.data",
                  "applyRowGain", "src/imgproc/destripe", __LINE__);
    }
    out.create(in.size(), in.type());
    for (int i = 0; i < in.rows; ++i) {
        cv::Mat dst = out.row(i);
        // convertTo scales by 1/gain and, for 8-bit frames, rounds and saturates to 0 .. 255.
        in.row(i).convertTo(dst, in.type(), 1.0 / static_cast<double>(gain[static_cast<std::size_t>(i)]), 0.0);
    }
}

FrameDestriper::FrameDestriper(DestripeParams params) : params_(params) {}

void FrameDestriper::clearLock() {
    locked_ = false;
    applied_ = false;
    lockedPeriod_ = 0.0;
    weakFrames_ = 0;
    lastLine_ = StripeLine{};
}

void FrameDestriper::reset() { clearLock(); }

void FrameDestriper::setMode(DestripeMode m) {
    if (m == mode_) return;
    // Switching mode drops any lock so auto never inherits state from a stretch of on mode.
    clearLock();
    mode_ = m;
}

cv::Mat FrameDestriper::process(const cv::Mat& frame) {
    // Cleared first so that every early return below reports no correction.
    applied_ = false;
    // At least 64 rows matches findRowLine's minimum profile length; the format test matches what
    // rowProfile's check would otherwise throw on.
    if (mode_ == DestripeMode::Off || frame.empty() || frame.rows < 64 || frame.depth() != CV_8U ||
        (frame.channels() != 1 && frame.channels() != 3)) {
        return frame;
    }

    rowProfile(frame, params_.sampleStep, rowProf_);
    profileDeviation(rowProf_, params_.smoothSigma, rowDev_);

    double period = 0.0;
    if (mode_ == DestripeMode::On) {
        // On mode never locks; a frame with no line has period 0 and is returned by the check
        // below.
        lastLine_ = findRowLine(rowDev_, params_, 0.0);
        period = lastLine_.period;
    } else if (locked_) {
        lastLine_ = findRowLine(rowDev_, params_, lockedPeriod_);
        // The snr from the near search is replaced by streamSnr, which also accepts a strong line
        // at half the locked period.
        lastLine_.snr = streamSnr();
        if (lastLine_.snr < params_.keepSnr) {
            ++weakFrames_;
            // Weak frames before the limit are still corrected at the locked period; the frame
            // that reaches the limit (30 by default) is returned uncorrected with the lock
            // cleared.
            if (weakFrames_ >= params_.weakFrameLimit) {
                clearLock();
                return frame;
            }
        } else {
            weakFrames_ = 0;
        }
        period = lockedPeriod_;
    } else {
        lastLine_ = findRowLine(rowDev_, params_, 0.0);
        // admit runs only after the snr and amplitude tests pass, so the column profile is
        // computed only for candidates; it may double lastLine_.period before that period is
        // locked.
        if (lastLine_.snr < params_.lockSnr || lastLine_.amp < params_.lockAmp || !admit(frame, lastLine_)) {
            return frame;
        }
        locked_ = true;
        lockedPeriod_ = lastLine_.period;
        weakFrames_ = 0;
        period = lockedPeriod_;
    }
    if (period <= 0.0) return frame;

    // Row normalisation ignores the period and removes every deviation, periodic or not.
    if (params_.useRowNorm != 0) {
        rowGainNorm(rowDev_, gains_);
    } else {
        rowGainNotch(rowDev_, period, params_.notchHarmonics, gains_);
    }
    cv::Mat out;
    // out starts empty, so the corrected image never shares the frame's pixels.
    applyRowGain(frame, gains_, out);
    applied_ = true;
    return out;
}

bool FrameDestriper::admit(const cv::Mat& frame, StripeLine& line) {
    // Banding that repeats every 2P often shows its second harmonic strongest;
    // correcting at 2P also removes the harmonic at P.
    if (params_.maxPeriod >= 2.0 * line.period &&
        findRowLine(rowDev_, params_, 2.0 * line.period).snr >= params_.keepSnr) {
        line.period *= 2.0;
    }
    // A pattern that repeats along x at the same period is scene texture
    // (a grid, a fabric), not row banding of the sensor.
    colProfile(frame, params_.sampleStep, colProf_);
    profileDeviation(colProf_, params_.smoothSigma, colDev_);
    // The column deviation is searched near the possibly doubled period; a column line of keepSnr
    // or more refuses the lock.
    const StripeLine c = findRowLine(colDev_, params_, line.period);
    return c.snr < params_.keepSnr;
}

double FrameDestriper::streamSnr() const {
    double s = findRowLine(rowDev_, params_, lockedPeriod_).snr;
    // The half period counts only while it stays at or above minPeriod.
    if (params_.minPeriod <= lockedPeriod_ / 2.0) {
        s = std::max(s, findRowLine(rowDev_, params_, lockedPeriod_ / 2.0).snr);
    }
    return s;
}

}  // namespace orvel::imgproc
