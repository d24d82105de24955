// decoder_eval: read rate of a decoder network on held-out warps.
//
//   decoder_eval --net square|rect|square16 --model FILE.onnx [--knet FILE.knet]
//                [--seed S] [--scenes N] [--threads T]
//
// N scenes per difficulty (seeded with S; use seeds no training set used) go
// the road to the network's warp; the network's grid goes through the same
// decode the reader runs (sigmoid, threshold 0.5, the ECC 200 decode attempts
// that find the turn). Prints the decoded fraction per difficulty and
// placement and the number of wrong UINs. With --knet the KNET twin runs on the
// same inputs and the largest difference of their outputs is printed.
// Exit 0 when no UIN was wrong, 1 otherwise, 2 on usage or load errors.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "dmdecode/dmdecode.h"
#include "dmutil/dmutil.h"
#include "knet/knet.h"
#include "scene_set.h"

namespace dd = orvel::decoder_data;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: decoder_eval --net square|rect|square16 --model FILE.onnx [--knet FILE.knet]\n"
                 "       [--seed S] [--scenes N] [--threads T]\n");
    return 2;
}

std::vector<float> toInput(const cv::Mat& img) {
    // The engines' scaling: pixel times the float nearest 1/255.
    const float k = 1.0f / 255.0f;
    std::vector<float> v;
    v.reserve(img.total());
    for (int r = 0; r < img.rows; ++r)
        for (int c = 0; c < img.cols; ++c) v.push_back(static_cast<float>(img.at<std::uint8_t>(r, c)) * k);
    return v;
}

struct Tally {
    int n = 0, ok = 0, wrong = 0;
    void add(bool decoded, bool wrongUin) {
        ++n;
        ok += decoded;
        wrong += wrongUin;
    }
    void print(const char* what) const {
        if (n) std::printf("  %-22s %5d/%5d = %6.2f%%  wrong UINs %d\n", what, ok, n, 100.0 * ok / n, wrong);
    }
};

}  // namespace

int main(int argc, char** argv) {
    dd::Network net = dd::Network::Square;
    bool haveNet = false;
    std::string model, knetPath;
    std::uint64_t seed = 3501;
    int scenes = 500, threads = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--net") haveNet = dd::parseNetwork(v, net);
        else if (a == "--model") model = v;
        else if (a == "--knet") knetPath = v;
        else if (a == "--seed") seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--scenes") scenes = std::atoi(v.c_str());
        else if (a == "--threads") threads = std::atoi(v.c_str());
        else return usage();
    }
    if (!haveNet || model.empty() || scenes <= 0 || threads <= 0) return usage();

    const cv::Size in = dd::inputSize(net), out = dd::outputSize(net);
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "decoder_eval");
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(1);
    std::unique_ptr<Ort::Session> session;
    std::unique_ptr<orvel::knet::KnetEngine> knet;
    try {
        session = std::make_unique<Ort::Session>(env, model.c_str(), so);
        if (!knetPath.empty()) knet = std::make_unique<orvel::knet::KnetEngine>(knetPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "decoder_eval: %s\n", e.what());
        return 2;
    }
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t inShape[4] = {1, 1, in.height, in.width};
    const std::int64_t outShape[3] = {1, out.height, out.width};
    const char* inNames[] = {"input"};
    const char* outNames[] = {"output"};
    const auto& profile = net == dd::Network::Rect ? orvel::dmdecode::profile8x32()
                                                   : orvel::dmdecode::profile14x14();
    const int ring = net == dd::Network::Square16 ? 1 : 0;

    double maxKnetDiff = 0;
    int wrongTotal = 0;
    std::printf("%s %s seed %llu, %d scenes per difficulty\n", dd::toString(net), model.c_str(),
                static_cast<unsigned long long>(seed), scenes);
    for (auto diff : {orvel::scenes::Difficulty::Easy, orvel::scenes::Difficulty::Medium,
                      orvel::scenes::Difficulty::Hard}) {
        dd::SceneSetOptions o;
        o.baseSeed = seed + 1000 * static_cast<int>(diff);
        o.net = net;
        o.difficulty = diff;
        const auto samples = dd::makeSceneSamples(o, 0, scenes, threads);
        Tally all, byPlacement[3], lAligned, wrongL;
        for (const auto& s : samples) {
            std::vector<float> x = toInput(s.input), y(static_cast<std::size_t>(out.area()));
            auto xt = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), inShape, 4);
            auto yt = Ort::Value::CreateTensor<float>(mem, y.data(), y.size(), outShape, 3);
            session->Run(Ort::RunOptions{nullptr}, inNames, &xt, 1, outNames, &yt, 1);
            if (knet) {
                const auto k = knet->run({{1, 1, in.height, in.width}, x});
                for (std::size_t i = 0; i < y.size() && i < k.data.size(); ++i)
                    maxKnetDiff = std::max(maxKnetDiff, static_cast<double>(std::fabs(k.data[i] - y[i])));
                if (k.data.size() != y.size()) maxKnetDiff = INFINITY;
            }
            orvel::dmutil::LogitMatrix logits(out.height - 2 * ring,
                                              std::vector<float>(out.width - 2 * ring));
            for (int r = 0; r < out.height - 2 * ring; ++r)
                for (int c = 0; c < out.width - 2 * ring; ++c)
                    logits[r][c] = y[(r + ring) * out.width + c + ring];
            const auto bits = orvel::dmutil::thresholdBits(orvel::dmutil::sigmoidGrid(logits), 0.5f);
            const auto d = orvel::dmutil::decodeNormalizedDirect(bits, profile);
            const bool decoded = d.valid && d.text == s.uin;
            const bool wrong = d.valid && d.text != s.uin;
            all.add(decoded, wrong);
            byPlacement[static_cast<int>(s.placement)].add(decoded, wrong);
            if (s.placement == dd::Placement::Aligned && !s.wrongL) lAligned.add(decoded, wrong);
            if (s.wrongL) wrongL.add(decoded, wrong);
        }
        wrongTotal += all.wrong;
        std::printf("%s:\n", orvel::scenes::toString(diff).c_str());
        all.print("all");
        byPlacement[0].print("aligned");
        byPlacement[1].print("unaligned");
        byPlacement[2].print("raw box");
        lAligned.print("L corner last, right L");
        wrongL.print("wrong L corner");
        std::fflush(stdout);
    }
    if (knet) std::printf("largest |onnx - knet| %.3g\n", maxKnetDiff);
    std::printf("wrong UINs in total: %d\n", wrongTotal);
    return wrongTotal == 0 ? 0 : 1;
}
