// infer of each decoder engine on the networks the scanner ships (models/):
// what one read costs the pipeline worker. Compare with decoder_bench, whose
// near-empty test networks give the engines' own overhead.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "support/paths/paths.h"

namespace {

std::vector<std::uint8_t> shipped(const std::string& name) {
    std::ifstream f(orvel::testsupport::sourceDir() + "/models/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

cv::Mat randomGray(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC1);
    cv::RNG(3).fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// arg 0: square 112 x 112, 1: rect 64 x 256; arg 1: 0 ONNX Runtime, 1 KNET twin.
void BM_ShippedMicroUNet(benchmark::State& state) {
    const bool rect = state.range(0) != 0, knet = state.range(1) != 0;
    const std::string ext = knet ? ".knet" : ".onnx";
    auto sq = shipped("dm_decoder_square_microunet" + ext);
    auto rc = shipped("dm_decoder_rect_microunet" + ext);
    if (sq.empty() || rc.empty()) {
        state.SkipWithError("shipped decoder models missing");
        return;
    }
    orvel::decoder::MicroUNetEngine e(std::move(sq), std::move(rc));
    const cv::Mat crop = rect ? randomGray(64, 256) : randomGray(112, 112);
    const std::string cls = rect ? "dm_rect" : "dm_square";
    for (auto _ : state) benchmark::DoNotOptimize(e.infer(crop, cls, nullptr));
}
BENCHMARK(BM_ShippedMicroUNet)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"rect", "knet"})
    ->Unit(benchmark::kMicrosecond);

void BM_ShippedMicroUNet16(benchmark::State& state) {
    auto bytes = shipped("dm_aligned_decoder_square_microunet16_ml.onnx");
    if (bytes.empty()) {
        state.SkipWithError("shipped 16-module model missing");
        return;
    }
    orvel::decoder::MicroUNet16Engine e(std::move(bytes));
    const cv::Mat crop = randomGray(128, 128);
    for (auto _ : state) benchmark::DoNotOptimize(e.infer(crop));
}
BENCHMARK(BM_ShippedMicroUNet16)->Unit(benchmark::kMicrosecond);

}  // namespace
