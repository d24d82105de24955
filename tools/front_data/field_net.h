#pragma once
// Stand-in for the constellation engine while it is not on this branch: runs a
// field network on a FieldSample's band the way the engine does (pixel / 255,
// [1, 1, 152, S]) and turns its logits into the aligned frame's Heatmap. Also
// the peak and module-hit measures the evaluation prints.

#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "localizer/aligned/heatmap.h"
#include "front_data/samples.h"

namespace orvel::front_data {

// One field network (rect or square) in an ONNX Runtime session with one thread.
class FieldNet {
public:
    explicit FieldNet(const std::string& path);
    // Heatmap of the aligned frame (side S / 2) for the sample's band.
    localizer::Heatmap run(const FieldSample& sample);
    int width() const { return width_; }

private:
    std::unique_ptr<Ort::Session> session_;
    std::string inputName_, outputName_;
    int width_ = 0, height_ = 0;
};

// Strict 8-neighbour local maxima of one channel above the threshold, cells.
std::vector<cv::Point2f> localPeaks(const localizer::Heatmap& hm, int channel, float threshold);

// How the channel-0 peaks of a sample's heatmap meet its ink modules.
struct FieldScore {
    int inkModules = 0;  // ink modules inside the band
    int inkHit = 0;      // of them with a peak within 1 cell
    int peaks = 0;
    int falsePeaks = 0;  // peaks with no ink module within 1.5 cells
};
FieldScore scoreField(const localizer::Heatmap& hm, const FieldSample& sample, float threshold);

}  // namespace orvel::front_data
