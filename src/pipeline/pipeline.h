#pragma once
// The pipeline interface: one frame and one configuration object in, one result
// out. The records a result carries say where the symbol is and what each stage
// found, for the screen, the daemon and the diagnostics.
//
// Contents:
//   Frame, DebugFrame, DetectionInfo, LocalizerDebug, StageTrace,
//   AlignedFrontReport, Result   records
//   Pipeline                     the interface every recognizer implements

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "models/cancel.h"
#include "pipeline/relaxed_summary.h"

namespace orvel {

using json = nlohmann::json;

// One frame handed to a pipeline; a pipeline never modifies the shared pixels.
struct Frame {
    std::shared_ptr<const cv::Mat> image;  // 8-bit; BGR from the camera and video files
    int64_t timestamp_ms = 0;              // steady-clock time of capture
    int32_t index = 0;                     // frame counter of the source
    std::string class_hint = "unknown";    // "dm_square" / "dm_rect" on the readers' frames
    std::shared_ptr<const cv::Mat> raw;    // the frame before destriping, when that changed it
};

// A labelled debug image of a reader.
struct DebugFrame {
    std::string label;
    cv::Mat image;
};

// Four corners q0..q3.
using Quad2f = std::array<cv::Point2f, 4>;

// Where the symbol is in the frame.
struct DetectionInfo {
    std::array<int32_t, 4> region{};      // detector search region x, y, w, h (frame pixels)
    int32_t frame_width = 0;              // the frame the coordinates refer to
    int32_t frame_height = 0;
    std::unique_ptr<Quad2f> quad;         // detection quadrilateral, normalised (x/W, y/H)
    std::string class_name = "unknown";  // "dm_rect" or "dm_square"
    float score = 0.0f;                   // detector confidence
};

// The localizer's debug record, drawn by the preview.
struct LocalizerDebug {
    int32_t frame_width = 0;
    int32_t frame_height = 0;
    cv::Rect box;                       // detector box in frame pixels
    std::vector<cv::Point2f> points;    // heatmap peaks, normalised to the frame
    std::vector<float> values;          // module evidence of each point
    float loc_peak_thr = 0.0f;          // points below it are drawn as weak
    float reg_peak_thr = 0.0f;
    int32_t peak_count = 0;             // peaks that entered registration
    float confidence = 0.0f;            // detector confidence
    std::string class_name;             // "dm_rect" or "dm_square"
    cv::Mat overlay;                    // heatmap channels as BGR = (ch2, ch1, ch0); empty in frame space
    bool has_quad = false;              // registration produced a quadrilateral
    std::unique_ptr<Quad2f> quad;       // registered quadrilateral, normalised to the frame
    int32_t grid_rows = 0;
    int32_t grid_cols = 0;
    int32_t l_corner = -1;              // corner of quad holding the finder L; -1 none
    std::string failure;                // "peaks<8", "register_lines", "quad_geometry" or empty
};

// What each stage did on one frame (only when "stage_trace" is set).
struct StageTrace {
    bool presence_checked = false;
    bool presence_passed = false;
    float presence_std_p90 = 0.0f;
    bool detector_ran = false;
    int32_t detector_class = -1;        // 0 rectangle, 1 square
    float detector_score = 0.0f;
    bool crop_ok = false;
    int32_t peak_count = 0;
    bool peaks_ok = false;
    bool registration_ran = false;
    std::array<int32_t, 2> reg_codes{-1, -1};
    bool reg_flag_a = false;
    float reg_value = 0.0f;
    int32_t reg_fits = 0;
    bool reg_flag_b = false;
    bool registration_ok = false;
    bool raw_tried = false;
    bool relaxed_tried = false;
    bool relaxed_valid = false;
    std::string winner;                 // "reg", "refit", "phase", "raw" or "relaxed"
    float spread_fwhm_x = 0.0f;
    float spread_fwhm_y = 0.0f;
    int32_t spread_count = 0;
    float spread_valley = 0.0f;
    std::array<float, 2> reg_pair{};
    std::array<float, 2> cell_size{};   // heatmap cell in crop pixels
    float reg_value2 = 0.0f;
    Quad2f reg_quad_px{};               // registered quadrilateral, pixels
    Quad2f relaxed_quad_px{};           // relaxed decoder's quadrilateral, pixels
};

// What the aligned front found on a frame the detector ran on.
struct AlignedFrontReport {
    std::string finish;                    // "det_conf", "presence", "no_field"; empty when the chain ran
    float score = 0.0f;
    bool rect = false;                     // 8 x 32 symbol
    double angle = 0.0;                    // radians
    std::array<double, 4> box{};           // detector box x0, y0, x1, y1
    std::array<double, 4> completed_box{}; // box after completion at the search region's edge
    std::string completion;                // completion mode
    int32_t crop_side = 0;                 // side of the aligned crop
};

// The answer for one frame.
struct Result {
    std::string code;                       // decoded digits
    bool valid = false;                     // the reader accepted the code
    bool found = false;                     // a symbol was located
    std::array<cv::Point, 4> quad{};        // frame pixels, corners q3, q2, q1, q0 of detection->quad
    int32_t frame_index = 0;
    int64_t frame_ts_ms = 0;
    std::vector<DebugFrame> debug_frames;
    std::map<std::string, double> stats;
    std::string pipeline;                   // name of the pipeline that returned the result
    std::string route;                      // decode route of the code
    int32_t rs_corrected = 0;
    int32_t rs_erasures = 0;
    std::unique_ptr<DetectionInfo> detection;
    std::unique_ptr<LocalizerDebug> localizer;
    std::unique_ptr<pipeline::RelaxedFSummary> relaxed_stats;
    std::unique_ptr<StageTrace> stage_trace;
    std::unique_ptr<AlignedFrontReport> aligned_front;
    std::string mu_diag;                    // micro U-Net diagnostics JSON
    std::string presence;                   // verdict when the presence gate stopped the frame
    std::string reader;                     // reader pipeline that produced the result
};

// A recognizer. process runs on the pipeline worker thread, one frame at a time.
class Pipeline {
public:
    virtual ~Pipeline() = default;

    // Short name: "DetectorPipeline", "microunet", "gridsampler".
    virtual std::string name() const = 0;
    // Recognises one frame; never returns null; throws OperationCancelled when cancelled.
    virtual std::unique_ptr<Result> process(const Frame& frame, const json& cfg) = 0;
    // Forgets per-sequence state.
    virtual void resetSequence() {}
    // Remembers the worker's token and hands it to every engine and nested pipeline.
    virtual void setCancelToken(CancelToken* token) {}
};

}  // namespace orvel
