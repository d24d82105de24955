#pragma once
// The 16-module reader: a 128 x 128 crop showing the square symbol with one
// module of margin on every side (16 x 16 modules of 8 pixels) through the
// 16-module decoder network; the inner 14 x 14 logits are the symbol.

#include <memory>

#include "decoder/micro_unet16_engine.h"
#include "pipeline/pipeline.h"

namespace orvel::pipeline {

class MicroUNet16Pipeline {
public:
    // Throws std::invalid_argument for a null engine.
    explicit MicroUNet16Pipeline(std::shared_ptr<decoder::MicroUNet16Engine> engine);

    // Reads the frame; never null. Throws OperationCancelled from the engine and a
    // runtime error when the engine's grid is not 16 x 16.
    std::unique_ptr<Result> process(const Frame& frame, const json& cfg);

    // The engine, for the front that hands it the cancel token.
    const std::shared_ptr<decoder::MicroUNet16Engine>& engine() const { return engine_; }

private:
    std::shared_ptr<decoder::MicroUNet16Engine> engine_;
};

}  // namespace orvel::pipeline
