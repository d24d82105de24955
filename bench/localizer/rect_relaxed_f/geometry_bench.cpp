// Cost of the exhaustive line search behind the geometry context, from a
// clean symbol's channel-1 peaks up to the peaks of a channel-1 map full of
// noise, with and without a stop predicate that ends it at a deadline; and
// the comb search of one lattice on a scene's long arm.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "localizer/rect_relaxed_f/geometry.h"
#include "localizer/rect_relaxed_f/grid.h"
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

// The three-pass comb search on a scene's long-arm peaks, anchored at
// origins along the arm (as the candidates of one read place it).
void BM_ProjectiveCombScene(benchmark::State& state) {
    RectSceneOptions o;
    o.pitch = 9.5;
    o.rotationDeg = 11.0;
    auto scene = makeRectScene(o);
    const rrf::GeometryContext ctx =
        rrf::buildGeometryContext(scene.ch1Peaks, scene.rowAngleDeg, scene.rowPitchPrior, {});
    if (!ctx.ok || ctx.longPoints.empty()) {
        state.SkipWithError("no geometry context");
        return;
    }
    const cv::Point2d mid = (ctx.longPoints.front() + ctx.longPoints.back()) * 0.5;
    const double offsets[] = {-14.0, -4.5, 0.0, 3.0, 9.5, 20.0};
    for (auto _ : state)
        for (double off : offsets)
            benchmark::DoNotOptimize(rrf::projectiveComb(ctx.longPoints, mid + ctx.longDir * off, ctx.longDir,
                                                         off < 0.0 ? 15 : 16, nullptr));
    state.counters["points"] = static_cast<double>(ctx.longPoints.size());
}
BENCHMARK(BM_ProjectiveCombScene)->Unit(benchmark::kMillisecond);

}  // namespace
