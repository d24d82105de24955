#pragma once
// The constellation model's answer: per-channel probability maps of the symbol.

#include <vector>

namespace orvel::localizer {

// Probabilities in [0, 1], channel-major then row-major: channel c, column x,
// row y is data[(c * height + y) * width + x]. Channel 0 marks module centres,
// channel 1 the solid finder L, channel 2 (when present) the timing lines.
// The model's heatmap has one cell per 2 x 2 pixels of the aligned frame.
struct Heatmap {
    int channels = 0;
    int height = 0;
    int width = 0;
    std::vector<float> data;
};

}  // namespace orvel::localizer
