// decoder_eval: read rate of the decoder networks on held-out warps.
//
//   decoder_eval --square FILE --rect FILE --square16 FILE [--knet-square FILE]
//                [--knet-rect FILE] [--only square|rect|square16] [--seed S]
//                [--scenes N] [--threads T] [--dump DIR] [--exact]
//                [--corner-jitter M] [--shift-jitter M]
//
// For each network, N scenes per difficulty (seeded with S; use seeds no
// training set used) go the road to the network's warp, and the warp goes
// through the network's real reader and engine (MicroUNetPipeline over
// MicroUNetEngine, MicroUNet16Pipeline over MicroUNet16Engine) with the
// readers' default settings. Prints the decoded fraction per difficulty and
// placement and the number of wrong UINs. With the KNET twins, a second engine
// built from them runs on the same network inputs and the largest difference
// of the two engines' outputs is printed.
// With --dump the warps that did not decode are written to DIR as PNG. With
// --exact the road makes no errors (box, angle, corners and L corner exact): what
// the networks read behind a perfect front. The jitters (modules) set the
// localizer's corner errors, also on top of --exact: what the networks read
// behind a front that registers the symbol that far off.
// Exit 0 when no UIN was wrong, 1 otherwise, 2 on usage or load errors.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "scene_set.h"

namespace dd = orvel::decoder_data;
using orvel::decoder::MicroUNet16Engine;
using orvel::decoder::MicroUNetEngine;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: decoder_eval --square FILE --rect FILE --square16 FILE\n"
                 "       [--knet-square FILE] [--knet-rect FILE] [--only square|rect|square16]\n"
                 "       [--seed S] [--scenes N] [--threads T] [--dump DIR] [--exact]\n"
                 "       [--corner-jitter M] [--shift-jitter M]\n");
    return 2;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Tally {
    int n = 0, ok = 0, wrong = 0;
    void add(bool decoded, bool wrongUin) {
        ++n;
        ok += decoded;
        wrong += wrongUin;
    }
    void print(const char* what) const {
        if (n) std::printf("  %-24s %5d/%5d = %6.2f%%  wrong UINs %d\n", what, ok, n, 100.0 * ok / n, wrong);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string paths[3], knetSquare, knetRect, only, dumpDir;
    std::uint64_t seed = 3501;
    int scenes = 500, threads = 3;
    bool exact = false;
    dd::RoadOptions jitters;  // only its two jitters are used
    jitters.cornerJitter = jitters.shiftJitter = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--exact") {
            exact = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--square") paths[0] = v;
        else if (a == "--rect") paths[1] = v;
        else if (a == "--square16") paths[2] = v;
        else if (a == "--knet-square") knetSquare = v;
        else if (a == "--knet-rect") knetRect = v;
        else if (a == "--only") only = v;
        else if (a == "--dump") dumpDir = v;
        else if (a == "--seed") seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--scenes") scenes = std::atoi(v.c_str());
        else if (a == "--threads") threads = std::atoi(v.c_str());
        else if (!dd::parseRoadFlag(a, v, jitters)) return usage();
    }
    if (paths[0].empty() || paths[1].empty() || paths[2].empty() || scenes <= 0 || threads <= 0)
        return usage();

    std::shared_ptr<MicroUNetEngine> engine, knetEngine;
    std::shared_ptr<MicroUNet16Engine> engine16;
    try {
        engine = std::make_shared<MicroUNetEngine>(readFile(paths[0]), readFile(paths[1]));
        engine16 = std::make_shared<MicroUNet16Engine>(readFile(paths[2]));
        if (!knetSquare.empty() || !knetRect.empty())
            knetEngine = std::make_shared<MicroUNetEngine>(
                readFile(knetSquare.empty() ? paths[0] : knetSquare),
                readFile(knetRect.empty() ? paths[1] : knetRect));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "decoder_eval: %s\n", e.what());
        return 2;
    }
    orvel::pipeline::MicroUNetPipeline reader(engine);
    orvel::pipeline::MicroUNet16Pipeline reader16(engine16);
    const nlohmann::json cfg = nlohmann::json::object();
    std::printf("square model canonical: %s\n", engine->isCanonicalSquare() ? "yes" : "no");

    int wrongTotal = 0;
    for (dd::Network net : {dd::Network::Square, dd::Network::Rect, dd::Network::Square16}) {
        if (!only.empty() && only != dd::toString(net)) continue;
        const std::string cls = net == dd::Network::Rect ? "dm_rect" : "dm_square";
        std::printf("%s (%s), seed %llu, %d scenes per difficulty\n", dd::toString(net),
                    paths[static_cast<int>(net)].c_str(), static_cast<unsigned long long>(seed), scenes);
        double maxKnetDiff = -1;
        for (auto diff : {orvel::scenes::Difficulty::Easy, orvel::scenes::Difficulty::Medium,
                          orvel::scenes::Difficulty::Hard}) {
            dd::SceneSetOptions o;
            o.baseSeed = seed + 1000 * static_cast<int>(diff);
            o.net = net;
            o.difficulty = diff;
            if (exact) {
                o.road.boxJitter = o.road.angleJitterDeg = o.road.cornerJitter = o.road.shiftJitter = 0;
                o.road.wrongLCorner = o.road.rawShare = 0;
                o.road.lModeShare = 1;
            }
            if (jitters.cornerJitter >= 0) o.road.cornerJitter = jitters.cornerJitter;
            if (jitters.shiftJitter >= 0) o.road.shiftJitter = jitters.shiftJitter;
            const auto samples = dd::makeSceneSamples(o, 0, scenes, threads);
            Tally all, registered, byPlacement[3], lLast, wrongL;
            for (const auto& s : samples) {
                orvel::Frame f;
                f.image = std::make_shared<const cv::Mat>(s.warp);
                f.class_hint = cls;
                const auto r = net == dd::Network::Square16 ? reader16.process(f, cfg)
                                                            : reader.process(f, cfg);
                const bool decoded = r->valid && r->code == s.uin;
                const bool wrong = r->valid && r->code != s.uin;
                all.add(decoded, wrong);
                byPlacement[static_cast<int>(s.placement)].add(decoded, wrong);
                if (s.placement != dd::Placement::Raw) registered.add(decoded, wrong);
                if (s.placement == dd::Placement::Aligned && !s.wrongL) lLast.add(decoded, wrong);
                if (s.wrongL) wrongL.add(decoded, wrong);
                if (!decoded && !dumpDir.empty()) {
                    std::filesystem::create_directories(dumpDir);
                    const std::string name = dumpDir + "/" + dd::toString(net) + "_" +
                                             orvel::scenes::toString(diff) + "_" + s.uin + "_p" +
                                             std::to_string(static_cast<int>(s.placement)) + "_t" +
                                             std::to_string(s.quarterTurns) + (s.wrongL ? "_wrongL" : "") + ".png";
                    cv::imwrite(name, s.warp);
                }
                if (knetEngine && net != dd::Network::Square16) {
                    const auto a = engine->infer(s.input, cls, nullptr);
                    const auto b = knetEngine->infer(s.input, cls, nullptr);
                    for (std::size_t i = 0; i < a.size(); ++i)
                        for (std::size_t j = 0; j < a[i].size(); ++j)
                            maxKnetDiff = std::max(maxKnetDiff, static_cast<double>(std::fabs(a[i][j] - b[i][j])));
                }
            }
            wrongTotal += all.wrong;
            std::printf("%s:\n", orvel::scenes::toString(diff).c_str());
            all.print("all");
            registered.print("registered quadrilateral");
            byPlacement[0].print("aligned");
            byPlacement[1].print("unaligned");
            byPlacement[2].print("raw box");
            lLast.print("L corner last, right L");
            wrongL.print("wrong L corner");
            std::fflush(stdout);
        }
        if (maxKnetDiff >= 0) std::printf("largest |onnx - knet| %.3g\n", maxKnetDiff);
    }
    std::printf("wrong UINs in total: %d\n", wrongTotal);
    return wrongTotal == 0 ? 0 : 1;
}
