#pragma once
// The aligned-front detector: one network run over the centred search region of a
// camera frame gives the symbol's box in frame pixels, its score, its kind
// (8 x 32 or 14 x 14) and its rotation angle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "models/cancel.h"

namespace orvel::yolo {

// The detector's answer; the defaults are the answer when nothing was found.
struct AngleDetection {
    float score = 0.0f;  // best candidate's highest class score
    bool isRect = true;  // true: 8 x 32 symbol; false: 14 x 14
    double angle = 0.0;  // radians, direction of the symbol's long axis
    double x1 = 0.0;     // box corners in frame pixels: left, top, right, bottom
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
};

namespace angle_head {

// The network sees a 256 x 256 planar RGB image.
inline constexpr int kInputSide = 256;
inline constexpr std::size_t kInputSize = std::size_t(3) * kInputSide * kInputSide;

// Mapping between the frame and the network input.
struct Letterbox {
    double scale = 1.0;  // network pixels per frame pixel
    double padX = 0.0;   // left padding in network pixels (may end in .5)
    double padY = 0.0;   // top padding in network pixels (may end in .5)
    int originX = 0;     // search region's top-left corner in the frame
    int originY = 0;
};

// Letterboxes the search region of an 8-bit BGR frame into buffer (3 x 256 x 256, planar RGB in [0, 1]).
Letterbox preprocess(const cv::Mat& frame, double regionFrac, std::vector<float>& buffer);

// Best candidate, its score-weighted angle and its box mapped back to the frame.
AngleDetection postprocess(const float* boxes, const float* scores, const float* angles, int N, int K,
                           int A, const Letterbox& letterbox);

}  // namespace angle_head

// The detector; serialises its runs, neither copyable nor movable.
class AngleDetector {
public:
    // Reads the whole model file and builds the session from its bytes.
    explicit AngleDetector(const std::string& path);
    // Builds the session from model bytes held in memory.
    explicit AngleDetector(const std::vector<uint8_t>& bytes);
    ~AngleDetector();
    AngleDetector(const AngleDetector&) = delete;
    AngleDetector& operator=(const AngleDetector&) = delete;

    // Detects the symbol in the centred region of the given fraction of an 8-bit BGR frame.
    AngleDetection run(const cv::Mat& frame, double regionFrac);
    // Token whose cancellation aborts later runs; may be null.
    void setCancelToken(CancelToken* token);

    // The detector class's process-wide runtime environment ("orvel_angle_detector").
    static Ort::Env& global_env();

private:
    void init();

    std::unique_ptr<Ort::Session> session_;
    std::string inputName_;
    std::vector<std::string> outputNames_;  // boxes, scores, angle features
    std::vector<float> input_;
    CancelToken* token_ = nullptr;
    std::mutex mu_;  // serialises run: the input buffer is shared
};

}  // namespace orvel::yolo
