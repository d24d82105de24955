#pragma once
// The pipeline the application runs on every frame: the aligned detector front.
//
// The front finds the symbol with the angle-aware detector, stops early when the
// detector is not confident, when no item is under the lens or when no
// constellation field fits the symbol, and otherwise cuts an aligned square crop
// in which the symbol lies level and centred. It runs the stage chain on that
// crop and maps what the chain found back into the camera frame.
//
// Contents:
//   IAngleDetector        what the front needs of the detector (tests script it)
//   AlignedFrontInfo      how one aligned crop sits in the frame
//   mapAlignedResult      a crop result mapped back to the frame
//   detectorBoxRect       a detector box as an integer rectangle in the frame
//   DetectorPipeline      the pipeline

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "localizer/model/constellation_model.h"
#include "models/cancel.h"
#include "pipeline/pipeline.h"
#include "yolo/angle_detector.h"
#include "yolo/box_detector.h"

namespace orvel::pipeline {

class MicroUNetPipeline;
class GridSamplerPipeline;
class MicroUNet16Pipeline;

// The aligned-front detector as the front calls it.
class IAngleDetector {
public:
    virtual ~IAngleDetector() = default;
    // One detection in the centred search region of the given fraction; cancellable.
    virtual yolo::AngleDetection run(const cv::Mat& frame, double regionFrac) = 0;
    // Token whose cancellation aborts a running detection; may be null.
    virtual void setCancelToken(CancelToken* token) = 0;
};

// The application's network detector behind IAngleDetector; null stays null.
std::unique_ptr<IAngleDetector> wrapAngleDetector(std::unique_ptr<yolo::AngleDetector> detector);

// How an aligned crop sits in the frame the detector saw.
struct AlignedFrontInfo {
    cv::Matx<double, 2, 3> affine;       // frame pixel -> crop pixel
    int32_t crop_side = 0;
    int32_t frame_width = 0;             // the detector input's size
    int32_t frame_height = 0;
    std::array<int32_t, 4> region{};     // search region x, y, w, h
    std::array<double, 4> box{};         // detector box x0, y0, x1, y1 in frame pixels
    float score = 0.0f;
    bool rect = false;                   // 8 x 32 symbol
};

// Maps every position record of a crop result into frame coordinates and
// stamps it with the detector's region, score and class.
void mapAlignedResult(Result& result, const AlignedFrontInfo& info);

// The box {x0, y0, x1, y1} as an integer rectangle of at least 1 x 1 inside
// width x height (origin floored and clamped, far edges ceiled).
cv::Rect detectorBoxRect(const std::array<double, 4>& box, int width, int height);

// The aligned detector pipeline. Runs on the pipeline worker thread only.
class DetectorPipeline : public Pipeline {
public:
    // The application's constructor: takes over the detector, the constellation
    // model and the readers. Throws std::runtime_error when the detector or the
    // model is missing, or when the model has no field for either symbol's crop.
    DetectorPipeline(std::unique_ptr<yolo::AngleDetector> detector,
                     std::unique_ptr<localizer::IFieldConstellationModel> constellation,
                     std::shared_ptr<MicroUNetPipeline> microunet,
                     std::shared_ptr<GridSamplerPipeline> gridsampler,
                     std::shared_ptr<MicroUNet16Pipeline> microunet16);
    // The same over any detector (tests drive the front with scripted ones).
    DetectorPipeline(std::unique_ptr<IAngleDetector> detector,
                     std::unique_ptr<localizer::IFieldConstellationModel> constellation,
                     std::shared_ptr<MicroUNetPipeline> microunet,
                     std::shared_ptr<GridSamplerPipeline> gridsampler,
                     std::shared_ptr<MicroUNet16Pipeline> microunet16);
    ~DetectorPipeline() override;

    DetectorPipeline(const DetectorPipeline&) = delete;
    DetectorPipeline& operator=(const DetectorPipeline&) = delete;

    // "DetectorPipeline".
    std::string name() const override;
    // The aligned front over one frame.
    std::unique_ptr<Result> process(const Frame& frame, const json& cfg) override;
    // Clears the no-decode streak.
    void resetSequence() override;
    // Hands the token to the detector, the constellation model and the readers.
    void setCancelToken(CancelToken* token) override;

    // Frames in a row without a valid code, at most 1000000.
    int32_t noDecodeStreak() const { return no_decode_streak_; }

    static constexpr int32_t kMaxStreak = 1000000;

protected:
    // One pass of the stage chain over the aligned crop; box is the whole crop
    // with the detector's class. Never returns null.
    virtual std::unique_ptr<Result> process_once(const Frame& crop, const json& cfg,
                                                 const yolo::DetBox* box);

    // Adds one frame without a code, stopping at kMaxStreak.
    void countNoDecode();
    // Zero after a valid code.
    void clearNoDecode() { no_decode_streak_ = 0; }

    // The soft-confirm state the stage chain keeps between frames.
    struct SoftConfirm {
        struct Held {
            std::string code;
            int64_t time_ns = 0;  // steady clock
        };
        double window_ms = 1000.0;
        std::optional<Held> held;
    };

    std::unique_ptr<IAngleDetector> detector_;
    std::unique_ptr<localizer::IFieldConstellationModel> constellation_;
    std::shared_ptr<MicroUNetPipeline> micro_unet_;
    std::shared_ptr<GridSamplerPipeline> grid_sampler_;
    std::shared_ptr<MicroUNet16Pipeline> micro_unet16_;  // null without the 16-module decoder
    CancelToken* cancel_ = nullptr;
    SoftConfirm soft_;
    int32_t no_decode_streak_ = 0;

private:
    std::unique_ptr<Result> processAligned(const Frame& frame, const json& cfg);
    // Hands the token to the reader pipelines and the 16-module reader's engine.
    void handCancelTokenToReaders(CancelToken* token);
};

}  // namespace orvel::pipeline
