// The cascade's control flow, driven by spy readers that record what they
// receive and answer from a script.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include <unistd.h>

#include <opencv2/core.hpp>

#include "pipeline/cascade.h"
#include "support/pipeline_scene/scene.h"

namespace orvel::pipeline {
namespace {

using namespace orvel::testsupport;

using pipeline::CascadeContext;
using pipeline::StageStats;

// The script answers for one spy call: Null makes the spy return no result, Invalid a found but
// invalid result, and Valid a valid one.
enum class Answer { Null, Invalid, Valid };
// Single-letter aliases keep the scripts in the flow table short, as in {I, V}.
constexpr Answer N = Answer::Null, I = Answer::Invalid, V = Answer::Valid;

// One recorded reader invocation, holding what the cascade handed to the reader.
struct Call {
    std::string label;  // reader, ":L3" for "gs_l_corner" 3, ":multi" for "mu_multi_orient" true
    cv::Mat image;
    std::string cls;
    int index = 0;
    int64_t ts = 0;
};

// Three spies sharing one call log.
struct Spies {
    // The n-th call of a reader takes the n-th answer of its script.
    std::vector<Answer> mu16, mu, gs;
    // All three readers share one log, so tests can check the order in which the cascade
    // interleaves them.
    std::vector<Call> calls;
    std::map<std::string, int> made;  // calls per reader

    // The closure captures this and the script pointer, so the Spies object must stay at its
    // address for as long as a context holds the readers.
    pipeline::ReaderCall make(const std::string& name, std::vector<Answer>* script) {
        return [this, name, script](const Frame& f, const nlohmann::json& cfg) {
            std::string label = name;
            // The suffixes come from the configuration the cascade passes. With "gs_l_corner" = 3
            // the label is "gs:L3", and with "mu_multi_orient" true it is "mu:multi".
            if (cfg.value("gs_l_corner", -1) == 3) label += ":L3";
            if (cfg.value("mu_multi_orient", false)) label += ":multi";
            // The call number is read before the increment, so a reader's first call is 0.
            const int n = made[name]++;
            // The image is cloned so that a warp buffer reused later cannot change what a test
            // inspects.
            calls.push_back({label, f.image->clone(), f.class_hint, f.index, f.timestamp_ms});
            // Calls past the end of the script answer Invalid. With script {I}, a second call
            // still gets Invalid, and an empty script makes every call Invalid.
            const Answer a = n < static_cast<int>(script->size()) ? (*script)[n] : Answer::Invalid;
            if (a == Answer::Null) return std::unique_ptr<Result>();
            auto r = std::make_unique<Result>();
            r->pipeline = name;
            // The code names the reader and the call number, and the tables use it to name the
            // winner. For example, the second mu call returns "mu#1".
            r->code = name + "#" + std::to_string(n);
            r->found = true;
            r->valid = a == Answer::Valid;
            // These fixed statistics let the statistics tests check what the cascade copies. For
            // example, "infer" 1.0 shows up as "dp.mu_infer_ms" and "orient_rot_used" as
            // "dp.mu_rot_used".
            r->stats = {{"infer", 1.0}, {"orient_passes", 2.0}, {"orient_rot_used", 90.0},
                        {"mu_presence_gated", 1.0}};
            return r;
        };
    }
};

// A context over a rendered scene with spies for every reader.
struct Harness {
    Scene scene;
    Frame frame;
    nlohmann::json cfg = nlohmann::json::object();
    // Starts false, so a ":multi" label can only come from the cascade turning multi-orientation
    // on.
    nlohmann::json muCfg = {{"mu_multi_orient", false}};
    // Statistics are enabled and start empty, so any key present after a call was written by the
    // cascade.
    StageStats stats{true, {}};
    Spies spies;
    CascadeContext ctx;

    // Renders the same 16-digit symbol centred in a square frame: 8x32 modules in 360 px when
    // rect, 14x14 in 152 px otherwise. The context keeps pointers to the harness's own members, so
    // a Harness must not be copied or moved.
    explicit Harness(bool rect, double angle = 0.0, Look look = {}) {
        const int side = rect ? 360 : 152;
        scene = centredScene("1234567890123456", rect ? SymbolSize::Rect8x32 : SymbolSize::Square14,
                             side, side, rect ? 9.5 : 9.0, angle, look);
        frame.image = std::make_shared<const cv::Mat>(scene.image);
        // Index 42 and timestamp 9000 are checked in the recorded calls, and they also name the
        // dump files "frame_42_<tag>.png".
        frame.index = 42;
        frame.timestamp_ms = 9000;
        ctx.stats = &stats;
        // W and H equal the scene side, which matches the 152 and 360 that the tests pass to the
        // public warp builders.
        ctx.W = ctx.H = side;
        ctx.frame = &frame;
        ctx.cfg = &cfg;
        ctx.muCfg = &muCfg;
        ctx.rect = rect;
        // The rectangular 256x64 and square 112x112 sizes give 8 px per module (32x8 and 14x14
        // modules), which the warp tests sample.
        ctx.decoderInput = rect ? cv::Size(256, 64) : cv::Size(112, 112);
        ctx.classText = rect ? "dm_rect" : "dm_square";
        // Each reader gets its own script vector and the shared log.
        ctx.microUNet16 = spies.make("mu16", &spies.mu16);
        ctx.microUNet = spies.make("mu", &spies.mu);
        ctx.gridSampler = spies.make("gs", &spies.gs);
    }

    // Labels in call order, compared as a whole against a row's expected calls.
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& c : spies.calls) out.push_back(c.label);
        return out;
    }
    // Gives NaN for a key that was never written, so tests can assert that a statistic is absent.
    double stat(const char* key) const {
        const auto it = stats.entries.find(key);
        return it == stats.entries.end() ? NAN : it->second;
    }
};

// One table row holds the scene, the cascade switches, one script per reader, the labels expected
// in order, the winning code and two statistics.
struct FlowCase {
    const char* name;
    bool rect;
    double angle;  // scene angle: 0 gives L corner 3, 90 gives 0 (q0q3 long on the rectangle)
    // The L corner passed to decodeQuad; -1 means none, as in the raw cases.
    int l;
    bool mu16;     // 16-module reader enabled
    bool lMode;
    // The fixed corner turn, where -1 means none.
    int fixed;
    bool retry;
    bool rectGsAligned;
    std::vector<Answer> mu16s, mus, gss;
    std::vector<std::string> calls;
    const char* winner;  // code of the returned result; "" for none
    double muAlign;      // "dp.mu_align" after the call (NaN: not written)
    double lCorner;      // "dp.l_corner" (NaN: not written)
    const char* absent = "";  // readers to leave out: any of "16", "mu", "gs"
};

// For example, "retry_fills_missing_mu": mu first answers Null, the retry gets Invalid, and gs:L3
// gets Invalid too. The retry result fills the empty slot and wins as "mu#1". In
// "retry_never_replaces_mu" the first result already exists, so "mu#0" stays.
const FlowCase kFlows[] = {
    {"raw_square_takes_general_path", false, 0, -1, true, true, -1, false, true,
     {}, {I}, {I}, {"mu", "gs"}, "mu#0", 0, -1},
    {"mu16_valid_stops", false, 0, 3, true, true, -1, true, true,
     {V}, {}, {}, {"mu16"}, "mu16#0", NAN, NAN},
    {"mu16_invalid_gs_invalid_keeps_mu16", false, 0, 3, true, true, -1, true, true,
     {I}, {}, {I}, {"mu16", "gs:L3"}, "mu16#0", NAN, NAN},
    {"mu16_invalid_gs_valid", false, 0, 3, true, true, -1, true, true,
     {I}, {}, {V}, {"mu16", "gs:L3"}, "gs#0", NAN, NAN},
    {"mu16_none_gs_none", false, 0, 3, true, true, -1, true, true,
     {N}, {}, {N}, {"mu16", "gs:L3"}, "", NAN, NAN},
    {"mu16_absent_takes_general_path", false, 0, 3, true, true, -1, false, true,
     {}, {I}, {I}, {"mu", "gs:L3"}, "mu#0", 1, 3, "16"},
    {"square_l_mode_mu_valid", false, 0, 3, false, true, -1, true, true,
     {}, {V}, {}, {"mu"}, "mu#0", 1, 3},
    {"retry_hit", false, 0, 3, false, true, -1, true, true,
     {}, {I, V}, {}, {"mu", "mu:multi"}, "mu#1", 1, 3},
    {"retry_fills_missing_mu", false, 0, 3, false, true, -1, true, true,
     {}, {N, I}, {I}, {"mu", "mu:multi", "gs:L3"}, "mu#1", 1, 3},
    {"retry_never_replaces_mu", false, 0, 3, false, true, -1, true, true,
     {}, {I, I}, {I}, {"mu", "mu:multi", "gs:L3"}, "mu#0", 1, 3},
    {"retry_not_allowed", false, 0, 3, false, true, -1, false, true,
     {}, {I}, {V}, {"mu", "gs:L3"}, "gs#0", 1, 3},
    {"fixed_corner_2_square", false, 0, -1, false, false, 2, true, true,
     {}, {I}, {I}, {"mu", "gs"}, "mu#0", 1, -1},
    {"rect_l3_aligned_gs_valid", true, 0, 3, false, true, -1, false, true,
     {}, {I}, {V}, {"mu", "gs:L3"}, "gs#0", 1, 3},
    {"rect_l3_aligned_second_gs", true, 0, 3, false, true, -1, false, true,
     {}, {I}, {I, V}, {"mu", "gs:L3", "gs"}, "gs#1", 1, 3},
    {"rect_l3_second_gs_invalid_keeps_first", true, 0, 3, false, true, -1, false, true,
     {}, {N}, {I, I}, {"mu", "gs:L3", "gs"}, "gs#0", 1, 3},
    {"rect_gs_aligned_off", true, 0, 3, false, true, -1, false, false,
     {}, {I}, {I}, {"mu", "gs"}, "mu#0", 1, 3},
    {"rect_odd_step_skips_alignment", true, 0, 0, false, true, -1, false, true,
     {}, {I}, {I}, {"mu", "gs"}, "mu#0", -1, 0},
    {"rect_turned_moves_l", true, 90, 0, false, true, -1, false, true,
     {}, {I}, {I, I}, {"mu", "gs:L3", "gs"}, "mu#0", 1, 1},
    {"mu_absent", false, 0, 3, false, true, -1, true, true,
     {}, {}, {I}, {"gs:L3"}, "gs#0", 1, 3, "mu"},
    {"gs_absent", false, 0, 3, false, true, -1, false, true,
     {}, {I}, {}, {"mu"}, "mu#0", 1, 3, "gs"},
    {"mu16_path_gs_absent", false, 0, 3, true, true, -1, false, true,
     {I}, {}, {}, {"mu16"}, "mu16#0", NAN, NAN, "gs"},
    {"nothing_built", false, 0, 3, true, true, -1, true, true,
     {}, {}, {}, {}, "", 1, 3, "16 mu gs"},
};

TEST(CascadeFlow, ReadersRunInTheOrderOfTheTable) {
    for (const auto& c : kFlows) {
        SCOPED_TRACE(c.name);
        Harness h(c.rect, c.angle);
        h.spies.mu16 = c.mu16s;
        h.spies.mu = c.mus;
        h.spies.gs = c.gss;
        h.ctx.mu16Enabled = c.mu16;
        h.ctx.lMode = c.lMode;
        h.ctx.fixedCorner = c.fixed;
        h.ctx.retryAllowed = c.retry;
        h.ctx.rectGsAligned = c.rectGsAligned;
        // Words are split on whitespace, so "16 mu gs" removes all three readers.
        std::istringstream absent(c.absent);
        for (std::string word; absent >> word;) {
            if (word == "16") h.ctx.microUNet16 = nullptr;
            if (word == "mu") h.ctx.microUNet = nullptr;
            if (word == "gs") h.ctx.gridSampler = nullptr;
        }
        // Each row builds a fresh harness, so the call counters and statistics start from zero.
        auto r = pipeline::decodeQuad(h.ctx, c.l, "reg", h.scene.quad);
        EXPECT_EQ(h.labels(), c.calls);
        // A null result is compared as the empty winner "".
        EXPECT_EQ(r ? r->code : "", c.winner);
        // A NaN in the table means the statistic must not have been written at all.
        if (std::isnan(c.muAlign))
            EXPECT_TRUE(std::isnan(h.stat("dp.mu_align")));
        else
            EXPECT_EQ(h.stat("dp.mu_align"), c.muAlign);
        if (std::isnan(c.lCorner))
            EXPECT_TRUE(std::isnan(h.stat("dp.l_corner")));
        else
            EXPECT_EQ(h.stat("dp.l_corner"), c.lCorner);
    }
}

TEST(CascadeFlow, StatisticsOfTheGeneralPath) {
    Harness h(false);
    // Mu answers Invalid and then Valid, so the orientation retry hits; the retry counters below
    // each read 1.
    h.spies.mu = {I, V};
    h.ctx.lMode = true;
    h.ctx.retryAllowed = true;
    auto r = pipeline::decodeQuad(h.ctx, h.scene.lCorner, "reg", h.scene.quad);
    ASSERT_TRUE(r && r->valid);
    EXPECT_EQ(h.stat("dp.n_mu"), 1);
    EXPECT_EQ(h.stat("dp.n_mu_orient_retry"), 1);
    EXPECT_EQ(h.stat("dp.n_mu_orient_retry_hit"), 1);
    EXPECT_EQ(h.stat("dp.n_mu_aligned"), 1);
    EXPECT_EQ(h.stat("dp.n_warp"), 2);
    EXPECT_EQ(h.stat("dp.mu_infer_ms"), 1.0);
    EXPECT_EQ(h.stat("dp.mu_pre_ms"), 0.0);  // missing timings are added as 0
    EXPECT_EQ(h.stat("dp.mu_passes"), 2.0);
    EXPECT_EQ(h.stat("dp.mu_rot_used"), 90.0);
    EXPECT_TRUE(std::isnan(h.stat("dp.mu_presence_first")));  // copied only when present
    EXPECT_EQ(h.stat("dp.n_mu_presence_gated"), 1.0);
    const auto px = pipeline::quadToPixels(h.scene.quad, 152, 152);
    EXPECT_EQ(h.stat("dp.q0x"), px[0].x);
    EXPECT_EQ(h.stat("dp.q3y"), px[3].y);
    EXPECT_GE(h.stat("dp.mu_ms"), 0.0);
    // The grid sampler never ran, since the retry already gave a valid result.
    EXPECT_TRUE(std::isnan(h.stat("dp.n_gs")));
}

// Mu16 and the grid sampler both answer Invalid, so each runs once, and "dp.n_warp" counts one
// warp per reader.
TEST(CascadeFlow, StatisticsOfTheMu16Path) {
    Harness h(false);
    h.spies.mu16 = {I};
    h.spies.gs = {I};
    h.ctx.mu16Enabled = true;
    pipeline::decodeQuad(h.ctx, h.scene.lCorner, "reg", h.scene.quad);
    EXPECT_EQ(h.stat("dp.n_mu16"), 1);
    EXPECT_EQ(h.stat("dp.n_gs"), 1);
    EXPECT_EQ(h.stat("dp.n_warp"), 2);
    EXPECT_EQ(h.stat("dp.mu16_infer_ms"), 1.0);
    EXPECT_EQ(h.stat("dp.mu16_decode_ms"), 0.0);
    EXPECT_EQ(h.stat("dp.mu16_passes"), 2.0);
    EXPECT_EQ(h.stat("dp.mu16_rot_used"), 90.0);
    EXPECT_GE(h.stat("dp.gs_ms"), 0.0);
}

// With statistics disabled the readers still run: mu and gs both answer Invalid from empty
// scripts, so two calls are expected and no entries.
TEST(CascadeFlow, DisabledStatisticsWriteNothing) {
    Harness h(false);
    h.stats.enabled = false;
    h.ctx.lMode = true;
    pipeline::decodeQuad(h.ctx, h.scene.lCorner, "reg", h.scene.quad);
    EXPECT_TRUE(h.stats.entries.empty());
    EXPECT_EQ(h.labels().size(), 2u);
}

TEST(CascadeFlow, FlatMainWarpRunsNoReader) {
    Harness h(false);
    // A uniform grey frame makes every warp flat.
    const cv::Mat flat(152, 152, CV_8UC3, cv::Scalar::all(128));
    h.frame.image = std::make_shared<const cv::Mat>(flat);
    // On the raw path a flat main warp skips every reader and returns null.
    EXPECT_EQ(pipeline::decodeQuad(h.ctx, -1, "raw", h.scene.quad), nullptr);
    EXPECT_TRUE(h.labels().empty());
    EXPECT_EQ(h.stat("dp.n_flat_warp"), 1);
    EXPECT_TRUE(std::isnan(h.stat("dp.n_mu")));

    // On the 16-module path a flat warp skips that reader but not the grid sampler's
    // own flat test, which finds the same flat frame and runs nothing either.
    h.ctx.mu16Enabled = true;
    EXPECT_EQ(pipeline::decodeQuad(h.ctx, 3, "reg", h.scene.quad), nullptr);
    EXPECT_TRUE(h.labels().empty());
    // The total is 1 from the raw call plus 2 from this call, one for the mu16 warp and one for
    // the grid sampler's warp.
    EXPECT_EQ(h.stat("dp.n_flat_warp"), 3);
}

TEST(CascadeFlow, FlatWarpsAreLoggedWithDetDebug) {
    Harness h(false);
    const cv::Mat flat(152, 152, CV_8UC3, cv::Scalar::all(128));
    h.frame.image = std::make_shared<const cv::Mat>(flat);
    h.ctx.detDebug = true;
    // Stderr is captured across both calls, so the expected text lists exactly two lines in call
    // order.
    testing::internal::CaptureStderr();
    pipeline::decodeQuad(h.ctx, -1, "raw", h.scene.quad);
    h.ctx.mu16Enabled = true;
    pipeline::decodeQuad(h.ctx, 3, "reg", h.scene.quad);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[detdbg] raw flat warp (std<2), skip readers\n"
                   "[detdbg] reg mu16 flat warp (std<2), skip mu16\n");
}

// A fixed corner turns the main warp by that many corners; the grid sampler's
// second placement is the unturned quadrilateral.
TEST(CascadeFlow, FixedCornerTurnsTheMainWarp) {
    // The 10-degree scene keeps the quadrilateral off the axes, so the comparison goes through a
    // real perspective warp.
    Harness h(false, 10.0);
    h.ctx.fixedCorner = 2;
    pipeline::decodeQuad(h.ctx, -1, "raw", h.scene.quad);
    ASSERT_EQ(h.labels(), (std::vector<std::string>{"mu", "gs"}));
    cv::Mat turned;
    // Corner 2 is a half turn, so turning the unturned placement by 180 degrees must reproduce the
    // main warp. The 1.0 tolerance allows for rounding between the two warps.
    cv::rotate(h.spies.calls[1].image, turned, cv::ROTATE_180);
    EXPECT_LE(cv::norm(turned, h.spies.calls[0].image, cv::NORM_INF), 1.0);
}

TEST(CascadeFlow, QuadOutsideTheFrameGivesNothing) {
    Harness h(false);
    // The tiny quadrilateral from (5,5) to (6,6) is expected to run no reader and to give null.
    const pipeline::QuadF away{cv::Point2f(5, 5), cv::Point2f(6, 5), cv::Point2f(6, 6), cv::Point2f(5, 6)};
    EXPECT_EQ(pipeline::decodeQuad(h.ctx, -1, "raw", away), nullptr);
    EXPECT_TRUE(h.labels().empty());
}

TEST(CascadeFlow, CancelledTokenStopsBeforeTheReaders) {
    Harness h(false);
    // A token cancelled beforehand throws OperationCancelled before any reader runs.
    CancelToken token;
    token.cancel();
    h.ctx.cancel = &token;
    EXPECT_THROW(pipeline::decodeQuad(h.ctx, 3, "reg", h.scene.quad), OperationCancelled);
    EXPECT_TRUE(h.labels().empty());

    // The first checkpoint passed, the reader cancels: the second one stops the grid sampler.
    CancelToken late;
    h.ctx.cancel = &late;
    // This replacement reader is not a spy, so it logs nothing. It cancels and returns no result,
    // and the next checkpoint then throws before the grid sampler runs, which leaves the log
    // empty.
    h.ctx.microUNet = [&late](const Frame&, const nlohmann::json&) {
        late.cancel();
        return std::unique_ptr<Result>();
    };
    EXPECT_THROW(pipeline::decodeQuad(h.ctx, 3, "reg", h.scene.quad), OperationCancelled);
    EXPECT_TRUE(h.labels().empty());
}

// ---- what the readers see -----------------------------------------------------

bool isDark(const cv::Mat& img, int rows, int cols, int r, int c) {
    // A module counts as dark when its mean is below 125, about half of the 0..255 range.
    return moduleMean(img, rows, cols, r, c) < 125;
}

// The solid L along the left column and the bottom row of a warp showing rows x cols
// modules, starting at module (r0, c0).
void expectLAtLeftAndBottom(const cv::Mat& img, int rows, int cols, int r0, int c0, int n, int m) {
    // The L has n modules down column c0 and m modules along row r0 + n - 1.
    for (int r = 0; r < n; ++r) EXPECT_TRUE(isDark(img, rows, cols, r0 + r, c0)) << "left row " << r;
    for (int c = 0; c < m; ++c) EXPECT_TRUE(isDark(img, rows, cols, r0 + n - 1, c0 + c)) << "bottom col " << c;
    // The clock edges alternate, starting dark at the top-left.
    for (int c = 0; c < m; ++c) EXPECT_EQ(isDark(img, rows, cols, r0, c0 + c), c % 2 == 0) << "top col " << c;
}

TEST(CascadeWarps, SixteenModuleWarpHasALightRingAndTheLBottomLeft) {
    // Each quarter turn plus 4 degrees moves the symbol's L, and every warp must still bring it to
    // the bottom left.
    for (int turn = 0; turn < 4; ++turn) {
        SCOPED_TRACE(turn);
        Harness h(false, turn * 90.0 + 4.0);
        h.ctx.mu16Enabled = true;
        pipeline::decodeQuad(h.ctx, h.scene.lCorner, "reg", h.scene.quad);
        ASSERT_EQ(h.labels(), (std::vector<std::string>{"mu16", "gs:L3"}));
        const Call& mu16 = h.spies.calls[0];
        // 128 px hold 16 modules of 8 px: the 14-module symbol plus a one-module light ring.
        EXPECT_EQ(mu16.image.size(), cv::Size(128, 128));
        EXPECT_EQ(mu16.cls, "dm_square");
        EXPECT_EQ(mu16.index, 42);
        EXPECT_EQ(mu16.ts, 9000);
        for (int i = 0; i < 16; ++i) {
            EXPECT_FALSE(isDark(mu16.image, 16, 16, 0, i));
            EXPECT_FALSE(isDark(mu16.image, 16, 16, 15, i));
            EXPECT_FALSE(isDark(mu16.image, 16, 16, i, 0));
            EXPECT_FALSE(isDark(mu16.image, 16, 16, i, 15));
        }
        // The symbol starts at module (1, 1), inside the ring.
        expectLAtLeftAndBottom(mu16.image, 16, 16, 1, 1, 14, 14);
        const Call& gs = h.spies.calls[1];
        // The grid sampler sees the bare 14x14 symbol at 8 px per module, with no ring.
        EXPECT_EQ(gs.image.size(), cv::Size(112, 112));
        expectLAtLeftAndBottom(gs.image, 14, 14, 0, 0, 14, 14);
    }
}

TEST(CascadeWarps, AlignedWarpsPutTheLBottomLeftInEveryTurn) {
    for (bool rect : {false, true}) {
        for (int turn = 0; turn < 4; ++turn) {
            SCOPED_TRACE(std::string(rect ? "rect " : "square ") + std::to_string(turn));
            // The -3 degree offset keeps every turn slightly off the axes.
            Harness h(rect, turn * 90.0 - 3.0);
            h.ctx.lMode = true;
            pipeline::decodeQuad(h.ctx, h.scene.lCorner, "reg", h.scene.quad);
            ASSERT_GE(h.spies.calls.size(), 2u);
            const int rows = rect ? 8 : 14, cols = rect ? 32 : 14;
            for (const Call& c : h.spies.calls) {
                SCOPED_TRACE(c.label);
                EXPECT_EQ(c.cls, rect ? "dm_rect" : "dm_square");
                // On rectangles the plain "gs" call is the unaligned second placement, so its size
                // and orientation are not checked.
                if (c.label == "gs" && rect) continue;  // the unaligned second placement
                EXPECT_EQ(c.image.size(), rect ? cv::Size(256, 64) : cv::Size(112, 112));
                expectLAtLeftAndBottom(c.image, rows, cols, 0, 0, rows, cols);
            }
        }
    }
}

// Training data is cut with the public warp builders; the readers must see exactly
// what they produce.
TEST(CascadeWarps, ReadersSeeExactlyWhatThePublicBuildersMake) {
    // Requires equal size and type and zero maximum difference, which makes the images identical
    // pixel for pixel.
    auto same = [](const cv::Mat& a, const cv::Mat& b) {
        return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
    };
    {
        Harness h(false, 95.0);
        h.ctx.mu16Enabled = true;
        pipeline::decodeQuad(h.ctx, h.scene.lCorner, "reg", h.scene.quad);
        ASSERT_EQ(h.spies.calls.size(), 2u);
        EXPECT_TRUE(same(h.spies.calls[0].image,
                         pipeline::warpMu16(h.scene.image, h.scene.quad, h.scene.lCorner, 152, 152)));
        EXPECT_TRUE(same(h.spies.calls[1].image,
                         pipeline::warpLCornerLast(h.scene.image, h.scene.quad, h.scene.lCorner, 152,
                                                   152, {112, 112})));
    }
    // One angle near each quarter turn of the rectangle.
    for (double angle : {0.0, 91.0, 185.0, 268.0}) {
        Harness h(true, angle);
        h.ctx.lMode = true;
        pipeline::decodeQuad(h.ctx, h.scene.lCorner, "reg", h.scene.quad);
        ASSERT_GE(h.spies.calls.size(), 1u);
        // The first reader call must equal warpMain of the plan's main placement at 256x64.
        const auto g = pipeline::planGeneralPath(h.scene.quad, h.scene.lCorner, true, true, -1, 360, 360);
        EXPECT_TRUE(same(h.spies.calls[0].image,
                         pipeline::warpMain(h.scene.image, g.main, 360, 360, {256, 64})))
            << angle;
    }
}

TEST(CascadeWarps, PolarityInversionReachesEveryReader) {
    Look inv;
    inv.inverted = true;
    Harness h(false, 0.0, inv);
    h.ctx.mu16Enabled = true;
    // With the symbol inverted and invertL set, both warps must still show a dark L.
    h.ctx.invertL = true;
    pipeline::decodeQuad(h.ctx, h.scene.lCorner, "reg", h.scene.quad);
    ASSERT_EQ(h.spies.calls.size(), 2u);
    expectLAtLeftAndBottom(h.spies.calls[0].image, 16, 16, 1, 1, 14, 14);
    expectLAtLeftAndBottom(h.spies.calls[1].image, 14, 14, 0, 0, 14, 14);
    // Counts 2, one for each reader warp that was inverted.
    EXPECT_EQ(h.stat("dp.n_l_polarity_invert"), 2);
}

// ---- crop dumps ----------------------------------------------------------------

TEST(CascadeDumps, CropsAreWrittenOrTheCallFails) {
    // The process id keeps the directory apart from parallel test runs.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orvel_cascade_dump_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Harness h(false);
    h.ctx.mu16Enabled = true;
    h.ctx.mu16DumpDir = dir.string();
    pipeline::decodeQuad(h.ctx, 3, "reg", h.scene.quad);
    // Dump files are named after the frame index and the tag passed to decodeQuad.
    EXPECT_TRUE(std::filesystem::exists(dir / "frame_42_reg.png"));

    Harness g(false);
    g.ctx.muDumpDir = dir.string();
    pipeline::decodeQuad(g.ctx, -1, "raw", g.scene.quad);
    EXPECT_TRUE(std::filesystem::exists(dir / "frame_42_raw.png"));
    // Removing the directory makes the "no/such" path below unwritable.
    std::filesystem::remove_all(dir);

    const std::string missing = (dir / "no" / "such").string();
    g.ctx.muDumpDir = missing;
    try {
        pipeline::decodeQuad(g.ctx, -1, "raw", g.scene.quad);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // A failing crop dump throws, and the message gives the full file path.
        EXPECT_EQ(std::string(e.what()), "cannot write MU crop: " + missing + "/frame_42_raw.png");
    }
    // Mu16 dumps fail the same way but with their own message and the "tag" name.
    h.ctx.mu16DumpDir = missing;
    try {
        pipeline::decodeQuad(h.ctx, 3, "tag", h.scene.quad);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write MU16 crop: " + missing + "/frame_42_tag.png");
    }
}

// Debug images that cannot be written only log.
TEST(CascadeDumps, DebugWarpsThatCannotBeWrittenOnlyLog) {
    Harness h(false);
    h.ctx.detDebug = true;
    // An unwritable debug directory must not throw, unlike the crop dumps.
    h.ctx.debugDir = "/nonexistent/orvel/detdbg";
    h.ctx.mu16Enabled = true;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(pipeline::decodeQuad(h.ctx, 3, "reg", h.scene.quad));
    EXPECT_NO_THROW(pipeline::decodeQuad(h.ctx, -1, "raw", h.scene.quad));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[detdbg] imwrite warp_mu16_reg failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[detdbg] imwrite warp_raw failed (dir='/nonexistent/orvel/detdbg')\n"),
              std::string::npos) << err;
    // The raw path also logs each reader's verdict; here both answer Invalid.
    EXPECT_NE(err.find("[detdbg] raw MU valid=0 code=-\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[detdbg] raw GS valid=0 code=-\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvel::pipeline
