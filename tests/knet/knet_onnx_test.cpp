// The converted networks (test networks and the shipped decoder twins) give
// what ONNX Runtime gives for the ONNX originals.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "knet/knet.h"
#include "support/paths/paths.h"

namespace orvel::knet {
namespace {

// A missing or unreadable file yields an empty vector, because the failed stream's iterator equals
// the end iterator at once.
std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct OrtResult {
    std::vector<int64_t> dims;
    std::vector<float> data;
};

// Runs the ONNX model at path on one input and returns the first output's shape and values. A new
// session is built from the file bytes on every call, with one intra-op thread. The static Env is
// shared by all calls. Only input 0 and output 0 are used, so the models are expected to have one
// of each.
OrtResult runOrt(const std::string& path, const Tensor& input) {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "knet_onnx_test");
    const std::vector<char> bytes = readFile(path);
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, bytes.data(), bytes.size(), options);
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // CreateTensor needs a non-const pointer and wraps this buffer in place, so the copy must stay
    // alive until Run returns.
    std::vector<float> data = input.data;
    Ort::Value value = Ort::Value::CreateTensor<float>(mem, data.data(), data.size(), input.dims.data(),
                                                       input.dims.size());
    Ort::AllocatorWithDefaultOptions alloc;
    const auto inName = session.GetInputNameAllocated(0, alloc);
    const auto outName = session.GetOutputNameAllocated(0, alloc);
    const char* inNames[] = {inName.get()};
    const char* outNames[] = {outName.get()};
    auto out = session.Run(Ort::RunOptions{nullptr}, inNames, &value, 1, outNames, 1);
    const auto info = out[0].GetTensorTypeAndShapeInfo();
    const float* y = out[0].GetTensorData<float>();
    // The output values are copied into the result before out, which owns them, goes out of scope.
    return {info.GetShape(), std::vector<float>(y, y + info.GetElementCount())};
}

class KnetAgainstOrt : public testing::TestWithParam<const char*> {};

// Loads the converted .knet network, runs it on random input, and compares each output value with
// ONNX Runtime's result for the matching .onnx file.
TEST_P(KnetAgainstOrt, AgreesWithinTolerance) {
    const std::string base = testsupport::sourceDir() + "/" + GetParam();
    const KnetEngine engine(base + ".knet");
    ASSERT_EQ(engine.inputDims.size(), 4u);
    Tensor input{engine.inputDims, {}};
    // The fixed seed makes the input, and so any failure, repeatable.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(0.f, 1.f);
    // One plane of dims[2] * dims[3] values is drawn.
    input.data.resize(static_cast<size_t>(input.dims[2] * input.dims[3]));
    for (float& v : input.data) v = dist(rng);

    const Tensor got = engine.run(input);
    const OrtResult want = runOrt(base + ".onnx", input);
    ASSERT_EQ(got.dims, want.dims);
    ASSERT_EQ(got.dims, engine.outputDims);
    ASSERT_EQ(got.data.size(), want.data.size());
    double maxAbs = 0;
    for (size_t i = 0; i < got.data.size(); ++i) {
        // The tolerance is relative above magnitude 1: a wanted 0.3 allows 1e-4, and a wanted 250
        // allows 0.025.
        ASSERT_NEAR(got.data[i], want.data[i], 1e-4 * std::max(1.0, std::abs(static_cast<double>(want.data[i]))))
            << "output " << i;
        maxAbs = std::max(maxAbs, std::abs(static_cast<double>(want.data[i])));
    }
    EXPECT_GT(maxAbs, 0.1);  // a network that outputs zeros would prove nothing
}

INSTANTIATE_TEST_SUITE_P(Networks, KnetAgainstOrt,
                         testing::Values("tests/data/knet/knet_small", "tests/data/knet/knet_micro_unet",
                                         "models/dm_decoder_square_microunet", "models/dm_decoder_rect_microunet"));

// One engine shared by threads: one run holds the planned buffers, the
// others are interpreted; every answer is the same.
TEST(KnetShared, ConcurrentRunsAgree) {
    const KnetEngine engine(testsupport::sourceDir() + "/models/dm_decoder_rect_microunet.knet");
    // 64 * 256 values, one plane of the rect decoder's input.
    Tensor input{engine.inputDims, std::vector<float>(64 * 256)};
    // A fixed pattern i % 251 / 251, in [0, 1), so no random generator is shared between threads.
    for (size_t i = 0; i < input.data.size(); ++i) input.data[i] = static_cast<float>(i % 251) / 251.f;
    // The reference comes from one run before any threads start.
    const Tensor want = engine.run(input);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < 20; ++r)
                if (engine.run(input).data != want.data) ++mismatches[t];
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace orvel::knet
