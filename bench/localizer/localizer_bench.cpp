// The localizer's per-frame cost: peaks, registration and refit of a square
// symbol's 76 x 76 heatmap (target: under 1 ms on one core), and registration
// of a rectangular symbol's 180 x 180 heatmap.

#include <benchmark/benchmark.h>

#include "localizer/peaks.h"
#include "localizer/refit.h"
#include "localizer/registration.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/synth/synth_heatmap.h"

namespace {

using namespace orvel;

// Encodes one fixed payload at the given size and renders it rotated 6 degrees with 0.05 jitter;
// only Rect8x32 overrides the map size and pitch (180 and 5), while the square keeps the
// SynthOptions defaults.
testsupport::SynthSymbol render(testsupport::SymbolSize size) {
    const auto m = testsupport::encodeDataMatrix("3141592653589793", size);
    testsupport::SynthOptions o;
    o.rotation_deg = 6.0f;
    o.jitter = 0.05f;
    if (size == testsupport::SymbolSize::Rect8x32) {
        o.map_size = 180;
        o.pitch = 5.0f;
    }
    return testsupport::renderSymbol(*m, o);
}

// Times the whole square chain in each iteration: peaks, a 14 x 14 registration with default
// options (the nullptr), and a refit of every peak against that registration with default
// PeakIndexOptions.
void BM_SquareChain(benchmark::State& state) {
    const auto sym = render(testsupport::SymbolSize::Square14);
    localizer::PeakIndexOptions opt;
    for (auto _ : state) {
        const auto peaks = localizer::heatmap_peaks(sym.heatmap, 0, 0.5f, true);
        localizer::RegDiagnostics diag;
        localizer::RegGeometrySeed seed;
        const auto reg = localizer::register_lines(peaks, 14, 14, sym.heatmap, &diag, nullptr, &seed);
        const auto refit = localizer::refit_all_peaks(peaks, 14, 14, reg, opt);
        benchmark::DoNotOptimize(refit);
        // A failed refit marks the run as an error instead of reporting the time of a broken
        // chain.
        if (!refit.ok) state.SkipWithError("refit failed");
    }
}
BENCHMARK(BM_SquareChain)->Unit(benchmark::kMicrosecond);

void BM_RectRegisterLines(benchmark::State& state) {
    const auto sym = render(testsupport::SymbolSize::Rect8x32);
    // Peaks are taken once, outside the timed loop, so only register_lines on the 8 x 32 grid is
    // measured.
    const auto peaks = localizer::heatmap_peaks(sym.heatmap, 0, 0.5f, true);
    localizer::RegOptions opt;
    opt.far_short_dir = 1;
    opt.side_pitch = 1;
    for (auto _ : state) {
        localizer::RegDiagnostics diag;
        localizer::RegGeometrySeed seed;
        const auto reg = localizer::register_lines(peaks, 8, 32, sym.heatmap, &diag, &opt, &seed);
        benchmark::DoNotOptimize(reg);
        if (!reg.ok) state.SkipWithError("registration failed");
    }
}
BENCHMARK(BM_RectRegisterLines)->Unit(benchmark::kMicrosecond);

}  // namespace
