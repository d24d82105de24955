#include "localizer/registration.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "localizer/detail/registration_detail.h"
#include "localizer/peaks.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/synth/synth_heatmap.h"

namespace orvel::localizer {
namespace {

using testsupport::LOrientation;
using testsupport::SymbolSize;
using testsupport::SynthOptions;
using testsupport::SynthSymbol;
using testsupport::TimingSide;

const testsupport::ModuleMatrix& matrixFor(SymbolSize size) {
    static const auto square = testsupport::encodeDataMatrix("4820017365290184", SymbolSize::Square14);
    static const auto rect = testsupport::encodeDataMatrix("4820017365290184", SymbolSize::Rect8x32);
    return size == SymbolSize::Square14 ? *square : *rect;
}

// The model's heatmap of each symbol: 76 cells for the square, 180 for the rectangle.
SynthOptions baseOptions(SymbolSize size) {
    SynthOptions o;
    if (size == SymbolSize::Rect8x32) {
        o.map_size = 180;
        o.pitch = 5.0f;
    }
    return o;
}

constexpr float kPeakThreshold = 0.5f;

struct Outcome {
    RegResult res;
    RegDiagnostics diag;
    RegGeometrySeed seed;
};

Outcome registerSymbol(const SynthSymbol& sym, const RegOptions* opt = nullptr) {
    Outcome o;
    const auto peaks = heatmap_peaks(sym.heatmap, 0, kPeakThreshold, true);
    o.res = register_lines(peaks, sym.rows, sym.cols, sym.heatmap, &o.diag, opt, &o.seed);
    return o;
}

// Checks the outline against the truth without assuming a corner order
// beyond the result's own: every true corner within tolerance (in modules),
// the finder corner where the L meets, and the module counts along the right
// edges. The corner between the two timing sides gets its own tolerance.
std::string outlineError(const SynthSymbol& sym, const RegResult& r, double tol = 0.5,
                         double farTol = 0.5) {
    std::ostringstream err;
    if (!r.ok) return "not ok";
    for (int i = 0; i < 4; ++i) {
        double best = 1e9;
        for (const auto& q : r.quad) best = std::min(best, cv::norm(q - sym.quad[i]));
        const double limit = (i == 1 ? farTol : tol) * sym.pitch;  // quad[1]: between the timing sides
        if (best > limit) err << "corner " << i << " off by " << best / sym.pitch << " modules; ";
    }
    if (r.l_corner < 0 || r.l_corner > 3) {
        err << "no L corner; ";
    } else if (testsupport::nearestCorner(sym, r.quad[r.l_corner]) != 3) {
        err << "L corner " << r.l_corner << " is not the finder corner; ";
    }
    if (testsupport::modulesAlongEdge(sym, r.quad[0], r.quad[1]) != r.cols) err << "cols " << r.cols << "; ";
    if (testsupport::modulesAlongEdge(sym, r.quad[0], r.quad[3]) != r.rows) err << "rows " << r.rows << "; ";
    return err.str();
}

enum class Variant { Clean, Jittered, Dropped, BlankTiming };

const char* name(Variant v) {
    switch (v) {
        case Variant::Clean: return "clean";
        case Variant::Jittered: return "jittered";
        case Variant::Dropped: return "10% dropped";
        case Variant::BlankTiming: return "timing side blank";
    }
    return "?";
}

// Every symbol size, finder orientation, small rotation and kind of damage.
// The finder corner and the two arm ends land within half a module; the
// corner between the two timing sides is only within one module: a timing
// row holds a dark module every other place, so its peak fit takes the next
// row in whenever that row is denser, and the timing-channel refinement pulls
// it only two thirds of the way back (its window, 1.2 pitches round the fitted
// line, cuts the timing blobs off just beyond the timing row and takes in the
// other timing side's first dark module, which sits on that inner row).
TEST(RegisterLines, FindsOutlineFinderAndCountsAcrossSizesOrientationsAndDamage) {
    for (SymbolSize size : {SymbolSize::Square14, SymbolSize::Rect8x32})
        for (int orient = 0; orient < 4; ++orient)
            for (float rot : {0.0f, 8.0f, -8.0f})
                for (Variant var : {Variant::Clean, Variant::Jittered, Variant::Dropped, Variant::BlankTiming}) {
                    SynthOptions o = baseOptions(size);
                    o.orientation = static_cast<LOrientation>(orient);
                    o.rotation_deg = rot;
                    o.seed = 17u + static_cast<uint32_t>(orient * 31 + static_cast<int>(var) * 7);
                    if (var == Variant::Jittered) o.jitter = 0.08f;
                    if (var == Variant::Dropped) o.drop_fraction = 0.10f;
                    if (var == Variant::BlankTiming) o.blank_timing = orient % 2 ? TimingSide::Top : TimingSide::Right;
                    const auto sym = testsupport::renderSymbol(matrixFor(size), o);
                    const auto out = registerSymbol(sym);
                    const std::string e = outlineError(sym, out.res, 0.5, 1.0);
                    EXPECT_TRUE(e.empty()) << (size == SymbolSize::Square14 ? "14x14" : "8x32") << " L "
                                           << orient << " rot " << rot << " " << name(var) << ": " << e
                                           << " status " << out.diag.status;
                    EXPECT_TRUE(out.seed.ok);
                }
}

// A clean, upright symbol: the finder column and its dense neighbour column
// must not be fitted as one slanted line.
TEST(RegisterLines, FinderSidesOfACleanSymbolAreNotFittedAcrossTwoRows) {
    const auto sym = testsupport::renderSymbol(matrixFor(SymbolSize::Square14), baseOptions(SymbolSize::Square14));
    const auto out = registerSymbol(sym);
    ASSERT_TRUE(out.res.ok);
    ASSERT_EQ(testsupport::nearestCorner(sym, out.res.quad[out.res.l_corner]), 3);
    EXPECT_LT(cv::norm(out.res.quad[out.res.l_corner] - sym.l_corner), 0.25 * sym.pitch);
    for (int k : {out.diag.l_side, out.diag.l_next_side}) {
        const auto& line = out.diag.sides[k].line;
        const double angle = std::atan2(std::fabs(line[3]), std::fabs(line[2])) * 180.0 / CV_PI;
        EXPECT_LT(std::min(angle, 90.0 - angle), 0.5) << "side " << k;
    }
}

TEST(RegisterLines, TooFewPeaksOrNoSpacingFailWithTheirStatus) {
    Heatmap hm;
    RegDiagnostics d;
    std::vector<cv::Point2f> seven(7);
    for (int i = 0; i < 7; ++i) seven[i] = cv::Point2f(4.0f * i, 3.0f);
    EXPECT_FALSE(register_lines(seven, 14, 14, hm, &d, nullptr, nullptr).ok);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.n_peaks, 7);

    const std::vector<cv::Point2f> onePoint(8, cv::Point2f(10.0f, 10.0f));
    RegGeometrySeed seed;
    EXPECT_FALSE(register_lines(onePoint, 14, 14, hm, &d, nullptr, &seed).ok);
    EXPECT_EQ(d.status, 2);
    EXPECT_FALSE(seed.ok);

    // Non-finite peaks are not used: seven good ones and a NaN are too few.
    auto withNan = seven;
    withNan.emplace_back(std::nanf(""), 1.0f);
    EXPECT_FALSE(register_lines(withNan, 14, 14, hm, &d, nullptr, nullptr).ok);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.n_peaks, 8);
    EXPECT_EQ(d.n_used, 7);
}

// Without line channels the finder is the densest corner; a full lattice is
// equally dense everywhere and the first corner candidate keeps the L.
TEST(RegisterLines, EqualFinderScoresKeepTheFirstCorner) {
    std::vector<cv::Point2f> peaks;
    for (int r = 0; r < 14; ++r)
        for (int c = 0; c < 14; ++c) peaks.emplace_back(10.0f + 4.0f * c, 10.0f + 4.0f * r);
    Heatmap none;
    RegDiagnostics d;
    RegGeometrySeed seed;
    const auto r = register_lines(peaks, 14, 14, none, &d, nullptr, &seed);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(d.l_side, 0);
    EXPECT_EQ(d.l_next_side, 1);
    EXPECT_EQ(seed.l_side, 0);
    EXPECT_TRUE(seed.ok);
    EXPECT_EQ(r.rows, 14);
    EXPECT_EQ(r.cols, 14);
    EXPECT_FLOAT_EQ(d.pitch, 4.0f);
    for (const auto& side : d.sides) EXPECT_FLOAT_EQ(side.density, 1.0f);
}

// The corner between the two timing sides is rebuilt as a parallelogram
// point when those sides cover less than half of their opposite finder sides.
TEST(RegisterLines, ShortTimingSidesMoveTheFarCornerBelowHalfCoverage) {
    auto lattice = [](float lastTopX) {
        std::vector<cv::Point2f> peaks;
        auto at = [](int r, int c) { return cv::Point2f(10.0f + 4.0f * c, 10.0f + 4.0f * r); };
        for (int r = 0; r < 14; ++r) peaks.push_back(at(r, 0));   // finder column
        for (int c = 1; c < 14; ++c) peaks.push_back(at(13, c));  // finder row
        peaks.push_back(at(0, 2));                                // top timing, 7 modules long
        peaks.push_back(at(0, 4));
        peaks.emplace_back(lastTopX, 10.0f);
        for (int r : {7, 9, 11}) peaks.push_back(at(r, 13));      // right timing, 7 modules long
        for (int r = 2; r <= 11; ++r)
            for (int c = 2; c <= 11; ++c) peaks.push_back(at(r, c));
        return peaks;
    };
    const Heatmap none;
    struct Case {
        float last_top_x;
        bool moved;
    };
    for (const Case c : {Case{34.0f, false}, Case{33.5f, true}}) {
        RegDiagnostics d;
        const auto r = register_lines(lattice(c.last_top_x), 14, 14, none, &d, nullptr, nullptr);
        ASSERT_TRUE(r.ok);
        ASSERT_GE(d.far_corner, 0);
        EXPECT_EQ(d.far_corner_moved, c.moved) << d.far_corner_coverage;
        if (c.moved) {
            EXPECT_LT(d.far_corner_coverage, 0.5f);
        } else {
            EXPECT_FLOAT_EQ(d.far_corner_coverage, 0.5f);
        }
        ASSERT_GE(d.far_corner_index, 0);
        EXPECT_LT(cv::norm(d.quad_corners[d.far_corner_index] - cv::Point2f(62.0f, 10.0f)), 0.05);
        EXPECT_LT(cv::norm(r.quad[r.l_corner] - cv::Point2f(8.0f, 64.0f)), 0.05);
    }
}

// Two adjacent sides whose peak fits lean 20 degrees towards each other and
// whose finder evidence is one diagonal line: refinement turns both onto that
// diagonal, they no longer meet, and registration fails with status 4.
TEST(RegisterLines, AdjacentSidesTurnedParallelFailWithStatus4) {
    std::vector<cv::Point2f> peaks;
    for (int i = 0; i <= 10; ++i) {
        peaks.emplace_back(4.0f * i, 0.0f);             // top row
        if (i > 0) peaks.emplace_back(40.0f, 4.0f * i);  // right column
    }
    const float t = std::tan(20.0f * static_cast<float>(CV_PI) / 180.0f);
    peaks.emplace_back(0.0f, 40.0f);  // the corner both leaning chains start from
    for (int i = 1; i <= 3; ++i) {
        peaks.emplace_back(4.0f * i, 40.0f - 4.0f * i * t);  // bottom side, leaning up
        peaks.emplace_back(4.0f * i * t, 40.0f - 4.0f * i);  // left side, leaning right
    }
    Heatmap hm;
    hm.channels = 3;
    hm.width = 48;
    hm.height = 48;
    hm.data.assign(3u * 48u * 48u, 0.0f);
    for (int i = 0; i <= 12; ++i) hm.data[(1 * 48 + (40 - i)) * 48 + i] = 0.5f;  // channel 1 diagonal
    RegDiagnostics d;
    const auto r = register_lines(peaks, 14, 14, hm, &d, nullptr, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(d.status, 4);
    EXPECT_TRUE(d.sides[d.l_side].refined);
    EXPECT_TRUE(d.sides[d.l_next_side].refined);
}

// An outlier peak beyond a timing side leaves that side's band nearly empty.
SynthSymbol withOutlierBeyondTopTiming(SynthOptions o, float pitchesOut) {
    const auto plain = testsupport::renderSymbol(matrixFor(SymbolSize::Square14), o);
    const cv::Point2f mid = (plain.quad[0] + plain.quad[1]) * 0.5f;
    cv::Point2f inward = plain.quad[3] - plain.quad[0];
    inward *= 1.0f / static_cast<float>(cv::norm(inward));
    o.extra_points.push_back(mid - inward * ((pitchesOut - 0.5f) * o.pitch));
    return testsupport::renderSymbol(matrixFor(SymbolSize::Square14), o);
}

TEST(RegisterLines, MissingTimingSideIsRecoveredFromTheTimingChannel) {
    const auto sym = withOutlierBeyondTopTiming(baseOptions(SymbolSize::Square14), 2.0f);
    const auto out = registerSymbol(sym);
    EXPECT_TRUE(out.diag.recovery_tried);
    EXPECT_EQ(out.diag.recovery_status, 8);
    const int s = out.diag.recovery_side;
    ASSERT_GE(s, 0);
    EXPECT_EQ(out.diag.sides[s].status, 2);  // its band held too few peaks
    EXPECT_TRUE(out.diag.recovery_distance_valid);
    EXPECT_GT(out.diag.recovery_distance, 2.0f * out.diag.pitch);
    EXPECT_EQ(out.diag.sides[s].role, 2);
    // The recovered line is the one the corners were built from.
    const auto& sd = out.diag.sides[s];
    EXPECT_TRUE(sd.refined);
    EXPECT_NEAR(cv::norm(sd.refined_dir), 1.0, 1e-4);
    EXPECT_NEAR(std::fabs((sd.refined_first - sd.refined_point).cross(sd.refined_dir)), 0.0, 1e-3);
    EXPECT_NEAR(std::fabs((sd.refined_last - sd.refined_point).cross(sd.refined_dir)), 0.0, 1e-3);
    EXPECT_EQ(outlineError(sym, out.res, 0.5, 1.0), "");
}

TEST(RegisterLines, MissingSideWithoutLineChannelsEndsWithStatus3) {
    SynthOptions o = baseOptions(SymbolSize::Square14);
    o.channels = 2;
    const auto sym = withOutlierBeyondTopTiming(o, 2.0f);
    const auto out = registerSymbol(sym);
    EXPECT_FALSE(out.res.ok);
    EXPECT_EQ(out.diag.status, 3);
    EXPECT_GE(out.diag.missing_side, 0);
    EXPECT_EQ(out.diag.sides[out.diag.missing_side].status, 2);
    EXPECT_FALSE(out.diag.recovery_tried);
}

// When the scan finds no timing line the recovery reports the scan's own
// status and leaves the side missing.
TEST(RegisterLines, RecoveryScanWithoutALineReportsTheScanStatus) {
    SynthOptions o = baseOptions(SymbolSize::Square14);
    o.blank_timing = TimingSide::Top;
    o.blank_timing_line = true;
    const auto sym = withOutlierBeyondTopTiming(o, 2.0f);
    const auto out = registerSymbol(sym);
    EXPECT_FALSE(out.res.ok);
    EXPECT_EQ(out.diag.status, 3);
    EXPECT_TRUE(out.diag.recovery_tried);
    EXPECT_TRUE(out.diag.recovery_scanned);
    EXPECT_NE(out.diag.recovery_status, 8);
    EXPECT_GE(out.diag.recovery_status, 3);
    EXPECT_LE(out.diag.recovery_status, 5);
    EXPECT_EQ(out.diag.missing_side, out.diag.recovery_side);
    EXPECT_FALSE(out.diag.sides[out.diag.recovery_side].refined);
}

// The far short side of the rectangle: within the gate nothing moves, beyond
// it the short finder side's direction is copied, and every refined field
// then describes the copied line.
TEST(RegisterLines, FarShortSideCopiesTheFinderDirectionOutsideTheGate) {
    const auto sym = testsupport::renderSymbol(matrixFor(SymbolSize::Rect8x32), baseOptions(SymbolSize::Rect8x32));
    const auto peaks = heatmap_peaks(sym.heatmap, 0, kPeakThreshold, true);
    RegOptions opt;
    opt.far_short_dir = 1;
    RegDiagnostics probe;
    register_lines(peaks, 8, 32, sym.heatmap, &probe, &opt, nullptr);
    ASSERT_TRUE(probe.far_angle_valid);
    const float angle = probe.far_angle;
    ASSERT_GT(angle, 1.0f);
    const int f = probe.far_side;

    RegDiagnostics inside;
    opt.pooled_gate_deg = angle + 1.0f;
    const auto kept = register_lines(peaks, 8, 32, sym.heatmap, &inside, &opt, nullptr);
    EXPECT_TRUE(kept.ok);
    EXPECT_FALSE(inside.far_done);
    EXPECT_EQ(inside.far_action, 0);

    RegDiagnostics outside;
    opt.pooled_gate_deg = angle - 1.0f;
    const auto copied = register_lines(peaks, 8, 32, sym.heatmap, &outside, &opt, nullptr);
    EXPECT_TRUE(copied.ok);
    EXPECT_TRUE(outside.far_done);
    EXPECT_EQ(outside.far_action, 1);
    const auto& fd = outside.sides[f];
    const auto& sd = outside.sides[(f + 2) % 4];
    EXPECT_NEAR(std::fabs(fd.refined_dir.cross(sd.refined_dir)), 0.0, 1e-5);
    EXPECT_NEAR(fd.refined_angle, std::atan2(fd.refined_dir.y, fd.refined_dir.x) * 180.0 / CV_PI, 1e-3);
    EXPECT_NEAR(std::fabs((fd.refined_first - fd.refined_point).cross(fd.refined_dir)), 0.0, 1e-3);
    EXPECT_NEAR(std::fabs((fd.refined_last - fd.refined_point).cross(fd.refined_dir)), 0.0, 1e-3);
    EXPECT_EQ(outlineError(sym, copied, 0.5, 1.0), "");

    // The search mode replaces the far side by the timing line it finds.
    RegDiagnostics searched;
    opt.far_short_dir = 2;
    opt.pooled_gate_deg = 0.0f;
    const auto found = register_lines(peaks, 8, 32, sym.heatmap, &searched, &opt, nullptr);
    EXPECT_TRUE(found.ok);
    EXPECT_TRUE(searched.far_done);
    EXPECT_EQ(searched.far_action, 2);
    EXPECT_EQ(outlineError(sym, found, 0.5, 1.0), "");
}

TEST(RegisterLines, SidePitchOptionKeepsTheOutline) {
    for (SymbolSize size : {SymbolSize::Square14, SymbolSize::Rect8x32}) {
        const auto sym = testsupport::renderSymbol(matrixFor(size), baseOptions(size));
        RegOptions opt;
        opt.side_pitch = 1;
        opt.axis_pitch = 1;
        opt.box_trim = true;
        const auto out = registerSymbol(sym, &opt);
        EXPECT_EQ(outlineError(sym, out.res, 0.5, 1.0), "") << static_cast<int>(size);
        EXPECT_NEAR(out.diag.pitch_u, sym.pitch, 0.2 * sym.pitch);
        EXPECT_NEAR(out.diag.pitch_v, sym.pitch, 0.2 * sym.pitch);
    }
}

// With side pitches, a direction that no measured side runs along used to
// average nothing (0 / 0) into a NaN outline; it keeps half the working pitch.
// The last guard: every step can fit its sides and intersect them, yet the
// outline is not finite. An infinite value in the finder-line channel (a
// broken model) makes the refined finder side's centroid infinity over
// infinity; its intersections, and so the outline, come out NaN. The result
// must be refused, never handed on to be drawn or warped.
TEST(RegisterLines, OutlineThatIsNotFiniteIsRefused) {
    auto sym = testsupport::renderSymbol(matrixFor(SymbolSize::Square14), baseOptions(SymbolSize::Square14));
    Heatmap& hm = sym.heatmap;
    ASSERT_GE(hm.channels, 2);
    const size_t plane = static_cast<size_t>(hm.height) * hm.width;
    int poisoned = 0;
    for (size_t i = plane; i < 2 * plane; ++i)
        if (hm.data[i] > 0.5f) {
            hm.data[i] = std::numeric_limits<float>::infinity();
            ++poisoned;
        }
    ASSERT_GT(poisoned, 0);
    const auto out = registerSymbol(sym);
    EXPECT_FALSE(out.res.ok);
    EXPECT_EQ(out.diag.status, 4);
    EXPECT_EQ(out.res.l_corner, -1);
    // Reached past the intersections: the grown outline itself is what is not finite.
    bool finiteOutline = true;
    for (const auto& p : out.diag.quad_out) finiteOutline = finiteOutline && std::isfinite(p.x) && std::isfinite(p.y);
    EXPECT_FALSE(finiteOutline);
}

TEST(OutlineHalfPitches, DirectionWithoutSidesFallsBackToHalfThePitch) {
    std::array<detail::RegSide, 4> sides{};
    for (auto& s : sides) {
        s.fitted = true;
        s.role = 1;
        s.dir = cv::Point2f(1.0f, 0.05f);
        s.along_pitch = 4.4f;
    }
    const std::array<cv::Point2f, 4> q = {cv::Point2f(0, 0), cv::Point2f(40, 0), cv::Point2f(40, 40),
                                          cv::Point2f(0, 40)};
    const auto [ha, hb] = detail::outline_half_pitches(sides, q, 4.0f);
    EXPECT_FLOAT_EQ(ha, 2.2f);
    EXPECT_FLOAT_EQ(hb, 2.0f);
    sides[0].role = 2;  // a timing side's points sit two modules apart
    sides[0].dir = cv::Point2f(0.0f, 1.0f);
    sides[0].along_pitch = 8.0f;
    const auto [ha2, hb2] = detail::outline_half_pitches(sides, q, 4.0f);
    EXPECT_FLOAT_EQ(ha2, 2.2f);
    EXPECT_FLOAT_EQ(hb2, 2.0f);
}

// The line fit samples every step-th pair of a large band so that about 240 of
// its b(b-1)/2 pairs are tried: a 50-point long side of the rectangle tries
// every fifth pair, not every second.
TEST(LineFitPairStep, KeepsAboutTwoHundredFortyPairsOfALargeBand) {
    struct Case {
        size_t band;
        size_t step;
    };
    for (const Case c : {Case{0, 1}, Case{3, 1}, Case{22, 1}, Case{31, 1}, Case{32, 2}, Case{50, 5},
                         Case{100, 20}, Case{400, 332}})
        EXPECT_EQ(detail::line_fit_pair_step(c.band), c.step) << c.band;
    for (size_t b : {size_t{100}, size_t{200}, size_t{1200}}) {
        const double tried = static_cast<double>(b * (b - 1) / 2) / static_cast<double>(detail::line_fit_pair_step(b));
        EXPECT_NEAR(tried, 240.0, 10.0) << b;
    }
}

TEST(IntersectLines, ParallelLinesHaveNoPoint) {
    EXPECT_FALSE(intersect_lines({0, 0}, {1, 0}, {0, 5}, {-1, 0}).has_value());
    const auto p = intersect_lines({0, 2}, {1, 0}, {3, -7}, {0, 1});
    ASSERT_TRUE(p.has_value());
    EXPECT_FLOAT_EQ(p->x, 3.0f);
    EXPECT_FLOAT_EQ(p->y, 2.0f);
}

TEST(OrderQuad, ClockwiseFromTheCornerNearestTheOrigin) {
    const std::array<cv::Point2f, 4> in = {cv::Point2f(50, 52), cv::Point2f(10, 12), cv::Point2f(12, 49),
                                           cv::Point2f(51, 11)};
    const auto q = detail::order_quad(in);
    EXPECT_EQ(q[0], cv::Point2f(10, 12));
    EXPECT_EQ(q[1], cv::Point2f(51, 11));
    EXPECT_EQ(q[2], cv::Point2f(50, 52));
    EXPECT_EQ(q[3], cv::Point2f(12, 49));
}

TEST(ToFrameSeed, ScalesArmsAndPitchesToFramePixels) {
    RegGeometrySeed seed;
    EXPECT_FALSE(toFrameSeed(seed, HeatmapMap{}).ok);
    EXPECT_EQ(toFrameSeed(seed, HeatmapMap{}).long_side, -1);

    seed.ok = true;
    seed.arm_a = {0, true, cv::Point2f(0, 1), 30.0f, cv::Point2f(0, 1), 40.0f};   // vertical, 40 cells
    seed.arm_b = {1, true, cv::Point2f(1, 0), 120.0f, cv::Point2f(1, 0), 130.0f};  // horizontal, 130 cells
    seed.pitch_u = 4.0f;
    seed.pitch_v = 5.0f;
    seed.axis_u = cv::Point2f(1, 0);
    seed.axis_v = cv::Point2f(0, 1);
    HeatmapMap map;
    map.stride = 2.0f;
    map.frame_side = 152.0f;
    map.crop_width = 304.0f;   // 4 frame pixels per cell along x
    map.crop_height = 152.0f;  // 2 along y
    const auto fs = toFrameSeed(seed, map);
    ASSERT_TRUE(fs.ok);
    EXPECT_EQ(fs.long_side, 1);
    EXPECT_EQ(fs.short_side, 0);
    EXPECT_FLOAT_EQ(fs.long_length, 520.0f);
    EXPECT_FLOAT_EQ(fs.short_length, 80.0f);
    EXPECT_FLOAT_EQ(fs.long_span, 480.0f);
    EXPECT_FLOAT_EQ(fs.short_span, 60.0f);
    EXPECT_NEAR(fs.long_angle, 0.0f, 1e-4);
    EXPECT_NEAR(fs.short_angle, 90.0f, 1e-4);
    EXPECT_FLOAT_EQ(fs.long_pitch, 16.0f);
    EXPECT_FLOAT_EQ(fs.short_pitch, 10.0f);
    // A map without a frame side gives no scale rather than infinities.
    HeatmapMap broken = map;
    broken.frame_side = 0.0f;
    const auto fb = toFrameSeed(seed, broken);
    EXPECT_TRUE(std::isfinite(fb.long_pitch));
    EXPECT_FLOAT_EQ(fb.long_pitch, 0.0f);
}

// scan_line_profile on hand-made planes.
struct ScanPlane {
    int w = 40, h = 40;
    std::vector<float> data = std::vector<float>(40 * 40, 0.0f);
    void row(int y, float v) {
        for (int x = 0; x < w; ++x) data[y * w + x] = v;
    }
};

TEST(ScanLineProfile, FindsALineAndRefusesEdgesFlatFieldsAndBadInput) {
    const float horiz[2] = {1.0f, 0.0f};
    detail::LineScan s;
    {
        ScanPlane p;  // a ridge three rows wide round y = 22
        p.row(21, 0.5f);
        p.row(22, 0.9f);
        p.row(23, 0.5f);
        detail::scan_line_profile(s, p.data.data(), p.h, p.w, horiz, 20.0f, 20.0f, 30.0f, 4.0f);
        EXPECT_EQ(s.status, 8);
        EXPECT_FLOAT_EQ(s.offset, 2.0f);  // the normal of (1, 0) is (0, 1)
        EXPECT_NEAR(s.point.y, 22.0f, 1e-5);
        EXPECT_TRUE(s.extent_measured);
        EXPECT_GE(s.on_line, 6);
    }
    {
        ScanPlane p;  // the strongest offset is the last one searched: K = 10 cells
        p.row(30, 0.9f);
        detail::scan_line_profile(s, p.data.data(), p.h, p.w, horiz, 20.0f, 20.0f, 30.0f, 4.0f);
        EXPECT_EQ(s.status, 5);
    }
    {
        ScanPlane p;
        for (auto& v : p.data) v = 0.3f;
        detail::scan_line_profile(s, p.data.data(), p.h, p.w, horiz, 20.0f, 20.0f, 30.0f, 4.0f);
        EXPECT_EQ(s.status, 4);
    }
    {
        ScanPlane p;
        detail::scan_line_profile(s, p.data.data(), p.h, p.w, horiz, 20.0f, 20.0f, 30.0f, 4.0f);
        EXPECT_EQ(s.status, 3);
        const float zero[2] = {0.0f, 0.0f};
        detail::scan_line_profile(s, p.data.data(), p.h, p.w, zero, 20.0f, 20.0f, 30.0f, 4.0f);
        EXPECT_EQ(s.status, 1);
        detail::scan_line_profile(s, nullptr, p.h, p.w, horiz, 20.0f, 20.0f, 30.0f, 4.0f);
        EXPECT_EQ(s.status, 1);
        detail::scan_line_profile(s, p.data.data(), p.h, p.w, horiz, std::nanf(""), 20.0f, 30.0f, 4.0f);
        EXPECT_EQ(s.status, 1);
        detail::scan_line_profile(s, p.data.data(), p.h, p.w, horiz, 20.0f, 20.0f, 30.0f, 1e6f);
        EXPECT_EQ(s.status, 1);
        p.data[5] = std::nanf("");
        p.row(22, 0.9f);
        detail::scan_line_profile(s, p.data.data(), p.h, p.w, horiz, 5.0f, 3.0f, 30.0f, 4.0f);
        EXPECT_EQ(s.status, 1);  // a non-finite sample
    }
}

TEST(WindowMean, ClipsToTheMap) {
    std::vector<float> d(9, 1.0f);
    EXPECT_FLOAT_EQ(detail::window_mean(d.data(), 3, 3, 1, 0.0f, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(detail::window_mean(d.data(), 3, 3, 1, 10.0f, 10.0f), 0.0f);
    d[4] = 0.0f;
    EXPECT_FLOAT_EQ(detail::window_mean(d.data(), 3, 3, 1, 1.4f, 1.4f), 8.0f / 9.0f);
}

}  // namespace
}  // namespace orvel::localizer
