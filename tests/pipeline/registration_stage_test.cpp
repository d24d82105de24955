// The registration stage on rendered constellation heatmaps: what the readers
// get, the refit modes, the refusals, and the option and geometry rules.

#include "pipeline/registration_stage.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "localizer/peaks.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/synth/synth_heatmap.h"

namespace orvel::pipeline {
namespace {

using nlohmann::json;
using testsupport::SymbolSize;

// The static locals encode each size once and reuse it for every Scene; both sizes carry the same
// payload.
const testsupport::ModuleMatrix& matrixFor(SymbolSize size) {
    static const auto square = testsupport::encodeDataMatrix("0031415926535897", SymbolSize::Square14);
    static const auto rect = testsupport::encodeDataMatrix("0031415926535897", SymbolSize::Rect8x32);
    return size == SymbolSize::Square14 ? *square : *rect;
}

// A rendered symbol in the aligned crop: the square's 152 px crop has a 76-cell
// heatmap, the rectangle's 360 px crop a 180-cell one (stride 2).
struct Scene {
    // The truth for the checks: the rendered heatmap, its outline in heatmap cells (sym.quad), its
    // pitch, and its grid size.
    testsupport::SynthSymbol sym;
    std::vector<cv::Point2f> peaks;
    // The input points into this Scene's own members (peaks, heatmap, stats, debug, diagnostics,
    // seed), so a Scene must stay where it was built; a copy would keep pointing into the
    // original.
    RegistrationInput in;
    StageStats stats;
    LocalizerDebug debug;
    localizer::RegDiagnostics diag;
    localizer::RegGeometrySeed seed;

    explicit Scene(SymbolSize size, float rotation = 5.0f) {
        testsupport::SynthOptions o;
        const bool rect = size == SymbolSize::Rect8x32;
        if (rect) {
            // The rectangle uses a 180-cell map with pitch 5 in place of the defaults.
            o.map_size = 180;
            o.pitch = 5.0f;
        }
        o.rotation_deg = rotation;
        sym = testsupport::renderSymbol(matrixFor(size), o);
        // Tests may shrink this vector after construction; in.peaks still points at it, so the
        // stage sees the shorter list.
        peaks = localizer::heatmap_peaks(sym.heatmap, 0, 0.3f, false);
        // The crop is twice the map, for example 76 cells give 152 px and 180 cells give 360 px.
        const float side = 2.0f * float(o.map_size);
        stats.enabled = true;
        in.peaks = &peaks;
        in.heatmap = &sym.heatmap;
        // Stride 2 and crop sizes equal to side with zero offsets, so one heatmap cell covers 2
        // crop pixels on each axis.
        in.map = {2.0f, side, side, side, 0.0f, 0.0f, cv::Rect(0, 0, int(side), int(side))};
        in.rows = sym.rows;
        in.cols = sym.cols;
        in.W = in.H = int(side);
        in.stats = &stats;
        in.debug = &debug;
        in.diagnostics = &diag;
        in.seed = &seed;
    }

    // One module in crop pixels: the corner between the two timing sides is
    // registered only to within a module (sparse timing rows).
    double moduleTolerance() const { return 2.0 * sym.pitch; }

    // The true outline corner nearest to a normalised point, in crop pixels.
    double cornerError(const cv::Point2f& normalised, int* which = nullptr) const {
        const cv::Point2f px(normalised.x * in.W, normalised.y * in.H);
        double best = 1e9;
        for (int i = 0; i < 4; ++i) {
            // sym.quad is in heatmap cells; doubling it gives crop pixels, matching the stride-2
            // map.
            const double d = cv::norm(px - sym.quad[i] * 2.0f);
            if (d < best) {
                best = d;
                if (which) *which = i;
            }
        }
        return best;
    }
};

// Every key other than the refit mode keeps its default.
RegistrationKeys keysWith(RefitMode mode) {
    RegistrationKeys k;
    k.refit = mode;
    return k;
}

TEST(RegistrationStage, SquareGivesTheOutlineAndFinderCornerNormalisedToTheCrop) {
    Scene s(SymbolSize::Square14);
    // With refit Off, the B outline repeats the A outline and no refit candidate is offered.
    const RegistrationStageResult r = runRegistrationStage(s.in, keysWith(RefitMode::Off));
    ASSERT_TRUE(r.outcome.ok);
    for (const cv::Point2f& p : r.outcome.quad_a) EXPECT_LT(s.cornerError(p), s.moduleTolerance());
    int finder = -1;
    s.cornerError(r.outcome.quad_a[r.outcome.l_corner_a], &finder);
    EXPECT_EQ(finder, 3);  // the truth's finder corner
    EXPECT_EQ(r.outcome.quad_b, r.outcome.quad_a);
    EXPECT_EQ(r.outcome.l_corner_b, r.outcome.l_corner_a);
    EXPECT_FALSE(r.refit_retry.ok);

    EXPECT_TRUE(s.debug.has_quad);
    ASSERT_TRUE(s.debug.quad);
    EXPECT_EQ(*s.debug.quad, r.outcome.quad_a);
    EXPECT_EQ(s.debug.l_corner, r.outcome.l_corner_a);
    EXPECT_EQ(s.debug.grid_rows, 14);
    EXPECT_EQ(s.debug.grid_cols, 14);
    EXPECT_TRUE(s.debug.failure.empty());
    // stats.enabled makes the stage time itself; the refit counters stay absent when no refit was
    // tried.
    EXPECT_EQ(s.stats.entries.count("dp.register_ms"), 1u);
    EXPECT_EQ(s.stats.entries.count("dp.n_reg_refit_try"), 0u);
    EXPECT_EQ(s.diag.status, 0);
    EXPECT_TRUE(s.seed.ok);
}

TEST(RegistrationStage, ReplaceModeReadsTheRefitRetryModeOffersIt) {
    // Each mode gets its own Scene, because every run writes into that Scene's stats, debug and
    // diagnostics.
    Scene replace(SymbolSize::Square14);
    const RegistrationStageResult rep = runRegistrationStage(replace.in, keysWith(RefitMode::Replace));
    ASSERT_TRUE(rep.outcome.ok);
    EXPECT_EQ(replace.stats.entries["dp.n_reg_refit_try"], 1.0);
    EXPECT_EQ(replace.stats.entries["dp.n_reg_refit_ok"], 1.0);
    EXPECT_FALSE(rep.refit_retry.ok);
    // After the refit every corner lies within 2 crop px, tighter than the one-module tolerance of
    // line registration alone.
    for (const cv::Point2f& p : rep.outcome.quad_a) EXPECT_LT(replace.cornerError(p), 2.0);

    Scene retry(SymbolSize::Square14);
    const RegistrationStageResult ret = runRegistrationStage(retry.in, keysWith(RefitMode::Retry));
    ASSERT_TRUE(ret.outcome.ok);
    ASSERT_TRUE(ret.refit_retry.ok);
    EXPECT_EQ(ret.outcome.quad_a, ret.outcome.quad_b);  // the readers first get the registration
    // The two scenes are rendered from identical options, so the refit found in Retry mode has to
    // equal the outline that Replace mode produced.
    EXPECT_EQ(ret.refit_retry.quad_a, rep.outcome.quad_a);  // then the refit
    EXPECT_EQ(ret.refit_retry.l_corner_a, rep.outcome.l_corner_a);
    // The retry candidate carries no B outline: its corner index is -1 and its quadrilateral is
    // left empty.
    EXPECT_EQ(ret.refit_retry.l_corner_b, -1);
    EXPECT_EQ(ret.refit_retry.quad_b, Quad2f{});
}

TEST(RegistrationStage, RectangleNeverRefits) {
    Scene s(SymbolSize::Rect8x32);
    // Replace is requested, yet no refit counter is written for the 8x32 symbol.
    const RegistrationStageResult r = runRegistrationStage(s.in, keysWith(RefitMode::Replace));
    ASSERT_TRUE(r.outcome.ok);
    EXPECT_EQ(s.stats.entries.count("dp.n_reg_refit_try"), 0u);
    EXPECT_EQ(s.debug.grid_rows, 8);
    EXPECT_EQ(s.debug.grid_cols, 32);
    for (const cv::Point2f& p : r.outcome.quad_a) EXPECT_LT(s.cornerError(p), s.moduleTolerance());
}

TEST(RegistrationStage, TooFewPeaksFailRegistration) {
    Scene s(SymbolSize::Square14);
    // Seven peaks: the stage itself reports register_lines, and neither the outline nor the retry
    // is produced.
    s.peaks.resize(7);
    const RegistrationStageResult r = runRegistrationStage(s.in, keysWith(RefitMode::Retry));
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_FALSE(r.refit_retry.ok);
    EXPECT_EQ(s.debug.failure, "register_lines");
    EXPECT_FALSE(s.debug.has_quad);
}

TEST(RegistrationStage, QuadrilateralTooSmallInCropPixelsIsRejected) {
    Scene s(SymbolSize::Square14);
    // The same heatmap over a crop of 20 x 20 pixels: the outline shrinks to
    // about 8 pixels a side, below the least area.
    s.in.map.crop_width = s.in.map.crop_height = 20.0f;
    s.in.W = s.in.H = 20;
    const RegistrationStageResult r = runRegistrationStage(s.in, keysWith(RefitMode::Off));
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_EQ(s.debug.failure, "quad_geometry");
    EXPECT_EQ(s.stats.entries["dp.n_quad_reject"], 1.0);
}

TEST(RegistrationStage, CellMappingNormalisesAndClamps) {
    const localizer::HeatmapMap map{2.0f, 152.0f, 304.0f, 152.0f, 10.0f, 20.0f, {}};
    // Traced: cellToCrop gives 3 * 4 + 10 = 22 and 5 * 2 + 20 = 30; dividing by 44 and 60 gives
    // 0.5 and 0.5.
    EXPECT_EQ(cellSize(map), cv::Point2f(4.0f, 2.0f));
    EXPECT_EQ(cellToCrop({3.0f, 5.0f}, map), cv::Point2f(22.0f, 30.0f));
    EXPECT_EQ(cellToNormalised({3.0f, 5.0f}, map, 44, 60), cv::Point2f(0.5f, 0.5f));
    // Out-of-range cells are clamped: -10 maps to -30 px and becomes 0, and 100 maps to 220 px,
    // which is past 60 and becomes 1.
    EXPECT_EQ(cellToNormalised({-10.0f, 100.0f}, map, 44, 60), cv::Point2f(0.0f, 1.0f));
    // A zero or negative crop size gives the origin rather than dividing by it.
    EXPECT_EQ(cellToNormalised({3.0f, 5.0f}, map, 0, -1), cv::Point2f(0.0f, 0.0f));
}

// Text matches only in exact lower case ("RETRY" gives Off); any non-zero number or true gives
// Replace; null, arrays and a missing key give Off.
TEST(RegistrationKeysTest, RefitModeFromTextOrFlag) {
    const struct {
        json value;
        RefitMode mode;
    } cases[] = {
        {"replace", RefitMode::Replace}, {"retry", RefitMode::Retry}, {"RETRY", RefitMode::Off},
        {"", RefitMode::Off},            {true, RefitMode::Replace},  {false, RefitMode::Off},
        {1, RefitMode::Replace},         {0, RefitMode::Off},         {0.5, RefitMode::Replace},
        {nullptr, RefitMode::Off},       {json::array(), RefitMode::Off},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readRefitMode(json{{"reg_refit_all_peaks", c.value}}), c.mode) << c.value.dump();
    EXPECT_EQ(readRefitMode(json::object()), RefitMode::Off);
}

TEST(RegistrationKeysTest, RectangleOnlyKeysAreIgnoredOnTheSquare) {
    const json cfg{{"reg_far_short_dir", 2}, {"reg_side_pitch", 1}, {"reg_pooled_gate_deg", 3.5}};
    // With both flags false the rectangle-only keys stay 0 while the shared pooled gate is still
    // read; with both true they are read as well and box_trim is turned on.
    const RegistrationKeys square = readRegistrationKeys(cfg, false, false);
    EXPECT_EQ(square.far_short_dir, 0);
    EXPECT_EQ(square.side_pitch, 0);
    EXPECT_FLOAT_EQ(square.pooled_gate_deg, 3.5f);
    const RegistrationKeys rect = readRegistrationKeys(cfg, true, true);
    EXPECT_EQ(rect.far_short_dir, 2);
    EXPECT_EQ(rect.side_pitch, 1);
    EXPECT_TRUE(rect.box_trim);
}

TEST(RegistrationKeysTest, OptionsAreHandedOnlyWhenAStageNeedsThem) {
    RegistrationKeys k;
    k.pooled_gate_deg = 4.0f;  // alone it changes nothing: registration keeps its defaults
    EXPECT_FALSE(registrationOptions(k, {2.0f, 3.0f}));

    k.box_trim = true;
    // box_trim alone is enough to produce options; they carry the gate, the scales passed in and
    // box_trim, while axis_pitch stays 0.
    const auto o = registrationOptions(k, {2.0f, 3.0f});
    ASSERT_TRUE(o);
    EXPECT_FLOAT_EQ(o->pooled_gate_deg, 4.0f);
    EXPECT_FLOAT_EQ(o->scale_x, 2.0f);
    EXPECT_FLOAT_EQ(o->scale_y, 3.0f);
    EXPECT_TRUE(o->box_trim);
    EXPECT_EQ(o->axis_pitch, 0);

    // far_short_dir alone, or side_pitch alone, also makes the stage hand options to registration.
    RegistrationKeys far;
    far.far_short_dir = 1;
    EXPECT_TRUE(registrationOptions(far, {1.0f, 1.0f}));
    RegistrationKeys side;
    side.side_pitch = 1;
    EXPECT_TRUE(registrationOptions(side, {1.0f, 1.0f}));
}

// Traced with W 200 and H 100: corners may lie up to 25% outside the crop (x 250 passes, 251
// fails; y -25 passes); either winding is accepted; a 15 x 15 square (area 225) is refused, while
// the 40 x 40 one passes; concave, self-crossing and non-finite outlines are refused; a corner
// collinear with its neighbours still passes.
TEST(QuadGeometry, AcceptsAndRejects) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int W = 200, H = 100;
    const struct {
        const char* name;
        Quad2f q;
        bool ok;
    } cases[] = {
        {"square", {{{50, 20}, {90, 20}, {90, 60}, {50, 60}}}, true},
        {"counter-clockwise", {{{50, 20}, {50, 60}, {90, 60}, {90, 20}}}, true},
        {"side of 3 px", {{{50, 20}, {53, 20}, {90, 60}, {50, 60}}}, false},
        {"right edge + 25%", {{{200, 20}, {250, 20}, {250, 60}, {200, 60}}}, true},
        {"right edge + 25% + 1", {{{200, 20}, {251, 20}, {251, 60}, {200, 60}}}, false},
        {"top edge - 25%", {{{50, -25}, {90, -25}, {90, 20}, {50, 20}}}, true},
        {"area 225", {{{50, 20}, {65, 20}, {65, 35}, {50, 35}}}, false},
        {"dart", {{{50, 20}, {90, 20}, {60, 30}, {50, 60}}}, false},
        {"bow tie", {{{50, 20}, {90, 60}, {90, 20}, {50, 60}}}, false},
        {"collinear corner", {{{50, 20}, {70, 20}, {90, 20}, {70, 60}}}, true},
        {"NaN", {{{nan, 20}, {90, 20}, {90, 60}, {50, 60}}}, false},
        {"infinite", {{{50, 20}, {INFINITY, 20}, {90, 60}, {50, 60}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(quadGeometryOk(c.q, W, H), c.ok) << c.name;
}

}  // namespace
}  // namespace orvel::pipeline
