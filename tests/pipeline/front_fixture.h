#pragma once
// A detector pipeline whose stage chain is scripted, with a scripted detector
// and a fake constellation model, for tests of the aligned front.

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "pipeline/detector_pipeline.h"
#include "support/pipeline_fakes/pipeline_fakes.h"

namespace orvel::pipeline {

using nlohmann::json;
using testsupport::FakeConstellationModel;
using testsupport::ScriptedAngleDetector;

// The front with the stage chain replaced by a script.
class ScriptedChainPipeline : public DetectorPipeline {
public:
    using DetectorPipeline::DetectorPipeline;

    struct Call {
        cv::Mat crop;
        int64_t timestamp_ms = 0;
        int32_t index = 0;
        std::string class_hint;
        bool has_raw = false;
        yolo::DetBox box;
    };
    std::vector<Call> calls;
    // The chain's answer; by default an empty result that leaves the streak alone.
    std::function<std::unique_ptr<Result>(ScriptedChainPipeline&, const Frame&)> chain;

    void setStreak(int32_t n) { no_decode_streak_ = n; }
    // The constellation model's heatmap of a crop, as the chain asks for it.
    localizer::Heatmap infer(const Frame& crop) { return constellation_->infer(*crop.image); }
    void chainCountsNoDecode() { countNoDecode(); }

protected:
    std::unique_ptr<Result> process_once(const Frame& crop, const json& cfg,
                                         const yolo::DetBox* box) override {
        calls.push_back({*crop.image, crop.timestamp_ms, crop.index, crop.class_hint,
                         crop.raw != nullptr, *box});
        if (chain) return chain(*this, crop);
        auto r = std::make_unique<Result>();
        r->pipeline = "DetectorPipeline";
        return r;
    }
};

inline yolo::AngleDetection detection(float score, bool rect, double angle, double x1, double y1,
                                      double x2, double y2) {
    yolo::AngleDetection d;
    d.score = score;
    d.isRect = rect;
    d.angle = angle;
    d.x1 = x1;
    d.y1 = y1;
    d.x2 = x2;
    d.y2 = y2;
    return d;
}

// A rectangular symbol well inside the default search region of a 640 x 480 frame.
inline yolo::AngleDetection rectAt(float score) {
    return detection(score, true, 0.1, 220.0, 200.0, 420.0, 280.0);
}

// A BGR frame with enough texture for the presence gate.
inline cv::Mat texturedFrame(int w = 640, int h = 480) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uchar v = ((x / 16 + y / 16) % 2) ? 120 : 30;
            m.at<cv::Vec3b>(y, x) = {v, v, v};
        }
    return m;
}

inline cv::Mat flatFrame(int v, int w = 640, int h = 480) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(v, v, v));
}

inline Frame frameOf(const cv::Mat& image, int64_t ts = 1234, int32_t index = 7) {
    Frame f;
    f.image = std::make_shared<const cv::Mat>(image);
    f.timestamp_ms = ts;
    f.index = index;
    return f;
}

class FrontTest : public ::testing::Test {
protected:
    ScriptedAngleDetector::Log detLog;
    FakeConstellationModel::Log modelLog;
    ScriptedAngleDetector* detector = nullptr;  // owned by the pipeline
    FakeConstellationModel* model = nullptr;    // owned by the pipeline
    std::unique_ptr<ScriptedChainPipeline> pipeline;

    void build(std::vector<yolo::AngleDetection> script,
               std::vector<cv::Size> fields = FakeConstellationModel::standardFields()) {
        pipeline.reset();
        detLog = {};
        modelLog = {};
        auto det = std::make_unique<ScriptedAngleDetector>(std::move(script), &detLog);
        detector = det.get();
        auto fake = std::make_unique<FakeConstellationModel>(std::move(fields), &modelLog);
        model = fake.get();
        pipeline = std::make_unique<ScriptedChainPipeline>(
            std::unique_ptr<IAngleDetector>(std::move(det)), std::move(fake), nullptr, nullptr,
            nullptr);
    }
};

}  // namespace orvel::pipeline
