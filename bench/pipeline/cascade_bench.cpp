// decodeQuad per candidate: the square and the rectangle, read by the grid
// sampler alone and by the network readers on the pooling test decoders, and
// a candidate no reader can read (every placement tried).

#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "pipeline/cascade.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "support/pipeline_scene/scene.h"
#include "support/testmodels/test_models.h"

namespace {

using namespace orvel;
using orvel::testsupport::Look;
using orvel::testsupport::Scene;
using orvel::testsupport::SymbolSize;

// Chooses what Bench wires into the context: GridSampler alone; Networks adds the pooling
// MicroUNet reader; Mu16 adds MicroUNet16 as well; Miss wires all three on a scene of random
// modules.
enum class Readers { GridSampler, Networks, Mu16, Miss };

// Owns everything the context points at (stats, frame, cfg, readers), so ctx's pointers stay valid
// while the Bench lives; run() builds one before the timed loop.
struct Bench {
    std::shared_ptr<pipeline::MicroUNetPipeline> mu;
    std::shared_ptr<pipeline::MicroUNet16Pipeline> mu16;
    pipeline::GridSamplerPipeline gs;
    Scene scene;
    Frame frame;
    nlohmann::json cfg = nlohmann::json::object();
    // Collects per-stage timings in entries, which run() clears before each read and sums
    // afterwards.
    pipeline::StageStats stats{true, {}};
    pipeline::CascadeContext ctx;

    Bench(bool rect, Readers which) {
        Look look;
        look.blur = 0.6;
        look.noise = 4.0;
        // The pooling decoders read bright modules as dark.
        look.inverted = which == Readers::Networks || which == Readers::Mu16;
        // The square uses a 152 x 152 image at pitch 9.0, and the rectangle a 360 x 360 image at
        // pitch 9.5.
        const int side = rect ? 360 : 152;
        scene = testsupport::centredScene("5012345678901234",
                                           rect ? SymbolSize::Rect8x32 : SymbolSize::Square14,
                                           side, side, rect ? 9.5 : 9.0, 7.0, look);
        // The seeded generator gives the same random modules on every run, and the scene is
        // redrawn centred at side / 2 with the same pitch and look, so only the content changes.
        if (which == Readers::Miss) {
            // Random modules: a symbol-like texture that no reader can decode.
            std::mt19937 rng(5);
            auto modules = scene.modules;
            for (auto& row : modules)
                for (std::size_t c = 0; c < row.size(); ++c) row[c] = (rng() & 1) != 0;
            scene = testsupport::makeScene(modules, side, side, side / 2.0, side / 2.0,
                                             rect ? 9.5 : 9.0, 7.0, look);
        }
        frame.image = std::make_shared<const cv::Mat>(scene.image);
        ctx.stats = &stats;
        ctx.W = ctx.H = side;
        ctx.frame = &frame;
        ctx.cfg = &cfg;
        ctx.rect = rect;
        ctx.lMode = true;
        ctx.decoderInput = rect ? cv::Size(256, 64) : cv::Size(112, 112);
        ctx.classText = rect ? "dm_rect" : "dm_square";
        // The grid sampler is wired in every variant; the network readers are added only as
        // Readers asks.
        ctx.gridSampler = pipeline::readerCall(&gs);
        if (which != Readers::GridSampler) {
            mu = std::make_shared<pipeline::MicroUNetPipeline>(std::make_shared<decoder::MicroUNetEngine>(
                testsupport::readTestModel("dec_square_pool"), testsupport::readTestModel("dec_rect_pool")));
            ctx.microUNet = pipeline::readerCall(mu.get());
        }
        if (which == Readers::Mu16 || which == Readers::Miss) {
            mu16 = std::make_shared<pipeline::MicroUNet16Pipeline>(
                std::make_shared<decoder::MicroUNet16Engine>(testsupport::readTestModel("mu16_pool")));
            ctx.microUNet16 = pipeline::readerCall(mu16.get());
            // For Miss on the rectangle, the MicroUNet16 reader is built and wired but left
            // disabled.
            ctx.mu16Enabled = !rect;
        }
    }
};

// Each iteration clears the stage timings so the sums count one read per iteration, and a read
// whose validity differs from wantValid ends the benchmark with an error. After the loop, each
// dp.*_ms sum is scaled by 1e3 and averaged over iterations. It becomes a per-candidate counter in
// microseconds, named without the dp. prefix (key + 3), for example warp_ms.
void run(benchmark::State& state, bool rect, Readers which, bool wantValid) {
    Bench b(rect, which);
    std::map<std::string, double> sums;
    for (auto _ : state) {
        b.stats.entries.clear();
        auto r = pipeline::decodeQuad(b.ctx, b.scene.lCorner, "reg", b.scene.quad);
        if ((r && r->valid) != wantValid) {
            state.SkipWithError("unexpected read");
            break;
        }
        benchmark::DoNotOptimize(r);
        for (const auto& [k, v] : b.stats.entries) sums[k] += v;
    }
    // Where the time goes, per candidate: warps and each reader.
    for (const char* key : {"dp.warp_ms", "dp.mu16_ms", "dp.mu_ms", "dp.gs_ms"})
        if (sums.count(key))
            state.counters[key + 3] = benchmark::Counter(sums[key] * 1e3, benchmark::Counter::kAvgIterations);
}

// Each wrapper fixes the symbol shape, the readers and whether a valid read is expected; the
// NoRead cases expect none.
void BM_DecodeQuad_GridSampler_Square(benchmark::State& s) { run(s, false, Readers::GridSampler, true); }
void BM_DecodeQuad_GridSampler_Rect(benchmark::State& s) { run(s, true, Readers::GridSampler, true); }
void BM_DecodeQuad_PoolingMicroUNet_Square(benchmark::State& s) { run(s, false, Readers::Networks, true); }
void BM_DecodeQuad_PoolingMicroUNet_Rect(benchmark::State& s) { run(s, true, Readers::Networks, true); }
void BM_DecodeQuad_PoolingMu16_Square(benchmark::State& s) { run(s, false, Readers::Mu16, true); }
void BM_DecodeQuad_NoRead_Square(benchmark::State& s) { run(s, false, Readers::Miss, false); }
void BM_DecodeQuad_NoRead_Rect(benchmark::State& s) { run(s, true, Readers::Miss, false); }

BENCHMARK(BM_DecodeQuad_GridSampler_Square)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeQuad_GridSampler_Rect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeQuad_PoolingMicroUNet_Square)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeQuad_PoolingMicroUNet_Rect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeQuad_PoolingMu16_Square)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeQuad_NoRead_Square)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeQuad_NoRead_Rect)->Unit(benchmark::kMicrosecond);

}  // namespace
