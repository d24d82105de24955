/*
 * Wraps one ONNX Runtime session with a fixed tensor contract. Both constructors create the
 * session in a process-wide environment shared by every engine of the class. validate then refuses
 * any model whose input 0 and output 0 differ from float "input" [1,1,128,128] and float "output"
 * [1,16,16]. infer scales an 8-bit crop into the preallocated input buffer, runs the session under
 * the cancel hook with its output written straight into the preallocated output buffer, and copies
 * that out as rows; the mutex keeps concurrent calls off the shared buffers.
 */
#include "decoder/micro_unet16_engine.h"

#include <array>
#include <stdexcept>

#include "decoder/detail/tensor_checks.h"
#include "models/ort_runtime.h"

namespace orvel::decoder {

namespace {

// 16384 input floats and 256 output floats.
constexpr std::size_t kInputSize = std::size_t(MicroUNet16Engine::kInputSide) * MicroUNet16Engine::kInputSide;
constexpr std::size_t kOutputSize = std::size_t(MicroUNet16Engine::kOutputSide) * MicroUNet16Engine::kOutputSide;

}  // namespace

Ort::Env& MicroUNet16Engine::global_env() {
    // A function-local static, created on the first call and shared by every engine of this class.
    static OrtEnvSlot slot("orvel_microunet16_spike");
    return slot.get();
}

MicroUNet16Engine::MicroUNet16Engine(const std::string& path)
    : input_(kInputSize, 0.0f), output_(kOutputSize, 0.0f) {
    // Refused before ONNX Runtime is involved.
    if (path.empty()) throw std::runtime_error("mu16 model path is empty");
    try {
        Ort::Env& env = global_env();
        // ONNX Runtime exceptions are rethrown as runtime_error with a prefix; validate runs
        // outside the try, so its errors pass through unwrapped.
        session_ = std::make_unique<Ort::Session>(env, path.c_str(), makeSessionOptions());
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(std::string("mu16 ORT session creation failed: ") + e.what());
    }
    validate();
}

MicroUNet16Engine::MicroUNet16Engine(std::vector<uint8_t> bytes)
    : input_(kInputSize, 0.0f), output_(kOutputSize, 0.0f) {
    if (bytes.empty()) throw std::runtime_error("mu16 model bytes are empty");
    try {
        Ort::Env& env = global_env();
        session_ = std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), makeSessionOptions());
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(std::string("mu16 ORT session creation failed: ") + e.what());
    }
    validate();
}

MicroUNet16Engine::~MicroUNet16Engine() = default;

void MicroUNet16Engine::validate() {
    // A dynamic dimension reads as -1, so a model with a dynamic batch fails the comparison
    // against 1.
    const std::vector<int64_t> wantIn{1, 1, kInputSide, kInputSide};
    const std::vector<int64_t> wantOut{1, kOutputSide, kOutputSide};
    // Counts are checked before index 0 is read. Only the first input and output are examined.
    if (session_->GetInputCount() == 0 || session_->GetOutputCount() == 0)
        throw std::runtime_error("mu16 model shape must be [1,1,128,128] -> [1,16,16]");
    const detail::TensorDesc in = detail::inputDesc(*session_, 0);
    const detail::TensorDesc out = detail::outputDesc(*session_, 0);
    if (!in.isTensor || !out.isTensor || in.dims != wantIn || out.dims != wantOut)
        throw std::runtime_error("mu16 model shape must be [1,1,128,128] -> [1,16,16]");
    // The run feeds "input" and reads "output" as floats: a model that names or types
    // them otherwise is refused now instead of failing on every crop.
    if (in.name != "input")
        throw std::runtime_error("mu16 model input 0 is named '" + in.name + "', want 'input'");
    if (out.name != "output")
        throw std::runtime_error("mu16 model output 0 is named '" + out.name + "', want 'output'");
    if (in.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error("mu16 model input has element type " + detail::elementTypeName(in.type) +
                                 ", want float");
    if (out.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error("mu16 model output has element type " + detail::elementTypeName(out.type) +
                                 ", want float");
}

void MicroUNet16Engine::setCancelToken(CancelToken* token) { token_ = token; }

std::vector<std::vector<float>> MicroUNet16Engine::infer(const cv::Mat& image) {
    std::lock_guard<std::mutex> lock(mu_);
    // No resizing or conversion is done. Reading each row through ptr also handles Mats whose rows
    // are padded.
    if (image.type() != CV_8UC1 || image.rows != kInputSide || image.cols != kInputSide)
        throw std::runtime_error("mu16 infer requires CV_8UC1 128x128 input");

    for (int y = 0; y < kInputSide; ++y) {
        const uint8_t* px = image.ptr<uint8_t>(y);
        float* dst = input_.data() + std::size_t(y) * kInputSide;
        // Scales to 0..1: 255 gives 1.0 and 128 about 0.502.
        for (int x = 0; x < kInputSide; ++x) dst[x] = float(px[x]) / 255.0f;
    }

    static constexpr std::array<int64_t, 4> kInShape{1, 1, kInputSide, kInputSide};
    static constexpr std::array<int64_t, 3> kOutShape{1, kOutputSide, kOutputSide};
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // Both tensors wrap the member buffers without copying, so Run writes straight into output_;
    // this is why infer holds the mutex.
    Ort::Value inTensor =
        Ort::Value::CreateTensor<float>(mem, input_.data(), input_.size(), kInShape.data(), kInShape.size());
    Ort::Value outTensor =
        Ort::Value::CreateTensor<float>(mem, output_.data(), output_.size(), kOutShape.data(), kOutShape.size());
    const char* inNames[] = {"input"};
    const char* outNames[] = {"output"};
    // No check on entry: a token already set fires the hook as it is installed and
    // the run ends at once.
    runWithCancelHook(token_, [&](Ort::RunOptions& options) {
        try {
            session_->Run(options, inNames, &inTensor, 1, outNames, &outTensor, 1);
        } catch (const Ort::Exception& e) {
            // Failures inside the run get the same runtime_error wrapping as session creation.
            throw std::runtime_error(std::string("mu16 ORT inference failed: ") + e.what());
        }
    });

    std::vector<std::vector<float>> rows(kOutputSide);
    for (int r = 0; r < kOutputSide; ++r) {
        // Row r is taken from output_[r*16] onward, so row 2 starts at index 32.
        const float* src = output_.data() + std::size_t(r) * kOutputSide;
        rows[r].assign(src, src + kOutputSide);
    }
    return rows;
}

}  // namespace orvel::decoder
