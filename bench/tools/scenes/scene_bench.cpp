// Rendering speed: training sets need tens of thousands of frames, so a
// 1280 x 720 scene should stay well under 50 ms.
#include "scenes/scene.h"

#include <benchmark/benchmark.h>

namespace {

using namespace orvel::scenes;

// Args: difficulty (0 easy, 1 medium, 2 hard), frame width (640 or 1280), colour (0/1).
void BM_RenderScene(benchmark::State& state) {
    SceneOptions o;
    o.difficulty = static_cast<Difficulty>(state.range(0));
    o.frameSize = state.range(1) == 1280 ? cv::Size(1280, 720) : cv::Size(640, 480);
    o.colour = state.range(2) != 0;
    // A fixed cycle of parameter sets, so every run times the same scenes.
    std::vector<SceneParams> params;
    for (std::uint64_t i = 0; i < 16; ++i) {
        o.seed = sceneSeed(7, i);
        params.push_back(sampleParams(o));
    }
    size_t i = 0;
    for (auto _ : state) {
        Scene s = renderScene(params[i++ % params.size()]);
        benchmark::DoNotOptimize(s.image.data);
    }
}
BENCHMARK(BM_RenderScene)
    ->ArgNames({"difficulty", "width", "colour"})
    ->Args({0, 1280, 1})
    ->Args({1, 1280, 1})
    ->Args({2, 1280, 1})
    ->Args({2, 1280, 0})
    ->Args({1, 640, 1})
    ->Unit(benchmark::kMillisecond);

void BM_SampleParams(benchmark::State& state) {
    SceneOptions o;
    std::uint64_t i = 0;
    for (auto _ : state) {
        o.seed = sceneSeed(7, i++);
        benchmark::DoNotOptimize(sampleParams(o).pitchPx);
    }
}
BENCHMARK(BM_SampleParams);

}  // namespace
