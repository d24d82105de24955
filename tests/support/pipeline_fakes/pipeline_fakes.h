#pragma once
// Fakes behind the detector pipeline's seams: a scripted angle detector and a
// constellation model with configurable fields. Both behave like the engines
// on cancellation: a run that finds the token set throws OperationCancelled.

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "localizer/model/constellation_model.h"
#include "models/cancel.h"
#include "pipeline/detector_pipeline.h"
#include "yolo/angle_detector.h"

namespace orvel::testsupport {

// Answers each run with the next scripted detection (the last one repeats).
class ScriptedAngleDetector : public pipeline::IAngleDetector {
public:
    struct Log {
        int runs = 0;
        std::vector<cv::Size> frame_sizes;  // size of each frame it was given
        std::vector<double> fractions;      // search-region fraction of each run
        CancelToken* token = nullptr;       // last token handed over
    };

    ScriptedAngleDetector(std::vector<yolo::AngleDetection> script, Log* log)
        : script_(script.begin(), script.end()), log_(log) {}

    // Called inside run before the token is checked (e.g. to cancel mid-run).
    std::function<void()> onRun;

    yolo::AngleDetection run(const cv::Mat& frame, double regionFrac) override {
        ++log_->runs;
        log_->frame_sizes.push_back(frame.size());
        log_->fractions.push_back(regionFrac);
        if (onRun) onRun();
        cancelCheck(token_);
        yolo::AngleDetection d = script_.front();
        if (script_.size() > 1) script_.pop_front();
        return d;
    }
    void setCancelToken(CancelToken* token) override {
        token_ = token;
        log_->token = token;
    }

private:
    std::deque<yolo::AngleDetection> script_;
    Log* log_;
    CancelToken* token_ = nullptr;
};

// A constellation model with the given field inputs (width x height). infer
// answers with `render` when set, else an all-zero heatmap of the frame side.
class FakeConstellationModel : public localizer::IFieldConstellationModel {
public:
    struct Log {
        std::vector<std::pair<int, int>> selections;  // every selectField call
        CancelToken* token = nullptr;
        bool refuse = false;                          // refuse every selection from now on
        std::function<void()> onSelect;               // called inside selectField
    };

    FakeConstellationModel(std::vector<cv::Size> fields, Log* log)
        : fields_(std::move(fields)), log_(log) {}

    // The two fields of the application's models.
    static std::vector<cv::Size> standardFields() { return {{360, 152}, {152, 152}}; }

    std::function<localizer::Heatmap(const cv::Mat&)> render;

    localizer::Heatmap infer(const cv::Mat& crop) override {
        cancelCheck(token_);
        if (render) return render(crop);
        localizer::Heatmap h;
        h.channels = 3;
        h.height = h.width = side_ / 2;
        h.data.assign(std::size_t(3) * h.height * h.width, 0.0f);
        return h;
    }
    void setCancelToken(CancelToken* token) override {
        token_ = token;
        log_->token = token;
    }
    int frameSide() override { return side_; }
    int stride() override { return 2; }
    const std::string& modelId() override { return id_; }
    bool polarityCapable() const override { return false; }
    bool selectField(int width, int height) override {
        log_->selections.emplace_back(width, height);
        if (log_->onSelect) log_->onSelect();
        side_ = 0;
        if (log_->refuse) return false;
        for (const cv::Size& f : fields_)
            if (f.width == width && f.height == height) {
                side_ = width;
                return true;
            }
        return false;
    }

private:
    std::vector<cv::Size> fields_;
    Log* log_;
    CancelToken* token_ = nullptr;
    int side_ = 0;
    std::string id_ = "fake+fake";
};

}  // namespace orvel::testsupport
