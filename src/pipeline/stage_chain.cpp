// The stage chain over the aligned crop and the hand-on of the cancel token to
// the reader pipelines.
//
// The constellation localizer, registration and the reader cascade are not part
// of this library yet: until they are, a pass over the crop reads nothing, and
// there are no reader pipelines to hand the token to.

#include "pipeline/detector_pipeline.h"

namespace orvel::pipeline {

std::unique_ptr<Result> DetectorPipeline::process_once(const Frame& crop, const json& cfg,
                                                       const yolo::DetBox* box) {
    auto r = std::make_unique<Result>();
    r->pipeline = name();
    if (!crop.image || crop.image->empty()) return r;
    r->reader = name();
    countNoDecode();
    return r;
}

void DetectorPipeline::handCancelTokenToReaders(CancelToken* token) {}

}  // namespace orvel::pipeline
