// Per-frame costs on the main thread and the grid reader: the destriper on a
// 1280 x 720 BGR frame in auto mode (target: under 4 ms on one core) and the
// module means of a 14 x 14 warp.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "grid/grid_sampler.h"
#include "imgproc/destripe/destripe.h"
#include "support/banding/banding_frames.h"

namespace {

using orvel::imgproc::DestripeMode;
using orvel::imgproc::DestripeParams;
using orvel::imgproc::FrameDestriper;
using orvel::testsupport::BandingSpec;

// The application's tuning.
const DestripeParams kApp{2.5, 11.0, 6.0, 15.0, 0.002, 6.0, 30, 4, 0, 0.005, false};

cv::Mat frame(double amp, double colAmp = 0.0) {
    BandingSpec s;  // 1280 x 720 BGR
    if (amp > 0.0) s.rowBands = {{amp, 5.0}};
    s.colBand = {colAmp, 5.0};
    return orvel::testsupport::makeBandingFrame(s);
}

void runDestriper(benchmark::State& state, const cv::Mat& f, bool wantLocked) {
    cv::setNumThreads(1);
    FrameDestriper d(kApp);
    d.setMode(DestripeMode::Auto);
    d.process(f);
    if (d.locked() != wantLocked) {
        state.SkipWithError("fixture frame did not give the wanted lock state");
        return;
    }
    for (auto _ : state) {
        cv::Mat out = d.process(f);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_DestriperAutoLocked(benchmark::State& state) { runDestriper(state, frame(0.03), true); }
BENCHMARK(BM_DestriperAutoLocked)->Unit(benchmark::kMillisecond);

// Unlocked on a clean frame: one free search per frame, nothing applied.
void BM_DestriperAutoUnlocked(benchmark::State& state) { runDestriper(state, frame(0.0), false); }
BENCHMARK(BM_DestriperAutoUnlocked)->Unit(benchmark::kMillisecond);

// Unlocked worst case: a strong line refused by the column check on every frame.
void BM_DestriperAutoRefusedAdmission(benchmark::State& state) {
    runDestriper(state, frame(0.03, 0.03), false);
}
BENCHMARK(BM_DestriperAutoRefusedAdmission)->Unit(benchmark::kMillisecond);

void BM_CalculateMeans14x14(benchmark::State& state) {
    cv::Mat warp(112, 112, CV_8UC1);
    cv::randu(warp, 0, 255);
    orvel::grid::GridConfig cfg;
    cfg.module_px = 8;
    cfg.center_frac = 0.6;
    for (auto _ : state) {
        auto g = orvel::grid::calculate_means(warp, 14, 14, cfg);
        benchmark::DoNotOptimize(g.data.data());
    }
}
BENCHMARK(BM_CalculateMeans14x14)->Unit(benchmark::kMicrosecond);

}  // namespace
