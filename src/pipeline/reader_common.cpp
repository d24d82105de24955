#include "pipeline/detail/reader_common.h"

#include <algorithm>

namespace orvel::pipeline::detail {

bool isSixteenDigits(const std::string& text) {
    return text.size() == 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void applyCorrectionLimits(dmutil::DecodeAttemptResult& d, int maxCorrected, int maxErasures) {
    if (!d.valid) return;
    if (maxCorrected >= 0 && d.corrected > maxCorrected)
        d.valid = false;
    else if (maxErasures >= 0 && d.erasures > maxErasures)
        d.valid = false;
}

}  // namespace orvel::pipeline::detail
