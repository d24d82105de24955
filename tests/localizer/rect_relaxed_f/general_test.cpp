// The general mode of the relaxed decoder: traced trials, pitch and phase
// hypotheses, and grids chosen by their border contrast or signal.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "localizer/rect_relaxed_f/detail/modes.h"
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

// Seeds each scene from its pitch and rotation, so every case draws the same image on each run;
// e.g. pitch 9, rotation 6 gives seed 9*100+6+7 = 913, and pitch 8, rotation -22 gives 785. Blur
// is the one extra setting, raised by the soft-focus tests.
RectScene scene(RectOrientation o, double pitch, double rotation, bool scramble, double blur = 0.8) {
    RectSceneOptions opt;
    opt.orientation = o;
    opt.pitch = pitch;
    opt.rotationDeg = rotation;
    opt.scrambleChannel0Data = scramble;
    opt.blurSigma = blur;
    opt.noiseSigma = 3.0;
    opt.gradient = 0.25;
    opt.seed = static_cast<uint32_t>(pitch * 100 + rotation + 7);
    return makeRectScene(opt);
}

// Label streamed into failing assertions, so a failure names its orientation, pitch, rotation and
// whether channel 0 was scrambled.
std::string describe(RectOrientation o, double pitch, double rotation, bool scramble) {
    return std::string(o == RectOrientation::Upright ? "upright" : "half turn") + " pitch " +
           std::to_string(pitch) + " rotation " + std::to_string(rotation) +
           (scramble ? " scrambled" : "");
}


struct SceneCase {
    double pitch, rotation;
};
// Pitches 8 to 11 with rotations of both signs; crossed with two orientations and two scramble
// settings, they give sixteen scenes per options set.
const SceneCase kScenes[] = {{8.0, -22.0}, {9.0, 6.0}, {10.0, 31.0}, {11.0, -9.0}};

// Counts the trials whose boolean member, passed as a pointer to member, is set; each bool adds 0
// or 1.
int countIf(const std::vector<PitchTrial>& trials, bool PitchTrial::*flag) {
    int n = 0;
    for (const auto& t : trials) n += t.*flag;
    return n;
}

// Options that only leave the default order must not change what is read.
TEST(GeneralMode, TracingAloneReadsAsTheDefaultOrder) {
    // Tracing records one summary per trial; the test expects reads, candidates, stage and grid to
    // match the untraced run exactly.
    RectRelaxedFOptions tracing = frozenClock();
    tracing.traceTrials = true;
    // A column-pitch override on its own must also leave the default order and its results
    // untouched.
    RectRelaxedFOptions colOverride = frozenClock();
    colOverride.colPitchOverride = 12.5;  // acts only with the robust hypotheses
    for (auto o : {RectOrientation::Upright, RectOrientation::HalfTurn})
        for (const auto& c : kScenes)
            for (bool scramble : {false, true})
                for (const auto* opts : {&tracing, &colOverride}) {
                    const std::string what = describe(o, c.pitch, c.rotation, scramble);
                    RectScene s = scene(o, c.pitch, c.rotation, scramble);
                    RectRelaxedFStats base, st;
                    // The reference read uses the plain frozen-clock options, so each comparison
                    // isolates the one changed option.
                    auto expected = readRelaxed(s, frozenClock(), &base);
                    auto r = readRelaxed(s, *opts, &st);
                    // Both runs must agree on success before any field of the result is compared.
                    ASSERT_EQ(r.has_value(), expected.has_value()) << what;
                    if (r) {
                        EXPECT_EQ(r->attempt.text, expected->attempt.text) << what;
                        EXPECT_EQ(r->stage, expected->stage) << what;
                        EXPECT_EQ(r->grid, expected->grid) << what;
                        EXPECT_EQ(r->stats.trials.size(), st.trials.size());
                    }
                    EXPECT_EQ(st.ch0Reads, base.ch0Reads) << what;
                    EXPECT_EQ(st.pixelReads, base.pixelReads) << what;
                    EXPECT_EQ(st.candidates, base.candidates) << what;
                    EXPECT_EQ(st.skipRowCandidates, base.skipRowCandidates) << what;
                    EXPECT_EQ(st.deadlineHit, base.deadlineHit) << what;
                    EXPECT_EQ(st.rowPitch, base.rowPitch) << what;
                    // One summary per candidate, unshifted, marked as read.
                    ASSERT_EQ(st.trials.size(), size_t(st.candidates + st.skipRowCandidates)) << what;
                    // Trials list the normal candidates first and the skip-row candidates after,
                    // so index i is a skip-row trial exactly when i >= st.candidates; e.g. with 5
                    // candidates and 2 skip-row ones, only indices 5 and 6 carry skipFinderRow.
                    for (size_t i = 0; i < st.trials.size(); ++i) {
                        EXPECT_EQ(st.trials[i].rowPhase, 0.0);
                        EXPECT_EQ(st.trials[i].skipFinderRow, int(i) >= st.candidates);
                    }
                    // Each channel-0 read and each pixel read is marked on one trial, so the flag
                    // counts must equal the read counters.
                    EXPECT_EQ(countIf(st.trials, &PitchTrial::ch0Tried), st.ch0Reads) << what;
                    EXPECT_EQ(countIf(st.trials, &PitchTrial::pixelTried), st.pixelReads) << what;
                    // Exactly one trial may succeed across both stages when a result exists, and
                    // none when the read fails.
                    EXPECT_EQ(countIf(st.trials, &PitchTrial::ch0Ok) + countIf(st.trials, &PitchTrial::pixelOk),
                              r ? 1 : 0)
                        << what;
                    // Without the robust options the run is not marked robust and the column pitch
                    // equals the long-arm pitch, even with the 12.5 override set.
                    EXPECT_FALSE(st.robust);
                    EXPECT_GT(st.longPitch, 0.0);
                    EXPECT_EQ(st.colPitch, st.longPitch);
                }
}

// With three row pitches given, the middle one is the reported row pitch, a single row hypothesis
// is counted and no pitch is inferred.
TEST(GeneralMode, PitchOverrideCentreIsTheCentralPitch) {
    RectScene s = scene(RectOrientation::HalfTurn, 10.0, 5.0, false);
    const std::array<double, 3> override{9.5, 10.0, 10.5};
    RectRelaxedFStats base, st;
    // The untraced read is the reference that the traced read must reproduce.
    auto expected = readRelaxed(s, frozenClock(), &base, nullptr, override);
    RectRelaxedFOptions o = frozenClock();
    o.traceTrials = true;
    auto r = readRelaxed(s, o, &st, nullptr, override);
    ASSERT_TRUE(r && expected);
    EXPECT_EQ(r->attempt.text, expected->attempt.text);
    EXPECT_EQ(st.ch0Reads, base.ch0Reads);
    EXPECT_DOUBLE_EQ(st.rowPitch, 10.0);
    EXPECT_EQ(st.rowHypothesisCount, 1);
    EXPECT_FALSE(st.pitchInferred);
}

// Selection 2 is left out: see SignalSelectionReadsTheBestSignalAlone.
TEST(GeneralMode, EverySelectionModeReadsBothOrientations) {
    // Soft focus, as under the microscope: border contrast and signal peak at
    // the module centres instead of staying flat across a sharp module.
    struct OrientedCase {
        RectOrientation o;
        double pitch, rotation;
    };
    // Each orientation is paired with two of the four pitch and rotation settings.
    const OrientedCase cases[] = {{RectOrientation::Upright, 8.0, -22.0},
                                  {RectOrientation::Upright, 10.0, 31.0},
                                  {RectOrientation::HalfTurn, 9.0, 6.0},
                                  {RectOrientation::HalfTurn, 11.0, -9.0}};
    for (const auto& c : cases)
        for (bool scramble : {false, true}) {
            const RectOrientation o = c.o;
                // Blur scales with the pitch, e.g. 0.3 * 8 = 2.4 pixels at pitch 8 and 3.3 at
                // pitch 11.
                const RectScene s = scene(o, c.pitch, c.rotation, scramble, 0.3 * c.pitch);
                // Selection 2 is covered by its own test below.
                for (int select : {1, 3, 4, 5, 6}) {
                    const std::string what =
                        "select " + std::to_string(select) + " " + describe(o, c.pitch, c.rotation, scramble);
                    RectRelaxedFOptions opt = frozenClock();
                    // Both robust hypothesis sets are on, so each candidate yields several
                    // lattices for the selection to choose among.
                    opt.robustPitchHypotheses = true;
                    opt.robustPhaseHypotheses = true;
                    opt.geometrySelectOne = select;
                    RectRelaxedFStats st;
                    auto r = readRelaxed(s, opt, &st);
                    EXPECT_TRUE(r) << what;
                    // A failed read is already reported by the expectation above; continuing
                    // avoids dereferencing an empty result.
                    if (!r) continue;
                    EXPECT_EQ(r->attempt.text, s.text) << what;
                    EXPECT_TRUE(st.robust);
                    EXPECT_GE(st.rowHypothesisCount, 1);
                    // With robust pitch hypotheses the run counts between one and four row
                    // hypotheses.
                    EXPECT_LE(st.rowHypothesisCount, 4);
                    EXPECT_FALSE(st.deadlineHit) << what;
                    // Checks the four corner modules, rows 0 and 7 by columns 0 and 31, each
                    // within 0.4 of a pitch of the true corner, e.g. 3.2 pixels at pitch 8.
                    for (int r0 : {0, 7})
                        for (int k : {0, 31}) {
                            cv::Point2d d = cv::Point2d(r->grid[r0][k].x, r->grid[r0][k].y) - s.grid[r0][k];
                            EXPECT_LT(std::hypot(d.x, d.y), 0.4 * c.pitch) << what;
                        }
                    // Selections below 5 score every lattice.
                    if (select <= 4) {
                        // Trials without a grid are skipped; every gridded trial must carry
                        // non-zero finder and signal scores.
                        for (const auto& t : r->stats.trials) {
                            if (!t.grid) continue;
                            EXPECT_NE(t.finder, 0.0) << what;
                            EXPECT_NE(t.signal, 0.0) << what;
                        }
                    }
                }
            }
}

// Ranking by signal reads the lattice whose module samples split best, alone.
// On generated scenes that is a lattice one row off the symbol: a quiet-zone
// row in place of the finder row samples module centres just as well and
// balances dark and light better, so this selection does not read them.
TEST(GeneralMode, SignalSelectionReadsTheBestSignalAlone) {
    for (auto o : {RectOrientation::Upright, RectOrientation::HalfTurn}) {
        // Blur 2.7 is 0.3 times the pitch of 9, the same soft focus as the test above.
        RectScene s = scene(o, 9.0, 6.0, false, 2.7);
        RectRelaxedFOptions opt = frozenClock();
        opt.robustPitchHypotheses = true;
        opt.robustPhaseHypotheses = true;
        opt.geometrySelectOne = 2;
        RectRelaxedFStats st;
        auto r = readRelaxed(s, opt, &st);
        // Largest signal among trials with a grid; the start value lies below even the -1e30 that
        // signalScore gives a lopsided grid.
        double best = -1e300;
        for (const auto& t : st.trials)
            if (t.grid) best = std::max(best, t.signal);
        int tried = 0;
        // Only one trial may be read from channel 0, and it must hold the best signal; its signal
        // and phase also fill the run's finderScore and rowPhase.
        for (const auto& t : st.trials) {
            if (!t.ch0Tried) continue;
            ++tried;
            EXPECT_EQ(t.signal, best);
            EXPECT_EQ(st.finderScore, best);
            EXPECT_EQ(st.rowPhase, t.rowPhase);
        }
        EXPECT_EQ(tried, 1);
        EXPECT_EQ(st.ch0Reads, 1);
        EXPECT_LE(st.pixelReads, 1);
        EXPECT_GE(st.margin, 0.0);
        // The read may fail, as the comment above the test explains, so only a success is checked
        // against the scene text.
        if (r) {
            EXPECT_EQ(r->attempt.text, s.text);
        }
    }
}

// Robust phases give three trials per candidate, in the fixed order 0, -0.25, +0.25.
TEST(GeneralMode, RobustPhasesTraceThreeTrialsPerCandidate) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 6.0, false);
    RectRelaxedFOptions o = frozenClock();
    o.robustPhaseHypotheses = true;
    RectRelaxedFStats st;
    auto r = readRelaxed(s, o, &st);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempt.text, s.text);
    ASSERT_EQ(st.trials.size(), 3u * (st.candidates + st.skipRowCandidates));
    for (size_t i = 0; i < st.trials.size(); i += 3) {
        EXPECT_EQ(st.trials[i].rowPhase, 0.0);
        EXPECT_EQ(st.trials[i + 1].rowPhase, -0.25);
        EXPECT_EQ(st.trials[i + 2].rowPhase, 0.25);
        // The test expects the phase-0 and +0.25 trials of a candidate to score alike.
        EXPECT_EQ(st.trials[i].score, st.trials[i + 2].score);
        // The phase moves the lattice by a quarter row step.
        if (st.trials[i].grid) {
            // A phase of -0.25 moves the origin by a quarter of the row step; e.g. a row step with
            // x part 10 shifts origin x by -2.5.
            double dx = st.trials[i + 1].origin[0] - st.trials[i].origin[0];
            EXPECT_NEAR(dx, -0.25 * st.trials[i].rowStep[0], 1e-9);
        }
    }
    // Ordered reading with the robust hypotheses reads phase-0 lattices at the central pitch first.
    o.robustPitchHypotheses = true;
    r = readRelaxed(s, o, &st);
    ASSERT_TRUE(r);
    // Only the successful channel-0 trials are checked, and each must sit at phase 0.
    for (const auto& t : st.trials)
        if (t.ch0Ok) {
            EXPECT_EQ(t.rowPhase, 0.0);
        }
}

// Row and column phase offsets together shift each gridded origin by half a row step plus one comb
// pitch along the long arm.
TEST(GeneralMode, ColumnPhaseMovesTheLatticeAlongTheLongArm) {
    RectScene s = scene(RectOrientation::HalfTurn, 10.0, 12.0, false);
    RectRelaxedFOptions o = frozenClock();
    o.traceTrials = true;
    RectRelaxedFStats plain, moved;
    readRelaxed(s, o, &plain);
    o.colPhaseOffset = 1.0;  // one whole comb pitch: the lattice slides by a column
    o.rowPhaseOffset = 0.5;
    readRelaxed(s, o, &moved);
    // The offsets must not change how many trials are made, so trials pair up by index.
    ASSERT_EQ(plain.trials.size(), moved.trials.size());
    for (size_t i = 0; i < plain.trials.size(); ++i) {
        if (!plain.trials[i].grid) continue;
        EXPECT_EQ(moved.trials[i].rowPhase, 0.5);
        const double dx = moved.trials[i].origin[0] - plain.trials[i].origin[0];
        const double dy = moved.trials[i].origin[1] - plain.trials[i].origin[1];
        // Half a row step across the rows plus a comb pitch along the unit long-arm direction.
        const double ax = dx - 0.5 * plain.trials[i].rowStep[0];
        const double ay = dy - 0.5 * plain.trials[i].rowStep[1];
        // Once the half row step is removed, the remaining shift has length comb[0]; e.g. a comb
        // pitch of 10 leaves a 10-pixel displacement.
        EXPECT_NEAR(std::hypot(ax, ay), plain.trials[i].comb[0], 1e-6);
    }
}

TEST(GeneralMode, DeadlineOfZeroReadsNothing) {
    RectScene s = scene(RectOrientation::Upright, 9.0, 5.0, false);
    // A zero deadline must stop both the plain path and the robust path before any read.
    for (bool robust : {false, true}) {
        RectRelaxedFOptions o = frozenClock(0.0);
        o.traceTrials = true;
        o.robustPitchHypotheses = robust;
        // Selection 1 runs with the robust pitch hypotheses, 0 with the plain path.
        o.geometrySelectOne = robust ? 1 : 0;
        RectRelaxedFStats st;
        EXPECT_FALSE(readRelaxed(s, o, &st));
        EXPECT_EQ(st.ch0Reads, 0);
        EXPECT_EQ(st.pixelReads, 0);
        EXPECT_TRUE(st.deadlineHit);
    }
}

TEST(GeneralMode, NoisyCodeChannelEndsAtTheDeadlineInThePitchEstimate) {
    // Channel 0 full of peaks: millions of pairs for the row-pitch estimate.
    RectScene s = scene(RectOrientation::Upright, 9.0, 5.0, false);
    for (int y = 0; y < s.heatmap.height; y += 2)
        for (int x = 0; x < s.heatmap.width; x += 2) s.heatmap.data[static_cast<size_t>(y) * s.heatmap.width + x] = 0.9f;
    for (bool robust : {false, true}) {
        RectRelaxedFOptions o;
        o.traceTrials = true;
        o.robustPitchHypotheses = robust;
        o.deadlineMs = 20.0;
        double now = 0.0;
        // Elapsed time grows by one per clock reading, so with a 20 ms deadline the run must end
        // with elapsedMs in [20, 25).
        o.clock = [&] { return now += 1.0; };  // a millisecond per reading
        RectRelaxedFStats st;
        EXPECT_FALSE(readRelaxed(s, o, &st));
        EXPECT_TRUE(st.deadlineHit);
        EXPECT_GE(st.elapsedMs, 20.0);
        EXPECT_LT(st.elapsedMs, 25.0);
        EXPECT_EQ(st.ch0Reads, 0);
    }
}

TEST(GeneralModePieces, RowPitchesAreKeptInRangeAndApart) {
    using detail::PitchOffer;
    struct Case {
        std::vector<double> offered, kept;
    };
    // Offers are dropped when they fall out of range or lie too close to a kept one: 7.3 goes
    // beside 7.0 but 7.5 stays, 10.0 goes while 4.0 to 8.0 stay, and 0, -1 and 1e9 all go.
    const Case cases[] = {
        {{7.0, 7.3}, {7.0}},
        {{7.0, 7.5}, {7.0, 7.5}},
        {{13.0, 13.01, 3.5, 3.49}, {13.0, 3.5}},
        {{4.0, 5.0, 6.0, 8.0, 10.0}, {4.0, 5.0, 6.0, 8.0}},
        {{0.0, -1.0, 1e9}, {}},
    };
    for (const auto& c : cases) {
        std::vector<PitchOffer> offers;
        // Scores fall with index (0, -1, -2, ...), so offer order and score order agree.
        for (size_t i = 0; i < c.offered.size(); ++i) offers.push_back({c.offered[i], -double(i)});
        auto kept = detail::keepRowPitches(offers);
        ASSERT_EQ(kept.size(), c.kept.size());
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].pitch, c.kept[i]);
    }
    // pitchesDisagree draws the same line as the first two cases: 0.3 apart at 7 agrees, 0.5 apart
    // disagrees.
    EXPECT_FALSE(detail::pitchesDisagree(7.0, 7.3));
    EXPECT_TRUE(detail::pitchesDisagree(7.0, 7.5));
}

TEST(GeneralModePieces, PitchClassesOrderThePhaseZeroCentralLatticesFirst) {
    struct Case {
        double phase, pitch;
        int cls;
    };
    // Central pitch 9, short-arm pitch 11.
    const Case cases[] = {{0.0, 9.0, 0},    {0.0, 9.45, 0},  {0.0, 8.55, 0},   {-0.25, 11.0, 1},
                          {0.0, 11.0, 2},   {0.0, 10.0, 3},  {-0.25, 9.0, 4},  {0.25, 9.0, 5},
                          {-0.05, 11.0, 4}, {0.0, 9.03, 3}};
    for (const auto& c : cases) {
        PitchTrial t;
        t.rowPhase = c.phase;
        t.rowPitch = c.pitch;
        EXPECT_EQ(detail::pitchClass(t, 9.0, 11.0), c.cls) << c.phase << " " << c.pitch;
    }
}

// signalScore needs modules on both sides: a balanced checkerboard scores above 1000, and a grid
// of only 50s and 0s gets the -1e30 floor.
TEST(GeneralModePieces, SignalScoreNeedsBothSides) {
    SignalGrid two{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) two[r][c] = (r + c) % 2 ? 10.0 + 0.01 * c : -10.0;
    EXPECT_GT(detail::signalScore(two), 1000.0);
    SignalGrid lopsided{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) lopsided[r][c] = (r == 0 && c < 20) ? 50.0 : 0.0;
    EXPECT_EQ(detail::signalScore(lopsided), -1e30);
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
