/*
 * Turns one camera frame into a single symbol detection with a rotation angle. preprocess
 * letterboxes the frame's centred search region into the shared 256 x 256 planar RGB buffer and
 * returns the Letterbox mapping. AngleDetector::run, under its mutex, wraps that buffer as the
 * input tensor, runs the session, checks the three outputs, and passes them with the mapping to
 * postprocess. postprocess picks the top candidate, averages the angle features of candidates
 * overlapping it, decodes the angle for its class and maps its box back into frame pixels.
 */
#include "yolo/angle_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "localizer/aligned/aligned_geometry.h"
#include "models/ort_runtime.h"

namespace orvel::yolo {

namespace angle_head {

namespace {

// Letterbox grey, as the detector was trained.
constexpr int kPadValue = 114;
// Candidates below this score, or overlapping the best one less than this, do not vote on the angle.
constexpr float kMinVoteScore = 0.05f;
constexpr float kMinVoteIou = 0.5f;

// Nearest integer, ties to even, whatever the floating-point environment says.
double roundHalfEven(double v) {
    // Only an exact .5 fraction reaches the tie test. For example, 2.5 gives floor 2, which is
    // even, so 2; 3.5 gives 4; and -0.5 gives floor -1, which is odd, so 0.
    const double f = std::floor(v);
    const double diff = v - f;
    if (diff > 0.5) return f + 1.0;
    if (diff < 0.5) return f;
    return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

}  // namespace

// Worked example: a 640 x 480 region gives scale min(256/640, 256/480) = 0.4. The image is 256 x
// 192, with padX 0 and padY 32. The returned Letterbox is the only record of this mapping.
Letterbox preprocess(const cv::Mat& frame, double regionFrac, std::vector<float>& buffer) {
    const auto region = localizer::aligned::searchRegion(frame.cols, frame.rows, regionFrac);
    // An empty region would make the scale below divide by zero, so it is refused here.
    if (region.w <= 0 || region.h <= 0) {
        std::ostringstream msg;
        msg << "AngleDetector: search region is empty (frame " << frame.cols << "x" << frame.rows
            << ", fraction " << regionFrac << ")";
        throw std::runtime_error(msg.str());
    }
    const double scale = std::min(double(kInputSide) / region.w, double(kInputSide) / region.h);
    const int nw = static_cast<int>(roundHalfEven(region.w * scale));
    const int nh = static_cast<int>(roundHalfEven(region.h * scale));

    Letterbox lb;
    lb.scale = scale;
    lb.padX = (kInputSide - nw) * 0.5;
    lb.padY = (kInputSide - nh) * 0.5;
    lb.originX = region.x;
    lb.originY = region.y;

    cv::Mat resized;
    cv::resize(frame(cv::Rect(region.x, region.y, region.w, region.h)), resized, cv::Size(nw, nh), 0, 0,
               cv::INTER_LINEAR);
    cv::Mat canvas(kInputSide, kInputSide, CV_8UC3, cv::Scalar::all(kPadValue));
    // copyTo would silently reallocate a ROI of another type; the network wants BGR bytes.
    CV_Assert(resized.type() == canvas.type());
    // Integer division: with odd padding the image sits half a pixel up and left of padX/padY.
    resized.copyTo(canvas(cv::Rect((kInputSide - nw) / 2, (kInputSide - nh) / 2, nw, nh)));

    // Whatever size the caller's buffer had, it leaves as exactly 3 x 256 x 256.
    buffer.resize(kInputSize);
    const std::size_t plane = std::size_t(kInputSide) * kInputSide;
    float* r = buffer.data();
    float* g = r + plane;
    float* b = g + plane;
    // The CV_Assert above guarantees three interleaved bytes per pixel. These are stored B, G, R,
    // so offset 2 feeds the R plane, and each value is scaled into [0, 1].
    for (int y = 0; y < kInputSide; ++y) {
        const uint8_t* px = canvas.ptr<uint8_t>(y);
        const std::size_t row = std::size_t(y) * kInputSide;
        for (int x = 0; x < kInputSide; ++x) {
            r[row + x] = float(px[3 * x + 2]) / 255.0f;
            g[row + x] = float(px[3 * x + 1]) / 255.0f;
            b[row + x] = float(px[3 * x + 0]) / 255.0f;
        }
    }
    return lb;
}

AngleDetection postprocess(const float* boxes, const float* scores, const float* angles, int N, int K,
                           int A, const Letterbox& letterbox) {
    AngleDetection det;
    // No candidates or no classes returns the defaults: score 0, angle 0 and an empty box.
    if (K <= 0 || N <= 0) return det;

    std::vector<float> best(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) {
        const float* s = scores + std::size_t(i) * K;
        best[i] = *std::max_element(s, s + K);
    }
    // A strict comparison keeps the lowest index among equal best scores.
    int d = 0;
    for (int i = 1; i < N; ++i)
        if (best[i] > best[d]) d = i;

    const float side = float(kInputSide);
    // Boxes arrive normalised to [0, 1]. Multiplying by 256 puts them in network pixels, where
    // padX, padY and scale apply.
    auto netBox = [&](int i) {
        const float* v = boxes + std::size_t(i) * 4;
        return std::array<float, 4>{v[0] * side, v[1] * side, v[2] * side, v[3] * side};
    };
    const auto bd = netBox(d);
    const float areaD = (bd[2] - bd[0]) * (bd[3] - bd[1]);
    double sum = 0.0;
    std::vector<double> acc(static_cast<std::size_t>(std::max(A, 0)), 0.0);
    for (int i = 0; i < N; ++i) {
        const auto bi = netBox(i);
        const float iw = std::max(0.0f, std::min(bi[2], bd[2]) - std::max(bi[0], bd[0]));
        const float ih = std::max(0.0f, std::min(bi[3], bd[3]) - std::max(bi[1], bd[1]));
        const float inter = iw * ih;
        const float areaI = (bi[2] - bi[0]) * (bi[3] - bi[1]);
        // The tiny term stops two zero-area boxes from dividing zero by zero. Candidate d overlaps
        // itself with an IoU of about 1, so it votes whenever its own score passes.
        const float uni = areaI + areaD - inter + 1e-9f;
        const float iou = inter / uni;
        // The negated tests make a NaN IoU or score skip the candidate. Votes are weighted by
        // score, so a candidate at 0.9 counts three times as much as one at 0.3.
        if (!(iou >= kMinVoteIou) || !(best[i] >= kMinVoteScore)) continue;
        sum += best[i];
        for (int j = 0; j < A; ++j) acc[j] += angles[std::size_t(i) * A + j] * best[i];
    }
    std::vector<float> feat(acc.size(), 0.0f);
    // With no voters, sum is 0 and the 1e-9 floor leaves every feature 0, so the atan2(0, 0) below
    // yields an angle of 0.
    for (std::size_t j = 0; j < acc.size(); ++j) feat[j] = float(acc[j] / std::max(sum, 1e-9));

    det.score = best[d];
    // Class 0 is the 8 x 32 symbol, which repeats every half turn (sin and cos of 2θ);
    // the square repeats every quarter turn (4θ).
    bool useQuarter = false;
    // With a single class, isRect keeps its default true and the half-turn decode is used.
    if (K >= 2) {
        const float* s = scores + std::size_t(d) * K;
        const int cls = int(std::max_element(s, s + K) - s);
        det.isRect = cls == 0;
        useQuarter = cls != 0;
    }
    // atan2 lies in (-π, π], so a half-turn angle falls in (-π/2, π/2] and a quarter-turn angle in
    // (-π/4, π/4]. Fewer than six features leave the angle at 0.
    if (A > 5) det.angle = useQuarter ? std::atan2(feat[4], feat[5]) * 0.25 : std::atan2(feat[0], feat[1]) * 0.5;

    const float scale = float(letterbox.scale);
    const float padX = float(letterbox.padX);
    const float padY = float(letterbox.padY);
    const float ox = float(letterbox.originX);
    const float oy = float(letterbox.originY);
    // Undoes preprocess: subtract the padding, divide by scale, then add the region origin. For
    // example, network x 128 with padX 0, scale 0.4 and originX 100 gives 420.
    det.x1 = (bd[0] - padX) / scale + ox;
    det.y1 = (bd[1] - padY) / scale + oy;
    det.x2 = (bd[2] - padX) / scale + ox;
    det.y2 = (bd[3] - padY) / scale + oy;
    return det;
}

}  // namespace angle_head

namespace {

// An unopenable path throws here. An empty file reads as zero bytes and is then rejected by
// nonEmpty.
std::vector<uint8_t> readModelFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("AngleDetector: model not found: " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<uint8_t>& nonEmpty(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) throw std::runtime_error("AngleDetector: model bytes are empty");
    return bytes;
}

// The outputs as the run gave them, checked before any of their data is read.
struct OutputView {
    const float* data = nullptr;
    std::vector<int64_t> shape;
};

// index selects the role name for messages, so it must be 0, 1 or 2. Sizes are compared later, in
// run.
OutputView checkedOutput(const Ort::Value& v, int index) {
    static const char* const kRoles[] = {"boxes", "scores", "angle"};
    if (!v.IsTensor())
        throw std::runtime_error(std::string("AngleDetector: output ") + kRoles[index] + " is not a tensor");
    const auto info = v.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error(std::string("AngleDetector: output ") + kRoles[index] + " is not float");
    OutputView out;
    out.shape = info.GetShape();
    if (out.shape.size() != 3)
        throw std::runtime_error(std::string("AngleDetector: output ") + kRoles[index] + " has rank " +
                                 std::to_string(out.shape.size()) + ", expected 3");
    out.data = v.GetTensorData<float>();
    return out;
}

}  // namespace

// The function-local static is built on the first call, its initialisation synchronised by the
// language, and is shared by every AngleDetector.
Ort::Env& AngleDetector::global_env() {
    static OrtEnvSlot slot("orvel_angle_detector");
    return slot.get();
}

AngleDetector::AngleDetector(const std::string& path) : AngleDetector(readModelFile(path)) {}

AngleDetector::AngleDetector(const std::vector<uint8_t>& bytes) {
    nonEmpty(bytes);
    session_ = std::make_unique<Ort::Session>(global_env(), bytes.data(), bytes.size(), makeSessionOptions());
    init();
}

AngleDetector::~AngleDetector() = default;

void AngleDetector::init() {
    Ort::AllocatorWithDefaultOptions alloc;
    // The input is taken as position 0, whatever its name. The three outputs are taken by position
    // as boxes, scores, angle, which run relies on.
    inputName_ = session_->GetInputNameAllocated(0, alloc).get();
    if (session_->GetOutputCount() != 3)
        throw std::runtime_error("AngleDetector: ожидается 3 выхода (boxes_norm, scores, angle)");
    outputNames_.clear();
    for (std::size_t i = 0; i < 3; ++i) outputNames_.emplace_back(session_->GetOutputNameAllocated(i, alloc).get());
    input_.assign(angle_head::kInputSize, 0.0f);
}

void AngleDetector::setCancelToken(CancelToken* token) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = token;
}

AngleDetection AngleDetector::run(const cv::Mat& frame, double regionFrac) {
    // The tensor wraps input_ without copying it, so this lock spans preprocess, the run and
    // postprocess. Because setCancelToken takes the same lock, the token cannot change mid-run.
    std::lock_guard<std::mutex> lock(mu_);
    const angle_head::Letterbox lb = angle_head::preprocess(frame, regionFrac, input_);

    const std::array<int64_t, 4> shape{1, 3, angle_head::kInputSide, angle_head::kInputSide};
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor =
        Ort::Value::CreateTensor<float>(mem, input_.data(), input_.size(), shape.data(), shape.size());
    const char* inNames[] = {inputName_.c_str()};
    const char* outNames[] = {outputNames_[0].c_str(), outputNames_[1].c_str(), outputNames_[2].c_str()};

    std::vector<Ort::Value> outputs = runWithCancelHook(token_, [&](Ort::RunOptions& options) {
        return session_->Run(options, inNames, &tensor, 1, outNames, 3);
    });

    // A model that breaks the contract must not make us read past its buffers.
    const OutputView boxes = checkedOutput(outputs[0], 0);
    const OutputView scores = checkedOutput(outputs[1], 1);
    const OutputView angles = checkedOutput(outputs[2], 2);
    // Shapes are [batch, N, per-candidate]. N must agree across all three outputs, scores' last
    // dimension becomes K and angle's last dimension becomes A.
    const int64_t n = boxes.shape[1];
    if (scores.shape[1] != n || angles.shape[1] != n) {
        std::ostringstream msg;
        msg << "AngleDetector: candidate counts disagree (boxes " << n << ", scores " << scores.shape[1]
            << ", angle " << angles.shape[1] << ")";
        throw std::runtime_error(msg.str());
    }
    if (boxes.shape[2] != 4)
        throw std::runtime_error("AngleDetector: boxes have " + std::to_string(boxes.shape[2]) +
                                 " values per candidate, expected 4");
    return angle_head::postprocess(boxes.data, scores.data, angles.data, int(n), int(scores.shape[2]),
                                   int(angles.shape[2]), lb);
}

}  // namespace orvel::yolo
