#pragma once
// What tests put in place of the App's engines, network, clock and sound.
//
// A test installs a pipeline (init then builds no engine), a lookup function,
// a steady clock, a hook called at each of init's stage points and a beeper
// factory, before init. Nothing here is used by the program itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "foundation/beeper.h"
#include "giis/card.h"
#include "pipeline/pipeline.h"

namespace orvel::app::detail {

// The registry lookup: a UIN and a flag that a caller raises to end it early.
using LookupFn = std::function<giis::GIISInfo(const std::string& uin, const std::atomic<bool>* cancel)>;

struct AppSeams {
    std::unique_ptr<Pipeline> pipeline;                          // installed detector pipeline
    LookupFn lookup;                                             // default giis::lookupUIN
    std::function<int64_t()> steadyNowNs;                        // default std::chrono::steady_clock
    std::function<void(const char* stage)> onInitStage;          // before each stage's cancel test
    std::function<std::unique_ptr<platform::IBeeper>()> makeBeeper;  // default platform::makeBeeper
};

struct AppTestAccess {
    static AppSeams& seams(App& app) { return *app.seams_; }
    static uint64_t generation(App& app);
    static const nlohmann::json& pipelineConfig(App& app) { return app.pipeline_cfg_; }
    static float previewZoom(App& app) { return app.preview_zoom_; }
    static bool uploadConsent(App& app) { return app.upload_consent_; }
    static bool hasDetector(App& app) { return app.detector_ != nullptr; }
    static bool hasMu16Pipeline(App& app) { return app.mu16_pipeline_ != nullptr; }
    static size_t cacheSize(App& app);
    // Advances the generation, as a source change does.
    static void bumpGeneration(App& app);
    // Makes `source` the open video file, as openFile does with a file.
    static void installFileSource(App& app, std::unique_ptr<source::FrameSource> source);
    // The tick's camera checks on one frame, as with a camera open; whether the
    // camera counts as blocked afterwards.
    static bool cameraCheck(App& app, const cv::Mat& frame);
};

// Whether a decoded text is a UIN: exactly 16 ASCII digits.
bool isUinText(const std::string& text);

// The text with every byte outside printable ASCII written as \xHH, for log lines.
std::string escapeForLog(const std::string& text);

// The anchor's quadrilateral for a confirm frame of width x height and an
// optional result (detection quad, else the result's integer quad, else a
// centred box).
std::array<float, 8> anchorQuad(int width, int height, const Result* result);

}  // namespace orvel::app::detail
