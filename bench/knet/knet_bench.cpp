// KnetEngine::run against ONNX Runtime (one intra-op thread) on the two micro
// U-Net decoder networks the scanner ships (models/*.knet and their .onnx
// twins), same input, one thread. At the end one table gives each network's
// medians and the ratio KNET / ONNX Runtime. Goal: at most 1.2 with AVX2 +
// FMA, at most 3 without.
//
// The KNET kernel is chosen once per process, so run the binary once per
// kernel, pinned to one core:
//   taskset -c 3 build/bench/knet/knet_bench                   (widest kernel)
//   KNET_NO_AVX512= taskset -c 3 build/bench/knet/knet_bench   (AVX2 + FMA)
//   KNET_NO_AVX2= taskset -c 3 build/bench/knet/knet_bench     (SSE, plain)
// ONNX Runtime picks its own kernels from the processor (AVX-512 where
// present) whatever these variables say.
// The default is 15 repetitions of at least 0.2 s each; the median is over
// the repetitions' mean times.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "knet/detail/conv_plan.h"
#include "knet/kernels.h"
#include "knet/knet.h"
#include "support/paths/paths.h"

namespace {

const char* const kNetworks[] = {"dm_decoder_square_microunet", "dm_decoder_rect_microunet"};

std::vector<char> readModel(const std::string& name) {
    std::ifstream in(orvel::testsupport::sourceDir() + "/models/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> randomImage(size_t n) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(0.f, 1.f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

const char* kernelName() {
    switch (orvel::knet::detail::kernelLanes()) {
    case 16: return "AVX-512";
    case 8: return "AVX2 + FMA";
    default: return "SSE (plain)";
    }
}

// arg 0: network index in kNetworks.
void BM_Knet(benchmark::State& state) {
    const std::vector<char> bytes = readModel(std::string(kNetworks[state.range(0)]) + ".knet");
    if (bytes.empty()) {
        state.SkipWithError("shipped KNET model missing");
        return;
    }
    const orvel::knet::KnetEngine engine(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto& d = engine.inputDims;
    const orvel::knet::Tensor input{d, randomImage(static_cast<size_t>(d[2] * d[3]))};
    for (auto _ : state) {
        orvel::knet::Tensor y = engine.run(input);
        benchmark::DoNotOptimize(y.data.data());
    }
    state.SetLabel(kernelName());
}

void BM_Ort(benchmark::State& state) {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "knet_bench");
    const std::vector<char> bytes = readModel(std::string(kNetworks[state.range(0)]) + ".onnx");
    if (bytes.empty()) {
        state.SkipWithError("shipped ONNX model missing");
        return;
    }
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    Ort::Session session(env, bytes.data(), bytes.size(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    const std::vector<int64_t> shape = session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    std::vector<float> image = randomImage(static_cast<size_t>(shape[2] * shape[3]));
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value input = Ort::Value::CreateTensor<float>(mem, image.data(), image.size(), shape.data(), shape.size());
    const auto inName = session.GetInputNameAllocated(0, alloc);
    const auto outName = session.GetOutputNameAllocated(0, alloc);
    const char* inNames[] = {inName.get()};
    const char* outNames[] = {outName.get()};
    for (auto _ : state) {
        auto out = session.Run(Ort::RunOptions{nullptr}, inNames, &input, 1, outNames, 1);
        benchmark::DoNotOptimize(out[0].GetTensorData<float>());
    }
}

void configure(benchmark::internal::Benchmark* b) {
    b->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_Knet)->Apply(configure);
BENCHMARK(BM_Ort)->Apply(configure);

// Prints what the console reporter prints and keeps each median for the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> medians;  // microseconds
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nKNET kernel: %s\n", kernelName());
    std::printf("%-30s %12s %12s %8s\n", "network", "KNET us", "ORT us", "ratio");
    for (int i = 0; i < 2; ++i) {
        const std::string arg = std::to_string(i);
        const auto k = reporter.medians.find("BM_Knet/" + arg);
        const auto o = reporter.medians.find("BM_Ort/" + arg);
        if (k == reporter.medians.end() || o == reporter.medians.end()) continue;
        std::printf("%-30s %12.1f %12.1f %8.2f\n", kNetworks[i], k->second, o->second, k->second / o->second);
    }
    return 0;
}
