/*
 * Helpers shared by the readers: a test for a sixteen-digit code, correction limits that can
 * revoke a decode, and copying a decode attempt with its frame's index and timestamp into a
 * result.
 */
#include "pipeline/detail/reader_common.h"

#include <algorithm>

namespace orvel::pipeline::detail {

bool isSixteenDigits(const std::string& text) {
    return text.size() == 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A negative limit switches its test off. With maxCorrected 2, an attempt with 3 corrections
// becomes invalid; an attempt that is already invalid is left untouched.
void applyCorrectionLimits(dmutil::DecodeAttemptResult& d, int maxCorrected, int maxErasures) {
    if (!d.valid) return;
    if (maxCorrected >= 0 && d.corrected > maxCorrected)
        d.valid = false;
    else if (maxErasures >= 0 && d.erasures > maxErasures)
        d.valid = false;
}

void fillFromAttempt(Result& result, const dmutil::DecodeAttemptResult& d, const Frame& frame) {
    result.code = d.text;
    result.valid = d.valid;
    result.found = d.found;
    result.route = d.route;
    result.rs_corrected = d.corrected;
    result.rs_erasures = d.erasures;
    result.frame_index = frame.index;
    result.frame_ts_ms = frame.timestamp_ms;
}

}  // namespace orvel::pipeline::detail
