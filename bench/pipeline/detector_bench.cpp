// One 1280 x 720 frame through DetectorPipeline::process: the aligned front,
// the stage chain and its readers.
//
// Fakes: a scripted detector and a constellation model answering with the
// drawn symbol's ideal heatmap, with the real localizer, relaxed decoder,
// grid sampler and cascade; the square is read at the registered outline,
// the rectangle (no network readers) by the relaxed decoder.
// Pooling models: the generated test networks stand in for the trained
// detector, constellation fields and decoders, so every engine runs at its
// real input size (their answers are meaningless; the confidence gate is
// opened so the whole chain runs).

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "localizer/model/field_constellation_model.h"
#include "pipeline/detector_pipeline.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "support/dmtx/dmtx_encoder.h"
#include "support/pipeline_fakes/pipeline_fakes.h"
#include "support/pipeline_fakes/scene_constellation.h"
#include "support/testmodels/test_models.h"

namespace {

using namespace orvel;
using nlohmann::json;
using testsupport::SymbolSize;

constexpr int kW = 1280;
constexpr int kH = 720;

struct Scene {
    testsupport::SymbolScene symbol;
    cv::Mat frame;
    yolo::AngleDetection det;
};

Scene makeScene(bool rect) {
    std::mt19937 rng(7);
    const auto matrix =
        testsupport::encodeDataMatrix(testsupport::randomUin(rng), rect ? SymbolSize::Rect8x32 : SymbolSize::Square14);
    Scene s;
    s.symbol = testsupport::makeScene(*matrix, {641.3f, 357.6f}, rect ? 7.0 : 9.0, 17.0 * CV_PI / 180.0);
    s.frame = cv::Mat(kH, kW, CV_8UC3, cv::Scalar::all(128));
    testsupport::drawScene(s.frame, s.symbol);
    s.det = testsupport::perfectDetection(s.symbol, 0.95f);
    return s;
}

void runFrames(benchmark::State& state, pipeline::DetectorPipeline& p, const Scene& s, const json& cfg) {
    Frame f;
    f.image = std::make_shared<const cv::Mat>(s.frame);
    int valid = 0, chain = 0;
    for (auto _ : state) {
        auto r = p.process(f, cfg);
        valid += r->valid ? 1 : 0;
        chain += r->aligned_front && r->aligned_front->finish.empty() ? 1 : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["valid"] = double(valid) / double(state.iterations());
    state.counters["chain_ran"] = double(chain) / double(state.iterations());
}

void BM_FramePipelineFakes(benchmark::State& state) {
    const bool rect = state.range(0) != 0;
    const Scene s = makeScene(rect);
    int side = 0;
    const auto affine = testsupport::frontAffine(s.det, kW, kH, 0.7, side);
    testsupport::ScriptedAngleDetector::Log detLog;
    testsupport::FakeConstellationModel::Log modelLog;
    auto model = std::make_unique<testsupport::FakeConstellationModel>(
        testsupport::FakeConstellationModel::standardFields(), &modelLog);
    const testsupport::SymbolScene symbol = s.symbol;
    model->render = [symbol, affine](const cv::Mat& crop) {
        return testsupport::renderSceneHeatmap(symbol, affine, crop.cols, 152);
    };
    pipeline::DetectorPipeline p(
        std::make_unique<testsupport::ScriptedAngleDetector>(std::vector<yolo::AngleDetection>{s.det}, &detLog),
        std::move(model), nullptr, rect ? nullptr : std::make_shared<pipeline::GridSamplerPipeline>(), nullptr);
    const json cfg{{"presence_gate_enabled", false}, {"reg_refit_all_peaks", "replace"}};
    runFrames(state, p, s, cfg);
}
BENCHMARK(BM_FramePipelineFakes)->ArgName("rect")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FramePipelinePoolingModels(benchmark::State& state) {
    const bool rect = state.range(0) != 0;
    const Scene s = makeScene(rect);
    auto engine = std::make_shared<decoder::MicroUNetEngine>(testsupport::readTestModel("dec_square_pool"),
                                                             testsupport::readTestModel("dec_rect_pool"));
    auto mu16 = std::make_shared<decoder::MicroUNet16Engine>(testsupport::readTestModel("mu16_pool"));
    pipeline::DetectorPipeline p(
        std::make_unique<yolo::AngleDetector>(testsupport::readTestModel("angle_pool")),
        std::make_unique<localizer::FieldConstellationModel>(testsupport::readTestModel("cst_rect_pool"),
                                                             testsupport::readTestModel("cst_square_pool")),
        std::make_shared<pipeline::MicroUNetPipeline>(engine), std::make_shared<pipeline::GridSamplerPipeline>(),
        std::make_shared<pipeline::MicroUNet16Pipeline>(mu16));
    const json cfg{{"presence_gate_enabled", false}, {"aligned_det_conf", 0.0}, {"mu16_square_enabled", true},
                   {"reg_refit_all_peaks", "retry"}, {"mu_multi_orient", true}};
    runFrames(state, p, s, cfg);
}
BENCHMARK(BM_FramePipelinePoolingModels)->ArgName("rect")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
