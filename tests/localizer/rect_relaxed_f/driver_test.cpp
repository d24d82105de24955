// The relaxed decoder end to end on generated scenes, and its deadline,
// cancellation and statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "localizer/rect_relaxed_f/driver.h"
#include "support/rect_scene/rect_scene.h"
#include "support/rect_scene/relaxed_read.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

using testsupport::frozenClock;
using testsupport::readRelaxed;
using testsupport::makeRectScene;
using testsupport::RectOrientation;
using testsupport::RectScene;
using testsupport::RectSceneOptions;

RectScene scene(RectOrientation o, double pitch, double rotation, bool scramble) {
    RectSceneOptions opt;
    opt.orientation = o;
    opt.pitch = pitch;
    opt.rotationDeg = rotation;
    opt.scrambleChannel0Data = scramble;
    opt.blurSigma = 0.8;
    opt.noiseSigma = 3.0;
    opt.gradient = 0.25;
    opt.seed = static_cast<uint32_t>(pitch * 100 + rotation + 7);
    return makeRectScene(opt);
}


// Statistics filled with values that no call writes, to see they are replaced.
RectRelaxedFStats garbage() {
    RectRelaxedFStats st;
    st.candidates = st.skipRowCandidates = st.ch0Reads = st.pixelReads = -7;
    st.elapsedMs = st.rowPitch = st.margin = -7.0;
    st.deadlineHit = st.pitchInferred = true;
    st.trials.resize(3);
    return st;
}

void expectAllZero(const RectRelaxedFStats& st) {
    EXPECT_EQ(st.candidates, 0);
    EXPECT_EQ(st.skipRowCandidates, 0);
    EXPECT_EQ(st.ch0Reads, 0);
    EXPECT_EQ(st.pixelReads, 0);
    EXPECT_EQ(st.elapsedMs, 0.0);
    EXPECT_FALSE(st.deadlineHit);
    EXPECT_EQ(st.rowPitch, 0.0);
    EXPECT_FALSE(st.pitchInferred);
    EXPECT_EQ(st.margin, 0.0);
    EXPECT_TRUE(st.trials.empty());
}

TEST(DecodeRectRelaxedF, ReadsScenesFromChannelZeroOrFromThePixels) {
    struct Case {
        double pitch, rotation;
    };
    const Case cases[] = {{8.0, -22.0}, {9.0, 6.0}, {10.0, 31.0}, {11.0, -9.0}};
    for (auto o : {RectOrientation::Upright, RectOrientation::HalfTurn})
        for (const auto& c : cases)
            for (bool scramble : {false, true}) {
                RectScene s = scene(o, c.pitch, c.rotation, scramble);
                std::string what = std::string(o == RectOrientation::Upright ? "upright" : "half turn") +
                                   " pitch " + std::to_string(c.pitch) + " rotation " +
                                   std::to_string(c.rotation) + (scramble ? " scrambled" : "");
                RectRelaxedFStats st;
                auto r = readRelaxed(s, frozenClock(), &st);
                ASSERT_TRUE(r) << what;
                EXPECT_EQ(r->attempt.text, s.text) << what;
                EXPECT_TRUE(r->attempt.valid);
                EXPECT_EQ(r->attempt.route, "rect_relaxed_f");
                EXPECT_EQ(r->stage, scramble ? "pixel" : "ch0") << what;
                EXPECT_EQ(st.pixelReads, scramble ? 1 : 0) << what;
                EXPECT_GE(st.ch0Reads, 1);
                EXPECT_TRUE(st.pitchInferred);
                EXPECT_NEAR(st.rowPitch, c.pitch, 0.05 * c.pitch) << what;
                EXPECT_FALSE(st.deadlineHit);
                EXPECT_EQ(r->stats.ch0Reads, st.ch0Reads);
                // The read lattice lies on the symbol: its corners near the true ones.
                for (int r0 : {0, 7})
                    for (int k : {0, 31}) {
                        cv::Point2d d = cv::Point2d(r->grid[r0][k].x, r->grid[r0][k].y) - s.grid[r0][k];
                        EXPECT_LT(std::hypot(d.x, d.y), 0.4 * c.pitch) << what;
                    }
            }
}

TEST(DecodeRectRelaxedF, DisabledTouchesNothing) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 5.0, false);
    RectRelaxedFOptions o;
    o.enabled = false;
    o.clock = nullptr;  // not even the clock is read
    RectRelaxedFStats st = garbage();
    EXPECT_FALSE(readRelaxed(s, o, &st));
    expectAllZero(st);
}

TEST(DecodeRectRelaxedF, DeadlineOfZeroReadsNothing) {
    RectScene s = scene(RectOrientation::HalfTurn, 9.0, 5.0, false);
    RectRelaxedFStats st = garbage();
    // The row-pitch estimate asks the clock before its first threshold.
    EXPECT_FALSE(readRelaxed(s, frozenClock(0.0), &st));
    EXPECT_EQ(st.candidates, 0);
    EXPECT_EQ(st.skipRowCandidates, 0);
    EXPECT_EQ(st.ch0Reads, 0);
    EXPECT_EQ(st.pixelReads, 0);
    EXPECT_TRUE(st.deadlineHit);
    EXPECT_FALSE(st.pitchInferred);
    EXPECT_EQ(st.rowPitch, 0.0);
    // With the pitch given, the candidate generators stop at once.
    st = garbage();
    EXPECT_FALSE(readRelaxed(s, frozenClock(0.0), &st, nullptr, std::array<double, 3>{8.55, 9.0, 9.45}));
    EXPECT_EQ(st.candidates, 0);
    EXPECT_EQ(st.skipRowCandidates, 0);
    EXPECT_EQ(st.ch0Reads, 0);
    EXPECT_TRUE(st.deadlineHit);
    EXPECT_DOUBLE_EQ(st.rowPitch, 9.0);
}

TEST(DecodeRectRelaxedF, PixelStartGuard) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 12.0, true);
    // No time passes: the guard alone decides whether a pixel read starts.
    RectRelaxedFOptions tight = frozenClock(10.0);
    tight.pixelStartGuardMs = 10.0;
    RectRelaxedFStats st;
    EXPECT_FALSE(readRelaxed(s, tight, &st));
    EXPECT_GT(st.ch0Reads, 0);
    EXPECT_EQ(st.pixelReads, 0);
    EXPECT_TRUE(st.deadlineHit);
    RectRelaxedFOptions room = frozenClock(10.0);
    room.pixelStartGuardMs = 9.9;
    auto r = readRelaxed(s, room, &st);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stage, "pixel");
    EXPECT_GE(st.pixelReads, 1);
    EXPECT_FALSE(st.deadlineHit);
}

// A read whose every clock reading is a millisecond later than the last,
// under a 20 ms deadline: it must end there, a few readings past at most.
RectRelaxedFStats readUntilTheDeadline(const RectScene& s) {
    RectRelaxedFOptions o;
    o.deadlineMs = 20.0;
    double now = 0.0;
    o.clock = [&] { return now += 1.0; };
    RectRelaxedFStats st = garbage();
    EXPECT_FALSE(readRelaxed(s, o, &st));
    EXPECT_TRUE(st.deadlineHit);
    EXPECT_GE(st.elapsedMs, 20.0);
    EXPECT_LT(st.elapsedMs, 25.0);
    EXPECT_EQ(st.candidates, 0);
    EXPECT_EQ(st.ch0Reads, 0);
    return st;
}

TEST(DecodeRectRelaxedF, NoisyCodeChannelEndsAtTheDeadlineInThePitchEstimate) {
    // Channel 0 full of peaks (channel 1 clean, so geometry is found): the
    // row-pitch estimate has millions of pairs to look at.
    RectScene s = scene(RectOrientation::Upright, 9.0, 5.0, false);
    for (int y = 0; y < s.heatmap.height; y += 2)
        for (int x = 0; x < s.heatmap.width; x += 2) s.heatmap.data[static_cast<size_t>(y) * s.heatmap.width + x] = 0.9f;
    EXPECT_EQ(readUntilTheDeadline(s).rowPitch, 0.0);
}

TEST(DecodeRectRelaxedF, NoisyFinderChannelEndsAtTheDeadline) {
    // Uniform noise breaks channel 1 into thousands of peaks: the exhaustive
    // line fit alone would take tens of seconds.
    RectSceneOptions opt;
    opt.heatmapNoise = 0.3;
    opt.renderFrame = false;
    RectScene s = makeRectScene(opt);
    ASSERT_GT(s.ch1Peaks.size(), 1000u);
    readUntilTheDeadline(s);
    RectRelaxedFStats st;
    // A token set while the fit runs is reported as cancellation.
    CancelToken token;
    RectRelaxedFOptions c;
    int readings = 0;
    c.clock = [&] {
        if (++readings == 3) token.cancel();
        return 0.0;
    };
    EXPECT_THROW(readRelaxed(s, c, &st, &token), OperationCancelled);
}

TEST(DecodeRectRelaxedF, CancelledBeforehandThrowsWithoutStatistics) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 5.0, false);
    CancelToken token;
    token.cancel();
    RectRelaxedFStats st = garbage();
    EXPECT_THROW(readRelaxed(s, frozenClock(), &st, &token), OperationCancelled);
    EXPECT_EQ(st.candidates, -7);
}

TEST(DecodeRectRelaxedF, GeometryFailureGivesZeroStatistics) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 5.0, false);
    s.ch1Peaks.resize(3);
    RectRelaxedFStats st = garbage();
    EXPECT_FALSE(readRelaxed(s, frozenClock(), &st));
    expectAllZero(st);
}

TEST(DecodeRectRelaxedF, PitchOverrideSkipsTheEstimate) {
    RectScene s = scene(RectOrientation::HalfTurn, 10.0, 5.0, false);
    RectRelaxedFStats st;
    auto r = readRelaxed(s, frozenClock(), &st, nullptr, std::array<double, 3>{9.5, 10.0, 10.5});
    ASSERT_TRUE(r);
    EXPECT_FALSE(st.pitchInferred);
    EXPECT_DOUBLE_EQ(st.rowPitch, 10.0);
    // No statistics record: the same result.
    auto again = readRelaxed(s, frozenClock(), nullptr, nullptr, std::array<double, 3>{9.5, 10.0, 10.5});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->attempt.text, r->attempt.text);
}

TEST(DecodeRectRelaxedF, BadInputIsRefusedNotRead) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 5.0, true);
    RectRelaxedFStats st;
    // A heatmap whose data does not match its size.
    RectScene broken = s;
    broken.heatmap.data.resize(broken.heatmap.data.size() / 2);
    EXPECT_FALSE(readRelaxed(broken, frozenClock(), &st));
    broken.heatmap.height = -5;
    EXPECT_NO_THROW(readRelaxed(broken, frozenClock(), &st));
    // A grey frame: channel 0 is still read, the pixel stage cannot run.
    RectScene grey = s;
    cv::cvtColor(s.frame, grey.frame, cv::COLOR_BGR2GRAY);
    EXPECT_NO_THROW(EXPECT_FALSE(readRelaxed(grey, frozenClock(), &st)));
    EXPECT_EQ(st.pixelReads, 0);
    // Channel-1 peaks that are not numbers.
    RectScene nan = s;
    for (auto& p : nan.ch1Peaks) p.x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NO_THROW(EXPECT_FALSE(readRelaxed(nan, frozenClock(), &st)));
}

TEST(SteadyClockMs, CountsFromTheFirstReading) {
    auto clock = steadyClockMs();
    double a = clock();
    double b = steadyClockMs()();
    EXPECT_GE(a, 0.0);
    EXPECT_GE(b, a);
    EXPECT_LT(b - a, 60000.0);
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
