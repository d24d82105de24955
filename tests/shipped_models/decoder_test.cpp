// The networks under models/ are the files the scanner loads at start-up: they
// must load in the real engines, the KNET twins must answer like their ONNX
// originals, and the readers must read held-out scenes with them without ever
// returning a wrong UIN.
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "scene_set.h"
#include "support/paths/paths.h"

namespace dd = orvel::decoder_data;
using orvel::decoder::MicroUNet16Engine;
using orvel::decoder::MicroUNetEngine;

namespace {

std::vector<std::uint8_t> shipped(const std::string& name) {
    std::ifstream f(orvel::testsupport::sourceDir() + "/models/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const char* kSquare = "dm_decoder_square_microunet";
const char* kRect = "dm_decoder_rect_microunet";
const char* kSquare16 = "dm_aligned_decoder_square_microunet16_ml.onnx";

// Medium scenes of a seed no training set used.
std::vector<dd::Sample> heldOut(dd::Network net, int scenes) {
    dd::SceneSetOptions o;
    o.baseSeed = 424242;
    o.net = net;
    o.difficulty = orvel::scenes::Difficulty::Medium;
    return dd::makeSceneSamples(o, 0, scenes, 2);
}

class ShippedDecoders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(onnx = std::make_shared<MicroUNetEngine>(shipped(std::string(kSquare) + ".onnx"),
                                                                 shipped(std::string(kRect) + ".onnx")));
        ASSERT_NO_THROW(knet = std::make_shared<MicroUNetEngine>(shipped(std::string(kSquare) + ".knet"),
                                                                 shipped(std::string(kRect) + ".knet")));
        ASSERT_NO_THROW(mu16 = std::make_shared<MicroUNet16Engine>(shipped(kSquare16)));
    }
    std::shared_ptr<MicroUNetEngine> onnx, knet;
    std::shared_ptr<MicroUNet16Engine> mu16;
};

// The shipped square network reads the L-corner-last warp the "l" orientation
// mode hands it, so its digests (both forms) must be in the accepted list; a
// retrained model whose digest was not added would silently turn "auto" into "brute".
TEST_F(ShippedDecoders, SquareModelCountsAsCanonical) {
    EXPECT_TRUE(onnx->isCanonicalSquare());
    EXPECT_TRUE(knet->isCanonicalSquare());
}

TEST_F(ShippedDecoders, KnetTwinsAnswerLikeTheirOnnxOriginals) {
    for (dd::Network net : {dd::Network::Square, dd::Network::Rect}) {
        const std::string cls = net == dd::Network::Rect ? "dm_rect" : "dm_square";
        for (const auto& s : heldOut(net, 6)) {
            const auto a = onnx->infer(s.input, cls, nullptr);
            const auto b = knet->infer(s.input, cls, nullptr);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t r = 0; r < a.size(); ++r)
                for (std::size_t c = 0; c < a[r].size(); ++c)
                    ASSERT_NEAR(a[r][c], b[r][c], 1e-4) << cls << " module " << r << "," << c;
        }
    }
}

TEST_F(ShippedDecoders, ReadersReadHeldOutScenesAndNeverAWrongUin) {
    orvel::pipeline::MicroUNetPipeline reader(onnx), knetReader(knet);
    orvel::pipeline::MicroUNet16Pipeline reader16(mu16);
    const nlohmann::json cfg = nlohmann::json::object();
    for (dd::Network net : {dd::Network::Square, dd::Network::Rect, dd::Network::Square16}) {
        const auto samples = heldOut(net, 30);
        int registered = 0, read = 0;
        for (const auto& s : samples) {
            orvel::Frame f;
            f.image = std::make_shared<const cv::Mat>(s.warp);
            f.class_hint = net == dd::Network::Rect ? "dm_rect" : "dm_square";
            const auto r = net == dd::Network::Square16 ? reader16.process(f, cfg) : reader.process(f, cfg);
            EXPECT_TRUE(!r->valid || r->code == s.uin) << dd::toString(net) << " read " << r->code;
            if (s.placement != dd::Placement::Raw) {
                ++registered;
                read += r->valid;
            }
            if (net != dd::Network::Square16) {
                const auto k = knetReader.process(f, cfg);
                EXPECT_EQ(k->valid, r->valid);
                EXPECT_EQ(k->code, r->code);
            }
        }
        // Raw detector boxes (no registered corners) are often unreadable by
        // construction; the full rates are in the evaluation tool's report
        // (the rectangle's long-context net reads ~99% of medium warps there).
        const int minPercent = net == dd::Network::Rect ? 90 : 80;
        EXPECT_GE(read * 100, registered * minPercent)
            << dd::toString(net) << " read " << read << " of " << registered;
    }
}

}  // namespace
