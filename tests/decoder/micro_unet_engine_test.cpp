// The micro U-Net decoder engine on the generated pooling decoders (ONNX and KNET).
#include "decoder/micro_unet_engine.h"

#include <gtest/gtest.h>

#include "support/errors/error_of.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sha256.h"
#include "models/shipped_digests.h"
#include "support/engine_cancel/hook_canceller.h"
#include "support/testmodels/test_models.h"
#include "test_images.h"
#include "yolo/angle_detector.h"

using orvel::CancelToken;
using orvel::OperationCancelled;
using orvel::decoder::MicroUNetEngine;
using orvel::testsupport::expectedGrid;
using orvel::testsupport::expectedPresence;
using orvel::testsupport::randomCrop;
using orvel::testsupport::readTestModel;
using orvel::testsupport::readTestModelFile;
using orvel::testsupport::testModelFilePath;
using orvel::testsupport::testModelPath;
using Bytes = std::vector<uint8_t>;
using Grid = std::vector<std::vector<float>>;

namespace {

using orvel::testsupport::errorOf;

// Appends ".knet" to the fixture's base name; the ONNX fixtures are read through readTestModel
// instead.
Bytes knet(const std::string& name) { return readTestModelFile(name + ".knet"); }

// A container with its header's "input_dims" replaced.
Bytes withInputDims(const Bytes& container, const nlohmann::json& dims) {
    // The container is four magic bytes, then the header length as a little-endian 32-bit value in
    // bytes 4 to 7, then the JSON header, then the payload. The top byte is widened to uint32_t
    // before its shift of 24 so a byte of 0x80 or more does not land in the sign bit of the
    // promoted int. The caller must pass a container of at least 8 + len bytes; nothing here
    // checks it.
    const std::uint32_t len = container[4] | container[5] << 8 | container[6] << 16 | uint32_t(container[7]) << 24;
    nlohmann::json header = nlohmann::json::parse(container.begin() + 8, container.begin() + 8 + len);
    // Only "input_dims" changes. Dumping may give a header of another length than the original, so
    // the length field is rewritten below rather than copied.
    header["input_dims"] = dims;
    const std::string text = header.dump();
    Bytes out{'K', 'N', 'E', 'T'};
    // Writes the new length low byte first to match the reader above; e.g. a 300-byte header
    // (0x12C) is written as 0x2C, 0x01, 0x00, 0x00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    // Everything after the old header is copied byte for byte, so only the declared dims differ
    // from the fixture.
    out.insert(out.end(), container.begin() + 8 + len, container.end());
    return out;
}

// Both sessions are built from the plain ONNX pooling fixtures, loaded as bytes rather than paths.
// Tests use it where the model format does not matter.
MicroUNetEngine onnxEngine() { return MicroUNetEngine(readTestModel("dec_square_pool"), readTestModel("dec_rect_pool")); }

// The reference grid is double and the engine's is float, so cells are compared with an absolute
// tolerance. ASSERT stops at the first bad size or cell, so a short row is never indexed past its
// end.
void expectGrid(const Grid& got, const cv::Mat& crop, double tol = 1e-5) {
    const auto want = expectedGrid(crop);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(got[r].size(), want[r].size());
        for (std::size_t c = 0; c < want[r].size(); ++c)
            ASSERT_NEAR(got[r][c], want[r][c], tol) << "row " << r << " col " << c;
    }
}

// rfind starting at position 0 can only match at index 0, so this is a pure prefix test.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// ------------------------------------------------------------------ construction

TEST(MicroUNetConstruction, RefusalsFromBytes) {
    // Each case gives the square and rect buffers and the exact text the constructor throws. The
    // first case, with both buffers empty, reports only the square one, so the square model is
    // checked before the rect one.
    const Bytes sq = readTestModel("dec_square_pool");
    const Bytes rect = readTestModel("dec_rect_pool");
    const struct {
        const char* what;
        Bytes square;
        Bytes rect;
        std::string error;
    } cases[] = {
        {"empty square first", {}, {}, "square decoder model bytes are empty"},
        {"empty rect", sq, {}, "rect decoder model bytes are empty"},
        {"truncated container", {'K', 'N', 'E', 'T', 1, 2, 3}, rect,
         "knet engine load failed for 'square': knet: truncated"},
        {"rect container as square", knet("knet_dec_rect_pool"), rect,
         "knet 'square': форма модели не совпала с профилем square"},
        {"square container as rect", sq, knet("knet_dec_square_pool"),
         "knet 'rect': форма модели не совпала с профилем rect"},
        {"container without dims", knet("knet_dec_square_nodims"), rect,
         "knet 'square': форма модели не совпала с профилем square"},
        // (2^32 + 1)(2^32 - 1)(-12544) wraps round to 12544 = 112 x 112.
        {"input dims whose product wraps round",
         withInputDims(knet("knet_dec_square_pool"), {4294967297LL, 4294967295LL, -12544}), rect,
         "knet 'square': форма модели не совпала с профилем square"},
        {"input dims past any sane size", withInputDims(knet("knet_dec_square_pool"), {1LL << 40, 1LL << 40, 0}), rect,
         "knet 'square': форма модели не совпала с профилем square"},
        {"negative input dims", withInputDims(knet("knet_dec_square_pool"), {-112, -112}), rect,
         "knet 'square': форма модели не совпала с профилем square"},
        {"rect model as square", rect, rect, "square: unexpected input shape [1,1,64,256], want [1,1,112,112]"},
        {"square model as rect", sq, sq, "rect: unexpected input shape [1,1,112,112], want [1,1,64,256]"},
        {"dynamic input", readTestModel("dec_square_dynamic_input"), rect,
         "square: unexpected input shape [1,1,-1,-1], want [1,1,112,112]"},
        {"no input", readTestModel("dec_square_no_input"), rect, "square: model has no input tensors"},
        {"presence at position 0", readTestModel("dec_square_presence_first"), rect,
         "square: unexpected output shape [1,1], want [1,14,14]"},
        {"presence [1,2]", readTestModel("dec_square_presence_1x2"), rect,
         "square: output 'presence' has shape [1,2], want a single value"},
        {"presence of dynamic shape", readTestModel("dec_square_presence_dynamic"), rect,
         "square: output 'presence' has shape [-1,-1], want a single value"},
        {"presence of rank 0", readTestModel("dec_square_presence_scalar"), rect,
         "square: output 'presence' has shape [], want a single value"},
        {"presence in double", readTestModel("dec_square_presence_double"), rect,
         "square: decoder output 'presence' has element type double, want float"},
        {"input named x", readTestModel("dec_square_input_x"), rect, "square: decoder input 0 is named 'x', want 'input'"},
        {"output named logits", readTestModel("dec_square_output_logits"), rect,
         "square: decoder output 0 is named 'logits', want 'output'"},
        {"output in double", readTestModel("dec_square_double_output"), rect,
         "square: decoder output 'output' has element type double, want float"},
    };
    // SCOPED_TRACE tags any failure with the case name. The message returned by errorOf must equal
    // the expected text exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] { MicroUNetEngine e(c.square, c.rect); }), c.error);
    }
}

// Buffers without the "KNET" magic are handed to ONNX Runtime: one too short to hold the magic,
// one with another four-byte tag, and a KNET fixture with its magic removed. Only the prefix is
// checked, because the rest of the message comes from the runtime.
TEST(MicroUNetConstruction, BytesThatAreNoContainerGoToTheRuntime) {
    const Bytes rect = readTestModel("dec_rect_pool");
    for (const Bytes& square : {Bytes{'K', 'N', 'E'}, Bytes{'A', 'B', 'C', 'D'}, knet("knet_dec_square_pool_nomagic")})
        EXPECT_TRUE(startsWith(errorOf([&] { MicroUNetEngine e(square, rect); }),
                               "ORT session creation failed for 'square': "));
}

// Built from paths, the engine puts the file path into its errors where the byte constructor uses
// the 'square' or 'rect' label. This holds for runtime failures, shape checks and KNET profile
// checks alike.
TEST(MicroUNetConstruction, RefusalsFromPathsNameThePath) {
    const std::string rect = testModelPath("dec_rect_pool");
    // Braces are required here. With parentheses, e(std::string(), std::string()) would parse as a
    // function declaration, and nothing would be constructed.
    EXPECT_EQ(errorOf([&] { MicroUNetEngine e{std::string(), std::string()}; }), "square decoder model path is empty");
    EXPECT_EQ(errorOf([&] { MicroUNetEngine e(rect, std::string()); }), "rect decoder model path is empty");
    EXPECT_TRUE(startsWith(errorOf([&] { MicroUNetEngine e(std::string("/nonexistent/sq.onnx"), rect); }),
                           "ORT session creation failed for /nonexistent/sq.onnx: "));
    const std::string dynamic = testModelPath("dec_square_dynamic_input");
    EXPECT_EQ(errorOf([&] { MicroUNetEngine e(dynamic, rect); }),
              dynamic + ": unexpected input shape [1,1,-1,-1], want [1,1,112,112]");
    // The rect KNET file fails the square profile check, and the message quotes its path.
    const std::string rectKnet = testModelFilePath("knet_dec_rect_pool.knet");
    EXPECT_EQ(errorOf([&] { MicroUNetEngine e(rectKnet, rect); }),
              "knet '" + rectKnet + "': форма модели не совпала с профилем square");
}

// hasPresence reports, per session, whether its model has a single-value presence output. Shapes
// [1,2], [], dynamic dims and double type are all refused at construction.
TEST(MicroUNetConstruction, PresenceOutputsThatHoldOneValueAreAccepted) {
    const Bytes rect = readTestModel("dec_rect_pool");
    const Bytes rectPresence = readTestModel("dec_rect_pool_presence");
    MicroUNetEngine none(readTestModel("dec_square_pool"), rect);
    EXPECT_FALSE(none.hasPresence("dm_square"));
    EXPECT_FALSE(none.hasPresence("dm_rect"));
    MicroUNetEngine rank1(readTestModel("dec_square_presence_rank1"), rectPresence);
    EXPECT_TRUE(rank1.hasPresence("dm_square"));
    EXPECT_TRUE(rank1.hasPresence("dm_rect"));
    MicroUNetEngine squareOnly(readTestModel("dec_square_pool_presence"), rect);
    EXPECT_TRUE(squareOnly.hasPresence("dm_square"));
    EXPECT_FALSE(squareOnly.hasPresence("dm_rect"));
    // Any class but "dm_rect" answers with the square session; no error for unknown ones.
    EXPECT_TRUE(squareOnly.hasPresence("dm_whatever"));
    EXPECT_TRUE(squareOnly.hasPresence(""));
    // A KNET session never has presence.
    MicroUNetEngine k(knet("knet_dec_square_pool"), rectPresence);
    EXPECT_FALSE(k.hasPresence("dm_square"));
    EXPECT_TRUE(k.hasPresence("dm_rect"));
}

TEST(MicroUNetConstruction, EachEngineClassHasItsOwnEnvironment) {
    // global_env hands back the same Ort::Env object on every call, and it is a different object
    // from the angle detector's environment.
    Ort::Env& env = MicroUNetEngine::global_env();
    EXPECT_EQ(&env, &MicroUNetEngine::global_env());
    EXPECT_NE(&env, &orvel::yolo::AngleDetector::global_env());
}

// -------------------------------------------------------------------- canonical

TEST(MicroUNetCanonical, TheAcceptedFixtureIsCanonicalAndAChangedByteIsNot) {
    const Bytes canonical = readTestModel("dec_square_canonical");
    // The accepted table must contain this fixture's digest and have one entry per shipped
    // canonical square decoder.
    const std::string digest = orvel::update::sha256_hex(canonical.data(), canonical.size());
    // If this fails, the fixture was regenerated differently: update the digest table.
    const auto& accepted = orvel::decoder::canonical_square_sha256();
    ASSERT_NE(std::find(accepted.begin(), accepted.end(), digest), accepted.end()) << digest;
    ASSERT_EQ(accepted.size(), orvel::shipped::kCanonicalSquareDecoders.size());

    const Bytes rect = readTestModel("dec_rect_pool");
    // Whether the square model is canonical is decided from its bytes. Loading the same fixture by
    // path gives the same answer.
    MicroUNetEngine yes(canonical, rect);
    EXPECT_TRUE(yes.isCanonicalSquare());
    EXPECT_EQ(yes.squareSha256(), digest);
    MicroUNetEngine fromPaths(testModelPath("dec_square_canonical"), testModelPath("dec_rect_pool"));
    EXPECT_TRUE(fromPaths.isCanonicalSquare());

    // One byte of the doc string changed: the model still loads, but is another file.
    Bytes changed = canonical;
    // Overwriting the first byte of the doc string changes 'a' to 'A'. The model still loads, but
    // its digest no longer matches any accepted entry.
    const std::string doc = "accepted square decoder fixture";
    const auto at = std::search(changed.begin(), changed.end(), doc.begin(), doc.end());
    ASSERT_NE(at, changed.end());
    *at = 'A';
    MicroUNetEngine no(changed, rect);
    EXPECT_FALSE(no.isCanonicalSquare());
    // The plain pooling fixture is not in the accepted table either.
    EXPECT_FALSE(onnxEngine().isCanonicalSquare());
    // A KNET square model is checked by its bytes like any other.
    EXPECT_FALSE(MicroUNetEngine(knet("knet_dec_square_pool"), rect).isCanonicalSquare());
}

// ------------------------------------------------------------------------ infer

// The layout probes: every module's logit is predicted from its own 8 x 8 block, so a
// transposed, mirrored, shifted or wrongly scaled input shows at once.
TEST(MicroUNetInfer, LayoutProbesThroughTheRuntimeAndKnetAgree) {
    // Three engines are compared: the runtime, KNET, and KNET with a square header whose declared
    // dims are flattened.
    MicroUNetEngine ort(readTestModel("dec_square_pool"), readTestModel("dec_rect_pool"));
    MicroUNetEngine kn(knet("knet_dec_square_pool"), knet("knet_dec_rect_pool"));
    MicroUNetEngine flat(knet("knet_dec_square_flatdims"), knet("knet_dec_rect_pool"));
    // The seeds differ so the two crops hold different pixels. With 8 x 8 blocks, a 112 x 112 crop
    // gives a 14 x 14 grid and a 64 x 256 crop gives 8 rows of 32.
    const cv::Mat square = randomCrop(112, 112, 1);
    const cv::Mat rect = randomCrop(64, 256, 2);

    const Grid so = ort.infer(square, "dm_square");
    const Grid sk = kn.infer(square, "dm_square");
    const Grid ro = ort.infer(rect, "dm_rect");
    const Grid rk = kn.infer(rect, "dm_rect");
    ASSERT_EQ(so.size(), 14u);
    ASSERT_EQ(so[0].size(), 14u);
    ASSERT_EQ(ro.size(), 8u);
    ASSERT_EQ(ro[0].size(), 32u);
    expectGrid(so, square);
    expectGrid(sk, square);
    expectGrid(ro, rect);
    expectGrid(rk, rect);
    // The two backends must also agree with each other to within 2e-6, which is tighter than the
    // 1e-5 allowed against the reference.
    for (int r = 0; r < 14; ++r)
        for (int c = 0; c < 14; ++c) EXPECT_NEAR(so[r][c], sk[r][c], 2e-6f);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) EXPECT_NEAR(ro[r][c], rk[r][c], 2e-6f);
    // Declared dims that only multiply to the profile's sizes run the same network.
    expectGrid(flat.infer(square, "dm_square"), square);
}

TEST(MicroUNetInfer, ACropInsideALargerImageIsReadRowByRow) {
    MicroUNetEngine e = onnxEngine();
    const cv::Mat big = randomCrop(200, 300, 3);
    // This region is 256 wide and 64 high at x 37, y 11 inside a 300-column image. Its rows are
    // 300 bytes apart, so it is not continuous, and the engine must step by the stride. The
    // reference is computed on a continuous clone of the same pixels.
    const cv::Mat roi = big(cv::Rect(37, 11, 256, 64));
    ASSERT_FALSE(roi.isContinuous());
    expectGrid(e.infer(roi, "dm_rect"), roi.clone());
}

TEST(MicroUNetInfer, PresenceIsWrittenOnlyWhenTheSessionHasIt) {
    MicroUNetEngine e(readTestModel("dec_square_pool_presence"), readTestModel("dec_rect_pool"));
    const cv::Mat square = randomCrop(112, 112, 4);
    const cv::Mat rect = randomCrop(64, 256, 5);
    // 123 is a sentinel: it survives only if the engine does not write presence.
    float presence = 123.0f;
    expectGrid(e.infer(square, "dm_square", &presence), square);
    EXPECT_NEAR(presence, expectedPresence(square), 1e-5);
    expectGrid(e.infer(square, "dm_square"), square);  // no pointer: presence not asked for

    presence = 123.0f;
    e.infer(rect, "dm_rect", &presence);
    // The rect session has no presence output, so the sentinel must survive.
    EXPECT_EQ(presence, 123.0f);

    // With presence in both models, each session writes its own crop's presence value.
    MicroUNetEngine rank1(readTestModel("dec_square_presence_rank1"), readTestModel("dec_rect_pool_presence"));
    rank1.infer(square, "dm_square", &presence);
    EXPECT_NEAR(presence, expectedPresence(square), 1e-5);
    rank1.infer(rect, "dm_rect", &presence);
    EXPECT_NEAR(presence, expectedPresence(rect), 1e-5);

    // A KNET square session never writes presence, even when a pointer is given.
    MicroUNetEngine k(knet("knet_dec_square_pool"), readTestModel("dec_rect_pool"));
    presence = 123.0f;
    k.infer(square, "dm_square", &presence);
    EXPECT_EQ(presence, 123.0f);
}

TEST(MicroUNetInfer, RefusedInputsLeaveTheEngineUsable) {
    // Every case throws, and the final infer shows the engine still works afterwards. The first
    // case shows the class is checked before the image. Sizes are printed width x height, so a
    // 256-row, 64-column Mat reads "64x256". Types 16 and 5 are OpenCV's codes for CV_8UC3 and
    // CV_32FC1.
    MicroUNetEngine e = onnxEngine();
    const struct {
        const char* what;
        cv::Mat image;
        std::string cls;
        std::string error;
    } cases[] = {
        {"unknown class beats a wrong image", cv::Mat(), "dm_circle", "unknown symbol_class: dm_circle"},
        {"empty image", cv::Mat(), "dm_square", "infer: input image is empty"},
        {"three channels", cv::Mat(112, 112, CV_8UC3, cv::Scalar::all(0)), "dm_square",
         "infer: expected CV_8UC1, got type=16"},
        {"float image", cv::Mat(112, 112, CV_32FC1, cv::Scalar(0)), "dm_square",
         "infer: expected CV_8UC1, got type=5"},
        {"square size", cv::Mat(50, 100, CV_8UC1, cv::Scalar(0)), "dm_square",
         "infer: image size mismatch: got 100x50, want 112x112"},
        {"rect given a square crop", cv::Mat(112, 112, CV_8UC1, cv::Scalar(0)), "dm_rect",
         "infer: image size mismatch: got 112x112, want 256x64"},
        {"rect crop transposed", cv::Mat(256, 64, CV_8UC1, cv::Scalar(0)), "dm_rect",
         "infer: image size mismatch: got 64x256, want 256x64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] { e.infer(c.image, c.cls); }), c.error);
    }
    // select_session rejects an unknown class with the same message infer gives.
    EXPECT_EQ(errorOf([&] { e.select_session("dm_circle"); }), "unknown symbol_class: dm_circle");
    const cv::Mat square = randomCrop(112, 112, 6);
    expectGrid(e.infer(square, "dm_square"), square);
}

// KNET run failures are wrapped in the engine's own messages, both for an unsupported op and for
// an output of unexpected size. A failing square session leaves the rect session working.
TEST(MicroUNetInfer, KnetRunFailuresAreReportedInTheEnginesWords) {
    const Bytes rect = readTestModel("dec_rect_pool");
    const cv::Mat square = randomCrop(112, 112, 7);
    MicroUNetEngine sigmoid(knet("knet_dec_square_sigmoid"), rect);
    EXPECT_EQ(errorOf([&] { sigmoid.infer(square, "dm_square"); }),
              "knet inference failed: knet: unsupported op Sigmoid");
    MicroUNetEngine badOut(knet("knet_dec_square_badout"), rect);
    EXPECT_EQ(errorOf([&] { badOut.infer(square, "dm_square"); }), "knet inference: неожиданный размер выхода");
    // The other session is unaffected.
    const cv::Mat r = randomCrop(64, 256, 8);
    expectGrid(badOut.infer(r, "dm_rect"), r);
}

// Each engine first computes reference grids on one thread. Then two threads, released together by
// the latch, run square and rect 40 times each. Grids are compared with !=, so every run must give
// bit-identical results.
TEST(MicroUNetInfer, SquareAndRectOnTwoThreadsAtOnce) {
    const cv::Mat square = randomCrop(112, 112, 9);
    const cv::Mat rect = randomCrop(64, 256, 10);
    const struct {
        const char* what;
        Bytes square;
        Bytes rect;
    } engines[] = {
        {"runtime and runtime", readTestModel("dec_square_pool_presence"), readTestModel("dec_rect_pool_presence")},
        {"runtime and KNET", readTestModel("dec_square_pool_presence"), knet("knet_dec_rect_pool")},
    };
    // The two configurations pair a runtime square session with either a runtime or a KNET rect
    // session.
    for (const auto& config : engines) {
        SCOPED_TRACE(config.what);
        MicroUNetEngine e(config.square, config.rect);
        const auto wantSquare = e.infer(square, "dm_square");
        const auto wantRect = e.infer(rect, "dm_rect");
        expectGrid(wantSquare, square);
        expectGrid(wantRect, rect);
        constexpr int kRounds = 40;
        // The latch counts down to zero only when both threads have arrived, so their calls
        // overlap rather than run one after the other.
        std::latch start(2);
        int squareBad = 0;
        int rectBad = 0;
        std::thread a([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                float presence = 0.0f;
                if (e.infer(square, "dm_square", &presence) != wantSquare) ++squareBad;
                // Presence is checked on every round as well, since it is written through a
                // pointer while the other thread runs.
                if (std::abs(presence - expectedPresence(square)) > 1e-5) ++squareBad;
            }
        });
        std::thread b([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i)
                if (e.infer(rect, "dm_rect") != wantRect) ++rectBad;
        });
        // Each counter is written by one thread only and read after both joins, so no lock is
        // needed.
        a.join();
        b.join();
        EXPECT_EQ(squareBad, 0);
        EXPECT_EQ(rectBad, 0);
    }
}

// ------------------------------------------------------------ clone and moves

TEST(MicroUNetLifecycle, CloneRebuildsFromTheFilesAndSharesTheToken) {
    // clone rebuilds both sessions from the same files. The copy is still canonical, and its KNET
    // rect session runs.
    MicroUNetEngine e(testModelPath("dec_square_canonical"), testModelFilePath("knet_dec_rect_pool.knet"));
    auto copy = e.clone();
    EXPECT_TRUE(copy->isCanonicalSquare());
    const cv::Mat rect = randomCrop(64, 256, 11);
    expectGrid(copy->infer(rect, "dm_rect"), rect);

    CancelToken token;
    token.cancel();
    // The cancelled token set on the source reaches the clone, whose infer then throws
    // OperationCancelled.
    e.setCancelToken(&token);
    EXPECT_THROW(e.clone()->infer(rect, "dm_rect"), OperationCancelled);

    MicroUNetEngine fromBytes = onnxEngine();
    // An engine built from bytes has no files to rebuild from, so clone throws runtime_error.
    EXPECT_THROW(fromBytes.clone(), std::runtime_error);
}

TEST(MicroUNetLifecycle, MovesCarryTheSessionsButNotTheToken) {
    const cv::Mat square = randomCrop(112, 112, 12);
    CancelToken cancelled;
    cancelled.cancel();

    MicroUNetEngine source(readTestModel("dec_square_canonical"), readTestModel("dec_rect_pool"));
    source.setCancelToken(&cancelled);
    // Move construction takes the sessions but leaves the new engine without a token, so the
    // cancelled token does not stop it.
    MicroUNetEngine moved(std::move(source));
    EXPECT_TRUE(moved.isCanonicalSquare());
    expectGrid(moved.infer(square, "dm_square"), square);  // the new engine has no token

    MicroUNetEngine target(knet("knet_dec_square_pool"), readTestModel("dec_rect_pool"));
    target.setCancelToken(&cancelled);
    // Move assignment takes the canonical session from moved, but target keeps its own cancelled
    // token.
    target = std::move(moved);
    EXPECT_TRUE(target.isCanonicalSquare());
    EXPECT_THROW(target.infer(square, "dm_square"), OperationCancelled);  // keeps its own token
    target.setCancelToken(nullptr);
    MicroUNetEngine& self = target;
    // This is a move-assignment from itself, made through a reference. The engine must still infer
    // afterwards.
    target = std::move(self);
    expectGrid(target.infer(square, "dm_square"), square);
}

// ----------------------------------------------------------------- cancellation

TEST(MicroUNetCancel, ATokenSetBeforehandStopsTheCallBeforeAnythingElse) {
    // A cancelled token stops infer before any validation. Even an empty image with an unknown
    // class throws OperationCancelled rather than the class error. This holds for both the ONNX
    // and the KNET square model.
    CancelToken token;
    token.cancel();
    // square is a copy taken from the initializer list, so it can be moved into the engine.
    for (Bytes square : {readTestModel("dec_square_pool"), knet("knet_dec_square_pool")}) {
        MicroUNetEngine e(std::move(square), readTestModel("dec_rect_pool"));
        e.setCancelToken(&token);
        EXPECT_THROW(e.infer(randomCrop(112, 112, 13), "dm_square"), OperationCancelled);
        EXPECT_THROW(e.infer(cv::Mat(), "dm_circle"), OperationCancelled);
    }
    // on_cancel is still empty afterwards, so the early stop left no hook on the token.
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
}

TEST(MicroUNetCancel, ACancelDuringARunAbortsIt) {
    // The slow square model gives the helper a run long enough to cancel mid-flight. A fresh
    // token, never cancelled, then lets the rect session run normally.
    MicroUNetEngine e(readTestModel("dec_square_slow"), readTestModel("dec_rect_pool"));
    CancelToken token;
    e.setCancelToken(&token);
    orvel::testsupport::expectCancelledDuringRun(
        token, [&] { e.infer(randomCrop(112, 112, 14), "dm_square"); });
    // The engine stays usable with another token.
    CancelToken fresh;
    e.setCancelToken(&fresh);
    const cv::Mat rect = randomCrop(64, 256, 15);
    expectGrid(e.infer(rect, "dm_rect"), rect);
}

TEST(MicroUNetCancel, ARunFailureWithTheTokenClearIsTheEnginesOwnError) {
    // On this fixture the all-black crop runs, but a random crop makes the run fail. With the
    // token clear, the failure surfaces as the runtime error and no hook remains on the token.
    MicroUNetEngine e(readTestModel("dec_square_fails_bright"), readTestModel("dec_rect_pool"));
    CancelToken token;
    e.setCancelToken(&token);
    const cv::Mat black(112, 112, CV_8UC1, cv::Scalar(0));
    expectGrid(e.infer(black, "dm_square"), black);
    EXPECT_TRUE(startsWith(errorOf([&] { e.infer(randomCrop(112, 112, 16), "dm_square"); }),
                           "ORT inference failed: "));
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
    // The same failure once the token is set is a cancellation.
    token.cancel();
    // The same failing run, once the token is cancelled, is reported as OperationCancelled
    // instead.
    EXPECT_THROW(e.infer(randomCrop(112, 112, 16), "dm_square"), OperationCancelled);
}
