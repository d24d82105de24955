#pragma once
// Which scenes a data or evaluation run uses: scene i of a base seed, its
// difficulty, and the samples made from it, computed on several threads with
// results in scene order (so a run is the same whatever the thread count).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "road.h"

namespace orvel::decoder_data {

struct SceneSetOptions {
    std::uint64_t baseSeed = 1;
    Network net = Network::Square;
    std::optional<scenes::Difficulty> difficulty;  // none: 25% easy, 45% medium, 30% hard
    int samplesPerScene = 1;
    RoadOptions road;
    bool widened = false;  // scenes drawn past their preset (scenes::SceneOptions::widened)
};

// Samples of scenes [first, first + n), in scene order.
std::vector<Sample> makeSceneSamples(const SceneSetOptions& o, int first, int n, int threads);

}  // namespace orvel::decoder_data
