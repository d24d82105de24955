// Frame destriper: modes, gains and the auto-mode lock, driven by synthetic
// banding frames. The correction must measurably reduce the band.
#include "imgproc/destripe/destripe.h"

#include <gtest/gtest.h>

#include <cmath>

#include "imgproc/destripe/detail/notch.h"
#include "support/banding/banding_frames.h"

using namespace orvel::imgproc;
using orvel::testsupport::Band;
using orvel::testsupport::BandingSpec;
using orvel::testsupport::makeBandingFrame;

namespace {

// The application's tuning.
const DestripeParams kApp{2.5, 11.0, 6.0, 15.0, 0.002, 6.0, 30, 4, 0, 0.005, false};

// A 480×320 frame with one row band of amplitude amp and a period of period pixels. The seed
// varies the generated frame.
BandingSpec banded(double amp, double period, std::uint64_t seed = 1) {
    BandingSpec s;
    s.rows = 480;
    s.cols = 320;
    s.rowBands = {{amp, period}};
    s.seed = seed;
    return s;
}

// The same frame with amplitude 0, carrying only the background. Used as weak frames.
BandingSpec plain(std::uint64_t seed) { return banded(0.0, 5.0, seed); }

// The line a frame shows through the same measuring chain as the destriper.
StripeLine measure(const cv::Mat& frame, double nearPeriod) {
    // Uses kApp's sampleStep and smoothSigma, so the numbers match what a destriper built with
    // kApp measures. nearPeriod is passed straight to findRowLine; the tests pass 0.0 or a known
    // period.
    std::vector<float> prof, dev;
    rowProfile(frame, kApp.sampleStep, prof);
    profileDeviation(prof, kApp.smoothSigma, dev);
    return findRowLine(dev, kApp, nearPeriod);
}

// True when both Mats share one non-null buffer, meaning process returned the caller's frame
// instead of a corrected copy.
bool sharesPixels(const cv::Mat& a, const cv::Mat& b) { return a.data == b.data && a.data != nullptr; }

// Auto mode after one banded frame. Callers assert locked() before relying on the lock.
FrameDestriper lockedAt(double amp, double period) {
    FrameDestriper d(kApp);
    d.setMode(DestripeMode::Auto);
    d.process(makeBandingFrame(banded(amp, period)));
    return d;
}

}  // namespace

// Only the exact lower-case names parse, and a failed parse leaves the output untouched.
// destripeModeOr falls back on empty text, and an enum value outside the three modes is named
// "off".
TEST(DestripeMode, TextsRoundTripAndRejectOthers) {
    for (DestripeMode m : {DestripeMode::Off, DestripeMode::Auto, DestripeMode::On}) {
        DestripeMode parsed = DestripeMode::Off;
        ASSERT_TRUE(parseDestripeMode(destripeModeName(m), parsed));
        EXPECT_EQ(parsed, m);
    }
    for (const char* bad : {"AUTO", "", " on", "on ", "Off", "1"}) {
        DestripeMode m = DestripeMode::On;
        EXPECT_FALSE(parseDestripeMode(bad, m)) << bad;
        EXPECT_EQ(m, DestripeMode::On);
    }
    EXPECT_EQ(destripeModeOr("", DestripeMode::Auto), DestripeMode::Auto);
    EXPECT_EQ(destripeModeOr("on", DestripeMode::Auto), DestripeMode::On);
    EXPECT_STREQ(destripeModeName(DestripeMode::Auto), "auto");
    EXPECT_STREQ(destripeModeName(static_cast<DestripeMode>(7)), "off");
}

// Each deviation d becomes 1 + d, clamped to [0.5, 2]: 1.5 gives 2.5, clamped to 2.0; -0.7 gives
// 0.3, raised to 0.5; 0.1 gives 1.1; 0 gives 1.0.
TEST(DestripeGains, RowNormClampsIntoHalfToDouble) {
    std::vector<float> gains;
    rowGainNorm({1.5f, -0.7f, 0.1f, 0.0f}, gains);
    ASSERT_EQ(gains.size(), 4u);
    EXPECT_FLOAT_EQ(gains[0], 2.0f);
    EXPECT_FLOAT_EQ(gains[1], 0.5f);
    EXPECT_FLOAT_EQ(gains[2], 1.1f);
    EXPECT_FLOAT_EQ(gains[3], 1.0f);
}

// Each harmonic k / period is folded into [0, 0.5]. Zero, 0.5, repeats and anything below 1/64 are
// dropped. With harmonics 0 the count is floor(period / 2), as the cases for 4, 10 and 3 show.
TEST(DestripeGains, NotchFrequenciesFoldAndDropDuplicates) {
    struct Case {
        double period;
        int harmonics;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {4.0, 0, {0.25}},              // second harmonic folds to 0.5 and is dropped
        {2.5, 3, {0.4, 0.2}},          // third harmonic folds onto 0.2 again
        {10.0, 0, {0.1, 0.2, 0.3, 0.4}},  // K = 5: 0.5 dropped
        {3.0, 0, {1.0 / 3.0}},         // K = floor(1.5) = 1
        {1.0, 0, {}},                  // folds to 0: no frequency
        {100.0, 1, {}},                // 0.01 is below 1/64: slow shading stays
    };
    for (const Case& c : cases) {
        const std::vector<double> f = detail::notchFrequencies(c.period, c.harmonics, 720);
        ASSERT_EQ(f.size(), c.expected.size()) << c.period;
        for (std::size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], c.expected[i], 1e-12) << c.period;
    }
}

// The deviation is a 5 px sine of amplitude 0.03 plus a ramp from -0.05 to about +0.05. The gains
// must equal 1 + sine within 0.004, so the fit takes out only the periodic part and leaves the
// ramp in the image.
TEST(DestripeGains, NotchFollowsThePeriodicPartOnly) {
    const int n = 600;
    std::vector<float> dev(n);
    for (int i = 0; i < n; ++i) {
        // Banding at 5 px on top of a slow ramp that must stay in the image.
        dev[i] = static_cast<float>(0.03 * std::sin(2.0 * CV_PI * i / 5.0 + 0.4) + 0.1 * (i - n / 2) / n);
    }
    std::vector<float> gains;
    rowGainNotch(dev, 5.0, 0, gains);
    ASSERT_EQ(gains.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double band = 0.03 * std::sin(2.0 * CV_PI * i / 5.0 + 0.4);
        EXPECT_NEAR(gains[i], 1.0 + band, 0.004) << i;
    }
}

// Every case with no possible fit returns all-ones gains of the input's length: a zero or negative
// period, or a single row. Empty input gives empty gains.
TEST(DestripeGains, NotchGivesUnitGainsWhenItCannotFit) {
    std::vector<float> gains;
    rowGainNotch(std::vector<float>(10, 0.1f), 0.0, 0, gains);
    EXPECT_EQ(gains, std::vector<float>(10, 1.0f));
    rowGainNotch(std::vector<float>(10, 0.1f), -3.0, 0, gains);
    EXPECT_EQ(gains, std::vector<float>(10, 1.0f));
    // One row, two coefficients: the normal matrix is singular.
    rowGainNotch({0.2f}, 4.0, 0, gains);
    EXPECT_EQ(gains, std::vector<float>(1, 1.0f));
    rowGainNotch({}, 4.0, 0, gains);
    EXPECT_TRUE(gains.empty());
}

// Each pixel is divided by its row's gain, then rounded and saturated. Row 0 with gain 2 gives
// (50,100,15). Row 1 with gain 0.5 gives 400, which saturates to 255. Row 2 with gain 3 gives
// 33.3→33, 66.7→67 and 10.
TEST(DestripeGains, ApplyDividesEachRowAndRefusesBadArguments) {
    cv::Mat in(3, 4, CV_8UC3, cv::Scalar(100, 200, 30));
    cv::Mat out;
    applyRowGain(in, {2.0f, 0.5f, 3.0f}, out);
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 1), cv::Vec3b(50, 100, 15));
    EXPECT_EQ(out.at<cv::Vec3b>(1, 2), cv::Vec3b(200, 255, 60));  // saturated
    EXPECT_EQ(out.at<cv::Vec3b>(2, 3), cv::Vec3b(33, 67, 10));   // rounded

    // Both refusals raise the same cv::Exception (StsAssert) from one assertion: the gain count
    // must equal the row count, and the output must not share the input's pixels.
    auto expectRefused = [&](const std::vector<float>& gains, cv::Mat& target) {
        try {
            applyRowGain(in, gains, target);
            ADD_FAILURE() << "accepted";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsAssert);
            EXPECT_EQ(e.func, "applyRowGain");
            EXPECT_EQ(e.file, "src/imgproc/destripe");
            EXPECT_EQ(e.err, "static_cast<int>(gain.size()) == in.rows && out.data != in.data");
        }
    };
    cv::Mat fresh;
    expectRefused({1.0f, 1.0f}, fresh);
    // Mat assignment shares in's buffer, so only the aliasing half of the assertion fails.
    cv::Mat alias = in;
    expectRefused({1.0f, 1.0f, 1.0f}, alias);
}

// Every mode returns these frames as the same Mat with nothing applied: an empty frame, a frame of
// only 63 rows, a 16-bit frame, and 4- and 2-channel frames.
TEST(FrameDestriperTest, UnusableFramesComeBackUntouchedInEveryMode) {
    const cv::Mat frames[] = {
        cv::Mat(),
        cv::Mat(63, 100, CV_8UC3, cv::Scalar(9, 9, 9)),
        cv::Mat(100, 100, CV_16UC1, cv::Scalar(500)),
        cv::Mat(100, 100, CV_8UC4, cv::Scalar(1, 2, 3, 4)),
        cv::Mat(100, 100, CV_8UC2, cv::Scalar(1, 2)),
    };
    for (DestripeMode m : {DestripeMode::Off, DestripeMode::Auto, DestripeMode::On}) {
        FrameDestriper d(kApp);
        d.setMode(m);
        for (const cv::Mat& f : frames) {
            cv::Mat out;
            ASSERT_NO_THROW(out = d.process(f));
            // The same data pointer means the input itself came back, not a copy.
            EXPECT_EQ(out.data, f.data);
            EXPECT_EQ(out.size(), f.size());
            EXPECT_FALSE(d.applied());
        }
    }
    // Off returns even a banded frame as it is.
    FrameDestriper off(kApp);
    const cv::Mat f = makeBandingFrame(banded(0.05, 5.0));
    EXPECT_TRUE(sharesPixels(off.process(f), f));
    EXPECT_FALSE(off.applied());
}

// On mode corrects even a black frame. The output is a new buffer that equals the input, the
// period reported is 4096 / 374 ≈ 10.95, and On mode never locks.
TEST(FrameDestriperTest, OnModeBlackFrameGetsUnitGains) {
    FrameDestriper d(kApp);
    d.setMode(DestripeMode::On);
    const cv::Mat black(64, 80, CV_8UC3, cv::Scalar::all(0));
    const cv::Mat out = d.process(black);
    EXPECT_TRUE(d.applied());
    EXPECT_FALSE(sharesPixels(out, black));
    EXPECT_EQ(cv::norm(out, black, cv::NORM_INF), 0.0);
    EXPECT_DOUBLE_EQ(d.lastLine().period, 4096.0 / 374.0);
    EXPECT_FALSE(d.locked());
}

// Each correcting mode is tried with and without the row norm and with 1 or 3 channels. The input
// frame must stay unchanged, and the band measured afterwards must be below 15% of the band
// before. The band before must be at least 0.7 × amp, and the period must be found within 0.05 px.
TEST(FrameDestriperTest, CorrectionReducesTheBandInEveryCorrectingMode) {
    struct Case {
        DestripeMode mode;
        int useRowNorm;
        int channels;
        double amp, period;
    };
    const Case cases[] = {
        {DestripeMode::On, 0, 3, 0.04, 5.0},   {DestripeMode::On, 0, 1, 0.02, 8.3},
        {DestripeMode::Auto, 0, 3, 0.04, 5.0}, {DestripeMode::Auto, 0, 1, 0.03, 3.7},
        {DestripeMode::Auto, 1, 3, 0.04, 6.4}, {DestripeMode::On, 1, 1, 0.03, 4.4},
    };
    for (const Case& c : cases) {
        DestripeParams p = kApp;
        p.useRowNorm = c.useRowNorm;
        FrameDestriper d(p);
        d.setMode(c.mode);
        BandingSpec banding = banded(c.amp, c.period);
        banding.channels = c.channels;
        const cv::Mat frame = makeBandingFrame(banding);
        // The clone lets the test detect any write into the caller's frame.
        const cv::Mat before = frame.clone();
        const cv::Mat out = d.process(frame);
        ASSERT_TRUE(d.applied()) << c.period;
        EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0) << "the caller's frame was written";
        const double ampBefore = measure(frame, c.period).amp;
        const double ampAfter = measure(out, c.period).amp;
        EXPECT_GT(ampBefore, 0.7 * c.amp);
        EXPECT_LT(ampAfter, 0.15 * ampBefore) << "period " << c.period << " rownorm " << c.useRowNorm;
        EXPECT_NEAR(d.lastLine().period, c.period, 0.05);
    }
}

// Auto mode locks only when the line has both amplitude ≥ 0.002 and snr ≥ 15. The ASSERTs confirm
// that each fixture sits on the intended side of one threshold before the lock is checked.
TEST(FrameDestriperTest, AutoLocksOnlyOnStrongWideLines) {
    // Faint banding on a quiet background: clear snr, amplitude below 0.002.
    BandingSpec faint = banded(0.001, 5.0);
    faint.noise = 1.0;
    // Strong amplitude buried in row-wise noise: amplitude above 0.002, snr below 15.
    BandingSpec noisy = banded(0.004, 5.0);
    noisy.noise = 30.0;
    noisy.cols = 16;
    struct Case {
        const char* name;
        BandingSpec banding;
        bool wantLock;
    };
    const Case cases[] = {{"faint", faint, false}, {"noisy", noisy, false}, {"strong", banded(0.02, 5.0), true}};
    for (const Case& c : cases) {
        const cv::Mat frame = makeBandingFrame(c.banding);
        const StripeLine line = measure(frame, 0.0);
        if (std::string(c.name) == "faint") {
            ASSERT_GE(line.snr, 15.0);
            ASSERT_LT(line.amp, 0.002);
        } else if (std::string(c.name) == "noisy") {
            ASSERT_LT(line.snr, 15.0);
            ASSERT_GE(line.amp, 0.002);
        }
        FrameDestriper d(kApp);
        d.setMode(DestripeMode::Auto);
        const cv::Mat out = d.process(frame);
        EXPECT_EQ(d.locked(), c.wantLock) << c.name;
        EXPECT_EQ(d.applied(), c.wantLock) << c.name;
        // Without a lock, the caller's frame itself comes back.
        EXPECT_EQ(sharesPixels(out, frame), !c.wantLock) << c.name;
    }
}

// When the strongest line is at P and 2P is still inside the band, admission locks at 2P. A 10 px
// pattern with a stronger 5 px harmonic locks at 10, while a 6 px band stays at 6.
TEST(FrameDestriperTest, AdmissionPrefersTheDoublePeriodWithinTheBand) {
    // A 10 px pattern whose second harmonic is the stronger line.
    BandingSpec tenPx = banded(0.01, 10.0);
    tenPx.rowBands.push_back({0.03, 5.0});
    struct Case {
        BandingSpec banding;
        double found, locked;
    };
    const Case cases[] = {
        {tenPx, 5.0, 10.0},
        {banded(0.03, 6.0), 6.0, 6.0},  // 12 px is past maxPeriod 11: never doubled
    };
    for (const Case& c : cases) {
        const cv::Mat frame = makeBandingFrame(c.banding);
        ASSERT_NEAR(measure(frame, 0.0).period, c.found, 0.02);
        FrameDestriper d(kApp);
        d.setMode(DestripeMode::Auto);
        const cv::Mat out = d.process(frame);
        ASSERT_TRUE(d.locked());
        EXPECT_NEAR(d.lockedPeriod(), c.locked, 0.02);
        EXPECT_NEAR(d.lastLine().period, c.locked, 0.02);
        // Correcting at the doubled period removes the stronger harmonic as well.
        EXPECT_LT(measure(out, c.found).amp, 0.2 * measure(frame, c.found).amp);
    }
}

// A pattern with the same period along rows and columns blocks the lock frame after frame. A
// column pattern at another period, here 8 against 5, does not.
TEST(FrameDestriperTest, PatternAlsoAlongColumnsIsNeverLocked) {
    FrameDestriper d(kApp);
    d.setMode(DestripeMode::Auto);
    for (int i = 0; i < 5; ++i) {
        BandingSpec s = banded(0.03, 5.0, 10 + i);
        s.colBand = {0.03, 5.0};
        const cv::Mat frame = makeBandingFrame(s);
        const cv::Mat out = d.process(frame);
        EXPECT_FALSE(d.locked()) << i;
        EXPECT_FALSE(d.applied()) << i;
        EXPECT_TRUE(sharesPixels(out, frame));
    }
    // A column pattern at another period does not block the lock.
    BandingSpec s = banded(0.03, 5.0, 20);
    s.colBand = {0.03, 8.0};
    d.process(makeBandingFrame(s));
    EXPECT_TRUE(d.locked());
}

// A lock keeps correcting through weak frames, and a strong frame starts the weak count again.
// After the restart, weak frames 1 to 29 keep the lock and the 30th ends it, clearing the locked
// period and the last line.
TEST(FrameDestriperTest, LockEndsOnTheWeakFrameLimit) {
    FrameDestriper d = lockedAt(0.03, 5.0);
    ASSERT_TRUE(d.locked());
    const double period = d.lockedPeriod();

    // Weak frames: background noise only, a few different ones in turn.
    const cv::Mat weak[] = {makeBandingFrame(plain(101)), makeBandingFrame(plain(102)), makeBandingFrame(plain(103))};

    // A strong frame in the middle starts the count again.
    for (int i = 0; i < 20; ++i) d.process(weak[i % 3]);
    d.process(makeBandingFrame(banded(0.03, 5.0, 7)));
    ASSERT_TRUE(d.locked());

    for (int i = 1; i <= 29; ++i) {
        const cv::Mat& f = weak[i % 3];
        const cv::Mat out = d.process(f);
        // A frame counts as weak when its snr falls below kApp.keepSnr. This guard confirms the
        // fixture really is weak.
        ASSERT_LT(d.lastLine().snr, kApp.keepSnr) << "fixture frame " << i << " is not weak";
        EXPECT_TRUE(d.locked()) << i;
        EXPECT_TRUE(d.applied()) << i;
        EXPECT_FALSE(sharesPixels(out, f));
        EXPECT_EQ(d.lockedPeriod(), period);
    }
    // A further background-only frame with a new seed, and the 30th weak frame in a row.
    const cv::Mat last = makeBandingFrame(plain(300));
    const cv::Mat out = d.process(last);
    EXPECT_FALSE(d.locked());
    EXPECT_FALSE(d.applied());
    EXPECT_TRUE(sharesPixels(out, last));
    EXPECT_EQ(d.lockedPeriod(), 0.0);
    EXPECT_EQ(d.lastLine().period, 0.0);
    EXPECT_EQ(d.lastLine().snr, 0.0);
    EXPECT_EQ(d.lastLine().amp, 0.0);
}

// While locked at P, the stream snr is the larger of the snr at P and at P/2, but only when P/2
// lies inside the band. For 6 px the half, 3 px, counts; for 4.8 px the half, 2.4 px, does not.
TEST(FrameDestriperTest, StreamSnrAlsoWatchesTheHalfPeriodInsideTheBand) {
    struct Case {
        double period;
        bool half;  // half the period lies inside the band
    };
    for (Case c : {Case{6.0, true}, Case{4.8, false}}) {
        // The 6 px pattern is carried mostly by its 3 px harmonic.
        BandingSpec s = banded(0.03, c.period);
        if (c.half) s.rowBands = {{0.008, 6.0}, {0.03, 3.0}};
        FrameDestriper d(kApp);
        d.setMode(DestripeMode::Auto);
        d.process(makeBandingFrame(s));
        ASSERT_TRUE(d.locked());
        ASSERT_NEAR(d.lockedPeriod(), c.period, 0.02);

        BandingSpec ns = s;
        // A new seed gives a fresh frame of the same pattern, processed while the lock holds.
        ns.seed = 45;
        const cv::Mat frame = makeBandingFrame(ns);
        d.process(frame);
        const double atP = measure(frame, d.lockedPeriod()).snr;
        const double atHalf = measure(frame, d.lockedPeriod() / 2.0).snr;
        // The expected value comes from the same measuring chain, which is why exact DOUBLE_EQ
        // equality can hold.
        const double expected = c.half ? std::max(atP, atHalf) : atP;
        EXPECT_DOUBLE_EQ(d.lastLine().snr, expected);
        EXPECT_DOUBLE_EQ(d.streamSnr(), expected);
        if (c.half) {
            EXPECT_GT(atHalf, atP);
        }
    }
}

// setMode with the current mode keeps the lock. Any other mode clears it, and returning to Auto
// does not bring it back. reset() clears the lock, the applied flag and the last line, but keeps
// the mode.
TEST(FrameDestriperTest, ModeChangesClearTheLockButRepeatsDoNot) {
    FrameDestriper d = lockedAt(0.03, 5.0);
    ASSERT_TRUE(d.locked());
    d.setMode(DestripeMode::Auto);
    EXPECT_TRUE(d.locked());
    d.setMode(DestripeMode::On);
    EXPECT_FALSE(d.locked());
    EXPECT_EQ(d.lockedPeriod(), 0.0);
    d.setMode(DestripeMode::Auto);
    EXPECT_FALSE(d.locked());

    FrameDestriper r = lockedAt(0.03, 5.0);
    ASSERT_TRUE(r.locked());
    r.reset();
    EXPECT_FALSE(r.locked());
    EXPECT_FALSE(r.applied());
    EXPECT_EQ(r.lastLine().period, 0.0);
    EXPECT_EQ(r.mode(), DestripeMode::Auto);
}

// With a smoothing sigma of 0 or below, process must not throw in Auto or On. Nothing locks, and
// the output equals the frame.
TEST(FrameDestriperTest, NonPositiveSmoothingNeverThrowsOutOfProcess) {
    for (double sigma : {0.0, -2.0}) {
        DestripeParams p = kApp;
        p.smoothSigma = sigma;
        for (DestripeMode m : {DestripeMode::Auto, DestripeMode::On}) {
            FrameDestriper d(p);
            d.setMode(m);
            const cv::Mat frame = makeBandingFrame(banded(0.04, 5.0));
            cv::Mat out;
            ASSERT_NO_THROW(out = d.process(frame));
            EXPECT_FALSE(d.locked());
            // Nothing measurable, nothing changed.
            EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF), 0.0);
        }
    }
}

TEST(FrameDestriperTest, FramesBeyondTheSpectrumLengthStayInBounds) {
    // 4097 rows: the row deviation is longer than the spectrum. The period
    // sits on a bin (4096 / 800) so the fit over all rows stays in phase.
    BandingSpec tall = banded(0.03, 5.12);
    tall.rows = 4097;
    tall.cols = 24;
    tall.channels = 1;
    // On mode with 4097 rows must still report exactly 5.12 and cut the measured band below 20%.
    FrameDestriper on(kApp);
    on.setMode(DestripeMode::On);
    const cv::Mat tallFrame = makeBandingFrame(tall);
    const cv::Mat out = on.process(tallFrame);
    EXPECT_TRUE(on.applied());
    EXPECT_DOUBLE_EQ(on.lastLine().period, 5.12);
    EXPECT_LT(measure(out, 5.12).amp, 0.2 * measure(tallFrame, 5.12).amp);

    // 4097 columns: the column check at admission sees a long column profile.
    BandingSpec wide = banded(0.03, 5.0);
    wide.rows = 96;
    wide.cols = 4097;
    wide.channels = 1;
    // 4097 columns must not block admission. Auto still locks within 0.02 of 5 px.
    FrameDestriper aut(kApp);
    aut.setMode(DestripeMode::Auto);
    aut.process(makeBandingFrame(wide));
    EXPECT_TRUE(aut.locked());
    EXPECT_NEAR(aut.lockedPeriod(), 5.0, 0.02);
}
