/*
 * Checks refit_all_peaks, which takes heatmap peaks, a module count and a seed registration, and
 * returns a refitted outline, its finder corner, fit statistics and a per-cell occupancy, or a
 * PeakIndexFail reason. Synthetic 14x14 symbols come from renderSymbol; a helper turns a render's
 * true outline into a registration with the finder at index 3, and another scores corners without
 * relying on their order. The tests cover an exact refit, tightening after a real register_lines
 * run, a corrected finder corner, every refusal, the handling of non-finite peaks, the reason
 * names, and detail::fit_homography.
 */
#include "localizer/refit.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "localizer/detail/refit_detail.h"
#include "localizer/peaks.h"
#include "localizer/registration.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/synth/synth_heatmap.h"

namespace orvel::localizer {
namespace {

using testsupport::LOrientation;
using testsupport::SynthOptions;
using testsupport::SynthSymbol;

// The symbol is encoded once into a function-local static and dereferenced without a check, so
// every test shares one matrix.
const testsupport::ModuleMatrix& square() {
    static const auto m = testsupport::encodeDataMatrix("0617283945501726", testsupport::SymbolSize::Square14);
    return *m;
}

SynthSymbol perfectSymbol(float rotation = 0.0f) {
    SynthOptions o;
    o.rotation_deg = rotation;
    return testsupport::renderSymbol(square(), o);
}

// A registration that found the true outline, in the matrix's corner order
// (finder corner at index 3).
RegResult trueRegistration(const SynthSymbol& sym) {
    RegResult r;
    r.ok = true;
    r.quad = sym.quad;
    r.rows = 14;
    r.cols = 14;
    r.l_corner = 3;
    return r;
}

// For each true corner it takes the nearest refitted corner, then keeps the largest of those four
// distances. This makes the score independent of the quad's corner order.
double worstCornerError(const SynthSymbol& sym, const std::array<cv::Point2f, 4>& quad) {
    double worst = 0.0;
    for (int i = 0; i < 4; ++i) {
        double best = 1e9;
        for (const auto& q : quad) best = std::min(best, cv::norm(q - sym.quad[i]));
        worst = std::max(worst, best);
    }
    return worst;
}

TEST(RefitAllPeaks, PeaksOnEveryDarkModuleCentreRefitExactly) {
    for (float rot : {0.0f, 8.0f}) {
        const auto sym = perfectSymbol(rot);
        const auto r = refit_all_peaks(sym.peaks, 14, 14, trueRegistration(sym), PeakIndexOptions{});
        ASSERT_TRUE(r.ok) << to_string(r.fail);
        EXPECT_EQ(r.fail, PeakIndexFail::none);
        EXPECT_FLOAT_EQ(r.pattern, 1.0f);  // all 52 perimeter cells match
        EXPECT_NEAR(r.resid_med, 0.0f, 1e-3f);
        EXPECT_NEAR(r.p90, 0.0f, 1e-3f);
        EXPECT_EQ(r.l_corner, 3);
        EXPECT_FALSE(r.l_changed);
        EXPECT_EQ(r.peaks, static_cast<int>(sym.peaks.size()));
        EXPECT_EQ(r.inside, r.peaks);
        EXPECT_LT(r.jump, 0.01f);
        for (int i = 0; i < 4; ++i) EXPECT_LT(cv::norm(r.quad[i] - sym.quad[i]), 0.02) << i;
        // The occupancy is row-major, 14 * 14 = 196 cells, and must be nonzero exactly where the
        // matrix has a dark module.
        ASSERT_EQ(r.occupancy.size(), 196u);
        for (int row = 0; row < 14; ++row)
            for (int col = 0; col < 14; ++col)
                EXPECT_EQ(r.occupancy[row * 14 + col] != 0, square()[row][col]) << row << "," << col;
    }
}

// The refit after a real registration of heatmap peaks, in every orientation:
// it keeps the registration's finder corner and tightens the outline.
TEST(RefitAllPeaks, TightensTheRegisteredOutlineInEveryOrientation) {
    for (int orient = 0; orient < 4; ++orient) {
        SynthOptions o;
        o.orientation = static_cast<LOrientation>(orient);
        o.rotation_deg = -8.0f;
        o.jitter = 0.05f;
        o.keystone = orient % 2 ? 0.08f : 0.0f;  // a tilted item: the far edge looks shorter
        o.seed = 5u + static_cast<uint32_t>(orient);
        const auto sym = testsupport::renderSymbol(square(), o);
        // Real peaks are found on the rendered heatmap, and register_lines, with no diagnostics,
        // options or seed output, supplies the starting outline.
        const auto peaks = heatmap_peaks(sym.heatmap, 0, 0.5f, true);
        const auto reg = register_lines(peaks, 14, 14, sym.heatmap, nullptr, nullptr, nullptr);
        ASSERT_TRUE(reg.ok);
        const auto r = refit_all_peaks(peaks, 14, 14, reg, PeakIndexOptions{});
        ASSERT_TRUE(r.ok) << orient << ": " << to_string(r.fail);
        EXPECT_EQ(r.l_corner, reg.l_corner) << orient;
        EXPECT_FALSE(r.l_changed);
        // After the refit, every true corner must lie within a quarter pitch of some refitted
        // corner.
        EXPECT_LT(worstCornerError(sym, r.quad), 0.25 * sym.pitch) << orient;
    }
}

TEST(RefitAllPeaks, FinderAtAnotherCornerIsAcceptedAsAChange) {
    const auto sym = perfectSymbol();
    auto reg = trueRegistration(sym);
    // The seed claims the finder sits at corner 1. The refit is expected to move it back to 3 and
    // flag the change rather than refuse.
    reg.l_corner = 1;
    const auto r = refit_all_peaks(sym.peaks, 14, 14, reg, PeakIndexOptions{});
    ASSERT_TRUE(r.ok) << to_string(r.fail);
    EXPECT_EQ(r.l_corner, 3);
    EXPECT_TRUE(r.l_changed);
}

// Each refusal the refit can give, built from the perfect symbol.
TEST(RefitAllPeaks, ReportsEachRefusalReason) {
    const auto sym = perfectSymbol();
    const auto reg = trueRegistration(sym);
    const PeakIndexOptions defaults;
    // Here a and b are the module counts passed as rows and cols, and expect is the reason each
    // case must produce.
    struct Case {
        std::string what;
        std::vector<cv::Point2f> peaks;
        int a, b;
        RegResult reg;
        PeakIndexOptions opt;
        PeakIndexFail expect;
    };
    std::vector<Case> cases;

    RegResult failed = reg;
    failed.ok = false;
    // A failed registration, and any size other than 14x14, are refused as not_applicable before
    // any peaks are looked at.
    cases.push_back({"registration failed", sym.peaks, 14, 14, failed, defaults, PeakIndexFail::not_applicable});
    cases.push_back({"rectangle", sym.peaks, 8, 32, reg, defaults, PeakIndexFail::not_applicable});
    cases.push_back({"nine modules", sym.peaks, 9, 9, reg, defaults, PeakIndexFail::not_applicable});

    // Only the first 39 of the symbol's peaks are kept, so the refit refuses for lack of peaks.
    cases.push_back({"39 peaks", std::vector<cv::Point2f>(sym.peaks.begin(), sym.peaks.begin() + 39), 14, 14, reg,
                     defaults, PeakIndexFail::few_peaks});

    RegResult skewed = reg;  // edges 20 degrees apart
    // The second edge turns 20 degrees from the first instead of 90. With cos 20 ≈ 0.940 and sin
    // 20 ≈ 0.342, the corners sit at offsets (0,0), (56,0), (108.6,19.2) and (52.6,19.2).
    const float c = std::cos(20.0f * static_cast<float>(CV_PI) / 180.0f);
    const float s = std::sin(20.0f * static_cast<float>(CV_PI) / 180.0f);
    skewed.quad = {sym.quad[0], sym.quad[0] + cv::Point2f(56, 0), sym.quad[0] + cv::Point2f(56 + 56 * c, 56 * s),
                   sym.quad[0] + cv::Point2f(56 * c, 56 * s)};
    cases.push_back({"skewed seed", sym.peaks, 14, 14, skewed, defaults, PeakIndexFail::bad_seed});

    // A second lattice of peaks beside the symbol: indexed cells spread too far
    // or too few peaks lie inside the window.
    auto crowded = sym.peaks;
    // Adds an 8x8 grid of extra peaks, 4 units apart, starting 6 units to the right of corner 1.
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) crowded.emplace_back(sym.quad[1].x + 6.0f + 4.0f * k, sym.quad[1].y + 4.0f * r);
    cases.push_back({"second lattice", crowded, 14, 14, reg, defaults, PeakIndexFail::index});

    SynthOptions jo;
    jo.jitter = 0.1f;
    const auto jittered = testsupport::renderSymbol(square(), jo);
    PeakIndexOptions strict = defaults;
    // The jittered peaks cannot meet a median residual of 0.02, so the refit fails on residual
    // even though the outline is right.
    strict.max_resid_median = 0.02f;
    cases.push_back({"jittered, strict residual", jittered.peaks, 14, 14, trueRegistration(jittered), strict,
                     PeakIndexFail::resid});

    // Without the finder's solid row the pattern no longer matches well enough.
    std::vector<cv::Point2f> noFinderRow;
    for (const auto& p : sym.peaks)
        if (cv::norm(p - sym.quad[3]) > 0 && std::fabs(p.y - (sym.quad[3].y - 2.0f)) > 1.0f) noFinderRow.push_back(p);
    cases.push_back({"no finder row", noFinderRow, 14, 14, reg, defaults, PeakIndexFail::pattern});

    PeakIndexOptions wideMargin = defaults;
    wideMargin.min_pattern_margin = 0.6f;  // the second-best placement scores 0.5
    cases.push_back({"margin", sym.peaks, 14, 14, reg, wideMargin, PeakIndexFail::ambiguous});

    RegResult shifted = reg;  // registration three modules off to the side
    // Moving all four corners by three pitches along x makes the refit land far from the seed,
    // which is refused as a jump.
    for (auto& q : shifted.quad) q.x += 3.0f * sym.pitch;
    cases.push_back({"shifted seed", sym.peaks, 14, 14, shifted, defaults, PeakIndexFail::jump});

    for (const auto& cs : cases) {
        const auto r = refit_all_peaks(cs.peaks, cs.a, cs.b, cs.reg, cs.opt);
        EXPECT_FALSE(r.ok) << cs.what;
        EXPECT_EQ(r.fail, cs.expect) << cs.what << ": got " << to_string(r.fail);
        // Even when a case is refused, r.peaks still reports how many input peaks were given.
        EXPECT_EQ(r.peaks, static_cast<int>(cs.peaks.size())) << cs.what;
    }
}

TEST(RefitAllPeaks, NonFinitePeaksAreNeverIndexed) {
    const auto sym = perfectSymbol();
    auto peaks = sym.peaks;
    // One NaN and one infinite peak are appended. The refit must still succeed, and the indexed
    // count must equal the original peak count.
    peaks.emplace_back(std::nanf(""), 10.0f);
    peaks.emplace_back(10.0f, std::numeric_limits<float>::infinity());
    const auto r = refit_all_peaks(peaks, 14, 14, trueRegistration(sym), PeakIndexOptions{});
    EXPECT_TRUE(r.ok) << to_string(r.fail);
    EXPECT_EQ(r.indexed, static_cast<int>(sym.peaks.size()));
}

TEST(PeakIndexFailNames, NameEveryReason) {
    EXPECT_STREQ(to_string(PeakIndexFail::none), "none");
    EXPECT_STREQ(to_string(PeakIndexFail::not_applicable), "not_applicable");
    EXPECT_STREQ(to_string(PeakIndexFail::few_peaks), "few_peaks");
    EXPECT_STREQ(to_string(PeakIndexFail::bad_seed), "bad_seed");
    EXPECT_STREQ(to_string(PeakIndexFail::index), "index");
    EXPECT_STREQ(to_string(PeakIndexFail::resid), "resid");
    EXPECT_STREQ(to_string(PeakIndexFail::pattern), "pattern");
    EXPECT_STREQ(to_string(PeakIndexFail::ambiguous), "ambiguous");
    EXPECT_STREQ(to_string(PeakIndexFail::jump), "jump");
    // A value past the last enumerator maps to "?".
    EXPECT_STREQ(to_string(static_cast<PeakIndexFail>(9)), "?");
}

TEST(FitHomography, NeedsFourPairsAndRecoversAProjectiveMap) {
    // Three correspondences cannot determine a homography, so no value is returned.
    EXPECT_FALSE(detail::fit_homography({{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}}).has_value());
    // The bottom row is not (0, 0, 1), so the map is truly projective and not affine.
    const cv::Matx33d truth(3.0, 0.4, 10.0, -0.2, 2.5, 5.0, 0.001, 0.002, 1.0);
    std::vector<cv::Point2d> lat, pos;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            // Lattice points are module centres, offset by half a module.
            lat.emplace_back(c + 0.5, r + 0.5);
            const cv::Vec3d h = truth * cv::Vec3d(c + 0.5, r + 0.5, 1.0);
            // Divides by the third coordinate to get pixel positions.
            pos.emplace_back(h[0] / h[2], h[1] / h[2]);
        }
    const auto H = detail::fit_homography(lat, pos);
    ASSERT_TRUE(H.has_value());
    // Entry i sits at row i / 3 and column i % 3. Matching all nine entries to 1e-6 requires the
    // fit to be scaled so that H(2,2) = 1, as it is in truth.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((*H)(i / 3, i % 3), truth(i / 3, i % 3), 1e-6) << i;
}

}  // namespace
}  // namespace orvel::localizer
