#pragma once
// The 16-module decoder: a grey 128 x 128 crop of the square symbol in, a 16 x 16
// grid of raw per-module logits out (the 14 x 14 symbol and one module of quiet
// zone on every side). One ONNX Runtime session; no KNET form.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "models/cancel.h"

namespace orvel::decoder {

// The engine; serialises its infer calls, neither copyable nor movable.
class MicroUNet16Engine {
public:
    // Input and output sides of the fixed tensor contract.
    static constexpr int kInputSide = 128;
    static constexpr int kOutputSide = 16;

    // Builds the session from a model file.
    explicit MicroUNet16Engine(const std::string& path);
    // Builds the session from model bytes held in memory (the application's form).
    explicit MicroUNet16Engine(std::vector<uint8_t> bytes);
    ~MicroUNet16Engine();
    MicroUNet16Engine(const MicroUNet16Engine&) = delete;
    MicroUNet16Engine& operator=(const MicroUNet16Engine&) = delete;

    // 16 rows of 16 raw logits for an 8-bit grey 128 x 128 crop; cancellable.
    std::vector<std::vector<float>> infer(const cv::Mat& image);
    // Token whose cancellation aborts later infer calls; may be null.
    void setCancelToken(CancelToken* token);

    // The engine class's process-wide runtime environment ("orvel_microunet16_spike").
    static Ort::Env& global_env();

private:
    void validate();

    std::unique_ptr<Ort::Session> session_;
    std::vector<float> input_;   // 128 x 128
    std::vector<float> output_;  // 16 x 16
    std::mutex mu_;              // serialises infer: the buffers are shared
    CancelToken* token_ = nullptr;
};

}  // namespace orvel::decoder
