/*
 * Runs the threshold sweep that ends each relaxed read: each named signal in order, first at its
 * Otsu threshold and then at each percentile, is cut into bits, stamped with the fixed pattern,
 * oriented upright and decoded, and the first decode that succeeds ends the sweep. One list of
 * tried bit grids spans all the signals, so a grid already seen never costs another decoder call.
 * ch0Read supplies heatmap channel 0, detrended and raw, as the two signals.
 */
#include "localizer/rect_relaxed_f/sweep.h"

#include <cmath>

namespace orvel::localizer::rect_relaxed_f {

bool gridIsFinite(const ModuleGrid& grid) {
    for (const auto& row : grid)
        for (const auto& p : row)
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    return true;
}

SweepResult sweepDecode(const std::vector<NamedSignal>& signals,
                        const std::vector<double>& percentiles, const dmdecode::Profile& profile,
                        bool flipRowsOnly) {
    SweepResult result;
    int calls = 0;
    // Neighbouring thresholds, and the signals of a clean symbol, often cut
    // the same bits: each bit grid reaches the decoder once per sweep.
    std::vector<BitGrid> tried;
    for (const auto& [name, grid] : signals) {
        std::vector<double> thresholds;
        thresholds.reserve(percentiles.size() + 1);
        thresholds.push_back(otsuThreshold(grid));
        for (double t : rect_relaxed_f::percentiles(grid, percentiles)) thresholds.push_back(t);
        for (double t : thresholds) {
            // Fixed modules are written before the duplicate check, so grids differing only there
            // count as one.
            BitGrid bits = forceObservedFinders(thresholdToBits(grid, t));
            bool seen = false;
            for (const auto& b : tried)
                if (b == bits) {
                    seen = true;
                    break;
                }
            if (seen) continue;
            tried.push_back(bits);
            dmutil::BitMatrix rows = orientBits(bits, flipRowsOnly);
            dmutil::enforceDMEdges(rows);
            dmdecode::DecodeResult d = dmdecode::decode(rows, profile);
            // Counts decoder calls only; skipped duplicates are not counted.
            ++calls;
            if (d.ok) {
                result.ok = true;
                result.attempt.text = d.text;
                result.attempt.found = true;
                result.attempt.valid = true;
                result.attempt.route = "rect_relaxed_f";
                result.attempt.corrected = d.corrected;
                result.attempt.erasures = d.erasuresUsed;
                result.signal = name;
                result.threshold = t;
                result.attempts = calls;
                return result;
            }
        }
    }
    // A failed sweep still reports how many decodes it tried.
    result.attempts = calls;
    return result;
}

SweepResult ch0Read(std::span<const float> plane, int height, int width, const CropBox& box,
                    const ModuleGrid& centres, const dmdecode::Profile& profile, bool flipRowsOnly) {
    // Gives up before sampling when any centre is not finite.
    if (!gridIsFinite(centres)) return SweepResult{};
    SignalGrid raw = sampleModuleGrid(plane, height, width, box, centres);
    SignalGrid detrended = detrendPoly2(raw);
    std::vector<NamedSignal> signals = {{"ch0 detrended", detrended}, {"ch0 probability", raw}};
    // With Otsu these make eight thresholds per signal, so at most 16 decoder calls.
    static const std::vector<double> kPercentiles = {20, 30, 40, 50, 60, 70, 80};
    return sweepDecode(signals, kPercentiles, profile, flipRowsOnly);
}

}  // namespace orvel::localizer::rect_relaxed_f
