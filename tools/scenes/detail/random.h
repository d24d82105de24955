#pragma once
// The scene generator's own random numbers. std:: distributions are
// implementation-defined, so a seed would give other scenes with another
// standard library; these are plain arithmetic on splitmix64.

#include <cmath>
#include <cstdint>

namespace orvel::scenes::detail {

// splitmix64 finaliser: a well-mixed 64-bit hash of x.
constexpr std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Independent streams the renderer draws from one scene seed, so editing one
// parameter (say the angle) leaves the texture and the noise as they were.
enum class Stream : std::uint64_t { Params = 1, Texture, Modules, Scratches, Noise, Banding, Widened };

constexpr std::uint64_t streamSeed(std::uint64_t seed, Stream s) {
    return mix64(seed ^ mix64(static_cast<std::uint64_t>(s) * 0x632BE59BD9B4E019ull));
}

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        const std::uint64_t s = state_;
        state_ += 0x9E3779B97F4A7C15ull;
        return mix64(s);
    }
    // Uniform in [0, 1) with 53 random bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Log-uniform in [lo, hi] (lo > 0): sizes spread evenly over scale.
    double logUniform(double lo, double hi) {
        return lo * std::exp(std::log(hi / lo) * uniform());
    }
    // Uniform integer in [lo, hi]; the modulo bias is below 2^-50 for our ranges.
    int uniformInt(int lo, int hi) {
        const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
        return lo + static_cast<int>(next() % span);
    }
    bool chance(double p) { return uniform() < p; }

private:
    std::uint64_t state_;
};

}  // namespace orvel::scenes::detail
