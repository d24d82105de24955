// infer of each network engine on its pooling test model: the engine's own cost
// (input conversion, tensor set-up, the runtime's or KNET's overhead, result rows)
// plus a network that does almost nothing. Compare with shipped_models_decoder_bench
// on the trained networks: the difference is the network itself.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "localizer/model/field_constellation_model.h"
#include "support/testmodels/test_models.h"

namespace {

using orvel::testsupport::readTestModel;
using orvel::testsupport::readTestModelFile;

cv::Mat randomGray(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC1);
    cv::RNG rng(3);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// arg 0: square crop 112 x 112, 1: rect crop 64 x 256; ONNX Runtime sessions with presence.
void BM_MicroUNetOnnx(benchmark::State& state) {
    const bool rect = state.range(0) != 0;
    orvel::decoder::MicroUNetEngine e(readTestModel("dec_square_pool_presence"),
                                      readTestModel("dec_rect_pool_presence"));
    const cv::Mat crop = rect ? randomGray(64, 256) : randomGray(112, 112);
    const std::string cls = rect ? "dm_rect" : "dm_square";
    float presence = 0.0f;
    for (auto _ : state) benchmark::DoNotOptimize(e.infer(crop, cls, &presence));
}
BENCHMARK(BM_MicroUNetOnnx)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same decoders as KNET containers.
void BM_MicroUNetKnet(benchmark::State& state) {
    const bool rect = state.range(0) != 0;
    orvel::decoder::MicroUNetEngine e(readTestModelFile("knet_dec_square_pool.knet"),
                                      readTestModelFile("knet_dec_rect_pool.knet"));
    const cv::Mat crop = rect ? randomGray(64, 256) : randomGray(112, 112);
    const std::string cls = rect ? "dm_rect" : "dm_square";
    for (auto _ : state) benchmark::DoNotOptimize(e.infer(crop, cls));
}
BENCHMARK(BM_MicroUNetKnet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MicroUNet16(benchmark::State& state) {
    orvel::decoder::MicroUNet16Engine e(readTestModel("mu16_pool"));
    const cv::Mat crop = randomGray(128, 128);
    for (auto _ : state) benchmark::DoNotOptimize(e.infer(crop));
}
BENCHMARK(BM_MicroUNet16)->Unit(benchmark::kMicrosecond);

// arg 0: square field on a 152 x 152 grey crop, 1: rect field on a 360 x 360 BGR crop
// (the aligned front's warp gives colour).
void BM_FieldConstellation(benchmark::State& state) {
    const bool rect = state.range(0) != 0;
    orvel::localizer::FieldConstellationModel m(readTestModel("cst_rect_pool"), readTestModel("cst_square_pool"));
    m.selectField(rect ? 360 : 152, 152);
    cv::Mat crop;
    if (rect) {
        crop.create(360, 360, CV_8UC3);
        cv::RNG(5).fill(crop, cv::RNG::UNIFORM, 0, 256);
    } else {
        crop = randomGray(152, 152);
    }
    for (auto _ : state) benchmark::DoNotOptimize(m.infer(crop));
}
BENCHMARK(BM_FieldConstellation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
