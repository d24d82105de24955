#pragma once
// Synthesis of the beeper's signals, kept apart from the audio output so it can
// be checked sample by sample.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/beeper.h"

namespace orvel::platform::detail {

// One tone of a signal.
struct Tone {
    double frequency_hz;
    double duration_s;
};

// Output format: 16-bit signed mono PCM.
inline constexpr int kSampleRate = 44100;
// Fade-in/out cap in samples (8 ms) so tone edges do not click.
inline constexpr int kMaxFadeSamples = 352;
// Peak amplitude: 0.35 of full scale, loud enough without clipping.
inline constexpr double kAmplitude = 11468.45;

// A rising fifth-ish pair for a recognised code, a lower pair at start-up.
inline constexpr Tone kSuccessTones[] = {{1760.0, 0.07}, {2349.0, 0.11}};
inline constexpr Tone kStartupTones[] = {{880.0, 0.10}, {1318.0, 0.14}};

// The tones one after another, each with a linear fade in and out and its phase
// starting at 0.
std::vector<int16_t> synthesizeTones(std::span<const Tone> tones);

// The beeper on a named ALSA device; tests pass a device that does not exist.
std::unique_ptr<IBeeper> makeAlsaBeeper(const std::string& device);

}  // namespace orvel::platform::detail
