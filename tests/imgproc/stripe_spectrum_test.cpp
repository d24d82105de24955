// Stripe spectrum: robust row and column profiles, the relative deviation
// and the band-limited periodicity search the destriper relies on.
#include "imgproc/destripe/stripe_spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "support/banding/banding_frames.h"

using namespace orvel::imgproc;

namespace {

// Builds a one-row 8-bit gray image from the given samples.
cv::Mat rowOf(const std::vector<uchar>& values) {
    cv::Mat m(1, static_cast<int>(values.size()), CV_8UC1);
    std::copy(values.begin(), values.end(), m.ptr<uchar>());
    return m;
}

std::vector<float> sinusoid(int n, double amp, double period, double phase = 0.3) {
    std::vector<float> v(static_cast<std::size_t>(n));
    // The period is in samples, and phase shifts where the wave starts.
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2.0 * CV_PI * i / period + phase));
    return v;
}

}  // namespace

TEST(StripeProfile, GrayAndEqualBgrGiveTheSameValue) {
    for (int v : {0, 1, 37, 128, 254, 255}) {
        cv::Mat gray(5, 9, CV_8UC1, cv::Scalar(v));
        cv::Mat bgr(5, 9, CV_8UC3, cv::Scalar(v, v, v));
        std::vector<float> a, b, ca, cb;
        rowProfile(gray, 1, a);
        rowProfile(bgr, 1, b);
        colProfile(gray, 1, ca);
        colProfile(bgr, 1, cb);
        EXPECT_EQ(a, b);
        EXPECT_EQ(ca, cb);
        // In the sortedReference test, three-channel pixels are weighted b + 2g + r and gray ones
        // 4 * v, both divided by 4. So v, 2v, v gives (v + 2v + v) / 4 = v, the same as the gray
        // value.
        EXPECT_FLOAT_EQ(a[0], static_cast<float>(v));
        EXPECT_FLOAT_EQ(ca[0], static_cast<float>(v));
    }
}

TEST(StripeProfile, MiddleHalfMeanDropsTheOuterQuarters) {
    struct Case {
        std::vector<uchar> samples;
        float expected;
    };
    // Eight samples drop the lowest 2 and the highest 2. The middle four (30, 40, 50, 60) average
    // 45 in either order. With six zeros, the kept ranks 2..5 are all zero. With one or three
    // samples n / 4 is 0, so nothing is dropped.
    const Case cases[] = {
        {{10, 20, 30, 40, 50, 60, 70, 80}, 45.0f},
        {{80, 30, 10, 60, 20, 70, 50, 40}, 45.0f},
        {{0, 0, 0, 0, 0, 0, 255, 255}, 0.0f},
        {{255, 0, 255, 0, 0, 0, 0, 0}, 0.0f},
        {{7}, 7.0f},
        {{9, 3, 6}, 6.0f},  // w = 0: plain mean
    };
    for (const Case& c : cases) {
        std::vector<float> out;
        rowProfile(rowOf(c.samples), 1, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FLOAT_EQ(out[0], c.expected);
        // The same samples down a column give the same column value.
        std::vector<float> col;
        // Transposing the row gives a one-column image, so both profiles see the same samples.
        colProfile(rowOf(c.samples).t(), 1, col);
        ASSERT_EQ(col.size(), 1u);
        EXPECT_FLOAT_EQ(col[0], c.expected);
    }
}

TEST(StripeProfile, MatchesASortedReferenceOnRandomFrames) {
    // Reference: sort each row's samples and average ranks n/4 .. n-n/4-1.
    auto reference = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size(), w = n / 4;
        double sum = 0.0;
        // Keeps ranks n/4 through n - n/4 - 1. The sum is in units of four times the pixel value,
        // hence the extra factor of 4 below.
        for (std::size_t i = w; i <= n - w - 1; ++i) sum += v[i];
        return static_cast<float>(sum / (static_cast<double>(n - 2 * w) * 4.0));
    };
    // A fixed seed makes the frames the same on every run.
    cv::RNG rng(5);
    struct Case {
        int rows, cols, channels, step;
    };
    for (Case c : {Case{37, 61, 3, 4}, Case{20, 7, 1, 1}, Case{13, 130, 3, 3}, Case{50, 9, 1, 2}}) {
        cv::Mat img(c.rows, c.cols, CV_8UC(c.channels));
        rng.fill(img, cv::RNG::UNIFORM, 0, 256);
        // A saturated row and a black row make every sample tie, testing the trimming when the
        // ranks hold equal values.
        img.row(0).setTo(cv::Scalar::all(255));  // saturated and ties
        img.row(1).setTo(cv::Scalar::all(0));
        std::vector<float> rows, cols;
        rowProfile(img, c.step, rows);
        colProfile(img, c.step, cols);
        // Steps below 2 sample every pixel.
        const int s = c.step < 2 ? 1 : c.step;
        auto value = [&](int y, int x) {
            const uchar* p = img.ptr<uchar>(y) + x * c.channels;
            return c.channels == 3 ? p[0] + 2 * p[1] + p[2] : 4 * p[0];
        };
        for (int y = 0; y < c.rows; ++y) {
            std::vector<int> v;
            // Sampling starts at s / 2 and advances by s, so step 4 reads columns 2, 6, 10, ...
            for (int x = s / 2; x < c.cols; x += s) v.push_back(value(y, x));
            EXPECT_EQ(rows[y], reference(v)) << "row " << y;
        }
        for (int x = 0; x < c.cols; ++x) {
            std::vector<int> v;
            for (int y = s / 2; y < c.rows; y += s) v.push_back(value(y, x));
            EXPECT_EQ(cols[x], reference(v)) << "column " << x;
        }
    }
}

TEST(StripeProfile, StepChoosesTheSampledColumns) {
    // Columns 0..15 hold their index; the trimmed mean shows which were read.
    std::vector<uchar> ramp(16);
    for (int i = 0; i < 16; ++i) ramp[i] = static_cast<uchar>(i * 10);
    struct Case {
        int step;
        float expected;
    };
    // The ramp runs 0..150. All 16 columns drop 4 at each end, leaving 40..110 with mean 75. Step
    // 4 reads 20, 60, 100 and 140, drops one at each end and averages 60 and 100 to 80. Step 16
    // reads only column 8, which is 80. Steps 32 and 40 start at column 16 or beyond and sample
    // nothing, so the value is 0.
    const Case cases[] = {
        {0, 75.0f},   // every column: mean of ranks 4..11 = (40 + 110) / 2
        {1, 75.0f},
        {4, 80.0f},   // columns 2, 6, 10, 14: ranks 1..2 = 60, 100
        {16, 80.0f},  // only column 8
        {32, 0.0f},   // s / 2 = 16 is past the width: nothing sampled
        {40, 0.0f},
    };
    for (const Case& c : cases) {
        std::vector<float> out;
        rowProfile(rowOf(ramp), c.step, out);
        EXPECT_FLOAT_EQ(out[0], c.expected) << "step " << c.step;
    }
}

TEST(StripeProfile, RefusesOtherFormatsAndLeavesTheOutputAlone) {
    const cv::Mat bad[] = {cv::Mat(8, 8, CV_16UC1, cv::Scalar(0)), cv::Mat(8, 8, CV_8UC4, cv::Scalar(0)),
                           cv::Mat(8, 8, CV_8UC2, cv::Scalar(0)), cv::Mat(8, 8, CV_32FC1, cv::Scalar(0))};
    // 16-bit, four-channel, two-channel and float images must all fail the format assertion.
    for (const cv::Mat& img : bad) {
        std::vector<float> out{1.0f, 2.0f};
        try {
            rowProfile(img, 4, out);
            ADD_FAILURE() << "rowProfile accepted type " << img.type();
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsAssert);
            EXPECT_EQ(e.func, "rowProfile");
            EXPECT_EQ(e.file, "src/imgproc/destripe");
            EXPECT_EQ(e.err, "img.depth() == CV_8U && (img.channels() == 1 || img.channels() == 3)");
        }
        // The vector still holds its old contents, so the check runs before the output is touched.
        EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
        try {
            colProfile(img, 4, out);
            ADD_FAILURE() << "colProfile accepted type " << img.type();
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.func, "colProfile");
        }
        EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
    }
}

TEST(StripeDeviation, BlackAndUnsmoothableProfilesGiveNoDeviation) {
    // A flat profile has no relative deviation anywhere.
    const std::vector<float> black(200, 0.5f);
    std::vector<float> out;
    profileDeviation(black, 6.0, out);
    EXPECT_EQ(out, std::vector<float>(200, 0.0f));

    std::vector<float> banded(200);
    for (int i = 0; i < 200; ++i) banded[i] = 100.0f + (i % 5 == 0 ? 10.0f : 0.0f);
    // A sigma of 0, -1 or NaN cannot smooth. The call must then return all zeros instead of
    // throwing.
    for (double sigma : {0.0, -1.0, std::nan("")}) {
        EXPECT_NO_THROW(profileDeviation(banded, sigma, out)) << sigma;
        EXPECT_EQ(out, std::vector<float>(200, 0.0f)) << sigma;
    }
    profileDeviation({}, 6.0, out);
    EXPECT_TRUE(out.empty());
    // Profiles shorter than the kernel still work (the border reflects).
    EXPECT_NO_THROW(profileDeviation({100.0f, 120.0f, 100.0f}, 6.0, out));
    EXPECT_EQ(out.size(), 3u);
}

TEST(StripeDeviation, FollowsTheRelativeBandAmplitude) {
    std::vector<float> profile(720);
    // A level of 150 that rises and falls by 2 percent with a period of 5 samples.
    for (int i = 0; i < 720; ++i) profile[i] = static_cast<float>(150.0 * (1.0 + 0.02 * std::sin(2.0 * CV_PI * i / 5.0)));
    std::vector<float> dev;
    profileDeviation(profile, 6.0, dev);
    float peak = 0.0f;
    // The first and last 50 samples are left out, so the ends of the profile do not affect the
    // peak.
    for (int i = 50; i < 670; ++i) peak = std::max(peak, std::abs(dev[i]));
    EXPECT_NEAR(peak, 0.02f, 0.002f);
}

TEST(StripeSearch, FlatDeviationReturnsTheFirstCandidateBin) {
    const DestripeParams p;
    const StripeLine line = findRowLine(std::vector<float>(64, 0.0f), p, 0.0);
    // With a flat spectrum the search settles on the first candidate bin, 374. Its period is 4096
    // / 374, about 10.95 samples.
    EXPECT_DOUBLE_EQ(line.period, 4096.0 / 374.0);
    EXPECT_DOUBLE_EQ(line.snr, 0.0);
    EXPECT_DOUBLE_EQ(line.amp, 0.0);

    // 63 samples gives no line at all, while 64 gives one, so 64 is the shortest profile searched.
    const StripeLine none = findRowLine(std::vector<float>(63, 0.0f), p, 0.0);
    EXPECT_EQ(none.period, 0.0);
    EXPECT_EQ(none.snr, 0.0);
    EXPECT_EQ(none.amp, 0.0);
}

TEST(StripeSearch, FindsASinusoidAtTheNearestBin) {
    const DestripeParams p;
    struct Case {
        double period, amp;
    };
    for (Case c : {Case{5.3, 0.01}, Case{2.6, 0.005}, Case{10.5, 0.02}, Case{7.0, 0.003}}) {
        const StripeLine line = findRowLine(sinusoid(720, c.amp, c.period), p, 0.0);
        // Periods come back as 4096 / bin, so inverting recovers the bin.
        const int bin = static_cast<int>(std::lround(4096.0 / line.period));
        // The line must fall within one bin of 4096 / period, for example 4096 / 5.3 ≈ 772.8.
        EXPECT_LE(std::abs(bin - 4096.0 / c.period), 1.0) << c.period;
        EXPECT_NEAR(line.amp, c.amp, 0.1 * c.amp) << c.period;
        EXPECT_GT(line.snr, 15.0) << c.period;
    }
}

TEST(StripeSearch, NearSearchLooksOnlyInsideItsWindow) {
    const DestripeParams p;
    // A strong line at period 7 plus a line ten times weaker at period 5.
    std::vector<float> dev = sinusoid(720, 0.02, 7.0);
    const std::vector<float> weak = sinusoid(720, 0.002, 5.0, 1.1);
    for (int i = 0; i < 720; ++i) dev[i] += weak[i];

    const StripeLine near5 = findRowLine(dev, p, 5.0);
    const double bin = 4096.0 / near5.period;
    // 4096 / 5 = 819.2, and the search stays within bins 816..823 around it. So it reports the
    // weak line, not the stronger one at period 7.
    EXPECT_GE(bin, 816.0 - 1e-9);
    EXPECT_LE(bin, 823.0 + 1e-9);
    EXPECT_NEAR(near5.amp, 0.002, 0.0005);

    const StripeLine far = findRowLine(dev, p, 20.0);  // outside the band
    EXPECT_EQ(far.period, 0.0);
    EXPECT_EQ(far.snr, 0.0);
}

TEST(StripeSearch, EmptyBandGivesNoLine) {
    const std::vector<float> dev = sinusoid(720, 0.02, 5.0);
    struct Case {
        double minP, maxP;
    };
    // A band with equal ends, reversed ends, a minimum of 0, a negative maximum, or one lying
    // entirely below 2 must give period 0. This holds for both the free and the near search.
    for (Case c : {Case{5.0, 5.0}, Case{8.0, 4.0}, Case{0.0, 11.0}, Case{2.5, -1.0}, Case{1.0, 1.5}}) {
        DestripeParams p;
        p.minPeriod = c.minP;
        p.maxPeriod = c.maxP;
        const StripeLine line = findRowLine(dev, p, 0.0);
        EXPECT_EQ(line.period, 0.0) << c.minP << " " << c.maxP;
        EXPECT_EQ(findRowLine(dev, p, 5.0).period, 0.0);
    }
}

TEST(StripeSearch, ProfilesLongerThanTheSpectrumUseTheirFirst4096Samples) {
    const DestripeParams p;
    for (int n : {4097, 5000, 9000}) {
        const std::vector<float> dev = sinusoid(n, 0.01, 4.2);
        // Only the first 4096 samples must matter, so results are compared with a profile cut to
        // that length.
        const std::vector<float> head(dev.begin(), dev.begin() + 4096);
        for (double near : {0.0, 4.2}) {
            const StripeLine a = findRowLine(dev, p, near);
            const StripeLine b = findRowLine(head, p, near);
            EXPECT_EQ(a.period, b.period) << n;
            EXPECT_EQ(a.snr, b.snr) << n;
            EXPECT_EQ(a.amp, b.amp) << n;
            EXPECT_NEAR(a.period, 4.2, 0.01);
        }
    }
}

TEST(StripeSearch, BandedFrameIsMeasuredThroughItsProfiles) {
    orvel::testsupport::BandingSpec banding;
    banding.rows = 480;
    banding.cols = 320;
    // One row band of relative amplitude 0.03 and period 6.4 rows.
    banding.rowBands = {{0.03, 6.4}};
    const cv::Mat frame = orvel::testsupport::makeBandingFrame(banding);
    std::vector<float> prof, dev;
    // Step 4 samples every fourth column in each row before the profile is taken.
    rowProfile(frame, 4, prof);
    profileDeviation(prof, 6.0, dev);
    const StripeLine line = findRowLine(dev, DestripeParams{}, 0.0);
    EXPECT_NEAR(line.period, 6.4, 0.02);
    EXPECT_NEAR(line.amp, 0.03, 0.006);
    EXPECT_GT(line.snr, 15.0);

    // Across the columns the same frame shows no such line.
    colProfile(frame, 4, prof);
    profileDeviation(prof, 6.0, dev);
    // The band runs along rows only, so the column profile near 6.4 shows a signal-to-noise ratio
    // below 6.
    EXPECT_LT(findRowLine(dev, DestripeParams{}, 6.4).snr, 6.0);
}
