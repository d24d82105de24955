#pragma once
// Evaluation of the whole recognition core: the detector pipeline built from the
// shipped networks with the desktop's pipeline configuration, run once on every
// image of a folder, scored against a truth CSV (columns "file" and "uin", and
// optionally "level" to split the figures, "symbol" and the frame-order corners
// q0x..q3y for diagnosis; scenegen's truth.csv carries all of them).
//
// Contents:
//   ModelFiles, TruthRow, Stop, Outcome, LevelSummary   records
//   Core                  the detector pipeline that can forget its sequence
//   modelFiles            the six network files of a models folder
//   evalPipelineConfig    the configuration the desktop hands the pipeline
//   assembleConfig        that configuration with overrides, unusable keys refused
//   buildCore             the detector pipeline over a models folder
//   readTruthCsv          truth rows of a CSV (throws with the reason)
//   evaluate              every row through the core, one frame each
//   summarise             per level figures and a total
//   formatReport          the printed table
//   writeOutcomesCsv      one line per image, for diagnosis
//   writeQuadsCsv         the located and registered quadrilaterals per image

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/detector_pipeline.h"

namespace orvel::core_eval {

// The six network files the desktop loads, by their shipped names inside a folder.
struct ModelFiles {
    std::string detector;       // aligned angle detector
    std::string rectField;      // constellation field of the 8 x 32 crop
    std::string squareField;    // constellation field of the 14 x 14 crop
    std::string squareDecoder;  // micro U-Net, 14 x 14
    std::string rectDecoder;    // micro U-Net, 8 x 32
    std::string square16;       // 16-module decoder
};

// One image to evaluate.
struct TruthRow {
    std::string file;    // relative to the image folder
    std::string uin;     // the code the symbol carries
    std::string level;   // empty without a "level" column
    std::string symbol;  // "square14" / "rect8x32" when the CSV says; else empty
    bool hasQuad = false;
    double quad[8] = {};  // q0x, q0y, ..., q3y in frame pixels when hasQuad
    int line = 0;         // line in the CSV (1 = header)
};

// Where a frame ended.
enum class Stop {
    Read,          // valid code equal to the truth
    Wrong,         // valid code that is not the truth
    DetectorGate,  // detector score under the gate
    Presence,      // presence gate saw no item
    NoField,       // no constellation field for the crop
    Localizer,     // too few peaks or no registration
    Decoders,      // registered, but no reader produced a valid code
    Held,          // a soft read held back for confirmation by a later frame
    Error,         // the image could not be decoded or the pipeline refused it
};

// The text of a stop, as printed and written.
const char* stopText(Stop stop);

// What one frame gave.
struct Outcome {
    const TruthRow* row = nullptr;
    std::string code;              // valid code or empty
    Stop stop = Stop::Decoders;
    double cpuMs = 0.0;            // this thread's CPU time in process()
    double wallMs = 0.0;
    float detScore = 0.0f;         // -1 when the detector did not run
    std::string detKind;           // "rect8x32" / "square14" as the detector said
    double detOffset = -1.0;       // detector box centre to truth centre / truth size; -1 unknown
    int peaks = -1;                // module peaks of the constellation; -1 not run
    double quadError = -1.0;       // worst corner of the located quadrilateral off the truth, in modules; -1 unknown
    double regError = -1.0;        // the same for the registered quadrilateral (needs "stage_trace")
    bool hasLocated = false;       // the located quadrilateral, frame pixels (x0, y0, ..., x3, y3)
    std::array<double, 8> located{};
    int lCorner = -1;              // corner of `located` holding the finder L; -1 none
    bool hasRegistered = false;    // the registered quadrilateral, frame pixels (needs "stage_trace")
    std::array<double, 8> registered{};
    bool hasBox = false;           // the detector's box (frame pixels x0, y0, x1, y1) and angle (degrees)
    std::array<double, 5> box{};
    std::string detail;            // localizer failure, route of a read, reason of an error
};

// Figures of one level (or of the whole set).
struct LevelSummary {
    std::string level;
    int images = 0;
    int read = 0;
    int wrong = 0;
    int held = 0;
    int stops[9] = {};  // per Stop
    double medianMs = 0.0;  // CPU time per frame
    double p95Ms = 0.0;
    double medianWallMs = 0.0;
};

// The detector pipeline with a way to start afresh between unrelated images.
class Core : public pipeline::DetectorPipeline {
public:
    using DetectorPipeline::DetectorPipeline;
    // Clears the no-decode streak and any held soft read, as a new scene would.
    void forgetSequence();
};

// The network files of the shipped names inside `dir`.
ModelFiles modelFiles(const std::string& dir);

// guiPipelineDefaults() with what the desktop's assembly sets on top
// ("ingest_capture" true, "mu16_square_enabled" = whether the 16-module reader
// is built) and "perf_timings" so the statistics tell where a frame stopped.
nlohmann::json evalPipelineConfig(bool mu16);

// evalPipelineConfig with `overrides` written over it, then checked as the
// desktop checks its assembled configuration: a grid-sampler key that would
// make every frame throw is removed (its default applies) and its refusal
// text appended to `refused` (may be null).
nlohmann::json assembleConfig(bool mu16, const nlohmann::json& overrides, std::vector<std::string>* refused);

// The detector pipeline as the desktop builds it; with `mu16` false it gets no
// 16-module reader. Throws when a file is missing or a network does not load.
std::unique_ptr<Core> buildCore(const ModelFiles& files, bool mu16);

// The rows of a truth CSV. Throws std::runtime_error naming the file and line
// for a missing file, a header without "file" or "uin", a row with another
// number of fields, an empty file name or UIN, or a broken quote.
std::vector<TruthRow> readTruthCsv(const std::string& path);

// Runs every row's image (read as BGR from `folder`) through the core once,
// forgetting the sequence state (streak, held soft read) between images, on
// one OpenCV thread. Throws std::runtime_error naming the image when one is
// missing, before any frame runs. An image that cannot be decoded, or that
// the pipeline refuses, counts as Stop::Error with the reason in its detail,
// and the run goes on. `progress` (may be empty) is called after each image.
std::vector<Outcome> evaluate(Core& core, const std::vector<TruthRow>& rows,
                              const std::string& folder, const nlohmann::json& cfg,
                              const std::function<void(const Outcome&, int done, int total)>& progress = {});

// One summary per level in order of first appearance, then the total ("all").
// With `bySymbol` the groups are "level/symbol" (rows without a symbol: "level/-").
std::vector<LevelSummary> summarise(const std::vector<Outcome>& outcomes, bool bySymbol = false);

// The table: per level images, read, wrong, median and 95th-percentile ms;
// then where the failing frames stopped.
std::string formatReport(const std::vector<LevelSummary>& summaries);

// file,level,symbol,truth,code,stop,cpu_ms,wall_ms,det_score,det_kind,det_offset,peaks,quad_error,reg_error,detail
// Returns false with the reason in `error` when the file cannot be written.
bool writeOutcomesCsv(const std::string& path, const std::vector<Outcome>& outcomes, std::string* error);

// file,level,symbol,stop,l_corner,l0x,l0y,...,l3y,r0x,r0y,...,r3y,d_x0,d_y0,d_x1,d_y1,d_angle: the located
// quadrilateral (with its L corner) and the registered one in frame pixels, then the detector's box in frame
// pixels and its angle in degrees; the fields of a missing quadrilateral or box are empty.
bool writeQuadsCsv(const std::string& path, const std::vector<Outcome>& outcomes, std::string* error);

}  // namespace orvel::core_eval
