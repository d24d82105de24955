// The grid sampler alone, on warps made exactly as the cascade makes them.

#include <gtest/gtest.h>

#include <random>

#include "pipeline/grid_sampler_pipeline.h"
#include "support/pipeline_scene/scene.h"

namespace orvel::pipeline {
namespace {

using namespace orvel::testsupport;

using pipeline::GridSamplerPipeline;
using Grid = GridSamplerPipeline::Grid;
using Rotation = GridSamplerPipeline::Rotation;

// A 16-digit payload, the length validate_code accepts.
constexpr const char* kUin = "1234567890123456";

// The index and timestamp set here are the ones ResultRecordAndStatistics expects back in the
// result.
Frame frameOf(const cv::Mat& image, const std::string& cls) {
    Frame f;
    f.image = std::make_shared<const cv::Mat>(image);
    f.class_hint = cls;
    f.index = 7;
    f.timestamp_ms = 1234;
    return f;
}

// A named scene degradation; each Look is filled positionally, and its name says what it adds.
struct LookCase {
    const char* name;
    Look look;
};

const LookCase kLooks[] = {
    {"clean", {}},
    {"blur", {40, 210, false, 1.6}},
    {"gradient", {40, 210, false, 0.0, 120.0}},
    {"noise", {40, 210, false, 0.0, 0.0, 14.0, 3}},
    {"low_contrast", {105, 150, false, 0.8, 0.0, 4.0, 5}},
    {"everything", {60, 200, false, 1.2, 80.0, 8.0, 9}},
};

// One symbol size: its class hint, the warp's input size, the W x H frame it is drawn in, and the
// module pitch used by the scene.
struct SizeCase {
    SymbolSize size;
    const char* cls;
    cv::Size input;
    int W, H;
    double pitch;
};

// The square 14x14 symbol is drawn at 152x152 and warped to 112x112; the 8x32 rectangle is drawn
// at 360x360 and warped to 256x64.
const SizeCase kSizes[] = {
    {SymbolSize::Square14, "dm_square", {112, 112}, 152, 152, 9.0},
    {SymbolSize::Rect8x32, "dm_rect", {256, 64}, 360, 360, 9.5},
};

// Every quarter turn and a small skew, both placements the cascade uses: the
// L corner put last (the caller names the corner) and the main warp of the
// long-side-first quadrilateral with the orientation searched.
TEST(GridSamplerReads, RenderedWarpsInEveryTurnAndLook) {
    GridSamplerPipeline gs;
    // A fixed seed makes the random payloads repeatable.
    std::mt19937 rng(11);
    for (const auto& sz : kSizes) {
        for (const auto& lc : kLooks) {
            for (int turn = 0; turn < 4; ++turn) {
                const std::string uin = testsupport::randomUin(rng);
                // The angles are 3, 88, 183 and 268 degrees: each quarter turn plus a small skew
                // of alternating sign.
                const double angle = turn * 90.0 + (turn % 2 == 0 ? 3.0 : -2.0);
                const Scene s = centredScene(uin, sz.size, sz.W, sz.H, sz.pitch, angle, lc.look);
                SCOPED_TRACE(std::string(sz.cls) + " " + lc.name + " turn " + std::to_string(turn));

                const cv::Mat lLast = pipeline::warpLCornerLast(s.image, s.quad, s.lCorner, sz.W,
                                                                sz.H, sz.input);
                // Corner 3 tells the sampler the L corner was placed last, so no orientation
                // search is done.
                auto known = gs.process(frameOf(lLast, sz.cls), {{"gs_l_corner", 3}});
                EXPECT_TRUE(known->valid);
                EXPECT_EQ(known->code, uin);

                const bool rect = sz.size == SymbolSize::Rect8x32;
                // A rectangle's quad is first reordered long side first; a square's is used as it
                // is.
                const auto quad = rect ? pipeline::orientRectQuad(s.quad, sz.W, sz.H) : s.quad;
                const cv::Mat main = pipeline::warpMain(s.image, quad, sz.W, sz.H, sz.input);
                // An empty config leaves the L corner unset, so the sampler must search the
                // orientation.
                auto searched = gs.process(frameOf(main, sz.cls), nlohmann::json::object());
                EXPECT_TRUE(searched->valid);
                EXPECT_EQ(searched->code, uin);
            }
        }
    }
}

TEST(GridSamplerReads, ShortPayloadIsFoundButNotValid) {
    GridSamplerPipeline gs;
    // A 12-digit payload decodes, so the result is found, but it is not valid because validation
    // needs 16 digits.
    const Scene s = centredScene("123456789012", SymbolSize::Square14, 152, 152, 9.0, 0.0);
    const cv::Mat w = pipeline::warpLCornerLast(s.image, s.quad, s.lCorner, 152, 152, {112, 112});
    auto r = gs.process(frameOf(w, "dm_square"), {{"gs_l_corner", 3}});
    EXPECT_TRUE(r->found);
    EXPECT_FALSE(r->valid);
    EXPECT_EQ(r->code, "123456789012");
}

TEST(GridSamplerReads, ResultRecordAndStatistics) {
    GridSamplerPipeline gs;
    const Scene s = centredScene(kUin, SymbolSize::Square14, 152, 152, 9.0, 0.0);
    const cv::Mat w = pipeline::warpLCornerLast(s.image, s.quad, s.lCorner, 152, 152, {112, 112});
    auto r = gs.process(frameOf(w, "dm_square"), {{"debug_frames", true}});
    ASSERT_TRUE(r->valid);
    EXPECT_EQ(r->pipeline, "gridsampler");
    EXPECT_EQ(r->route, "dmdecode");
    EXPECT_EQ(r->frame_index, 7);
    EXPECT_EQ(r->frame_ts_ms, 1234);
    // Each stage reports one statistic under its own key.
    for (const char* key : {"preprocess_gray", "bg_norm", "grid_mean", "orientation", "levels",
                            "binarize", "decode", "validate_debug", "total"})
        EXPECT_EQ(r->stats.count(key), 1u) << key;
    std::vector<std::string> labels;
    for (const auto& d : r->debug_frames) labels.push_back(d.label);
    // debug_frames true returns these images, in this order.
    EXPECT_EQ(labels, (std::vector<std::string>{"input", "bg_norm", "grid_mean", "after_rotate",
                                                "dm_render"}));
}

TEST(GridSamplerReads, EmptyImageGivesOnlyTheName) {
    GridSamplerPipeline gs;
    Frame f;
    // A default Frame has no image: only the pipeline name is set and no route is taken.
    auto r = gs.process(f, {});
    EXPECT_EQ(r->pipeline, "gridsampler");
    EXPECT_FALSE(r->found);
    EXPECT_TRUE(r->route.empty());
    // An image pointer holding an empty Mat also gives no statistics.
    f.image = std::make_shared<const cv::Mat>();
    EXPECT_TRUE(gs.process(f, {})->stats.empty());
}

TEST(GridSamplerReads, InvertedSymbolFallsBackAndFails) {
    GridSamplerPipeline gs;
    Look inv;
    inv.inverted = true;
    const Scene s = centredScene(kUin, SymbolSize::Square14, 152, 152, 9.0, 0.0, inv);
    const cv::Mat w = pipeline::warpLCornerLast(s.image, s.quad, s.lCorner, 152, 152, {112, 112});
    // Even with the corner given, the inverted symbol does not read as valid.
    auto r = gs.process(frameOf(w, "dm_square"), {{"gs_l_corner", 3}});
    EXPECT_FALSE(r->valid);
}

// ---- configuration ------------------------------------------------------------

TEST(GridSamplerConfig, UnsuitableTypesThrowWhereRead) {
    GridSamplerPipeline gs;
    const Scene s = centredScene(kUin, SymbolSize::Square14, 152, 152, 9.0, 0.0);
    const Frame f = frameOf(pipeline::warpMain(s.image, s.quad, 152, 152, {112, 112}), "dm_square");
    // A string where a number is read throws nlohmann's type_error from the read itself, for every
    // numeric key.
    for (const char* key : {"module_px", "bg_sigma", "center_frac", "gs_l_corner"})
        EXPECT_THROW(gs.process(f, {{key, "8"}}), nlohmann::json::type_error) << key;
    EXPECT_THROW(gs.process(f, {{"debug_frames", "yes"}}), nlohmann::json::type_error);
}

// Out-of-range numbers that got past the settings check are clamped: no overflow,
// no giant kernel, no exception.
TEST(GridSamplerConfig, OutOfRangeValuesAreClampedWhereRead) {
    GridSamplerPipeline gs;
    const Scene s = centredScene(kUin, SymbolSize::Square14, 152, 152, 9.0, 0.0);
    const Frame f = frameOf(pipeline::warpLCornerLast(s.image, s.quad, s.lCorner, 152, 152, {112, 112}),
                            "dm_square");
    // Each value is far outside any usable range, or zero or negative; every one must be clamped
    // without throwing.
    const nlohmann::json cases[] = {
        {{"module_px", 1e12}},         {{"module_px", -5}},      {{"module_px", 0}},
        {{"bg_sigma", 1e9}},           {{"center_frac", 1e6}},   {{"center_frac", -1.0}},
        {{"gs_l_corner", 1e15}},       {{"gs_l_corner", -1e15}}, {{"module_px", 4000000000LL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump());
        EXPECT_NO_THROW(gs.process(f, c));
    }
    // A clamped sigma still reads the symbol (a huge blur leaves the background flat).
    EXPECT_TRUE(gs.process(f, {{"bg_sigma", 1e9}, {"gs_l_corner", 3}})->valid);
}

TEST(GridSamplerConfig, SettingsCheckRefusesBadKeysAndKeepsTheRest) {
    // Five keys hold out-of-range or mistyped values; threshold and gs_exclude_finder_levels are
    // not checked here and must stay.
    nlohmann::json cfg = {{"module_px", 100000},     {"bg_sigma", 500.0},  {"center_frac", 0.0},
                          {"gs_l_corner", "3"},      {"debug_frames", 1},  {"threshold", 0.5},
                          {"gs_exclude_finder_levels", false}};
    // The check removes each bad key from cfg in place and returns one message per removed key.
    const auto errors = pipeline::checkGridSamplerSettings(cfg);
    EXPECT_EQ(errors.size(), 5u);
    for (const char* key : {"module_px", "bg_sigma", "center_frac", "gs_l_corner", "debug_frames"})
        EXPECT_FALSE(cfg.contains(key)) << key;
    EXPECT_EQ(cfg["threshold"], 0.5);
    EXPECT_EQ(cfg["gs_exclude_finder_levels"], false);
    bool named = false;
    // At least one message must quote the key and its value.
    for (const auto& e : errors) named = named || e.find("\"module_px\" = 100000") != std::string::npos;
    EXPECT_TRUE(named);

    // All five values are in range, and -1 as the corner is accepted, so nothing is removed.
    nlohmann::json good = {{"module_px", 8}, {"bg_sigma", 7.0}, {"center_frac", 0.6},
                           {"gs_l_corner", -1}, {"debug_frames", false}};
    EXPECT_TRUE(pipeline::checkGridSamplerSettings(good).empty());
    EXPECT_EQ(good.size(), 5u);
}

// ---- grid operations ------------------------------------------------------------

TEST(GridSamplerOrientation, CallerCornerDecidesTheTurn) {
    // Flat grids, so that every searched orientation scores the same.
    const Grid g = GridSamplerPipeline::make_2d(14, 14);
    const Grid r = GridSamplerPipeline::make_2d(8, 32);
    struct Case {
        int l;
        bool square;
        Rotation want;
        bool searched;
    } cases[] = {
        {3, true, Rotation::R0, false},   {2, true, Rotation::R90, false},
        {1, true, Rotation::R180, false}, {0, true, Rotation::R270, false},
        {1, false, Rotation::R180, false}, {3, false, Rotation::R0, false},
        {0, false, Rotation::R0, true},    {2, false, Rotation::R0, true},
        {-1, true, Rotation::R0, true},    {4, true, Rotation::R0, true},
    };
    for (const auto& c : cases) {
        const auto o = GridSamplerPipeline::select_orientation(c.square ? g : r, c.square, c.l);
        EXPECT_EQ(o.rotation, c.want) << c.l;
        // A searched flat grid scores 0 everywhere and is not valid.
        EXPECT_EQ(o.valid, !c.searched) << c.l;
        // A corner taken from the caller is marked by score -1; a search over a flat grid scores
        // 0.
        EXPECT_EQ(o.score, c.searched ? 0.0 : -1.0) << c.l;
    }
}

TEST(GridSamplerOrientation, SearchFindsTheSolidEdges) {
    // A synthetic canonical grid: solid L dark (0), clock edges alternating.
    Grid g = GridSamplerPipeline::make_2d(14, 14);
    for (auto& row : g) std::fill(row.begin(), row.end(), 200.0);
    // Solid dark left column and bottom row, with alternating clock cells on the top row and right
    // column, as in a canonical square symbol.
    for (int i = 0; i < 14; ++i) {
        g[i][0] = 0;
        g[13][i] = 0;
        g[0][i] = i % 2 == 0 ? 0 : 200;
        g[i][13] = i % 2 == 1 ? 0 : 200;
    }
    g[0][13] = 200;
    for (auto rot : {Rotation::R0, Rotation::R90, Rotation::R180, Rotation::R270}) {
        // Each turn is undone by applying the rotation the search found, which must give back the
        // original grid.
        const Grid turned = GridSamplerPipeline::rotate_grid(g, rot, true);
        const auto o = GridSamplerPipeline::select_orientation(turned, true, -1);
        EXPECT_TRUE(o.valid);
        const Grid back = GridSamplerPipeline::rotate_grid(turned, o.rotation, true);
        EXPECT_EQ(back, g) << static_cast<int>(rot);
    }
}

TEST(GridSamplerGrid, RotationsAndTheirInverses) {
    Grid g = GridSamplerPipeline::make_2d(3, 3);
    int v = 0;
    for (auto& row : g)
        for (auto& x : row) x = v++;
    const Grid cw = GridSamplerPipeline::rotate_grid(g, Rotation::R90, true);
    // R90 turns clockwise: the first row of the 0..8 grid becomes the first column read upward,
    // {6, 3, 0}; R270 gives {2, 5, 8}.
    EXPECT_EQ(cw[0], (std::vector<double>{6, 3, 0}));
    const Grid ccw = GridSamplerPipeline::rotate_grid(g, Rotation::R270, true);
    EXPECT_EQ(ccw[0], (std::vector<double>{2, 5, 8}));
    EXPECT_EQ(GridSamplerPipeline::rotate_grid(cw, Rotation::R270, true), g);
    Grid r = GridSamplerPipeline::make_2d(2, 3);
    r[0] = {1, 2, 3};
    r[1] = {4, 5, 6};
    // On a non-square grid R180 reverses both axes, while R90 leaves the grid unchanged.
    EXPECT_EQ(GridSamplerPipeline::rotate_grid(r, Rotation::R180, false)[0],
              (std::vector<double>{6, 5, 4}));
    EXPECT_EQ(GridSamplerPipeline::rotate_grid(r, Rotation::R90, false), r);
}

TEST(GridSamplerGrid, MediansEdgesAndValidity) {
    // The median of an empty list is 0, and an even count averages the two middle values.
    EXPECT_EQ(GridSamplerPipeline::median_value({}), 0.0);
    EXPECT_EQ(GridSamplerPipeline::median_value({3, 1, 2}), 2.0);
    EXPECT_EQ(GridSamplerPipeline::median_value({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(GridSamplerPipeline::edge_diff_stats({5}), std::make_pair(0.0, 0.0));
    // For {0, 10, 0, 4} the neighbour differences are 10, 10 and 4, giving a mean of 8 and a
    // maximum of 10; a single value gives (0, 0).
    EXPECT_EQ(GridSamplerPipeline::edge_diff_stats({0, 10, 0, 4}), std::make_pair(8.0, 10.0));
    // The pairs bracket the rule: against 10, 12 passes and 11.9 fails; 1 passes against 0; a zero
    // pair fails.
    EXPECT_FALSE(GridSamplerPipeline::orientation_valid(0.0, 0.0));
    EXPECT_TRUE(GridSamplerPipeline::orientation_valid(0.0, 1.0));
    EXPECT_TRUE(GridSamplerPipeline::orientation_valid(10.0, 12.0));
    EXPECT_FALSE(GridSamplerPipeline::orientation_valid(10.0, 11.9));
    EXPECT_TRUE(GridSamplerPipeline::validate_code("0000000000000000"));
    EXPECT_FALSE(GridSamplerPipeline::validate_code("000000000000000"));
    EXPECT_FALSE(GridSamplerPipeline::validate_code("000000000000000a"));
}

TEST(GridSamplerGrid, LevelsFromTheEdgesOrTheMedian) {
    Grid g = GridSamplerPipeline::make_2d(14, 14);
    for (auto& row : g) std::fill(row.begin(), row.end(), 100.0);
    // With no contrast on the edges the levels fall back to the median, here 100.
    const auto flat = GridSamplerPipeline::estimate_levels(g, true, true);
    EXPECT_EQ(flat.method, "median_fallback");
    EXPECT_EQ(flat.threshold, 100.0);
    EXPECT_FALSE(flat.from_edges);
    // A flat grid reads light everywhere until the fixed pattern is written.
    auto bits = GridSamplerPipeline::build_bits_dark(g, flat.threshold);
    // A cell equal to the threshold does not count as dark, so a flat grid gives no dark bits.
    for (const auto& row : bits)
        for (bool b : row) EXPECT_FALSE(b);

    // Clock cells of 20 and 220 give edge-phase levels with the midpoint 120 as threshold. Six
    // cells of each level per edge are counted, leaving out the end cells of each edge.
    for (int c = 0; c < 14; ++c) g[0][c] = c % 2 == 0 ? 20 : 220;
    for (int r = 0; r < 14; ++r) g[r][13] = r % 2 == 1 ? 20 : 220;
    const auto e = GridSamplerPipeline::estimate_levels(g, true, true);
    EXPECT_EQ(e.method, "edge_phase");
    EXPECT_EQ(e.dark, 20.0);
    EXPECT_EQ(e.light, 220.0);
    EXPECT_EQ(e.threshold, 120.0);
    EXPECT_EQ(e.n_dark, 6 + 6);
    EXPECT_EQ(e.n_light, 6 + 6);
    // With the finder included, 28 finder cells are added to the 12 dark clock cells.
    EXPECT_EQ(GridSamplerPipeline::collect_one_edge_values(g, true, false).size(), 12u + 28u);

    const Grid rect = GridSamplerPipeline::make_2d(8, 32);
    // Top row 15 even columns in 2..30, right column rows 1, 3, 5, column 15 rows 1, 3, 5,
    // and with the finder the left column, the bottom row and column 16.
    EXPECT_EQ(GridSamplerPipeline::collect_one_edge_values(rect, false, true).size(), 15u + 3 + 3);
    EXPECT_EQ(GridSamplerPipeline::collect_one_edge_values(rect, false, false).size(),
              15u + 3 + 3 + 8 + 32 + 8);
    EXPECT_EQ(GridSamplerPipeline::collect_zero_edge_values(rect, false).size(), 15u + 3 + 3);
}

TEST(GridSamplerGrid, FixedPatternOfBothSizes) {
    GridSamplerPipeline::Bits sq(14, std::vector<bool>(14, false));
    // The fixed pattern of a square: left column and bottom row dark, the top row dark at even
    // columns, the right column dark at odd rows.
    GridSamplerPipeline::enforce_edges(sq);
    for (int i = 0; i < 14; ++i) {
        EXPECT_TRUE(sq[i][0]);
        EXPECT_TRUE(sq[13][i]);
        EXPECT_EQ(sq[0][i], i % 2 == 0);
        EXPECT_EQ(sq[i][13], i % 2 == 1);
    }
    // The rectangle starts all dark, so only cells the pattern sets light change.
    GridSamplerPipeline::Bits rc(8, std::vector<bool>(32, true));
    GridSamplerPipeline::enforce_edges(rc);
    for (int r = 0; r < 8; ++r) {
        EXPECT_TRUE(rc[r][16]);
        // Column 15 alternates dark on odd rows, and its bottom cell is also dark.
        EXPECT_EQ(rc[r][15], r % 2 == 1 || r == 7) << r;
        EXPECT_EQ(rc[r][31], r % 2 == 1) << r;
    }
    // The top cell of the last column is light, while column 16 is dark on every row.
    EXPECT_FALSE(rc[0][31]);
    EXPECT_TRUE(rc[0][16]);
}

}  // namespace
}  // namespace orvel::pipeline
