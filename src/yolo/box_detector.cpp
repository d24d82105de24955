/*
 * Finds one symbol box in a centred search region of a frame. SearchRegion::centered chooses the
 * region. The constructors build a session, and init_from_session settles the input size S, the
 * buffer and the input and output names. detect, under the model's mutex, letterboxes the region
 * into the shared buffer, runs the session and checks the outputs. select_best_box then picks the
 * top candidate in network pixels, and letterbox_mapping with model_to_frame maps its corners back
 * into the frame.
 */
#include "yolo/box_detector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "models/ort_runtime.h"

namespace orvel::yolo {

namespace {

// Letterbox grey, as the detector was trained.
constexpr double kPadValue = 114.0;
// The single-precision value nearest 1/255, which the network's training pipeline multiplied by.
const float kInv255 = std::bit_cast<float>(0x3B808081u);

// Any fraction outside (0, 1] becomes 0.5. This includes NaN, since both comparisons fail for it.
float validFraction(float f) { return (f > 0.0f && f <= 1.0f) ? f : 0.5f; }

}  // namespace

// ------------------------------------------------------------------ helpers

SearchRegion SearchRegion::centered(int frameW, int frameH, float frac) { return centered(frameW, frameH, frac, frac); }

// Worked example: 1920 x 1080 at 0.5 gives w 960, h 540, x 480 and y 270. Sizes truncate toward
// zero, and an odd leftover places the region one pixel nearer the top-left.
SearchRegion SearchRegion::centered(int frameW, int frameH, float fracX, float fracY) {
    SearchRegion r;
    r.w = static_cast<int>(double(validFraction(fracX)) * frameW);
    r.h = static_cast<int>(double(validFraction(fracY)) * frameH);
    r.x = (frameW - r.w) / 2;
    r.y = (frameH - r.h) / 2;
    r.frameW = frameW;
    r.frameH = frameH;
    return r;
}

float compute_iou(const float* a, const float* b) {
    const float iw = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const float ih = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const float inter = iw * ih;
    const float uni = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
    // A zero or negative union, from degenerate boxes, returns 0 instead of dividing.
    if (uni <= 0.0f) return 0.0f;
    return inter / uni;
}

std::optional<DetBox> select_best_box(const float* boxes, const float* scores, int N, int K,
                                      float confThreshold, float /*iouThreshold*/, float scale) {
    if (!boxes || !scores || N <= 0 || K <= 0) return std::nullopt;
    std::optional<DetBox> best;
    for (int i = 0; i < N; ++i) {
        const float* s = scores + std::size_t(i) * K;
        // Each candidate competes only with its best class; one scoring 0.3 and 0.8 enters as
        // class 1 at 0.8.
        const int cls = int(std::max_element(s, s + K) - s);
        const float score = s[cls];
        // Written so that a NaN score never becomes a candidate.
        if (!(score >= confThreshold)) continue;
        if (best && !(score > best->score)) continue;  // ties: the lowest index stays
        const float* b = boxes + std::size_t(i) * 4;
        // scale turns the normalised corners into network pixels; detect passes S.
        best = DetBox{b[0] * scale, b[1] * scale, b[2] * scale, b[3] * scale, score, cls};
    }
    return best;
}

// w and h must be above 0 because they are divisors; detect calls this only after preprocess has
// refused empty regions. Worked example: 640 x 480 into 320 gives scale 0.5, a 320 x 240 image,
// padX 0 and padY 40.
LetterboxMapping letterbox_mapping(int w, int h, int dst) {
    LetterboxMapping m;
    m.scale = std::min(double(dst) / w, double(dst) / h);
    // std::round sends halves away from zero, the same as preprocess, so both compute the same
    // resized size.
    const double nw = std::round(w * m.scale);
    const double nh = std::round(h * m.scale);
    // The padding is the exact half and may end in .5, while preprocess places the image at the
    // integer part of that half.
    m.padX = (dst - nw) * 0.5;
    m.padY = (dst - nh) * 0.5;
    return m;
}

// Worked example: px 160 with padX 0, scale 0.5 and region.x 480 gives 480 + 160 / 0.5 = 800.
cv::Point2d model_to_frame(double px, double py, const SearchRegion& region, double scale, double padX,
                           double padY) {
    return {region.x + (px - padX) / scale, region.y + (py - padY) / scale};
}

// ------------------------------------------------------------------- model

Ort::Env& DetectorModel::global_env() {
    // Built on the first call, with initialisation synchronised by the language, and shared by
    // every DetectorModel.
    static OrtEnvSlot slot("orvel_detector");
    return slot.get();
}

DetectorModel::DetectorModel(const std::string& path, int inputSizeOverride) {
    if (path.empty()) throw std::runtime_error("Detector model path is empty");
    Ort::SessionOptions options = makeSessionOptions();
    session_ = std::make_unique<Ort::Session>(global_env(), path.c_str(), options);
    init_from_session(inputSizeOverride);
}

DetectorModel::DetectorModel(const std::vector<uint8_t>& bytes, int inputSizeOverride) {
    if (bytes.empty()) throw std::runtime_error("Detector model bytes are empty");
    Ort::SessionOptions options = makeSessionOptions();
    session_ = std::make_unique<Ort::Session>(global_env(), bytes.data(), bytes.size(), options);
    init_from_session(inputSizeOverride);
}

DetectorModel::~DetectorModel() = default;

// session_ must already exist when this runs. Every failure throws, so no half-initialised model
// is ever returned.
void DetectorModel::init_from_session(int inputSizeOverride) {
    const std::size_t inputCount = session_->GetInputCount();
    if (inputCount == 0) throw std::runtime_error("Detector model has no inputs");
    std::size_t index = 0;
    // An input named "images" is preferred; without one, input 0 is used.
    for (std::size_t i = 0; i < inputCount; ++i) {
        if (std::string(session_->GetInputNameAllocated(i, allocator_).get()) == "images") {
            index = i;
            break;
        }
    }
    inputName_ = session_->GetInputNameAllocated(index, allocator_).get();

    const std::vector<int64_t> dims =
        session_->GetInputTypeInfo(index).GetTensorTypeAndShapeInfo().GetShape();
    if (dims.size() != 4)
        throw std::runtime_error("Detector: expected 4D input, got rank " + std::to_string(dims.size()));
    if (dims[1] != 3)
        throw std::runtime_error("Detector: expected 3-channel input, got C=" + std::to_string(dims[1]));

    // An override of at least 1 beats the model's height. A dynamic height (below 1) with no
    // override throws.
    int64_t s = 0;
    if (inputSizeOverride >= 1)
        s = inputSizeOverride;
    else if (dims[2] >= 1)
        s = dims[2];
    else
        throw std::runtime_error("Detector: dynamic input size and no override given");
    // Sizes are checked in 64 bits before the 3 x S x S buffer is allocated.
    if (s > kMaxInputSize)
        throw std::runtime_error("Detector: input size " + std::to_string(s) + " exceeds " +
                                 std::to_string(kMaxInputSize));
    // A fixed width must equal S because the buffer is square. A dynamic width is accepted and
    // takes S.
    if (dims[3] >= 1 && dims[3] != s)
        throw std::runtime_error("Detector: input width " + std::to_string(dims[3]) + " differs from input size " +
                                 std::to_string(s));
    inputSize_ = static_cast<int>(s);
    inputShape_ = {1, 3, s, s};
    inputBuffer_.assign(std::size_t(3) * std::size_t(s) * std::size_t(s), 0.0f);

    const std::size_t outputCount = session_->GetOutputCount();
    if (outputCount < 2)
        throw std::runtime_error("Detector needs 2 outputs (boxes_norm, scores), got " + std::to_string(outputCount));
    bool haveBoxes = false, haveScores = false;
    // Outputs are matched by name, so their order in the model does not matter. The first of each
    // name wins, and any extra outputs are ignored.
    for (std::size_t i = 0; i < outputCount; ++i) {
        const std::string name = session_->GetOutputNameAllocated(i, allocator_).get();
        if (name == "boxes_norm" && !haveBoxes) {
            boxesName_ = name;
            haveBoxes = true;
        } else if (name == "scores" && !haveScores) {
            scoresName_ = name;
            haveScores = true;
        }
    }
    if (!haveBoxes) throw std::runtime_error("Detector output 'boxes_norm' not found");
    if (!haveScores) throw std::runtime_error("Detector output 'scores' not found");

    // These raw pointers point into the member strings and stay valid only while those strings are
    // unchanged. The class forbids copying, which would carry them into another object.
    inputNames_ = {inputName_.c_str()};
    outputNames_ = {boxesName_.c_str(), scoresName_.c_str()};
}

void DetectorModel::setCancelToken(CancelToken* token) {
    // Taking the detect lock means the token cannot change partway through a run.
    std::lock_guard<std::mutex> lock(mu_);
    token_ = token;
}

void DetectorModel::preprocess(const cv::Mat& frame, const SearchRegion& region) {
    if (frame.depth() != CV_8U) throw std::runtime_error("Detector: frame must have 8-bit channels");
    if (region.w <= 0 || region.h <= 0) throw std::runtime_error("Detector: search region is empty");
    const cv::Mat roi = frame(region.rect());

    const int S = inputSize_;
    const double scale = std::min(double(S) / region.w, double(S) / region.h);
    const int nw = static_cast<int>(std::round(region.w * scale));
    const int nh = static_cast<int>(std::round(region.h * scale));
    cv::Mat resized;
    cv::resize(roi, resized, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
    // An odd leftover goes to the bottom and right: with S 320 and nh 241, top is 39 and bottom is
    // 40.
    const int top = (S - nh) / 2;
    const int left = (S - nw) / 2;
    cv::Mat boxed;
    cv::copyMakeBorder(resized, boxed, top, S - nh - top, left, S - nw - left, cv::BORDER_CONSTANT,
                       cv::Scalar::all(kPadValue));
    // The loop below walks one pointer across all S x S pixels, which needs rows stored without
    // gaps.
    if (!boxed.isContinuous()) boxed = boxed.clone();
    const int ch = boxed.channels();
    // One- or two-channel frames are refused here. A fourth channel, such as BGRA alpha, is
    // skipped by the ch stride.
    if (ch < 3) throw std::runtime_error("Detector: letterboxed image has < 3 channels");

    const std::size_t plane = std::size_t(S) * S;
    float* r = inputBuffer_.data();
    float* g = r + plane;
    float* b = g + plane;
    const uint8_t* px = boxed.ptr<uint8_t>(0);
    for (std::size_t i = 0; i < plane; ++i, px += ch) {
        // Bytes are B, G, R in memory, so the R plane reads offset 2.
        r[i] = px[2] * kInv255;
        g[i] = px[1] * kInv255;
        b[i] = px[0] * kInv255;
    }
}

std::optional<DetBox> DetectorModel::detect(const cv::Mat& frame, const SearchRegion& region, float confThreshold,
                                            float iouThreshold) {
    // The tensor wraps inputBuffer_ without copying it, so this lock must cover preprocessing, the
    // run and the reading of the outputs.
    std::lock_guard<std::mutex> lock(mu_);
    preprocess(frame, region);

    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, inputBuffer_.data(), inputBuffer_.size(),
                                                        inputShape_.data(), inputShape_.size());
    std::vector<Ort::Value> outputs = runWithCancelHook(token_, [&](Ort::RunOptions& options) {
        // outputNames_ lists boxes then scores, so outputs[0] is boxes and outputs[1] is scores.
        return session_->Run(options, inputNames_.data(), &tensor, 1, outputNames_.data(), 2);
    });

    const auto boxInfo = outputs[0].GetTensorTypeAndShapeInfo();
    const auto scoreInfo = outputs[1].GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> bs = boxInfo.GetShape();
    const std::vector<int64_t> ss = scoreInfo.GetShape();
    // Shapes are [batch, N, ...]. N comes from dimension 1 and K from the last dimension of
    // scores.
    if (bs.size() != 3 || ss.size() != 3) throw std::runtime_error("Detector: unexpected output ranks");
    if (bs[1] != ss[1])
        throw std::runtime_error("Detector: boxes/scores N mismatch (" + std::to_string(bs[1]) + " vs " +
                                 std::to_string(ss[1]) + ")");
    if (bs[2] != 4) throw std::runtime_error("Detector: boxes trailing dim must be 4, got " + std::to_string(bs[2]));
    // Reading another element type as float would run past the output's buffer.
    if (boxInfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        scoreInfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error("Detector: outputs must be float");

    // preprocess keeps no mapping, so it is recomputed here from the region and S using the same
    // arithmetic.
    const LetterboxMapping mapping = letterbox_mapping(region.w, region.h, inputSize_);
    const auto best = select_best_box(outputs[0].GetTensorData<float>(), outputs[1].GetTensorData<float>(),
                                      int(bs[1]), int(ss[2]), confThreshold, iouThreshold, float(inputSize_));
    // If no candidate reaches confThreshold, the result is nullopt. Otherwise score and classId
    // pass through unchanged and only the corners are converted.
    if (!best) return std::nullopt;
    DetBox out = *best;
    const cv::Point2d p1 = model_to_frame(best->x1, best->y1, region, mapping.scale, mapping.padX, mapping.padY);
    const cv::Point2d p2 = model_to_frame(best->x2, best->y2, region, mapping.scale, mapping.padX, mapping.padY);
    out.x1 = float(p1.x);
    out.y1 = float(p1.y);
    out.x2 = float(p2.x);
    out.y2 = float(p2.y);
    return out;
}

}  // namespace orvel::yolo
