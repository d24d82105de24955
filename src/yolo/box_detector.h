#pragma once
// A box detector for a symbol in a centred search region of a frame, with its
// letterbox arithmetic and candidate selection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "models/cancel.h"

namespace orvel::yolo {

// A centred region of a frame.
struct SearchRegion {
    int x = 0;  // top-left corner in the frame
    int y = 0;
    int w = 0;  // size
    int h = 0;
    int frameW = 0;  // the frame's size
    int frameH = 0;

    // The same fraction on both axes.
    static SearchRegion centered(int frameW, int frameH, float frac);
    // Per-axis fractions; one that is <= 0 or > 1 acts as 0.5 on its axis.
    static SearchRegion centered(int frameW, int frameH, float fracX, float fracY);
    // x, y, w, h as an OpenCV rectangle.
    cv::Rect rect() const { return {x, y, w, h}; }
};

// A detected box.
struct DetBox {
    float x1 = 0.0f;  // left, top, right, bottom
    float y1 = 0.0f;
    float x2 = 0.0f;
    float y2 = 0.0f;
    float score = 0.0f;   // the candidate's best class score
    int32_t classId = 0;  // index of that class (0: 8 x 32, 1: 14 x 14)
};

// Scale and padding of a letterbox into a dst x dst square.
struct LetterboxMapping {
    double scale = 1.0;
    double padX = 0.0;
    double padY = 0.0;
};

// Intersection over union of two {x1, y1, x2, y2} boxes, in single precision.
float compute_iou(const float* a, const float* b);

// The highest-scoring candidate at or above confThreshold (lowest index on ties),
// corners times scale; iouThreshold does not change the answer.
std::optional<DetBox> select_best_box(const float* boxes, const float* scores, int N, int K,
                                      float confThreshold, float iouThreshold, float scale);

// Letterbox of a w x h image into dst x dst, sizes rounded halves away from zero.
LetterboxMapping letterbox_mapping(int w, int h, int dst);

// A network pixel mapped back into the frame through the region and letterbox.
cv::Point2d model_to_frame(double px, double py, const SearchRegion& region, double scale, double padX,
                           double padY);

// The network: one input [1, 3, S, S] (preferably "images"), outputs "boxes_norm"
// [1, N, 4] and "scores" [1, N, K] found by name. Serialises detect.
class DetectorModel {
public:
    // Inputs larger than this are refused: the buffer alone would pass 200 MB.
    static constexpr int kMaxInputSize = 4096;

    // inputSizeOverride >= 1 replaces the model's input size S.
    DetectorModel(const std::string& path, int inputSizeOverride);
    DetectorModel(const std::vector<uint8_t>& bytes, int inputSizeOverride);
    ~DetectorModel();
    DetectorModel(const DetectorModel&) = delete;
    DetectorModel& operator=(const DetectorModel&) = delete;

    // Best box in frame pixels of the region of an 8-bit BGR or BGRA frame, if any.
    std::optional<DetBox> detect(const cv::Mat& frame, const SearchRegion& region, float confThreshold,
                                 float iouThreshold);
    // Token whose cancellation aborts later runs; may be null.
    void setCancelToken(CancelToken* token);
    // The network's input side S.
    int inputSize() const { return inputSize_; }

    // The detector class's process-wide runtime environment ("orvel_detector").
    static Ort::Env& global_env();

private:
    void init_from_session(int inputSizeOverride);
    void preprocess(const cv::Mat& frame, const SearchRegion& region);

    std::unique_ptr<Ort::Session> session_;
    Ort::AllocatorWithDefaultOptions allocator_;
    std::vector<float> inputBuffer_;  // 3 x S x S
    std::vector<int64_t> inputShape_;  // [1, 3, S, S]
    std::string inputName_;
    std::string boxesName_;
    std::string scoresName_;
    std::vector<const char*> inputNames_;
    std::vector<const char*> outputNames_;  // boxes, then scores
    int inputSize_ = 0;
    CancelToken* token_ = nullptr;
    std::mutex mu_;  // serialises detect: the input buffer is shared
};

}  // namespace orvel::yolo
