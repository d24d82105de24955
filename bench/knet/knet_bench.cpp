// KnetEngine::run against ONNX Runtime (one intra-op thread) on the
// decoder-sized test network: input 1 x 1 x 112 x 112, output 1 x 14 x 14,
// about 100k weights. Goal: KNET at least as fast as ONNX Runtime.
//
// The matrix kernel is chosen once per process, so run the binary twice:
//   build/bench/knet/knet_bench                 (AVX2 + FMA where present)
//   KNET_NO_AVX2= build/bench/knet/knet_bench   (SSE)
// The label of each KNET result names the kernel that ran.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "knet/kernels.h"
#include "knet/knet.h"

namespace {

const std::string kBase = std::string(ORVEL_TEST_DATA_DIR) + "/knet/knet_micro_unet";

std::vector<float> randomImage(size_t n) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(0.f, 1.f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

void BM_KnetRun(benchmark::State& state) {
    const orvel::knet::KnetEngine engine(kBase + ".knet");
    const orvel::knet::Tensor input{{1, 1, 112, 112}, randomImage(112 * 112)};
    for (auto _ : state) {
        orvel::knet::Tensor y = engine.run(input);
        benchmark::DoNotOptimize(y.data.data());
    }
    state.SetLabel(orvel::knet::avx2Enabled() ? "avx2" : "sse");
}
BENCHMARK(BM_KnetRun)->Unit(benchmark::kMicrosecond);

void BM_OrtRun(benchmark::State& state) {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "knet_bench");
    std::ifstream in(kBase + ".onnx", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    Ort::Session session(env, bytes.data(), bytes.size(), options);

    std::vector<float> image = randomImage(112 * 112);
    const std::vector<int64_t> shape{1, 1, 112, 112};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value input = Ort::Value::CreateTensor<float>(mem, image.data(), image.size(), shape.data(), shape.size());
    const char* inNames[] = {"input"};
    const char* outNames[] = {"logits"};
    for (auto _ : state) {
        auto out = session.Run(Ort::RunOptions{nullptr}, inNames, &input, 1, outNames, 1);
        benchmark::DoNotOptimize(out[0].GetTensorData<float>());
    }
}
BENCHMARK(BM_OrtRun)->Unit(benchmark::kMicrosecond);

}  // namespace
