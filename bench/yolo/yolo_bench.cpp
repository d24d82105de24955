// Per-frame costs of the aligned front: the detector's letterbox and the crop warp.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>

#include "localizer/aligned/aligned_geometry.h"
#include "support/testmodels/test_models.h"
#include "yolo/angle_detector.h"

namespace {

cv::Mat cameraFrame() {
    cv::Mat frame(720, 1280, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// AngleDetector::run's preprocessing alone: search region at the pipeline's default
// fraction, letterbox to 256 x 256 and planar float conversion.
void BM_AngleDetectorPreprocess1280x720(benchmark::State& state) {
    const cv::Mat frame = cameraFrame();
    std::vector<float> buffer(orvel::yolo::angle_head::kInputSize);
    for (auto _ : state) {
        auto lb = orvel::yolo::angle_head::preprocess(frame, 0.7, buffer);
        benchmark::DoNotOptimize(lb);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_AngleDetectorPreprocess1280x720)->Unit(benchmark::kMicrosecond);

// The whole run on a constant-output network: preprocessing plus the runtime's overhead.
void BM_AngleDetectorRunConstantModel(benchmark::State& state) {
    const cv::Mat frame = cameraFrame();
    orvel::yolo::AngleDetector det(orvel::testsupport::readTestModel("angle_const"));
    for (auto _ : state) benchmark::DoNotOptimize(det.run(frame, 0.7));
}
BENCHMARK(BM_AngleDetectorRunConstantModel)->Unit(benchmark::kMicrosecond);

// The aligned crop warp: arg 1 = rectangular symbol (360 x 360 crop), 0 = square (152 x 152).
// Symbol sizes typical of the microscope: the warp shrinks, so the blur runs too.
void BM_WarpLikePython(benchmark::State& state) {
    namespace al = orvel::localizer::aligned;
    const bool rect = state.range(0) != 0;
    const cv::Mat frame = cameraFrame();
    const al::Box box = rect ? al::Box{420, 260, 860, 460} : al::Box{520, 240, 760, 480};
    int side = 0, band = 0;
    const cv::Mat m = al::alignedFrameMatrix(box, 0.3, rect, side, band);
    for (auto _ : state) benchmark::DoNotOptimize(al::warpLikePython(frame, m, side, side));
    state.SetLabel(rect ? "360x360" : "152x152");
}
BENCHMARK(BM_WarpLikePython)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
