/*
 * Runs decode attempts on a module grid: it ranks the grid's orientations by how well their edges
 * match ECC 200, then decodes the two best in rank order until a text passes the validator. The
 * hard attempt turns the bits, rewrites the fixed edges, calls dmdecode::decode and can render a
 * debug image. The soft attempt thresholds the probabilities at 0.5 only to rank orientations,
 * then passes the turned probabilities to dmdecode::decodeSoft. Both return the first accepted
 * decode with its route, turns and codewords; failing that, they return the first rejected text
 * with found set and valid false.
 */
#include "dmutil/dmutil.h"

#include "dmutil/detail/grid_access.h"

#include <algorithm>

namespace orvel::dmutil {

namespace {

// Two orientations cover the usual doubt (a half turn); trying more costs time
// and raises the odds of a wrong read.
constexpr std::size_t kOrientationsTried = 2;

template <class T>
bool unusable(const std::vector<std::vector<T>>& g) {
    // The attempt returns an empty result without decoding when the grid is empty, its first row
    // is empty, or its rows differ in length.
    return g.empty() || g[0].empty() || detail::isRagged(g);
}

// Fills every reported field from one accepted decode, and sets found and valid together.
void accept(DecodeAttemptResult& out, const dmdecode::DecodeResult& d, const char* route,
            int quarterTurns) {
    out.text = d.text;
    out.found = true;
    out.valid = true;
    out.route = route;
    out.corrected = d.corrected;
    out.erasures = d.erasuresUsed;
    out.quarterTurns = quarterTurns;
    out.codewords = d.codewords;
    out.rawCodewords = d.rawCodewords;
}

}  // namespace

DecodeAttemptResult decodeNormalizedDirect(const BitMatrix& bits, const dmdecode::Profile& profile,
                                           int modulePx, int quietModules, bool render,
                                           Validator validator) {
    DecodeAttemptResult out;
    if (unusable(bits)) {
        if (render) out.image = renderDM(bits, modulePx, quietModules);
        return out;
    }
    const auto candidates = rankOrientationCandidates(bits);
    // The min guards against fewer than two candidates. A rectangular grid yields only turns 0 and
    // 2, so it still gets two tries.
    const std::size_t tries = std::min(kOrientationsTried, candidates.size());
    for (std::size_t i = 0; i < tries; ++i) {
        const int k = candidates[i].quarterTurns;
        const BitMatrix turned = normalizeBitsForDecode(bits, k);
        const dmdecode::DecodeResult d = dmdecode::decode(turned, profile);
        // Only a digit text counts here; the 16-digit rule is the callers' to apply.
        if (d.text.empty()) continue;
        // Unlike the soft attempt, d.ok is not consulted here: any non-empty text goes to the
        // validator, and a null validator accepts it.
        const bool accepted = validator == nullptr || validator(d.text);
        // The image is drawn before the decision, so that a rejected first text keeps the image of
        // the orientation that produced it.
        cv::Mat image = render ? renderDM(turned, modulePx, quietModules) : cv::Mat();
        if (accepted) {
            accept(out, d, "dmdecode", k);
            out.image = image;
            return out;
        }
        // Only the first rejected text is kept. A later rejected text does not replace it, and
        // valid stays false.
        if (!out.found) {
            out.text = d.text;
            out.found = true;
            out.image = image;
        }
    }
    // When no orientation produced text, the image shows the best-ranked orientation with its
    // edges enforced.
    if (render && out.image.empty() && !candidates.empty())
        out.image = renderDM(normalizeBitsForDecode(bits, candidates[0].quarterTurns), modulePx,
                             quietModules);
    return out;
}

DecodeAttemptResult decodeNormalizedDirect(const BitMatrix& bits, const dmdecode::Profile& profile,
                                           Validator validator) {
    // The zero module size and quiet zone are never used, because render is false.
    return decodeNormalizedDirect(bits, profile, 0, 0, false, validator);
}

DecodeAttemptResult decodeNormalizedDirectSoft(const ProbabilityMatrix& probabilities,
                                               const dmdecode::Profile& profile, int maxErasures,
                                               Validator validator) {
    DecodeAttemptResult out;
    if (unusable(probabilities)) return out;
    // The 0.5 threshold serves only to rank orientations; decodeSoft still receives the untouched
    // probabilities.
    const auto candidates = rankOrientationCandidates(thresholdBits(probabilities, 0.5f));
    const std::size_t tries = std::min(kOrientationsTried, candidates.size());
    for (std::size_t i = 0; i < tries; ++i) {
        const int k = candidates[i].quarterTurns;
        const dmdecode::DecodeResult d =
            dmdecode::decodeSoft(rotateProbsQuarterTurns(probabilities, k), profile, maxErasures);
        if (d.text.empty()) continue;
        // A text that the decoder reports as not ok, or that the validator rejects, is kept only
        // as the first fallback.
        if (!d.ok || (validator != nullptr && !validator(d.text))) {
            if (!out.found) {
                out.text = d.text;
                out.found = true;
            }
            continue;
        }
        accept(out, d, "dmdecode_soft", k);
        return out;
    }
    // The soft attempt never renders, so image is always empty here.
    return out;
}

}  // namespace orvel::dmutil
