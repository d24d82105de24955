// parseResponse on a real-sized card (target: under 2 ms) and on the hardest
// pages the pre-scan still lets through (target: under 1 s each). Each hard
// page sits just inside one limit (1 MiB, 8,000 start tags, 256 attributes a
// tag, 64 unclosed formatting elements, 8,000 end tags) and aims at one known cost.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "giis/detail/prescan.h"
#include "giis/registry.h"
#include "support/paths/paths.h"

namespace orvel::giis {
namespace {

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Pads a page with plain text up to just under the body limit.
std::string padded(std::string page) {
    const size_t room = detail::kMaxBodyBytes - page.size();
    return page + std::string(room, 'x');
}

std::string soldCard() {
    std::ifstream in(testsupport::sourceDir() + "/tests/giis/fixtures/sold.html", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void run(benchmark::State& state, const std::string& page) {
    if (detail::tooComplex(page)) {
        state.SkipWithError("the pre-scan refuses this page");
        return;
    }
    for (auto _ : state) {
        GIISInfo card = parseResponse(page);
        benchmark::DoNotOptimize(card);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_ParseSoldCard(benchmark::State& state) { run(state, soldCard()); }
BENCHMARK(BM_ParseSoldCard)->Unit(benchmark::kMicrosecond);

// 7,990 nested elements around a card, the rest text: the deepest tree allowed.
void BM_WorstDeepNesting(benchmark::State& state) {
    run(state, padded(repeat("<div class=\"me-1 flex-shrink-0 insert-item-block\">w", 7990)));
}
BENCHMARK(BM_WorstDeepNesting)->Unit(benchmark::kMillisecond);

// As many 256-attribute tags as fit in 1 MiB: attribute de-duplication per tag.
void BM_WorstAttributes(benchmark::State& state) {
    std::string tag = "<span";
    for (int a = 0; a < 256; ++a) tag += " " + std::string(1, char('a' + a % 26)) + std::to_string(a);
    tag += ">";
    run(state, repeat(tag, detail::kMaxBodyBytes / tag.size()));
}
BENCHMARK(BM_WorstAttributes)->Unit(benchmark::kMillisecond);

// 64 open formatting elements cloned again after every closed block.
void BM_WorstFormattingClones(benchmark::State& state) {
    run(state, padded(repeat("<b>", 64) + repeat("<div>w</div>w", 7900)));
}
BENCHMARK(BM_WorstFormattingClones)->Unit(benchmark::kMillisecond);

// Nested insert blocks full of property and mass rows: the card searches at
// their most repetitive.
void BM_WorstNestedInsertBlocks(benchmark::State& state) {
    const std::string row = "<div class=\"insert-item-block\"><span class=\"gemstone-color_x\"></span>"
                            "<b class=\"insert-item-block__title\">T</b><span class=\"me-1 flex-shrink-0\">L:</span>"
                            "<span class=\"ms-1 flex-shrink-0\">V</span>";
    run(state, padded(repeat(row, 1590)));
}
BENCHMARK(BM_WorstNestedInsertBlocks)->Unit(benchmark::kMillisecond);

// A deep stack of non-special elements and a flood of stray end tags, each of
// which the tree builder checks against the open elements.
void BM_WorstStrayEndTags(benchmark::State& state) {
    const std::string open = repeat("<span>", 7990);
    run(state, padded(open + repeat("</x>", detail::kMaxEndTags)));
}
BENCHMARK(BM_WorstStrayEndTags)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel::giis
