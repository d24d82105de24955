/*
 * Loads the rect and square constellation networks into runtime sessions. Each must take one float
 * [1,1,H,W] input of fixed size and give float output, and its digest goes into the model id and
 * decides polarity capability. Callers select a field by the crop's shape with selectField. infer
 * then takes the band of H rows centred in the S x S crop, scales it to [0, 1], runs the selected
 * session with the cancel token and passes the logits to aligned::fieldLogitsToHeatmap. The mutex
 * serialises selectField and infer, which share the selection, the side and the input buffer.
 */
#include "localizer/model/field_constellation_model.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "foundation/sha256.h"
#include "localizer/aligned/aligned_geometry.h"
#include "models/ort_runtime.h"
#include "models/shipped_digests.h"

namespace orvel::localizer {

namespace {

constexpr char kTag[] = "FieldConstellationModel";

// Reads the whole file to hash it; an unreadable or empty file gives an empty digest, which listed
// never accepts, so such a field makes the model not polarity capable.
std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.empty()) return {};
    return update::sha256_hex(bytes.data(), bytes.size());
}

// The empty digest is rejected before the list is searched.
bool listed(const std::string& digest) {
    const auto& list = polarity_capable_constellation_sha256();
    return !digest.empty() && std::find(list.begin(), list.end(), digest) != list.end();
}

}  // namespace

// Function-local static: the list is copied from the shipped table on the first call, and that
// same vector is returned on every later call.
const std::vector<std::string>& polarity_capable_constellation_sha256() {
    static const std::vector<std::string> kExpected(shipped::kPolarityCapableConstellations.begin(),
                                                    shipped::kPolarityCapableConstellations.end());
    return kExpected;
}

// One environment slot for the whole class; every instance creates both of its sessions in it.
Ort::Env& FieldConstellationModel::global_env() {
    static OrtEnvSlot slot("orvel_field_constellation");
    return slot.get();
}

FieldConstellationModel::FieldConstellationModel(const std::vector<uint8_t>& rectBytes,
                                                 const std::vector<uint8_t>& squareBytes) {
    // Empty bytes are rejected before any hashing or session creation, and each digest is taken
    // from the same bytes its session is built from.
    if (rectBytes.empty() || squareBytes.empty())
        throw std::runtime_error(std::string(kTag) + ": model bytes are empty");
    rect_.sha256 = update::sha256_hex(rectBytes.data(), rectBytes.size());
    rect_.session =
        std::make_unique<Ort::Session>(global_env(), rectBytes.data(), rectBytes.size(), makeSessionOptions());
    square_.sha256 = update::sha256_hex(squareBytes.data(), squareBytes.size());
    square_.session =
        std::make_unique<Ort::Session>(global_env(), squareBytes.data(), squareBytes.size(), makeSessionOptions());
    // init runs rect then square, and id_ grows in that order, so modelId reads rect digest, "+",
    // square digest.
    init(rect_, "rect");
    init(square_, "square");
}

FieldConstellationModel::FieldConstellationModel(const std::string& rectPath, const std::string& squarePath) {
    // Digests are taken from the files before the sessions read them; a file that cannot be read
    // leaves its digest empty.
    rect_.sha256 = fileDigest(rectPath);
    square_.sha256 = fileDigest(squarePath);
    rect_.session = std::make_unique<Ort::Session>(global_env(), rectPath.c_str(), makeSessionOptions());
    square_.session = std::make_unique<Ort::Session>(global_env(), squarePath.c_str(), makeSessionOptions());
    init(rect_, "rect");
    init(square_, "square");
}

FieldConstellationModel::~FieldConstellationModel() = default;

void FieldConstellationModel::init(Input& field, const std::string& kind) {
    Ort::Session& session = *field.session;
    const std::string shapeError =
        std::string(kTag) + "(" + kind + "): ожидается вход [1,1,H,W] с фиксированными H,W";
    // Only input 0 and output 0 are used, so a model lacking either cannot be fed or read.
    if (session.GetInputCount() == 0 || session.GetOutputCount() == 0) throw std::runtime_error(shapeError);
    const Ort::TypeInfo inInfo = session.GetInputTypeInfo(0);
    if (inInfo.GetONNXType() != ONNX_TYPE_TENSOR) throw std::runtime_error(shapeError);
    const auto inTensor = inInfo.GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> dims = inTensor.GetShape();
    // The batch dimension may be symbolic: one crop is fed at a time.
    if (dims.size() != 4 || dims[1] != 1 || dims[2] <= 0 || dims[3] <= 0) throw std::runtime_error(shapeError);
    // The crop is fed as floats and the logits are read as floats in place.
    if (inTensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error(std::string(kTag) + "(" + kind + "): вход должен быть float");
    const Ort::TypeInfo outInfo = session.GetOutputTypeInfo(0);
    if (outInfo.GetONNXType() != ONNX_TYPE_TENSOR ||
        outInfo.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error(std::string(kTag) + "(" + kind + "): выход должен быть float");

    // dims is [n, 1, H, W], so index 3 is the width and index 2 the height; for the rect field
    // that is 360 x 152.
    field.width = static_cast<int>(dims[3]);
    field.height = static_cast<int>(dims[2]);
    Ort::AllocatorWithDefaultOptions alloc;
    // The allocated name is freed at the end of the statement, so it is copied into a std::string
    // that stays valid for Run.
    field.inputName = session.GetInputNameAllocated(0, alloc).get();
    field.outputName = session.GetOutputNameAllocated(0, alloc).get();
    // If the rect digest is empty, id_ is still empty when the square arrives, so the id becomes
    // the square's digest alone with no "+".
    id_ = id_.empty() ? field.sha256 : id_ + "+" + field.sha256;

    // Rect must be wider than tall and square must be square, which also keeps the two input
    // shapes distinct, so selectField can never match both.
    const bool fits = kind == "rect" ? field.height < field.width : field.width == field.height;
    if (!fits)
        throw std::runtime_error(std::string(kTag) + ": вход " + kind + " " + std::to_string(field.width) + "x" +
                                 std::to_string(field.height) + " не похож на поле " + kind);
}

bool FieldConstellationModel::selectField(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    // side_ takes the input width, which infer later demands as the crop side: a 360 x 152 request
    // selects rect with side 360.
    if (width == rect_.width && height == rect_.height) {
        selected_ = 0;
        side_ = width;
        return true;
    }
    if (width == square_.width && height == square_.height) {
        selected_ = 1;
        side_ = width;
        return true;
    }
    // A failed match clears the selection, so a later infer throws instead of running the
    // previously selected field.
    selected_ = -1;
    side_ = 0;
    return false;
}

Heatmap FieldConstellationModel::infer(const cv::Mat& crop) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (selected_ < 0) throw std::runtime_error(std::string(kTag) + ": вход не выбран (selectField)");
    Input& field = selected_ == 0 ? rect_ : square_;

    // Anything but 8-bit grey or BGR would be read as bytes it does not hold.
    if (crop.type() != CV_8UC1 && crop.type() != CV_8UC3)
        throw std::runtime_error(std::string(kTag) + ": кроп типа " + std::to_string(crop.type()) +
                                 ", ожидается CV_8UC1 или CV_8UC3");
    cv::Mat gray = crop;
    // A grey crop is used in place without copying; a BGR crop is converted into a new grey image.
    if (crop.channels() == 3) cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);

    const int S = side_;
    if (gray.cols != S || gray.rows != S)
        throw std::runtime_error(std::string(kTag) + ": кроп " + std::to_string(gray.cols) + "x" +
                                 std::to_string(gray.rows) + " != кадр' " + std::to_string(S));
    const int W = field.width;
    const int H = field.height;
    // off is the band's first crop row, centred vertically: rect S = 360, H = 152 gives off = 104
    // and rows 104 to 255, while square gives 0. An even off keeps the band on whole heatmap rows,
    // since each cell spans two crop rows; W equals S by selectField.
    const int off = (S - H) / 2;
    if (W != S || off < 0 || off % 2 != 0)
        throw std::runtime_error(std::string(kTag) + ": поле не ложится в кадр'");

    // buffer_ keeps its storage between calls; each byte is divided by 255, so 0..255 maps to
    // 0..1.
    buffer_.resize(std::size_t(W) * H);
    for (int y = 0; y < H; ++y) {
        const uint8_t* px = gray.ptr<uint8_t>(off + y);
        float* dst = buffer_.data() + std::size_t(y) * W;
        for (int x = 0; x < W; ++x) dst[x] = float(px[x]) / 255.0f;
    }

    const std::array<int64_t, 4> shape{1, 1, H, W};
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor wraps buffer_ without copying, so the buffer must stay untouched until Run
    // returns, which the mutex held for the whole call ensures.
    Ort::Value input = Ort::Value::CreateTensor<float>(mem, buffer_.data(), buffer_.size(), shape.data(), 4);
    const char* inNames[] = {field.inputName.c_str()};
    const char* outNames[] = {field.outputName.c_str()};
    // Run goes through runWithCancelHook with the current token, so cancellation can abort it
    // while it runs.
    std::vector<Ort::Value> outputs = runWithCancelHook(cancelToken_, [&](Ort::RunOptions& options) {
        return field.session->Run(options, inNames, &input, 1, outNames, 1);
    });

    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> out = info.GetShape();
    // fieldLogitsToHeatmap reads ch planes of h x w floats: a rank below 4 or an empty
    // batch has no such planes to read.
    if (out.size() < 4)
        throw std::runtime_error(std::string(kTag) + ": выход ранга " + std::to_string(out.size()) +
                                 ", ожидается [n,ch,h,w]");
    if (out[0] < 1) throw std::runtime_error(std::string(kTag) + ": выход без кадров (n = 0)");
    // The output must be exactly half the input on both axes, for rect 76 x 180 logits from 152 x
    // 360, matching stride() = 2.
    if (2 * out[2] != H || 2 * out[3] != W) throw std::runtime_error(std::string(kTag) + ": stride != 2");
    // Only the leading ch x h x w floats, the first batch item, are read, and the heatmap covers
    // the whole S x S frame, not just the band.
    return aligned::fieldLogitsToHeatmap(outputs[0].GetTensorData<float>(), static_cast<int>(out[1]), W, H, S);
}

void FieldConstellationModel::setCancelToken(CancelToken* token) { cancelToken_ = token; }

// Read without the mutex; it is whatever the last selectField set.
int FieldConstellationModel::frameSide() { return side_; }

int FieldConstellationModel::stride() { return 2; }

const std::string& FieldConstellationModel::modelId() { return id_; }

// Both fields must be listed, and a field whose digest is empty never is.
bool FieldConstellationModel::polarityCapable() const { return listed(rect_.sha256) && listed(square_.sha256); }

Heatmap FieldConstellationModel::fieldLogitsToHeatmap(const float* logits, int channels, int fieldWidth,
                                                      int fieldHeight, int frameSide) {
    return aligned::fieldLogitsToHeatmap(logits, channels, fieldWidth, fieldHeight, frameSide);
}

}  // namespace orvel::localizer
