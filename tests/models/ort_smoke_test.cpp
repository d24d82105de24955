// Fails when the ONNX Runtime library or headers are broken or mismatched.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <fstream>
#include <iterator>
#include <vector>
#include "support/paths/paths.h"

TEST(OrtSmoke, RunsATinyModelFromMemory) {
    std::ifstream in(orvel::testsupport::testDataDir() + "/models/smoke_add.onnx", std::ios::binary);
    ASSERT_TRUE(in) << "missing test model";
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // A plain environment and single-threaded options, built without the project's helpers, so a
    // failure here involves only the runtime and the model.
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "orvel_smoke");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, bytes.data(), bytes.size(), options);

    std::array<float, 4> input{1.f, 2.f, 3.f, -4.f};
    std::array<int64_t, 2> shape{1, 4};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(),
                                                        shape.data(), shape.size());
    const char* inNames[] = {"input"};
    const char* outNames[] = {"output"};
    // Ort::RunOptions{nullptr} passes an empty handle, so the run uses default run options.
    auto out = session.Run(Ort::RunOptions{nullptr}, inNames, &tensor, 1, outNames, 1);
    ASSERT_EQ(out.size(), 1u);
    const float* y = out[0].GetTensorData<float>();
    // Each output is its input plus one: 1, 2, 3 and -4 become 2, 3, 4 and -3.
    EXPECT_FLOAT_EQ(y[0], 2.f);
    EXPECT_FLOAT_EQ(y[1], 3.f);
    EXPECT_FLOAT_EQ(y[2], 4.f);
    EXPECT_FLOAT_EQ(y[3], -3.f);
}
