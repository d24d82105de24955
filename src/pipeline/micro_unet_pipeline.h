#pragma once
// The micro U-Net reader: a warp of the symbol through the decoder network
// (one logit per module), module probabilities and bits, and the ECC 200
// decode, hard then soft; optionally in several rotations, gated by the
// network's presence output, with debug images and a diagnostic JSON text.

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "decoder/micro_unet_engine.h"
#include "decoder/model_profile.h"
#include "pipeline/pipeline.h"

namespace orvel::pipeline {

class MicroUNetPipeline : public Pipeline {
public:
    // Throws std::invalid_argument for a null engine.
    explicit MicroUNetPipeline(std::shared_ptr<decoder::MicroUNetEngine> engine);

    std::string name() const override { return "microunet"; }
    // Reads the frame; never null. Engine errors and OperationCancelled pass through.
    std::unique_ptr<Result> process(const Frame& frame, const json& cfg) override;
    void resetSequence() override {}
    // Keeps the token and hands it to the engine.
    void setCancelToken(CancelToken* token) override;

    // The network input: gray, resized to the profile's input, and for the square
    // profile background-normalised with the sigma.
    static cv::Mat preprocess(const cv::Mat& image, const decoder::ModelProfile& profile,
                              double sigma);

    // The engine, shared with the App (cancel token, canonical model check).
    const std::shared_ptr<decoder::MicroUNetEngine>& engine() const { return engine_; }

private:
    std::shared_ptr<decoder::MicroUNetEngine> engine_;
    CancelToken* cancel_ = nullptr;
};

}  // namespace orvel::pipeline
