// One default-order read of a generated scene: success from channel 0,
// success from the pixels, and a failing read against its deadline.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "localizer/rect_relaxed_f/driver.h"
#include "support/rect_scene/rect_scene.h"

namespace rrf = orvel::localizer::rect_relaxed_f;
using orvel::testsupport::makeRectScene;
using orvel::testsupport::RectScene;
using orvel::testsupport::RectSceneOptions;

namespace {

// Every option is fixed, so each call with the same two flags builds the same scene. With
// blankFrame, only the frame is painted mid-grey after the scene is made. The heatmap, box,
// channel-1 peaks and row priors stay as generated, but the pixels carry nothing to read.
RectScene benchScene(bool scramble, bool blankFrame) {
    RectSceneOptions o;
    o.pitch = 9.5;
    o.rotationDeg = 11.0;
    o.scrambleChannel0Data = scramble;
    o.blurSigma = 0.8;
    o.noiseSigma = 3.0;
    RectScene s = makeRectScene(o);
    if (blankFrame) s.frame.setTo(cv::Scalar(128, 128, 128));
    return s;
}

// Each iteration is one full decode. The ok counter is the share of iterations that returned a
// value. worstOvershoot starts at -1e9, so a run that always beats its deadline reports a negative
// margin. ch0_reads and pixel_reads come from the stats of the last iteration only.
void runRead(benchmark::State& state, const RectScene& s, double deadlineMs) {
    rrf::RectRelaxedFOptions opt;
    opt.deadlineMs = deadlineMs;
    rrf::RectRelaxedFStats st;
    double worstOvershoot = -1e9;
    int ok = 0, runs = 0;
    for (auto _ : state) {
        auto r = rrf::decodeRectRelaxedF(s.frame, s.heatmap, s.box, s.ch1Peaks, s.rowAngleDeg,
                                         s.rowPitchPrior, std::nullopt,
                                         orvel::dmdecode::profile8x32(), opt, nullptr, &st);
        ok += r.has_value();
        ++runs;
        worstOvershoot = std::max(worstOvershoot, st.elapsedMs - deadlineMs);
    }
    state.counters["ok"] = static_cast<double>(ok) / runs;
    state.counters["worst_overshoot_ms"] = worstOvershoot;
    state.counters["ch0_reads"] = st.ch0Reads;
    state.counters["pixel_reads"] = st.pixelReads;
}

void BM_ReadSuccessChannel0(benchmark::State& state) {
    // Static, so the scene is built once per process and reused by every repetition.
    static const RectScene s = benchScene(false, false);
    runRead(state, s, 1000.0);
}
BENCHMARK(BM_ReadSuccessChannel0)->Unit(benchmark::kMillisecond);

void BM_ReadSuccessPixels(benchmark::State& state) {
    static const RectScene s = benchScene(true, false);
    runRead(state, s, 1000.0);
}
BENCHMARK(BM_ReadSuccessPixels)->Unit(benchmark::kMillisecond);

// Channel 0 scrambled and nothing in the frame: every stage runs to its end
// or to the deadline.
void BM_ReadFailureDeadline(benchmark::State& state) {
    // One blank scene serves all three deadline arguments.
    static const RectScene s = benchScene(true, true);
    // The deadline in ms is the benchmark argument: 5, 20 or 50.
    runRead(state, s, static_cast<double>(state.range(0)));
}
BENCHMARK(BM_ReadFailureDeadline)->Arg(5)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
