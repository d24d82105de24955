#pragma once
// Small pieces the three readers share.

#include <string>

#include "dmutil/dmutil.h"
#include "pipeline/detail/timing.h"
#include "pipeline/pipeline.h"

namespace orvel::pipeline::detail {

// Exactly 16 ASCII digits: the only payload this system accepts.
bool isSixteenDigits(const std::string& text);

// Drops a valid decode that needed more corrections or erasures than allowed
// (a negative limit allows any number): such a read is kept as found only.
void applyCorrectionLimits(dmutil::DecodeAttemptResult& d, int maxCorrected, int maxErasures);

// Copies a decode attempt's outcome and the frame's identity into a reader's result.
void fillFromAttempt(Result& result, const dmutil::DecodeAttemptResult& d, const Frame& frame);

}  // namespace orvel::pipeline::detail
