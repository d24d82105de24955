// The constellation model on the generated pooling fields: channel c of each cell is
// sigmoid(kGain[c] x the mean of its 2 x 2 block of pixel / 255 + kBias[c]).
#include "localizer/model/field_constellation_model.h"

#include <gtest/gtest.h>

#include "support/errors/error_of.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "foundation/sha256.h"
#include "support/engine_cancel/hook_canceller.h"
#include "support/testmodels/test_models.h"
#include "yolo/angle_detector.h"

using orvel::CancelToken;
using orvel::OperationCancelled;
using orvel::localizer::FieldConstellationModel;
using orvel::localizer::Heatmap;
using orvel::testsupport::readTestModel;
using orvel::testsupport::testModelPath;
using Bytes = std::vector<uint8_t>;

namespace {

// The pooling fields' gains and biases (tools/testmodels/generate.py, CST_GAIN and CST_BIAS).
constexpr double kGain[] = {8.0, -8.0, 2.0};
// Index c of kGain and kBias belongs to heatmap channel c; expectPooledHeatmap reads them only up
// to the channel count, so a network with fewer channels uses only the first entries.
constexpr double kBias[] = {-4.0, 4.0, -1.0};

using orvel::testsupport::errorOf;

// Hex SHA-256 of a fixture's bytes; modelId is expected to be the rect and square digests joined
// by "+".
std::string digestOf(const std::string& model) {
    const Bytes b = readTestModel(model);
    return orvel::update::sha256_hex(b.data(), b.size());
}

// The rect and square pooling fields, handed over as bytes; most tests start from this pair.
FieldConstellationModel pooling() {
    return FieldConstellationModel(readTestModel("cst_rect_pool"), readTestModel("cst_square_pool"));
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Reads the planar heatmap, channel-major then row-major: for width and height 180, channel 1,
// cell (50, 75) sits at (180 + 75) * 180 + 50 = 45950.
float at(const Heatmap& h, int c, int x, int y) {
    return h.data[(std::size_t(c) * h.height + y) * h.width + x];
}

cv::Mat randomGray(int side, unsigned seed) {
    // A fixed seed gives each test the same noise on every run; each test passes its own seed.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    cv::Mat m(side, side, CV_8UC1);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) m.at<uint8_t>(y, x) = static_cast<uint8_t>(byte(rng));
    return m;
}

// Every cell of the heatmap against the pooled crop: the band of `fieldHeight` rows
// centred in the frame lands from row (side - fieldHeight) / 4; the rest stays 0.
void expectPooledHeatmap(const Heatmap& h, const cv::Mat& gray, int fieldHeight, int channels) {
    const int side = gray.cols;
    // Shape checks are ASSERTs so that a wrong size stops the helper before the loops index past
    // the data.
    ASSERT_EQ(h.channels, channels);
    ASSERT_EQ(h.width, side / 2);
    ASSERT_EQ(h.height, side / 2);
    ASSERT_EQ(h.data.size(), std::size_t(channels) * h.width * h.height);
    // For a 360 frame and a 152-row field, first = 208 / 4 = 52 and last = 52 + 76 = 128; for the
    // 152 square, first is 0 and last 76, so every row is checked against the pool.
    const int first = (side - fieldHeight) / 4;
    const int last = first + fieldHeight / 2;
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < h.height; ++y)
            for (int x = 0; x < h.width; ++x) {
                // Rows outside the field's band must be exactly 0, not some sigmoid value.
                if (y < first || y >= last) {
                    ASSERT_EQ(at(h, c, x, y), 0.0f) << "c " << c << " x " << x << " y " << y;
                    continue;
                }
                // Frame row of the cell's 2 x 2 block: the band starts at (side - fieldHeight) /
                // 2, which is 104 in the 360 frame, so heatmap row 52 reads frame rows 104 and
                // 105.
                const int py = 2 * (y - first) + (side - fieldHeight) / 2;
                const double mean = (gray.at<uint8_t>(py, 2 * x) + gray.at<uint8_t>(py, 2 * x + 1) +
                                     gray.at<uint8_t>(py + 1, 2 * x) + gray.at<uint8_t>(py + 1, 2 * x + 1)) /
                                    4.0 / 255.0;
                // The 1e-5 tolerance leaves room for the network's float arithmetic against this
                // double reference.
                ASSERT_NEAR(at(h, c, x, y), sigmoid(kGain[c] * mean + kBias[c]), 1e-5)
                    << "c " << c << " x " << x << " y " << y;
            }
}

}  // namespace

// ------------------------------------------------------------------ construction

TEST(FieldConstellationConstruction, TwoValidFields) {
    FieldConstellationModel m = pooling();
    // The id comes from file contents, so the same files loaded by path must give the same id.
    EXPECT_EQ(m.modelId(), digestOf("cst_rect_pool") + "+" + digestOf("cst_square_pool"));
    EXPECT_EQ(m.stride(), 2);
    // No field is selected yet, so no frame side is known.
    EXPECT_EQ(m.frameSide(), 0);

    // The path constructor reads the same two files, so its id equals the one built from bytes,
    // and its rect field accepts 360 x 152.
    FieldConstellationModel fromPaths(testModelPath("cst_rect_pool"), testModelPath("cst_square_pool"));
    EXPECT_EQ(fromPaths.modelId(), m.modelId());
    EXPECT_TRUE(fromPaths.selectField(360, 152));
}

TEST(FieldConstellationConstruction, PolarityNeedsBothFieldsListed) {
    // If this fails, the fixtures were regenerated differently: update the digest table.
    const auto& listed = orvel::localizer::polarity_capable_constellation_sha256();
    // Both pooling fixtures' digests must be in the polarity table; the assert names the fixture
    // that is missing.
    for (const char* fixture : {"cst_rect_pool", "cst_square_pool"})
        ASSERT_NE(std::find(listed.begin(), listed.end(), digestOf(fixture)), listed.end()) << fixture;

    // Polarity is on for the listed pair; swapping either field for cst_square_anybatch or
    // cst_rect_odd_band turns it off.
    EXPECT_TRUE(pooling().polarityCapable());
    EXPECT_FALSE(FieldConstellationModel(readTestModel("cst_rect_pool"), readTestModel("cst_square_anybatch"))
                     .polarityCapable());
    EXPECT_FALSE(FieldConstellationModel(readTestModel("cst_rect_odd_band"), readTestModel("cst_square_pool"))
                     .polarityCapable());
    // A file that cannot be read has an empty digest, which is never listed.
    EXPECT_THROW(FieldConstellationModel(std::string("/nonexistent/rect.onnx"), testModelPath("cst_square_pool")),
                 std::exception);
}

TEST(FieldConstellationConstruction, Refusals) {
    const Bytes rect = readTestModel("cst_rect_pool");
    const Bytes square = readTestModel("cst_square_pool");
    // Each case pairs one bad field with a good one, so the message shows which field was refused
    // and why.
    const struct {
        const char* what;
        Bytes rect;
        Bytes square;
        std::string error;
    } cases[] = {
        {"empty rect", {}, square, "FieldConstellationModel: model bytes are empty"},
        {"empty square", rect, {}, "FieldConstellationModel: model bytes are empty"},
        {"portrait rect", readTestModel("cst_rect_portrait"), square,
         "FieldConstellationModel: вход rect 152x360 не похож на поле rect"},
        {"square field as rect", square, square, "FieldConstellationModel: вход rect 152x152 не похож на поле rect"},
        {"rect field as square", rect, rect, "FieldConstellationModel: вход square 360x152 не похож на поле square"},
        {"rank 3 input", readTestModel("cst_rank3_input"), square,
         "FieldConstellationModel(rect): ожидается вход [1,1,H,W] с фиксированными H,W"},
        {"dynamic input", rect, readTestModel("dec_square_dynamic_input"),
         "FieldConstellationModel(square): ожидается вход [1,1,H,W] с фиксированными H,W"},
        {"double output", readTestModel("cst_double_output"), square,
         "FieldConstellationModel(rect): выход должен быть float"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The model is built inside the lambda so that the constructor's throw is what errorOf
        // turns into the compared message.
        EXPECT_EQ(errorOf([&] { FieldConstellationModel m(c.rect, c.square); }), c.error);
    }
    // Bytes that are no model: the runtime's own error passes out.
    EXPECT_THROW(FieldConstellationModel(Bytes{1, 2, 3}, square), Ort::Exception);
}

TEST(FieldConstellationConstruction, EachEngineClassHasItsOwnEnvironment) {
    // global_env returns the same environment on every call, and a different one from
    // AngleDetector's.
    Ort::Env& env = FieldConstellationModel::global_env();
    EXPECT_EQ(&env, &FieldConstellationModel::global_env());
    EXPECT_NE(&env, &orvel::yolo::AngleDetector::global_env());
}

// ------------------------------------------------------------------ selection

TEST(FieldConstellationSelect, FieldsAreChosenByTheirExactInputSize) {
    FieldConstellationModel m = pooling();
    EXPECT_TRUE(m.selectField(360, 152));
    EXPECT_EQ(m.frameSide(), 360);
    EXPECT_TRUE(m.selectField(152, 152));
    EXPECT_EQ(m.frameSide(), 152);
    // Portrait 152 x 360 matches neither field: the call returns false and drops the previous
    // selection, so frameSide falls back to 0.
    EXPECT_FALSE(m.selectField(152, 360));
    EXPECT_EQ(m.frameSide(), 0);
    // With no field selected infer refuses every crop, even one of a valid size.
    EXPECT_EQ(errorOf([&] { m.infer(cv::Mat(360, 360, CV_8UC1, cv::Scalar(0))); }),
              "FieldConstellationModel: вход не выбран (selectField)");
}

// ------------------------------------------------------------------------ infer

TEST(FieldConstellationInfer, RectBandLandsInTheMiddleOfTheHeatmap) {
    FieldConstellationModel m = pooling();
    ASSERT_TRUE(m.selectField(360, 152));
    const cv::Mat gray = randomGray(360, 31);
    // The rect field covers 152 of the 360 rows, so only heatmap rows 52 to 127 carry values.
    expectPooledHeatmap(m.infer(gray), gray, 152, 3);
}

TEST(FieldConstellationInfer, SquareFieldFillsTheHeatmap) {
    FieldConstellationModel m = pooling();
    ASSERT_TRUE(m.selectField(152, 152));
    const cv::Mat gray = randomGray(152, 32);
    expectPooledHeatmap(m.infer(gray), gray, 152, 3);
    // The channel count is the network's.
    FieldConstellationModel two(readTestModel("cst_rect_pool"), readTestModel("cst_square_anybatch"));
    ASSERT_TRUE(two.selectField(152, 152));
    expectPooledHeatmap(two.infer(gray), gray, 152, 2);
}

TEST(FieldConstellationInfer, ADotInAColourCropIsAPeakAtItsCell) {
    FieldConstellationModel m = pooling();
    ASSERT_TRUE(m.selectField(360, 152));
    // A three-channel crop is accepted as well as grey; every channel holds the same value here.
    cv::Mat crop(360, 360, CV_8UC3, cv::Scalar::all(0));
    // A 2 x 2 white dot at pixel (100, 150): band row 46, so cell (50, 23 + 52).
    crop(cv::Rect(100, 150, 2, 2)).setTo(cv::Scalar::all(255));
    // Outside the band the frame is not read.
    crop(cv::Rect(0, 0, 360, 104)).setTo(cv::Scalar::all(255));
    // Rows 0 to 103 and 256 to 359 lie outside the rect field's band, so painting them white must
    // leave the heatmap unchanged.
    crop(cv::Rect(0, 256, 360, 104)).setTo(cv::Scalar::all(255));
    const Heatmap h = m.infer(crop);
    ASSERT_EQ(h.width, 180);
    ASSERT_EQ(h.height, 180);
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 180; ++x) {
            const bool dot = x == 50 && y == 75;
            const bool band = y >= 52 && y < 128;
            for (int c = 0; c < 3; ++c) {
                // Inside the band a black block has mean 0 and gives sigmoid(kBias[c]); the white
                // dot's block has mean 1 and gives sigmoid(kGain[c] + kBias[c]).
                const double want = !band ? 0.0 : sigmoid(dot ? kGain[c] + kBias[c] : kBias[c]);
                ASSERT_NEAR(at(h, c, x, y), want, 1e-6) << "c " << c << " x " << x << " y " << y;
            }
        }
    // Channel 0 at the dot is sigmoid(8 - 4) = sigmoid(4), about 0.982; channel 1 is sigmoid(-4),
    // about 0.018.
    EXPECT_GT(at(h, 0, 50, 75), 0.98f);
    EXPECT_LT(at(h, 1, 50, 75), 0.02f);
}

TEST(FieldConstellationInfer, RefusalsLeaveTheModelUsable) {
    FieldConstellationModel m = pooling();
    ASSERT_TRUE(m.selectField(360, 152));
    // Crops are checked against the selected rect field's 360 side, with sizes reported as width x
    // height; the type messages carry OpenCV's type code of the crop.
    const struct {
        const char* what;
        cv::Mat crop;
        std::string error;
    } cases[] = {
        {"one row short", cv::Mat(359, 360, CV_8UC1, cv::Scalar(0)),
         "FieldConstellationModel: кроп 360x359 != кадр' 360"},
        {"square crop for the rect field", cv::Mat(152, 152, CV_8UC3, cv::Scalar::all(0)),
         "FieldConstellationModel: кроп 152x152 != кадр' 360"},
        {"empty", cv::Mat(), "FieldConstellationModel: кроп 0x0 != кадр' 360"},
        {"16-bit", cv::Mat(360, 360, CV_16UC1, cv::Scalar(0)),
         "FieldConstellationModel: кроп типа 2, ожидается CV_8UC1 или CV_8UC3"},
        {"16-bit colour", cv::Mat(360, 360, CV_16UC3, cv::Scalar::all(0)),
         "FieldConstellationModel: кроп типа 18, ожидается CV_8UC1 или CV_8UC3"},
        {"four channels", cv::Mat(360, 360, CV_8UC4, cv::Scalar::all(0)),
         "FieldConstellationModel: кроп типа 24, ожидается CV_8UC1 или CV_8UC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] { m.infer(c.crop); }), c.error);
    }
    // After all six refusals the model still runs and matches the pool, so a refused crop leaves
    // no state behind.
    const cv::Mat gray = randomGray(360, 33);
    expectPooledHeatmap(m.infer(gray), gray, 152, 3);
}

TEST(FieldConstellationInfer, OutputsBreakingTheContractAreRefused) {
    const Bytes square = readTestModel("cst_square_pool");
    const struct {
        const char* model;
        int height;
        std::string error;
    } cases[] = {
        {"cst_stride1", 152, "FieldConstellationModel: stride != 2"},
        {"cst_rank3_output", 152, "FieldConstellationModel: выход ранга 3, ожидается [n,ch,h,w]"},
        {"cst_batch0_output", 152, "FieldConstellationModel: выход без кадров (n = 0)"},
        {"cst_rect_odd_band", 150, "FieldConstellationModel: поле не ложится в кадр'"},
    };
    const cv::Mat gray = randomGray(360, 34);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // These fields pass construction and selection because their input shapes are valid; their
        // outputs are checked only when infer runs.
        FieldConstellationModel m(readTestModel(c.model), square);
        // cst_rect_odd_band takes a 150-row input, so it is selected as 360 x 150.
        ASSERT_TRUE(m.selectField(360, c.height));
        EXPECT_EQ(errorOf([&] { m.infer(gray); }), c.error);
        // The square field of the same model still works.
        ASSERT_TRUE(m.selectField(152, 152));
        const cv::Mat sq = randomGray(152, 35);
        expectPooledHeatmap(m.infer(sq), sq, 152, 3);
    }
}

// ----------------------------------------------------------------- cancellation

TEST(FieldConstellationCancel, BeforeAndDuringARun) {
    FieldConstellationModel m(readTestModel("cst_rect_slow"), readTestModel("cst_square_pool"));
    ASSERT_TRUE(m.selectField(360, 152));
    const cv::Mat gray = randomGray(360, 36);
    {
        // The token is cancelled before the call: infer throws OperationCancelled, and the token's
        // on_cancel hook is left empty afterwards.
        CancelToken token;
        token.cancel();
        m.setCancelToken(&token);
        EXPECT_THROW(m.infer(gray), OperationCancelled);
        EXPECT_FALSE(static_cast<bool>(token.on_cancel));
    }
    CancelToken token;
    m.setCancelToken(&token);
    // The same model and frame, with the token cancelled while the run is under way.
    orvel::testsupport::expectCancelledDuringRun(token, [&] { m.infer(gray); });
    // The model is detached from the token before the square run, which must still match the pool
    // after a cancelled run.
    m.setCancelToken(nullptr);
    ASSERT_TRUE(m.selectField(152, 152));
    const cv::Mat sq = randomGray(152, 37);
    expectPooledHeatmap(m.infer(sq), sq, 152, 3);
}

TEST(FieldConstellationCancel, ARunFailureWithTheTokenClearPassesUnchanged) {
    FieldConstellationModel m(readTestModel("cst_rect_fails_bright"), readTestModel("cst_square_pool"));
    ASSERT_TRUE(m.selectField(360, 152));
    CancelToken token;
    m.setCancelToken(&token);
    const cv::Mat black(360, 360, CV_8UC1, cv::Scalar(0));
    // With the token clear, a black frame runs normally and a random one fails; the runtime's
    // Ort::Exception passes out unchanged.
    expectPooledHeatmap(m.infer(black), black, 152, 3);
    EXPECT_THROW(m.infer(randomGray(360, 38)), Ort::Exception);
    // Once the token is cancelled, the same failing input reports OperationCancelled instead.
    token.cancel();
    EXPECT_THROW(m.infer(randomGray(360, 38)), OperationCancelled);
}
