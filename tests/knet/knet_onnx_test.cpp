// The converted test networks give what ONNX Runtime gives for the ONNX originals.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "knet/knet.h"

namespace orvel::knet {
namespace {

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct OrtResult {
    std::vector<int64_t> dims;
    std::vector<float> data;
};

OrtResult runOrt(const std::string& path, const Tensor& input) {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "knet_onnx_test");
    const std::vector<char> bytes = readFile(path);
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, bytes.data(), bytes.size(), options);
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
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
    return {info.GetShape(), std::vector<float>(y, y + info.GetElementCount())};
}

class KnetAgainstOrt : public testing::TestWithParam<const char*> {};

TEST_P(KnetAgainstOrt, AgreesWithinTolerance) {
    const std::string base = std::string(ORVEL_TEST_DATA_DIR) + "/knet/" + GetParam();
    const KnetEngine engine(base + ".knet");
    ASSERT_EQ(engine.inputDims.size(), 4u);
    Tensor input{engine.inputDims, {}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(0.f, 1.f);
    input.data.resize(static_cast<size_t>(input.dims[2] * input.dims[3]));
    for (float& v : input.data) v = dist(rng);

    const Tensor got = engine.run(input);
    const OrtResult want = runOrt(base + ".onnx", input);
    ASSERT_EQ(got.dims, want.dims);
    ASSERT_EQ(got.dims, engine.outputDims);
    ASSERT_EQ(got.data.size(), want.data.size());
    double maxAbs = 0;
    for (size_t i = 0; i < got.data.size(); ++i) {
        ASSERT_NEAR(got.data[i], want.data[i], 1e-4 * std::max(1.0, std::abs(static_cast<double>(want.data[i]))))
            << "output " << i;
        maxAbs = std::max(maxAbs, std::abs(static_cast<double>(want.data[i])));
    }
    EXPECT_GT(maxAbs, 0.1);  // a network that outputs zeros would prove nothing
}

INSTANTIATE_TEST_SUITE_P(TestNetworks, KnetAgainstOrt, testing::Values("knet_small", "knet_micro_unet"));

}  // namespace
}  // namespace orvel::knet
