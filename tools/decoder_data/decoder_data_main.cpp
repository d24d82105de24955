// decoder_data: writes training shards of one decoder network.
//
//   decoder_data --net square|rect|square16 --out DIR [--seed S] [--scenes N]
//                [--per-scene K] [--threads T] [--shard-scenes M]
//                [--difficulty easy|medium|hard] [--widened]
//                [--corner-jitter M] [--shift-jitter M]
//
// The two jitters (modules) widen the localizer's corner errors on the road
// past their defaults (0.15 each): samples for readers that must cope with a
// registration half a module off.
// Shards go to DIR/<net>_<seed>_<k>.ods; exit 0 ok, 1 I/O failure, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "scene_set.h"
#include "shards.h"

namespace dd = orvel::decoder_data;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: decoder_data --net square|rect|square16 --out DIR [--seed S] [--scenes N]\n"
                 "       [--per-scene K] [--threads T] [--shard-scenes M] [--difficulty D] [--widened]\n"
                 "       [--corner-jitter M] [--shift-jitter M]\n"
                 "--widened draws the scenes past their preset (scenegen --widened).\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    dd::SceneSetOptions o;
    std::string out;
    int scenes = 1000, threads = 3, shardScenes = 1000;
    bool haveNet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--widened") {
            o.widened = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--net") haveNet = dd::parseNetwork(v, o.net);
        else if (a == "--out") out = v;
        else if (a == "--seed") o.baseSeed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--scenes") scenes = std::atoi(v.c_str());
        else if (a == "--per-scene") o.samplesPerScene = std::atoi(v.c_str());
        else if (a == "--threads") threads = std::atoi(v.c_str());
        else if (a == "--shard-scenes") shardScenes = std::atoi(v.c_str());
        else if (a == "--difficulty") {
            o.difficulty = orvel::scenes::parseDifficulty(v);
            if (!o.difficulty) return usage();
        } else if (!dd::parseRoadFlag(a, v, o.road)) return usage();
    }
    if (!haveNet || out.empty() || scenes <= 0 || threads <= 0 || shardScenes <= 0 ||
        o.samplesPerScene <= 0)
        return usage();
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    int total = 0;
    for (int first = 0, k = 0; first < scenes; first += shardScenes, ++k) {
        const int n = std::min(shardScenes, scenes - first);
        const auto samples = dd::makeSceneSamples(o, first, n, threads);
        const std::string path = out + "/" + dd::toString(o.net) + "_" +
                                 std::to_string(o.baseSeed) + "_" + std::to_string(k) + ".ods";
        dd::ShardWriter w(path, o.net);
        for (const auto& s : samples)
            if (!w.add(s)) {
                std::fprintf(stderr, "decoder_data: cannot write %s\n", path.c_str());
                return 1;
            }
        if (!w.close()) {
            std::fprintf(stderr, "decoder_data: cannot write %s\n", path.c_str());
            return 1;
        }
        total += w.count();
        std::printf("%s: %d samples\n", path.c_str(), w.count());
        std::fflush(stdout);
    }
    std::printf("total %d samples\n", total);
    return 0;
}
