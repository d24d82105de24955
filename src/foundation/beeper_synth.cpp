/*
 * Turns a list of tones into one buffer of 16-bit mono samples at kSampleRate, each tone a sine of
 * peak kAmplitude shaped by a linear fade at both ends.
 */
#include "foundation/detail/beeper_synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvel::platform::detail {

std::vector<int16_t> synthesizeTones(std::span<const Tone> tones) {
    std::vector<int16_t> samples;
    for (const Tone& tone : tones) {
        const int n = static_cast<int>(tone.duration_s * kSampleRate);
        if (n <= 0) continue;
        // Example: 0.07 s gives n = 3087 and fade = min(771, 352) = 352. A tone under four samples
        // gets fade 0, so neither fade branch runs and nothing is divided by zero.
        const int fade = std::min(n / 4, kMaxFadeSamples);
        samples.reserve(samples.size() + static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            double envelope = 1.0;
            if (i < fade) {
                envelope = static_cast<double>(i) / fade;
            } else if (i >= n - fade) {
                envelope = static_cast<double>(n - i) / fade;
            }
            const double phase = 2.0 * std::numbers::pi * tone.frequency_hz * i / kSampleRate;
            samples.push_back(static_cast<int16_t>(envelope * kAmplitude * std::sin(phase)));
        }
    }
    return samples;
}

}  // namespace orvel::platform::detail
