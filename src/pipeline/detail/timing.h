#pragma once
// Small helpers the pipeline's stages share: elapsed milliseconds, a guarded
// float-to-int truncation and the "valid result" test.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "pipeline/pipeline.h"

namespace orvel::pipeline::detail {

using Clock = std::chrono::steady_clock;

// Milliseconds from one steady-clock reading to another.
inline double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Milliseconds since a steady-clock reading.
inline double msSince(Clock::time_point t0) { return msBetween(t0, Clock::now()); }

// Truncation toward zero that never hands NaN or an out-of-range value to an
// integer conversion (both are undefined behaviour): NaN gives 0, the rest saturates.
inline int32_t truncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// A reader's result that carries a code.
inline bool isValid(const std::unique_ptr<Result>& r) { return r && r->valid; }

}  // namespace orvel::pipeline::detail
