// Digest throughput: every model file is digested at start-up and the updater
// digests whole installers, so this bounds part of the start-up time.

#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/sha256.h"

namespace {

void BM_Sha256OneShot(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvel::update::sha256_hex(data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256OneShot)->Arg(64)->Arg(64 << 10)->Arg(8 << 20);

}  // namespace
