// One read of a generated scene: in the default order (success from channel
// 0, from the pixels, and a failing read against its deadline), and in each
// of the other modes.
//
// The default-order reads run 15 times (successes: see the _median line; goal
// under 5 ms) and 20 times (failures: the _max line's worst_overshoot_ms is the
// worst end past the deadline over every read; goal at most 2 ms on a quiet
// core), pinned to one core:
//   taskset -c 3 build/bench/localizer/rect_relaxed_f/localizer_rect_relaxed_f_bench --benchmark_filter=BM_Read
// On a busy machine the overshoot also counts the time other processes held
// the core. A table at the end gives the success medians and the worst
// overshoot.
#include <cstdio>
#include <map>
#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "localizer/rect_relaxed_f/driver.h"
#include "support/rect_scene/rect_scene.h"

namespace rrf = orvel::localizer::rect_relaxed_f;
using orvel::testsupport::makeRectScene;
using orvel::testsupport::RectScene;
using orvel::testsupport::RectSceneOptions;

namespace {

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

void runRead(benchmark::State& state, const RectScene& s, double deadlineMs,
             rrf::RectRelaxedFOptions opt = {}) {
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
    state.counters["trials"] = static_cast<double>(st.trials.size());
}

void BM_ReadSuccessChannel0(benchmark::State& state) {
    static const RectScene s = benchScene(false, false);
    runRead(state, s, 1000.0);
}
BENCHMARK(BM_ReadSuccessChannel0)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_ReadSuccessPixels(benchmark::State& state) {
    static const RectScene s = benchScene(true, false);
    runRead(state, s, 1000.0);
}
BENCHMARK(BM_ReadSuccessPixels)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// Channel 0 scrambled and nothing in the frame: every stage runs to its end
// or to the deadline.
void BM_ReadFailureDeadline(benchmark::State& state) {
    static const RectScene s = benchScene(true, true);
    runRead(state, s, static_cast<double>(state.range(0)));
}
// Deadlines that end the read in each of its stages (pitch, candidates,
// lattices, channel-0 reads, pixel reads) and one it never meets.
BENCHMARK(BM_ReadFailureDeadline)
    ->Arg(2)->Arg(5)->Arg(8)->Arg(10)->Arg(11)->Arg(20)->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.1)
    ->Repetitions(20)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

// General mode: trials traced only (the default order's reads), robust
// hypotheses with ordered reading, and each grid selection. Channel 0 is
// scrambled so that the pixel stage and the selection both run.
void BM_GeneralMode(benchmark::State& state) {
    static const RectScene s = benchScene(true, false);
    rrf::RectRelaxedFOptions opt;
    const int variant = static_cast<int>(state.range(0));
    if (variant < 0) {
        opt.traceTrials = true;
    } else {
        opt.robustPitchHypotheses = true;
        opt.robustPhaseHypotheses = true;
        opt.geometrySelectOne = variant;
    }
    state.SetLabel(variant < 0 ? "trace" : "select " + std::to_string(variant));
    runRead(state, s, 1000.0, opt);
}
BENCHMARK(BM_GeneralMode)->DenseRange(-1, 6)->Unit(benchmark::kMillisecond);

// Joint mode from a registration of the scene's true sides: read from
// channel 0, and from the pixels when channel 0 is scrambled.
void BM_JointModeChannel0(benchmark::State& state) {
    static const RectScene s = benchScene(false, false);
    static const orvel::localizer::RegDiagnostics reg = orvel::testsupport::trueRegistration(s);
    rrf::RectRelaxedFOptions opt;
    opt.jointRegistration = &reg;
    runRead(state, s, 1000.0, opt);
}
BENCHMARK(BM_JointModeChannel0)->Unit(benchmark::kMillisecond);

void BM_JointModePixels(benchmark::State& state) {
    static const RectScene s = benchScene(true, false);
    static const orvel::localizer::RegDiagnostics reg = orvel::testsupport::trueRegistration(s);
    rrf::RectRelaxedFOptions opt;
    opt.jointRegistration = &reg;
    runRead(state, s, 1000.0, opt);
}
BENCHMARK(BM_JointModePixels)->Unit(benchmark::kMillisecond);

// Fixed-grid mode, with and without the phase search (the lattice shifted
// by 0.3 module for the search).
void BM_FixedGridMode(benchmark::State& state) {
    static const RectScene s = benchScene(false, false);
    const bool search = state.range(0) != 0;
    rrf::RectRelaxedFOptions opt;
    opt.registeredGrid = orvel::testsupport::registeredGridOf(s, search ? 0.3 : 0.0, 0.0, search);
    state.SetLabel(search ? "phase search" : "as given");
    runRead(state, s, 1000.0, opt);
}
BENCHMARK(BM_FixedGridMode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Prints what the console reporter prints and keeps the success medians and
// the worst overshoot of the failing reads for the table.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate) continue;
            const std::string name = r.run_name.function_name;
            if (r.aggregate_name == "median" && name.rfind("BM_ReadSuccess", 0) == 0)
                successMs[name] = r.GetAdjustedRealTime();
            if (r.aggregate_name == "max" && name == "BM_ReadFailureDeadline") {
                const auto it = r.counters.find("worst_overshoot_ms");
                if (it != r.counters.end()) worstMs = std::max(worstMs, static_cast<double>(it->second));
            }
        }
    }
    std::map<std::string, double> successMs;
    double worstMs = -1e9;
};

}  // namespace

int main(int argc, char** argv) {
    // One core: OpenCV's worker threads, pinned to the same core as the read,
    // would only take turns with it and stall its blurs for a time slice now
    // and then, which the overshoot would count.
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!reporter.successMs.empty() || reporter.worstMs > -1e9) {
        std::printf("\nrelaxed 8 x 32 read (goals: success median under 5 ms, overshoot at most 2 ms)\n");
        for (const auto& [name, ms] : reporter.successMs) std::printf("  %-28s median %7.2f ms\n", name.c_str(), ms);
        if (reporter.worstMs > -1e9)
            std::printf("  %-28s %7.2f ms\n", "worst overshoot past deadline", reporter.worstMs);
    }
    return 0;
}
