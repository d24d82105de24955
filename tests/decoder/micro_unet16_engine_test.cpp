// The 16-module decoder engine on the generated pooling decoders.
#include "decoder/micro_unet16_engine.h"

#include <gtest/gtest.h>

#include "support/errors/error_of.h"

#include <functional>
#include <stdexcept>
#include <string>

#include "decoder/micro_unet_engine.h"
#include "support/engine_cancel/hook_canceller.h"
#include "support/testmodels/test_models.h"
#include "test_images.h"

using orvel::CancelToken;
using orvel::OperationCancelled;
using orvel::decoder::MicroUNet16Engine;
using orvel::testsupport::expectedGrid;
using orvel::testsupport::randomCrop;
using orvel::testsupport::readTestModel;
using orvel::testsupport::testModelPath;
using Grid = std::vector<std::vector<float>>;

namespace {

using orvel::testsupport::errorOf;

// rfind from position 0 matches only at the start of s.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Compares a 16x16 result with the grid the test images give for the crop, within 1e-5. ASSERT
// stops at the first mismatch and reports its row and column.
void expectGrid(const Grid& got, const cv::Mat& crop) {
    const auto want = expectedGrid(crop);
    ASSERT_EQ(got.size(), 16u);
    for (int r = 0; r < 16; ++r) {
        ASSERT_EQ(got[r].size(), 16u);
        for (int c = 0; c < 16; ++c) ASSERT_NEAR(got[r][c], want[r][c], 1e-5) << "row " << r << " col " << c;
    }
}

}  // namespace

TEST(MicroUNet16Construction, Refusals) {
    // Several different shape faults give this same message.
    const std::string shape = "mu16 model shape must be [1,1,128,128] -> [1,16,16]";
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"empty bytes", {}, "mu16 model bytes are empty"},
        {"dynamic batch", readTestModel("mu16_dynamic_batch"), shape},
        {"output [1,1,16,16]", readTestModel("mu16_rank4_output"), shape},
        {"the square decoder", readTestModel("dec_square_pool"), shape},
        {"input named x", readTestModel("mu16_input_x"), "mu16 model input 0 is named 'x', want 'input'"},
        {"output in double", readTestModel("mu16_double_output"),
         "mu16 model output has element type double, want float"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The engine is built inside the lambda, so errorOf can return the message the constructor
        // throws.
        EXPECT_EQ(errorOf([&] { MicroUNet16Engine e(c.bytes); }), c.error);
    }
    // The braces select the path constructor, so an empty path has its own message, distinct from
    // empty bytes.
    EXPECT_EQ(errorOf([] { MicroUNet16Engine e{std::string()}; }), "mu16 model path is empty");
    // A missing path and three arbitrary bytes both fail at session creation. Only the prefix is
    // checked, because the rest of the text comes from ONNX Runtime.
    EXPECT_TRUE(startsWith(errorOf([] { MicroUNet16Engine e(std::string("/nonexistent/mu16.onnx")); }),
                           "mu16 ORT session creation failed: "));
    EXPECT_TRUE(startsWith(errorOf([] { MicroUNet16Engine e(std::vector<uint8_t>{1, 2, 3}); }),
                           "mu16 ORT session creation failed: "));
}

TEST(MicroUNet16Construction, EachEngineClassHasItsOwnEnvironment) {
    // Repeated calls return the same environment, and it is a different object from
    // MicroUNetEngine's.
    Ort::Env& env = MicroUNet16Engine::global_env();
    EXPECT_EQ(&env, &MicroUNet16Engine::global_env());
    EXPECT_NE(&env, &orvel::decoder::MicroUNetEngine::global_env());
}

TEST(MicroUNet16Infer, LayoutProbeThroughPathBytesAndASecondOutput) {
    MicroUNet16Engine fromPath(testModelPath("mu16_pool"));
    // The same model loaded by path and by bytes, and a model with a second output, must all give
    // the expected grid.
    MicroUNet16Engine fromBytes(readTestModel("mu16_pool"));
    MicroUNet16Engine twoOutputs(readTestModel("mu16_two_outputs"));
    const cv::Mat crop = randomCrop(128, 128, 21);
    expectGrid(fromPath.infer(crop), crop);
    expectGrid(fromBytes.infer(crop), crop);
    expectGrid(twoOutputs.infer(crop), crop);
}

TEST(MicroUNet16Infer, ACropInsideALargerImageIsReadRowByRow) {
    MicroUNet16Engine e(readTestModel("mu16_pool"));
    const cv::Mat big = randomCrop(300, 200, 22);
    // A 128x128 window narrower than its parent is not continuous in memory. The expected grid
    // comes from a continuous clone.
    const cv::Mat roi = big(cv::Rect(5, 71, 128, 128));
    ASSERT_FALSE(roi.isContinuous());
    expectGrid(e.infer(roi), roi.clone());
}

TEST(MicroUNet16Infer, RefusedCropsLeaveTheEngineUsable) {
    MicroUNet16Engine e(readTestModel("mu16_pool"));
    const std::string error = "mu16 infer requires CV_8UC1 128x128 input";
    // Wrong channel count, one row short, one column short and empty all give the same message; a
    // valid crop afterwards still works.
    for (const cv::Mat& bad : {cv::Mat(128, 128, CV_8UC3, cv::Scalar::all(0)), cv::Mat(127, 128, CV_8UC1),
                               cv::Mat(128, 127, CV_8UC1), cv::Mat()})
        EXPECT_EQ(errorOf([&] { e.infer(bad); }), error);
    const cv::Mat crop = randomCrop(128, 128, 23);
    expectGrid(e.infer(crop), crop);
}

TEST(MicroUNet16Cancel, BeforeAndDuringARun) {
    MicroUNet16Engine slow(readTestModel("mu16_slow"));
    const cv::Mat crop = randomCrop(128, 128, 24);
    {
        CancelToken token;
        token.cancel();
        slow.setCancelToken(&token);
        // A token cancelled before the run throws OperationCancelled and leaves no on_cancel
        // handler installed.
        EXPECT_THROW(slow.infer(crop), OperationCancelled);
        EXPECT_FALSE(static_cast<bool>(token.on_cancel));
    }
    CancelToken token;
    slow.setCancelToken(&token);
    orvel::testsupport::expectCancelledDuringRun(token, [&] { slow.infer(crop); });
    // token is declared after slow and is destroyed first, so the engine's pointer to it is
    // cleared here.
    slow.setCancelToken(nullptr);
}

TEST(MicroUNet16Cancel, ARunFailureWithTheTokenClearIsTheEnginesOwnError) {
    MicroUNet16Engine e(readTestModel("mu16_fails_bright"));
    CancelToken token;
    e.setCancelToken(&token);
    const cv::Mat black(128, 128, CV_8UC1, cv::Scalar(0));
    // This model handles a black crop, but the random crop below makes the run fail.
    expectGrid(e.infer(black), black);
    // With the token clear, the failure is reported as the engine's own inference error.
    EXPECT_TRUE(startsWith(errorOf([&] { e.infer(randomCrop(128, 128, 25)); }), "mu16 ORT inference failed: "));
    token.cancel();
    // The same failing input is reported as cancellation once the token is cancelled.
    EXPECT_THROW(e.infer(randomCrop(128, 128, 25)), OperationCancelled);
}
