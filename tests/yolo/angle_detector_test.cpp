// The angle detector end to end on the generated test models.
#include "yolo/angle_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "cancel_probe.h"
#include "support/testmodels/test_models.h"

using orvel::testsupport::readTestModel;
using orvel::testsupport::testModelPath;
using orvel::yolo::AngleDetection;
using orvel::yolo::AngleDetector;

namespace {

std::string constructionError(const std::function<void()>& build) {
    try {
        build();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(AngleDetectorConstruction, ErrorTexts) {
    EXPECT_EQ(constructionError([] { AngleDetector d(std::string("/nonexistent/det.onnx")); }),
              "AngleDetector: model not found: /nonexistent/det.onnx");
    EXPECT_EQ(constructionError([] { AngleDetector d(std::vector<uint8_t>{}); }),
              "AngleDetector: model bytes are empty");
    EXPECT_EQ(constructionError([] { AngleDetector d(readTestModel("angle_two_outputs")); }),
              "AngleDetector: ожидается 3 выхода (boxes_norm, scores, angle)");
    // Bytes that are no model: the runtime's own error passes out.
    EXPECT_THROW(AngleDetector(std::vector<uint8_t>{1, 2, 3, 4}), Ort::Exception);
}

TEST(AngleDetectorConstruction, EachEngineClassHasItsOwnEnvironment) {
    Ort::Env& env = AngleDetector::global_env();
    EXPECT_EQ(&env, &AngleDetector::global_env());
}

// angle_const: the best candidate is square (0.9) with box (0.25, 0.25, 0.75, 0.5);
// an identical box votes with the same angle 0.1; another candidate lies elsewhere.
TEST(AngleDetectorRun, ConstantModelThroughPathAndBytes) {
    AngleDetector fromPath(testModelPath("angle_const"));
    AngleDetector fromBytes(readTestModel("angle_const"));
    const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(30, 60, 90));
    for (AngleDetector* det : {&fromPath, &fromBytes}) {
        const AngleDetection a = det->run(frame, 0.4);  // region 512 x 288 at (384, 216): scale 0.5, padY 56
        EXPECT_FLOAT_EQ(a.score, 0.9f);
        EXPECT_FALSE(a.isRect);
        EXPECT_NEAR(a.angle, 0.1, 1e-6);
        EXPECT_DOUBLE_EQ(a.x1, 64.0 / 0.5 + 384);
        EXPECT_DOUBLE_EQ(a.y1, (64.0 - 56) / 0.5 + 216);
        EXPECT_DOUBLE_EQ(a.x2, 192.0 / 0.5 + 384);
        EXPECT_DOUBLE_EQ(a.y2, (128.0 - 56) / 0.5 + 216);
    }
}

TEST(AngleDetectorRun, NoCandidatesIsTheDefaultAnswer) {
    AngleDetector det(readTestModel("angle_empty"));
    const AngleDetection a = det.run(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), 0.7);
    EXPECT_EQ(a.score, 0.0f);
    EXPECT_TRUE(a.isRect);
    EXPECT_EQ(a.angle, 0.0);
    EXPECT_EQ(a.x1, 0.0);
    EXPECT_EQ(a.y2, 0.0);
}

TEST(AngleDetectorRun, OutputsBreakingTheContractAreRefusedAndTheDetectorStaysUsable) {
    const struct {
        const char* model;
        const char* error;
    } cases[] = {
        {"angle_rank2", "AngleDetector: output boxes has rank 2, expected 3"},
        {"angle_n_mismatch", "AngleDetector: candidate counts disagree (boxes 3, scores 2, angle 3)"},
        {"angle_double_scores", "AngleDetector: output scores is not float"},
        {"angle_short_boxes", "AngleDetector: boxes have 2 values per candidate, expected 4"},
    };
    const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(50));
    for (const auto& c : cases) {
        AngleDetector det(readTestModel(c.model));
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                det.run(frame, 0.5);
                ADD_FAILURE() << c.model << ": no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error) << c.model;
            }
        }
    }
}

TEST(AngleDetectorRun, FrameErrorsPassOutAndLeaveTheDetectorUsable) {
    AngleDetector det(readTestModel("angle_const"));
    EXPECT_THROW(det.run(cv::Mat(), 0.5), std::runtime_error);
    EXPECT_THROW(det.run(cv::Mat(100, 100, CV_8UC1, cv::Scalar(0)), 0.5), cv::Exception);
    EXPECT_FLOAT_EQ(det.run(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(0)), 0.5).score, 0.9f);
}

// angle_pool: candidate 8r + c is the 32 x 32 block (r, c) of the network input,
// scores = mean of R, G, B over the block. A coloured patch covering exactly one
// block shows where, in which plane and at what scale the detector put the frame.
struct PatchCase {
    const char* name;
    cv::Scalar bgr;
    int blockRow, blockCol;
    bool isRect;  // class 0 (red plane) is the rectangular symbol
};

TEST(AngleDetectorRun, PoolingModelSeesTheFrameWhereTheLetterboxSaysItIs) {
    AngleDetector det(readTestModel("angle_pool"));
    // 1280 x 720 at 0.4: region (384, 216) 512 x 288, scale 0.5, image rows 56..199.
    const double scale = 0.5, padY = 56, ox = 384, oy = 216;
    const PatchCase cases[] = {
        {"red", cv::Scalar(0, 0, 255), 3, 5, true},
        {"green", cv::Scalar(0, 255, 0), 4, 2, false},
        {"blue", cv::Scalar(255, 0, 0), 5, 7, false},
        {"red top-left of the image", cv::Scalar(0, 0, 255), 2, 0, true},
    };
    for (const auto& c : cases) {
        cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(100));
        const double x1 = c.blockCol * 32 / scale + ox, y1 = (c.blockRow * 32 - padY) / scale + oy;
        const double x2 = (c.blockCol + 1) * 32 / scale + ox, y2 = ((c.blockRow + 1) * 32 - padY) / scale + oy;
        cv::rectangle(frame, cv::Rect(cv::Point(int(x1), int(y1)), cv::Point(int(x2), int(y2))), c.bgr, cv::FILLED);
        const AngleDetection a = det.run(frame, 0.4);
        EXPECT_NEAR(a.score, 1.0f, 1e-6) << c.name;
        EXPECT_EQ(a.isRect, c.isRect) << c.name;
        EXPECT_NEAR(a.x1, x1, 1e-3) << c.name;
        EXPECT_NEAR(a.y1, y1, 1e-3) << c.name;
        EXPECT_NEAR(a.x2, x2, 1e-3) << c.name;
        EXPECT_NEAR(a.y2, y2, 1e-3) << c.name;
        EXPECT_NEAR(a.angle, 0.0, 1e-6) << c.name;
    }

    // A uniform frame: the best block holds the frame's red level divided by 255.
    const AngleDetection u = det.run(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(50, 100, 200)), 0.4);
    EXPECT_NEAR(u.score, 200.0f / 255.0f, 1e-4);  // the pooling sums in float
    EXPECT_TRUE(u.isRect);
}

// ----------------------------------------------------------------- cancellation

TEST(AngleDetectorCancel, TokenSetBeforeTheRunThrowsAtOnce) {
    AngleDetector det(readTestModel("angle_slow"));
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(80));
    orvel::CancelToken token;
    token.cancel();
    det.setCancelToken(&token);
    EXPECT_THROW(det.run(frame, 0.7), orvel::OperationCancelled);
    EXPECT_THROW(det.run(frame, 0.7), orvel::OperationCancelled);
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));

    // Without a token the same detector completes a run.
    det.setCancelToken(nullptr);
    EXPECT_FLOAT_EQ(det.run(frame, 0.7).score, 0.9f);
}

TEST(AngleDetectorCancel, CancelFromAnotherThreadAbortsARunningInference) {
    using Clock = std::chrono::steady_clock;
    AngleDetector det(readTestModel("angle_slow"));
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(80));

    auto t0 = Clock::now();
    EXPECT_FLOAT_EQ(det.run(frame, 0.7).score, 0.9f);
    const auto full = Clock::now() - t0;

    orvel::CancelToken token;
    det.setCancelToken(&token);
    Clock::time_point thrownAt;
    {
        orvel::testsupport::MidRunCanceller canceller(
            token, std::chrono::duration_cast<std::chrono::milliseconds>(full / 10));
        t0 = Clock::now();
        EXPECT_THROW(det.run(frame, 0.7), orvel::OperationCancelled);
        thrownAt = Clock::now();
        canceller.join();
        EXPECT_GE(thrownAt, canceller.cancelledAt());
    }
    EXPECT_LT(thrownAt - t0, full / 2) << "the run was not cut short";
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));

    // The detector is usable afterwards with a fresh token.
    orvel::CancelToken fresh;
    det.setCancelToken(&fresh);
    EXPECT_FLOAT_EQ(det.run(frame, 0.7).score, 0.9f);
}

}  // namespace
