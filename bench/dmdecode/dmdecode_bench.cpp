// Time per call of the ECC 200 decoders and the soft decode attempt.
// Targets on one core: decode under 3 us, decodeSoft with every attempt
// failing under 25 us. BM_GarbageGrids also counts how many random grids the
// decoders accept as a UIN: the "accepted" counter must stay 0.
#include "dmdecode/dmdecode.h"
#include "dmutil/dmutil.h"
#include "support/dmsymbols/dm_symbols.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace orvel;
using testsupport::FixtureSymbol;

namespace {

// Loads the fixtures once into a function-local static, so the returned reference stays valid;
// picks the first fixture with 16 characters of text whose profile squareness matches the flag,
// and throws when none does.
const FixtureSymbol& uinFixture(bool square) {
    static const auto all = testsupport::loadFixtureSymbols();
    for (const auto& f : all)
        if (f.text.size() == 16 && (f.profile->rows == f.profile->cols) == square) return f;
    throw std::runtime_error("no fixture");
}

const dmdecode::Profile& profileOf(bool square) {
    return square ? dmdecode::profile14x14() : dmdecode::profile8x32();
}

// Uniform noise that no erasure count turns into a UIN, so decodeSoft runs
// every attempt.
dmdecode::ProbabilityMatrix failingGrid(const dmdecode::Profile& p) {
    // A fixed seed, so every run draws the same sequence of grids and times the same worst case.
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (;;) {
        dmdecode::ProbabilityMatrix g(p.rows, std::vector<float>(p.cols));
        for (auto& row : g)
            for (float& v : row) v = u(rng);
        // A grid is kept only when both soft decoders reject it; otherwise the loop draws the next
        // grid from the same generator.
        if (!dmdecode::decodeSoft(g, p, 0).ok &&
            !dmutil::decodeNormalizedDirectSoft(g, p, 0).found)
            return g;
    }
}

void BM_Decode(benchmark::State& state, bool square) {
    const auto& f = uinFixture(square);
    for (auto _ : state) benchmark::DoNotOptimize(dmdecode::decode(f.bits, profileOf(square)));
}

void BM_DecodeWithErrors(benchmark::State& state, bool square) {
    const auto& p = profileOf(square);
    dmdecode::BitMatrix bits = uinFixture(square).bits;
    // The clean codewords are read once, so the corrupted values can be derived from them.
    const auto clean = dmdecode::decode(bits, p).rawCodewords;
    // XOR with 0x5A changes four bits of each of five codewords, e.g. 0x41 becomes 0x1B, so every
    // timed decode has to correct five codeword errors.
    for (int i : {0, 5, 9, 12, 17}) testsupport::writeCodeword(bits, p, i, clean[i] ^ 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(dmdecode::decode(bits, p));
}

void BM_DecodeSoftWorstCase(benchmark::State& state, bool square) {
    const auto& p = profileOf(square);
    const auto grid = failingGrid(p);
    for (auto _ : state) benchmark::DoNotOptimize(dmdecode::decodeSoft(grid, p, 0));
}

void BM_DecodeNormalizedDirectSoft(benchmark::State& state, bool square) {
    const auto& p = profileOf(square);
    const auto grid = testsupport::toProbabilities(uinFixture(square).bits, 0.8f, 0.3f);
    for (auto _ : state) benchmark::DoNotOptimize(dmutil::decodeNormalizedDirectSoft(grid, p, 0));
}

void BM_DecodeNormalizedDirectSoftWorstCase(benchmark::State& state, bool square) {
    const auto& p = profileOf(square);
    const auto grid = failingGrid(p);
    for (auto _ : state) benchmark::DoNotOptimize(dmutil::decodeNormalizedDirectSoft(grid, p, 0));
}

// Random grids, hard and soft, 300,000 per size and pass: none may come out
// as a UIN.
void BM_GarbageGrids(benchmark::State& state, bool square) {
    const auto& p = profileOf(square);
    constexpr int kGrids = 300000;
    // A fixed seed keeps the accepted count reproducible from run to run.
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    double accepted = 0;
    // Both buffers are sized once and overwritten for every grid, so the loop makes no
    // allocations.
    dmdecode::ProbabilityMatrix g(p.rows, std::vector<float>(p.cols));
    dmdecode::BitMatrix bits(p.rows, std::vector<bool>(p.cols));
    for (auto _ : state) {
        for (int n = 0; n < kGrids; ++n) {
            for (int r = 0; r < p.rows; ++r)
                for (int c = 0; c < p.cols; ++c) {
                    g[r][c] = u(rng);
                    // The hard bits come from the same values thresholded at 0.5, so both decoders
                    // judge the same random grid.
                    bits[r][c] = g[r][c] > 0.5f;
                }
            // Each grid can add up to two to the count, one for the soft decoder and one for the
            // hard one.
            if (dmdecode::decodeSoft(g, p, 0).ok) ++accepted;
            if (dmdecode::decode(bits, p).ok) ++accepted;
        }
    }
    state.counters["accepted"] = accepted;
    // With one iteration this reports 300,000 grids per size.
    state.counters["grids"] = static_cast<double>(state.iterations()) * kGrids;
}

}  // namespace

// One iteration is enough, since it already decodes 300,000 grids twice.
BENCHMARK_CAPTURE(BM_GarbageGrids, 14x14, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GarbageGrids, 8x32, false)->Iterations(1)->Unit(benchmark::kMillisecond);

// Registers the benchmark twice, as 14x14 with square true and as 8x32 with square false.
#define ORVEL_BOTH_SIZES(fn)                    \
    BENCHMARK_CAPTURE(fn, 14x14, true);         \
    BENCHMARK_CAPTURE(fn, 8x32, false)

ORVEL_BOTH_SIZES(BM_Decode);
ORVEL_BOTH_SIZES(BM_DecodeWithErrors);
ORVEL_BOTH_SIZES(BM_DecodeSoftWorstCase);
ORVEL_BOTH_SIZES(BM_DecodeNormalizedDirectSoft);
ORVEL_BOTH_SIZES(BM_DecodeNormalizedDirectSoftWorstCase);
