#pragma once
// The threshold sweep that ends every relaxed read, and the read of heatmap
// channel 0 at a lattice of module centres.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dmdecode/dmdecode.h"
#include "dmutil/dmutil.h"
#include "localizer/rect_relaxed_f/geometry.h"
#include "localizer/rect_relaxed_f/signals.h"

namespace orvel::localizer::rect_relaxed_f {

using NamedSignal = std::pair<std::string, SignalGrid>;

// Outcome of one sweep.
struct SweepResult {
    bool ok = false;
    // On success: text, found and valid true, route "rect_relaxed_f", corrected
    // and erasures of the decode; never an image, codewords or quarter turns.
    dmutil::DecodeAttemptResult attempt;
    std::string signal;      // name of the signal that decoded
    double threshold = 0.0;  // threshold that decoded
    int attempts = 0;        // decoder calls made
};

// Each signal at its Otsu threshold, then at each percentile, each new bit
// grid through the ECC 200 decoder, until one decodes.
SweepResult sweepDecode(const std::vector<NamedSignal>& signals,
                        const std::vector<double>& percentiles, const dmdecode::Profile& profile,
                        bool flipRowsOnly);

// Channel 0 (height x width) sampled at the module centres, detrended and raw, swept.
// A lattice with a point that is not finite is not read.
SweepResult ch0Read(std::span<const float> plane, int height, int width, const CropBox& box,
                    const ModuleGrid& centres, const dmdecode::Profile& profile, bool flipRowsOnly);

// True when every point of the lattice is finite.
bool gridIsFinite(const ModuleGrid& grid);

}  // namespace orvel::localizer::rect_relaxed_f
