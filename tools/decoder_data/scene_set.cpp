/*
 * Builds the samples for a run of scenes. Worker threads take scene indices from a shared atomic
 * counter. Each scene gets its own seed, difficulty and the network's symbol, and is rendered and
 * turned into samples. The results are stored in per-scene slots and joined at the end, so the
 * output is in scene order whatever the thread count.
 */
#include "scene_set.h"

#include <atomic>
#include <thread>

namespace orvel::decoder_data {
namespace {

scenes::Difficulty mixedDifficulty(std::uint64_t seed) {
    // Bits from 17 up choose the difficulty bucket out of 100: 0-24 easy, 25-69 medium, 70-99
    // hard. For example, a remainder of 40 gives medium.
    const auto v = (seed >> 17) % 100;
    if (v < 25) return scenes::Difficulty::Easy;
    if (v < 70) return scenes::Difficulty::Medium;
    return scenes::Difficulty::Hard;
}

}  // namespace

std::vector<Sample> makeSceneSamples(const SceneSetOptions& o, int first, int n, int threads) {
    std::vector<std::vector<Sample>> perScene(static_cast<std::size_t>(n));
    std::atomic<int> next{0};
    auto work = [&] {
        for (int k = next++; k < n; k = next++) {
            const std::uint64_t i = static_cast<std::uint64_t>(first + k);
            scenes::SceneOptions so;
            so.seed = scenes::sceneSeed(o.baseSeed, i);
            so.difficulty = o.difficulty ? *o.difficulty : mixedDifficulty(so.seed);
            so.symbol = symbolOf(o.net);
            so.widened = o.widened;
            const scenes::Scene scene = scenes::makeScene(so);
            // The road's seed comes from the complemented base seed rather than the scene's own
            // base seed. Each slot k is written by exactly one thread, so no lock is needed.
            perScene[k] = makeSamples(scene, o.net, scenes::sceneSeed(~o.baseSeed, i),
                                      o.samplesPerScene, o.road);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    // The calling thread also works, so a thread count of 1 or less runs every scene here with an
    // empty pool.
    work();
    for (auto& t : pool) t.join();
    std::vector<Sample> out;
    for (auto& v : perScene)
        for (auto& s : v) out.push_back(std::move(s));
    return out;
}

}  // namespace orvel::decoder_data
