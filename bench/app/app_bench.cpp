// What the App's tick costs the main loop, and how many frames per second the
// whole scanner reads from a video file.
//
// BM_TickBusyPipeline: a 1280 x 720 scene clip (no banding) with every job held
// 30 ms by the pipeline, ticked unpaced. "tick_ms" is the median tick less its
// capture stage and less one copy of the frame's pixels (the worker's own copy
// on submit, timed beside it): the tick's own work, which must stay under 1 ms.
//
// BM_FileFramesPerSecond: the shipped models on a scene clip, auto-confirm on,
// unpaced, pinned to one core with OpenCV on one thread; "fps" is pipeline
// outputs consumed per second.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <opencv2/core.hpp>

#include "support/app_harness/app_harness.h"

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A pipeline that holds every job for 30 ms and finds nothing.
class HoldingPipeline : public Pipeline {
public:
    std::string name() const override { return "holding"; }
    std::unique_ptr<Result> process(const Frame& frame, const json&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto r = std::make_unique<Result>();
        r->frame_index = frame.index;
        return r;
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_TickBusyPipeline(benchmark::State& state) {
    testsupport::AppEnvironment env;
    env.writeSettings();
    const std::string clip = env.file("scene.avi");
    const cv::Mat scene = testsupport::writeSceneClip(clip, false, "1234567890123456", 31, 0, 30, true);
    testsupport::AppRig rig;
    rig.seams().pipeline = std::make_unique<HoldingPipeline>();
    if (!rig.app.init()) {
        state.SkipWithError("init failed");
        return;
    }
    rig.app.openFile(clip);
    std::vector<double> own;
    for (auto _ : state) {
        const App::TickStats s = rig.app.tick();
        const auto t0 = Clock::now();
        cv::Mat copy = scene.clone();
        benchmark::DoNotOptimize(copy.data);
        const double copyMs = msSince(t0);
        own.push_back(std::max(0.0, s.total - s.capture - copyMs));
    }
    state.counters["tick_ms"] = median(own);
    rig.app.shutdown();
}
BENCHMARK(BM_TickBusyPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_FileFramesPerSecond(benchmark::State& state) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    sched_setaffinity(0, sizeof one, &one);  // threads made from here on inherit it
    const int cvThreads = cv::getNumThreads();
    cv::setNumThreads(1);
    {
        testsupport::AppEnvironment env;
        env.writeSettings();
        const std::string clip = env.file("scene.avi");
        testsupport::writeSceneClip(clip, false, "1234567890123456", 11, 0, 10);
        testsupport::AppRig rig;
        testsupport::fillShippedModels(rig.store);
        if (!rig.app.init()) {
            state.SkipWithError("init failed");
        } else {
            rig.app.setAutoConfirm(true);
            rig.app.openFile(clip);
            const uint64_t first = rig.app.processedFrames();
            const auto t0 = Clock::now();
            for (auto _ : state) {
                rig.app.tick();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const double seconds = msSince(t0) / 1000.0;
            state.counters["fps"] = static_cast<double>(rig.app.processedFrames() - first) / seconds;
            state.counters["confirmations"] = static_cast<double>(rig.app.confirmCount());
            rig.app.shutdown();
        }
    }
    cv::setNumThreads(cvThreads);
    sched_setaffinity(0, sizeof before, &before);
}
BENCHMARK(BM_FileFramesPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
}  // namespace orvel
