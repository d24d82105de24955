#pragma once
// Input and output sizes of the two micro U-Net decoder networks; the pipeline
// sizes its crops from them.

#include <cstdint>
#include <string>

namespace orvel::decoder {

// One decoder network's tensor sizes.
struct ModelProfile {
    std::string name;  // "square" or "rect"; ends some error texts
    int32_t inH = 0;   // input height and width in pixels
    int32_t inW = 0;
    int32_t outH = 0;  // output grid height and width in modules
    int32_t outW = 0;
};

// The 14 x 14 symbol: 8 x 8 pixels per module.
inline const ModelProfile kProfileSquare{"square", 112, 112, 14, 14};
// The 8 x 32 symbol: 64 rows high and 256 columns wide, 8 x 8 pixels per module.
inline const ModelProfile kProfileRect{"rect", 64, 256, 8, 32};

}  // namespace orvel::decoder
