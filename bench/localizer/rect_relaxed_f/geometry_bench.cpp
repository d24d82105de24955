// Cost of the exhaustive line search behind the geometry context, from a
// clean symbol's channel-1 peaks up to the peaks of a channel-1 map full of
// noise, with and without a stop predicate that ends it at a deadline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "localizer/rect_relaxed_f/geometry.h"
#include "support/rect_scene/rect_scene.h"

namespace rrf = orvel::localizer::rect_relaxed_f;
using orvel::testsupport::makeRectScene;
using orvel::testsupport::RectSceneOptions;

namespace {

std::vector<cv::Point2d> randomPoints(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 400.0);
    std::vector<cv::Point2d> pts;
    for (int i = 0; i < n; ++i) pts.emplace_back(u(rng), u(rng));
    return pts;
}

// Line search over n scattered points: the cubic worst case.
void BM_RansacLineScattered(benchmark::State& state) {
    auto pts = randomPoints(static_cast<int>(state.range(0)), 7);
    for (auto _ : state) benchmark::DoNotOptimize(rrf::ransacLine(pts, 4.0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RansacLineScattered)->RangeMultiplier(2)->Range(32, 1024)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNCubed);

// The same search with a 20 ms deadline as the decoder's stop predicate.
void BM_RansacLineScatteredDeadline20ms(benchmark::State& state) {
    auto pts = randomPoints(static_cast<int>(state.range(0)), 7);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        rrf::StopPredicate stop = [&] {
            return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(20);
        };
        benchmark::DoNotOptimize(rrf::ransacLine(pts, 4.0, stop));
    }
}
BENCHMARK(BM_RansacLineScatteredDeadline20ms)->Arg(256)->Arg(1024)->Arg(4096)
    ->Unit(benchmark::kMillisecond);

// Geometry context of generated scenes under a 20 ms deadline: a clean
// channel-1 map, and maps with uniform noise that breaks them into thousands
// of small peaks (without the deadline such a map takes tens of seconds).
void BM_GeometryContextSceneDeadline20ms(benchmark::State& state) {
    RectSceneOptions o;
    o.pitch = 9.0;
    o.rotationDeg = 10.0;
    o.heatmapNoise = static_cast<double>(state.range(0)) / 100.0;
    auto scene = makeRectScene(o);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        rrf::StopPredicate stop = [&] {
            return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(20);
        };
        benchmark::DoNotOptimize(rrf::buildGeometryContext(scene.ch1Peaks, scene.rowAngleDeg,
                                                           scene.rowPitchPrior, stop));
    }
    state.counters["peaks"] = static_cast<double>(scene.ch1Peaks.size());
}
BENCHMARK(BM_GeometryContextSceneDeadline20ms)->Arg(0)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
