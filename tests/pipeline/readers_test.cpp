// The two network readers through the real engines, with the pooling test
// decoders standing in for trained networks.

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "support/pipeline_scene/net_images.h"
#include "support/pipeline_scene/scene.h"
#include "support/testmodels/test_models.h"

namespace orvel::pipeline {
namespace {

using namespace orvel::testsupport;

using pipeline::MicroUNet16Pipeline;
using pipeline::MicroUNetPipeline;
using testsupport::readTestModel;

// The text in every well-formed test symbol. Texts of another length are expected to come back
// found but not valid.
constexpr const char* kUin = "4029384756102938";

// Builds one engine from the square and rect pooling test models. The presence variants add the
// output that the presence gate reads.
std::shared_ptr<decoder::MicroUNetEngine> poolEngine(bool presence = false) {
    return std::make_shared<decoder::MicroUNetEngine>(
        readTestModel(presence ? "dec_square_pool_presence" : "dec_square_pool"),
        readTestModel(presence ? "dec_rect_pool_presence" : "dec_rect_pool"));
}

// Index 3 and timestamp 77 are checked to reach the result's frame_index and frame_ts_ms
// unchanged.
Frame frameOf(const cv::Mat& image, const std::string& cls) {
    Frame f;
    f.image = std::make_shared<const cv::Mat>(image);
    f.class_hint = cls;
    f.index = 3;
    f.timestamp_ms = 77;
    return f;
}

// Eight pixels per module and no margin: the 14 x 14 symbol becomes a 112 x 112 image.
cv::Mat squareImage(const std::string& text = kUin) {
    return netImage(encode(text, SymbolSize::Square14), 8, 0);
}
// The 8 x 32 symbol becomes 64 x 256 at eight pixels per module, the same size as the flat rect
// image used later.
cv::Mat rectImage(const std::string& text = kUin) {
    return netImage(encode(text, SymbolSize::Rect8x32), 8, 0);
}

// Rect images with damaged modules: `weak` modules flipped just across the
// threshold (unreliable, erased first by the soft decode) or `strong` ones flipped fully.
cv::Mat damagedRect(int weak, int strong) {
    const auto m = encode(kUin, SymbolSize::Rect8x32);
    cv::Mat img = netImage(m, 8, 0);
    // Module positions of weak + strong codewords. The first weak entries get a weak flip, the
    // rest a full one.
    const auto spots = modulesOfCodewords(dmdecode::profile8x32(), weak + strong);
    for (int i = 0; i < static_cast<int>(spots.size()); ++i) {
        const cv::Point p = spots[i];
        const bool dark = m[p.y][p.x];
        // A weak flip paints a dark module 120 and a light one 135, values close to each other, so
        // only the soft decode treats them as unreliable. A strong flip paints the full opposite
        // level.
        const int v = i < weak ? (dark ? 120 : 135) : (dark ? kNetLight : kNetDark);
        paintModule(img, 8, 0, p.y, p.x, v);
    }
    return img;
}

class MicroUNetReader : public testing::Test {
protected:
    // Both engines are built once and shared by every test in the suite, then released in
    // TearDownTestSuite.
    static void SetUpTestSuite() {
        engine_ = poolEngine();
        presenceEngine_ = poolEngine(true);
    }
    static void TearDownTestSuite() {
        engine_.reset();
        presenceEngine_.reset();
    }
    static std::shared_ptr<decoder::MicroUNetEngine> engine_, presenceEngine_;
};
std::shared_ptr<decoder::MicroUNetEngine> MicroUNetReader::engine_;
std::shared_ptr<decoder::MicroUNetEngine> MicroUNetReader::presenceEngine_;

TEST_F(MicroUNetReader, ReadsBothSizes) {
    MicroUNetPipeline mu(engine_);
    cv::Mat bgr;
    cv::cvtColor(squareImage(), bgr, cv::COLOR_GRAY2BGR);
    // The square goes in as three-channel BGR and the rect as grey, so both input layouts are
    // read.
    for (const auto& [image, cls] : {std::pair{bgr, "dm_square"}, std::pair{rectImage(), "dm_rect"}}) {
        SCOPED_TRACE(cls);
        auto r = mu.process(frameOf(image, cls), nlohmann::json::object());
        EXPECT_TRUE(r->valid);
        EXPECT_TRUE(r->found);
        EXPECT_EQ(r->code, kUin);
        EXPECT_EQ(r->route, "dmdecode");
        EXPECT_EQ(r->pipeline, "microunet");
        EXPECT_EQ(r->frame_index, 3);
        EXPECT_EQ(r->frame_ts_ms, 77);
        // With multi-orientation off there is a single pass, at rotation 0.
        EXPECT_EQ(r->stats["orient_passes"], 1);
        EXPECT_EQ(r->stats["orient_rot_used"], 0);
        EXPECT_GE(r->stats["dm_quarter_turns"], 0);
        // engine_ has no presence output, so the presence statistics stay at -1 and nothing is
        // gated.
        EXPECT_EQ(r->stats["mu_presence_first"], -1);
        EXPECT_EQ(r->stats["mu_presence_max"], -1);
        EXPECT_EQ(r->stats["mu_presence_gated"], 0);
        // The four timing entries are present on a successful read.
        for (const char* key : {"preprocess", "infer", "decode", "total"})
            EXPECT_EQ(r->stats.count(key), 1u) << key;
        EXPECT_TRUE(r->debug_frames.empty());
        EXPECT_TRUE(r->mu_diag.empty());
    }
}

// Another length of digits, or a miscorrection to one, must not end the search.
TEST_F(MicroUNetReader, TextOfAnotherLengthIsFoundButNotValid) {
    MicroUNetPipeline mu(engine_);
    // Twelve digits instead of the expected length: decoded and reported as found, but marked not
    // valid.
    auto r = mu.process(frameOf(squareImage("123456789012"), "dm_square"), {});
    EXPECT_TRUE(r->found);
    EXPECT_FALSE(r->valid);
    EXPECT_EQ(r->code, "123456789012");
}

TEST_F(MicroUNetReader, PresenceGate) {
    MicroUNetPipeline mu(presenceEngine_);
    const Frame f = frameOf(squareImage(), "dm_square");
    // Threshold 0.3 lets the pass through. With one pass, the first presence score is also the
    // maximum.
    auto open = mu.process(f, {{"mu_presence_thr", 0.3}});
    EXPECT_TRUE(open->valid);
    EXPECT_GT(open->stats["mu_presence_first"], 0.3);
    EXPECT_EQ(open->stats["mu_presence_first"], open->stats["mu_presence_max"]);
    EXPECT_EQ(open->stats["mu_presence_gated"], 0);

    // Threshold 0.99 gates each of the four rotations, so no decode runs, decode time stays 0 and
    // no rotation is used.
    auto shut = mu.process(f, {{"mu_presence_thr", 0.99}, {"mu_multi_orient", true}});
    EXPECT_FALSE(shut->found);
    EXPECT_FALSE(shut->valid);
    EXPECT_TRUE(shut->code.empty());
    EXPECT_EQ(shut->stats["orient_passes"], 4);
    EXPECT_EQ(shut->stats["mu_presence_gated"], 4);
    EXPECT_EQ(shut->stats["orient_rot_used"], -1);
    EXPECT_EQ(shut->stats["decode"], 0.0);
    EXPECT_EQ(shut->stats["dm_quarter_turns"], -1);
    // The presence score depends on the image, not on the threshold.
    EXPECT_NEAR(shut->stats["mu_presence_first"], open->stats["mu_presence_first"], 1e-6);

    // A negative threshold, or a model without the output, never gates.
    EXPECT_EQ(mu.process(f, {{"mu_presence_thr", -1.0}})->stats["mu_presence_first"], -1);
    // An engine without the presence output ignores even a 0.99 threshold.
    MicroUNetPipeline plain(engine_);
    EXPECT_TRUE(plain.process(f, {{"mu_presence_thr", 0.99}})->valid);
}

TEST_F(MicroUNetReader, SoftDecodeAfterAFailedHardOne) {
    MicroUNetPipeline mu(engine_);
    // Seven weakly flipped codewords defeat the hard decode but not the soft one.
    const Frame f = frameOf(damagedRect(7, 0), "dm_rect");
    auto hard = mu.process(f, {});
    EXPECT_FALSE(hard->valid);
    auto soft = mu.process(f, {{"soft_erasure", true}, {"debug_frames", true}});
    ASSERT_TRUE(soft->valid);
    EXPECT_EQ(soft->code, kUin);
    EXPECT_EQ(soft->route, "dmdecode_soft");
    // The soft route succeeds by erasing codewords, so at least one erasure is reported.
    EXPECT_GT(soft->rs_erasures, 0);
    // The hard decode's debug image stays.
    bool render = false;
    for (const auto& d : soft->debug_frames) render = render || (d.label == "dm_render" && !d.image.empty());
    EXPECT_TRUE(render);
    // Too many erasures: found, not valid.
    auto limited = mu.process(f, {{"soft_erasure", true}, {"mu_max_erasures", 0}});
    EXPECT_TRUE(limited->found);
    EXPECT_FALSE(limited->valid);
    // An erasure limit the soft decode cannot meet.
    EXPECT_FALSE(mu.process(f, {{"soft_erasure", true}, {"soft_max_erase", 1}})->valid);
}

TEST_F(MicroUNetReader, CorrectionLimit) {
    MicroUNetPipeline mu(engine_);
    // One fully flipped codeword is fixed by one Reed–Solomon correction.
    const Frame f = frameOf(damagedRect(0, 1), "dm_rect");
    auto r = mu.process(f, {});
    ASSERT_TRUE(r->valid);
    EXPECT_EQ(r->rs_corrected, 1);
    // A correction limit of 0 turns the read into found-but-not-valid, and no rotation counts as
    // used. A limit of 1 accepts it.
    auto limited = mu.process(f, {{"mu_max_corrected", 0}});
    EXPECT_FALSE(limited->valid);
    EXPECT_TRUE(limited->found);
    EXPECT_EQ(limited->stats["orient_rot_used"], -1);
    EXPECT_TRUE(mu.process(f, {{"mu_max_corrected", 1}})->valid);
}

TEST_F(MicroUNetReader, LenientKeysAndProfiles) {
    MicroUNetPipeline mu(engine_);
    const cv::Mat sq = squareImage();
    // A string threshold gives 0.5; a real one of 0.99 leaves every module light.
    EXPECT_TRUE(mu.process(frameOf(sq, "dm_square"), {{"threshold", "0.99"}})->valid);
    // With a real threshold of 0.99 the modules come out light, as the file's own comment states,
    // so the decode fails.
    EXPECT_FALSE(mu.process(frameOf(sq, "dm_square"), {{"threshold", 0.99}})->valid);
    // Only exactly "dm_rect" selects the rectangle.
    for (const char* cls : {"dm_rect_x", "unknown", ""})
        EXPECT_TRUE(mu.process(frameOf(sq, cls), {})->valid) << cls;
}

TEST_F(MicroUNetReader, RotationsTriedInOrderUntilOneReads) {
    MicroUNetPipeline mu(engine_);
    // Flat light images hold no symbol. With multi-orientation the square tries four rotations and
    // the rectangle two, and none succeeds.
    const cv::Mat flatSq(112, 112, CV_8UC1, cv::Scalar(kNetLight));
    const cv::Mat flatRect(64, 256, CV_8UC1, cv::Scalar(kNetLight));
    auto sq = mu.process(frameOf(flatSq, "dm_square"), {{"mu_multi_orient", true}});
    EXPECT_EQ(sq->stats["orient_passes"], 4);
    EXPECT_EQ(sq->stats["orient_rot_used"], -1);
    auto rc = mu.process(frameOf(flatRect, "dm_rect"), {{"mu_multi_orient", true}});
    EXPECT_EQ(rc->stats["orient_passes"], 2);
    // A readable symbol stops the search after the first pass.
    auto ok = mu.process(frameOf(squareImage(), "dm_square"), {{"mu_multi_orient", true}});
    EXPECT_EQ(ok->stats["orient_passes"], 1);
    EXPECT_EQ(ok->stats["orient_rot_used"], 0);
}

TEST_F(MicroUNetReader, DebugImages) {
    MicroUNetPipeline mu(engine_);
    auto r = mu.process(frameOf(squareImage(), "dm_square"), {{"debug_frames", true}});
    std::vector<std::string> labels;
    for (const auto& d : r->debug_frames) labels.push_back(d.label);
    // The debug frames appear in this order. The probability image is at the 112 x 112 network
    // size, and the result image has three channels.
    EXPECT_EQ(labels, (std::vector<std::string>{"input", "nn_prob", "nn_bits", "dm_render", "result"}));
    EXPECT_EQ(r->debug_frames[1].image.size(), cv::Size(112, 112));
    EXPECT_EQ(r->debug_frames[4].image.channels(), 3);
}

TEST_F(MicroUNetReader, DiagnosticText) {
    MicroUNetPipeline mu(engine_);
    auto r = mu.process(frameOf(squareImage(), "dm_square"), {{"mu_diag", true}});
    ASSERT_FALSE(r->mu_diag.empty());
    // ordered_json keeps the key order of the text, so the exact order of the diagnostic fields is
    // checked.
    const auto d = nlohmann::ordered_json::parse(r->mu_diag);
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "rot", "orient_rot_used", "orient_passes", "class", "route", "code", "found",
                        "valid", "corrected_cw", "erasures_cw", "quarter_turns", "threshold",
                        "soft_erasure", "soft_max_erase", "max_corrected", "max_erasures",
                        "presence_thr", "presence_first", "presence_max", "presence_gated",
                        "codewords_raw", "codewords_corrected", "probs"}));
    EXPECT_EQ(d["rot"], 0);
    EXPECT_EQ(d["class"], "dm_square");
    EXPECT_EQ(d["code"], kUin);
    EXPECT_EQ(d["valid"], true);
    // Eighteen raw codewords and a 14 x 14 grid of module probabilities for the square symbol.
    EXPECT_EQ(d["codewords_raw"].size(), 18u);
    EXPECT_EQ(d["probs"].size(), 14u);
    EXPECT_EQ(d["probs"][0].size(), 14u);
    // Numbers are written with four decimals, and the presence threshold defaults to -1.
    EXPECT_NE(r->mu_diag.find("\"threshold\":0.5000"), std::string::npos);
    EXPECT_NE(r->mu_diag.find("\"presence_thr\":-1.0000"), std::string::npos);
    // With only mu_diag set, the debug frames are the window input and its bits.
    ASSERT_EQ(r->debug_frames.size(), 2u);
    EXPECT_EQ(r->debug_frames[0].label, "win_input");
    EXPECT_EQ(r->debug_frames[1].label, "win_bits");

    // Every pass gated: no window, rotation -1, empty probabilities.
    MicroUNetPipeline gated(presenceEngine_);
    // When every pass is gated there is no window, so the rotation is -1, the probabilities are
    // empty and there are no debug frames.
    auto g = gated.process(frameOf(squareImage(), "dm_square"), {{"mu_diag", true}, {"mu_presence_thr", 0.99}});
    const auto gd = nlohmann::json::parse(g->mu_diag);
    EXPECT_EQ(gd["rot"], -1);
    EXPECT_TRUE(gd["probs"].empty());
    EXPECT_TRUE(g->debug_frames.empty());
}

TEST_F(MicroUNetReader, ErrorsAndEdges) {
    // A null engine must throw invalid_argument with this message. ADD_FAILURE is reached only if
    // construction succeeds.
    try {
        MicroUNetPipeline bad(nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "MicroUNetPipeline: engine must not be null");
    }
    MicroUNetPipeline mu(engine_);
    // An empty frame gives a result that carries the pipeline name but no statistics.
    auto empty = mu.process(Frame{}, {});
    EXPECT_EQ(empty->pipeline, "microunet");
    EXPECT_TRUE(empty->stats.empty());
    EXPECT_EQ(mu.engine(), engine_);

    // An already cancelled token makes process throw OperationCancelled. Clearing it restores
    // normal reads on the same pipeline.
    CancelToken token;
    token.cancel();
    mu.setCancelToken(&token);
    EXPECT_THROW(mu.process(frameOf(squareImage(), "dm_square"), {}), OperationCancelled);
    mu.setCancelToken(nullptr);
    EXPECT_TRUE(mu.process(frameOf(squareImage(), "dm_square"), {})->valid);

    // Errors of the engine pass through.
    MicroUNetPipeline failing(std::make_shared<decoder::MicroUNetEngine>(
        readTestModel("dec_square_fails_bright"), readTestModel("dec_rect_pool")));
    // This engine throws on the square image, and the runtime_error reaches the caller unchanged.
    EXPECT_THROW(failing.process(frameOf(squareImage(), "dm_square"), {}), std::runtime_error);
}

// A uniform 77 image comes out as 128 after resizing to the square's 112 x 112, so the square is
// normalised. At the rect's 256 x 64 it stays 77.
TEST(MicroUNetPreprocess, ResizesAndNormalisesOnlyTheSquare) {
    const cv::Mat bgr(40, 50, CV_8UC3, cv::Scalar(77, 77, 77));
    const cv::Mat sq = MicroUNetPipeline::preprocess(bgr, decoder::kProfileSquare, 7.0);
    EXPECT_EQ(sq.size(), cv::Size(112, 112));
    EXPECT_EQ(sq.type(), CV_8UC1);
    EXPECT_EQ(sq.at<uchar>(50, 50), 128);
    const cv::Mat rc = MicroUNetPipeline::preprocess(bgr, decoder::kProfileRect, 7.0);
    EXPECT_EQ(rc.size(), cv::Size(256, 64));
    EXPECT_EQ(rc.at<uchar>(30, 100), 77);
}

// ---- 16-module reader ------------------------------------------------------------

class MicroUNet16Reader : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // One engine for the 16-module network, shared by the suite.
        engine_ = std::make_shared<decoder::MicroUNet16Engine>(readTestModel("mu16_pool"));
    }
    static void TearDownTestSuite() { engine_.reset(); }
    static std::shared_ptr<decoder::MicroUNet16Engine> engine_;
};
std::shared_ptr<decoder::MicroUNet16Engine> MicroUNet16Reader::engine_;

TEST_F(MicroUNet16Reader, ReadsTheCropWithItsMargin) {
    MicroUNet16Pipeline mu16(engine_);
    const auto m = encode(kUin, SymbolSize::Square14);
    // Fourteen modules plus a one-module margin on each side make 16 modules: 128 px at 8 px per
    // module, 256 px at 16.
    for (int px : {8, 16}) {  // 128 x 128, and 256 x 256 scaled down first
        SCOPED_TRACE(px);
        auto r = mu16.process(frameOf(netImage(m, px, 1), "dm_square"), {});
        EXPECT_TRUE(r->valid);
        EXPECT_EQ(r->code, kUin);
        EXPECT_EQ(r->pipeline, "microunet16_experimental");
        EXPECT_EQ(r->route, "dmdecode");
        EXPECT_EQ(r->frame_index, 3);
        EXPECT_EQ(r->stats["orient_passes"], 1);
        EXPECT_EQ(r->stats["orient_rot_used"], 0);
        for (const char* key : {"preprocess", "infer", "decode", "total", "dm_quarter_turns"})
            EXPECT_EQ(r->stats.count(key), 1u) << key;
    }
}

TEST_F(MicroUNet16Reader, CorrectionLimitAndSoftDecode) {
    MicroUNet16Pipeline mu16(engine_);
    const auto m = encode(kUin, SymbolSize::Square14);
    cv::Mat img = netImage(m, 8, 1);
    // Three codewords flipped fully need three corrections, so a limit of 2 rejects the read.
    for (const cv::Point p : modulesOfCodewords(dmdecode::profile14x14(), 3))
        paintModule(img, 8, 1, p.y, p.x, m[p.y][p.x] ? kNetLight : kNetDark);
    const Frame f = frameOf(img, "dm_square");
    auto r = mu16.process(f, {});
    ASSERT_TRUE(r->valid);
    EXPECT_EQ(r->rs_corrected, 3);
    auto limited = mu16.process(f, {{"mu_max_corrected", 2}});
    EXPECT_FALSE(limited->valid);
    EXPECT_TRUE(limited->found);
    EXPECT_EQ(limited->stats["orient_rot_used"], -1);
    // A hard decode that is already valid is not redone softly.
    EXPECT_EQ(mu16.process(f, {{"soft_erasure", true}})->route, "dmdecode");
}

TEST_F(MicroUNet16Reader, ShortTextIsNotValid) {
    MicroUNet16Pipeline mu16(engine_);
    // Twelve digits: decoded, but not the expected length.
    auto r = mu16.process(frameOf(netImage(encode("123456789012", SymbolSize::Square14), 8, 1), "dm_square"), {});
    EXPECT_TRUE(r->found);
    EXPECT_FALSE(r->valid);
}

TEST_F(MicroUNet16Reader, ErrorsAndEdges) {
    try {
        // Like the other reader, a null engine throws invalid_argument with this message.
        MicroUNet16Pipeline bad(nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "MicroUNet16Pipeline: engine must not be null");
    }
    MicroUNet16Pipeline mu16(engine_);
    // An empty frame gives only the pipeline name, with no statistics.
    auto empty = mu16.process(Frame{}, {});
    EXPECT_EQ(empty->pipeline, "microunet16_experimental");
    EXPECT_TRUE(empty->stats.empty());
    EXPECT_EQ(mu16.engine(), engine_);
}

}  // namespace
}  // namespace orvel::pipeline
