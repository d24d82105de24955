// One-core cost of the shipped aligned-front networks through their engines: the
// detector on a 1280 x 720 frame (search region 0.7) and each constellation field
// on its aligned crop. The networks' cost does not depend on the picture, so a
// noise frame stands in for a scene.
#include <benchmark/benchmark.h>

#include <string>

#include <opencv2/core.hpp>

#include "localizer/aligned/aligned_geometry.h"
#include "localizer/model/field_constellation_model.h"
#include "yolo/angle_detector.h"
#include "support/paths/paths.h"

namespace {

const std::string kModels = orvel::testsupport::sourceDir() + "/models/";

cv::Mat noise(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
    return m;
}

void BM_AngleDetectorRun(benchmark::State& state) {
    orvel::yolo::AngleDetector detector(kModels + "dm_aligned_detector_df3_a2.onnx");
    const cv::Mat frame = noise(720, 1280, CV_8UC3);
    for (auto _ : state) benchmark::DoNotOptimize(detector.run(frame, 0.7));
}
BENCHMARK(BM_AngleDetectorRun)->Unit(benchmark::kMillisecond);

void BM_FieldInfer(benchmark::State& state) {
    orvel::localizer::FieldConstellationModel model(kModels + "dm_aligned_constellation_x1nbq2_rect.onnx",
                                                    kModels + "dm_aligned_constellation_x1nbq2_square.onnx");
    const int side = int(state.range(0));
    model.selectField(side, orvel::localizer::aligned::kBand);
    const cv::Mat crop = noise(side, side, CV_8UC3);
    for (auto _ : state) benchmark::DoNotOptimize(model.infer(crop));
}
BENCHMARK(BM_FieldInfer)->Arg(orvel::localizer::aligned::kRectSide)->Arg(orvel::localizer::aligned::kSquareSide)
    ->Unit(benchmark::kMillisecond);

}  // namespace
