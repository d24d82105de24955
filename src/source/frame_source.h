#pragma once
// A source of frames read on the caller's thread, one per call (video files).

#include <cstdint>

#include "pipeline/pipeline.h"

namespace orvel::source {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills the frame's image, index and timestamp; false when there is no frame.
    virtual bool read(orvel::Frame& frame) = 0;
    // Releases the source; later reads return false.
    virtual void close() = 0;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    virtual double fps() const = 0;
    virtual int32_t frame_count() const = 0;
};

}  // namespace orvel::source
