// One pass of the stage chain over the aligned crop: constellation heatmap,
// module peaks, line registration, then the candidates in order of cost (the
// registered quadrilateral, the lattice refit, phase shifts, the raw box, and
// for the rectangle the relaxed decoder), the soft-confirm rule, the position
// records and the statistics.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "localizer/peaks.h"
#include "localizer/rect_relaxed_f/geometry.h"
#include "pipeline/cascade.h"
#include "pipeline/config_value.h"
#include "pipeline/detail/stage_chain_detail.h"
#include "pipeline/detail/timing.h"
#include "pipeline/detector_pipeline.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "pipeline/registration_stage.h"

namespace orvel::pipeline {

namespace {

// Set as the pipeline of every result this chain returns; a reader's own name is moved to the
// reader field at the end of process_once.
constexpr const char* kName = "DetectorPipeline";
// Also gates the relaxed decoder, which reuses the peak count from localisation.
constexpr int kMinPeaks = 8;  // registration needs at least this many module peaks

using detail::Clock;
using detail::isValid;
using detail::msSince;
using detail::truncToInt;

// An existing folder is not an error. A folder that cannot be made throws runtime_error with what
// as the message prefix, which ends the pass.
void makeFolder(const std::string& dir, const char* what) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error(std::string(what) + ec.message());
}

// A value of channel 0 at a truncated heatmap position; 0 outside.
float channel0At(const localizer::Heatmap& hm, cv::Point2f p) {
    // Channel 0 is the first plane of the planar data. Example: (3.7, 2.2) reads cell (3, 2) at
    // index 2 x width + 3; negative or NaN coordinates give 0.
    const int x = int(p.x), y = int(p.y);
    if (!(p.x >= 0.0f) || !(p.y >= 0.0f) || x >= hm.width || y >= hm.height) return 0.0f;
    const std::size_t i = std::size_t(y) * hm.width + x;
    return i < hm.data.size() ? hm.data[i] : 0.0f;
}

// BGR = channels 2, 1, 0 of the heatmap, scaled to 8 bits.
cv::Mat heatmapOverlay(const localizer::Heatmap& hm) {
    // Each channel is a plane of height x width floats, and the planes follow one another. Too few
    // channels or too little data gives an empty image.
    const std::size_t plane = std::size_t(hm.height) * hm.width;
    if (hm.channels < 3 || plane == 0 || hm.data.size() < 3 * plane) return {};
    std::vector<cv::Mat> bgr;
    for (int c : {2, 1, 0}) {
        // The Mat wraps the heatmap's memory without copying, and convertTo writes a new 8-bit
        // image, so the const_cast never leads to a write. Values are scaled by 255 and saturated:
        // 0.5 becomes 128 and 1.2 becomes 255.
        cv::Mat f(hm.height, hm.width, CV_32F, const_cast<float*>(hm.data.data() + c * plane));
        cv::Mat u;
        f.convertTo(u, CV_8U, 255.0);
        bgr.push_back(u);
    }
    cv::Mat out;
    cv::merge(bgr, out);
    return out;
}

cv::Mat grayOf(const cv::Mat& image) {
    // A single-channel image is returned as is and shares its data; four channels are read as BGRA
    // and anything else as BGR.
    if (image.channels() == 1) return image;
    cv::Mat g;
    cv::cvtColor(image, g, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return g;
}

// Converts normalised corners to pixels, for example (0.5, 0.25) at 640 x 480 becomes (320, 120).
QuadF timesSize(const QuadF& q, int W, int H) {
    QuadF out;
    for (int i = 0; i < 4; ++i) out[i] = {q[i].x * float(W), q[i].y * float(H)};
    return out;
}

// Nanoseconds on the chain's clock, used as the timestamp of soft-confirm holds.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Every reader pointer may be null; the micro_unet16_ reader gets the token through its engine,
// and only when that engine exists.
void DetectorPipeline::handCancelTokenToReaders(CancelToken* token) {
    if (micro_unet_) micro_unet_->setCancelToken(token);
    if (micro_unet16_ && micro_unet16_->engine()) micro_unet16_->engine()->setCancelToken(token);
    if (grid_sampler_) grid_sampler_->setCancelToken(token);
}

namespace {

// The stage chain's settings, read once per pass. Lenient reads never throw,
// so reading them all up front changes nothing for a frame.
struct ChainSettings {
    std::string readerPolarity;     // "reader_polarity", "auto" resolved by the model
    bool boxTrim = false;           // "reg_box_trim"; default: the model tells polarity
    bool perfTimings = false;       // "perf_timings"
    double regionFracX = 0.7;       // "det_region_frac_x" (the desktop's search region)
    double regionFracY = 0.7;       // "det_region_frac_y"
    double detConf = 0.3;           // "det_conf"
    bool hasRoiConf = false;        // "roi_candidate_conf" is a number
    double roiConf = 0.3;           // "roi_candidate_conf", default "det_conf"
    bool locOverlay = false;        // "loc_overlay"
    bool locMaps = false;           // "loc_maps"
    bool debugWanted = false;       // "roi_highlight", "loc_overlay" or "ingest_capture"
    bool detDebug = false;          // "det_debug"
    bool stageTrace = false;        // "stage_trace"
    std::string debugDir;           // "det_debug_dir"
    std::string mu16DumpDir;        // "mu16_dump_dir"
    std::string muDumpDir;          // "mu_dump_dir"
    bool mu16Square = false;        // "mu16_square_enabled"
    std::string orientMode;         // "mu_orient_mode"
    bool retryOn = false;           // "mu_orient_retry"
    std::string retryGateText;      // "mu_orient_retry_gate"
    int retryFrames = 5;            // "mu_orient_retry_frames"
    float retryLMargin = 0.0f;      // "mu_orient_retry_l_margin"
    bool muMultiOrient = false;     // "mu_multi_orient"
    bool rectGsAligned = true;      // "rect_gs_aligned"
    bool jointGrid = false;         // "rect_joint_grid"
    int registeredGridMode = 0;     // "rect_relaxed_f_registered_grid_mode"
    double padFrac = 0.0;           // "det_pad_frac", never negative
    float regPeakThr = 0.3f;        // "reg_peak_thr"
    bool regPeakSubpix = false;     // "reg_peak_subpix"
    float locPeakThr = 0.05f;       // "loc_peak_thr"
    float lPolarityMargin = 6.0f;   // "reg_l_polarity_margin"
    int phaseSearch = 0;            // "reg_phase_search"
    double phaseBudgetMs = 0.0;     // "reg_phase_budget_ms"
    bool rawBoxFallback = true;     // "raw_box_fallback"
    bool relaxedEnabled = true;     // "rect_relaxed_f_enabled"
    double relaxedPitchOverride = 0.0;  // "rect_relaxed_f_pitch_override"
    bool softConfirm = false;       // "soft_confirm_enabled"
    double softWindowMs = 1000.0;   // "soft_confirm_window_ms"
};

// Region fractions fall back in a chain: det_region_frac_x, then det_region_frac, then
// yolo_region_frac, then 0.7. So a config with only yolo_region_frac 0.5 gives 0.5 on both axes.
ChainSettings readChainSettings(const json& cfg, bool polarityCapable) {
    ChainSettings s;
    s.readerPolarity = readText(cfg, "reader_polarity", "auto");
    // "auto" becomes "l" for a polarity-capable model and "off" otherwise; an explicit
    // reg_box_trim likewise overrides what the model can do.
    if (s.readerPolarity == "auto") s.readerPolarity = polarityCapable ? "l" : "off";
    s.boxTrim = hasKey(cfg, "reg_box_trim") ? readFlag(cfg, "reg_box_trim", false) : polarityCapable;
    s.perfTimings = readBool(cfg, "perf_timings", false);
    const double yoloFrac = readDouble(cfg, "yolo_region_frac", 0.7);
    const double detFrac = readDouble(cfg, "det_region_frac", yoloFrac);
    s.regionFracX = readDouble(cfg, "det_region_frac_x", detFrac);
    s.regionFracY = readDouble(cfg, "det_region_frac_y", detFrac);
    s.detConf = readDouble(cfg, "det_conf", 0.3);
    // roi_candidate_conf counts only when it is a number; otherwise belowConfidence ignores it and
    // roiConf just mirrors det_conf.
    s.hasRoiConf = hasKey(cfg, "roi_candidate_conf") && cfg["roi_candidate_conf"].is_number();
    s.roiConf = readDouble(cfg, "roi_candidate_conf", s.detConf);
    s.locOverlay = readBool(cfg, "loc_overlay", false);
    s.locMaps = readBool(cfg, "loc_maps", false);
    s.debugWanted =
        readBool(cfg, "roi_highlight", false) || s.locOverlay || readBool(cfg, "ingest_capture", false);
    s.detDebug = readBool(cfg, "det_debug", false);
    s.stageTrace = readBool(cfg, "stage_trace", false);
    s.debugDir = readText(cfg, "det_debug_dir", "_scratch/detdbg");
    s.mu16DumpDir = readText(cfg, "mu16_dump_dir", "");
    s.muDumpDir = readText(cfg, "mu_dump_dir", "");
    s.mu16Square = readBool(cfg, "mu16_square_enabled", false);
    s.orientMode = readText(cfg, "mu_orient_mode", "auto");
    s.retryOn = readFlag(cfg, "mu_orient_retry", false);
    s.retryGateText = readText(cfg, "mu_orient_retry_gate", "off");
    s.retryFrames = readInt(cfg, "mu_orient_retry_frames", 5);
    s.retryLMargin = float(readDouble(cfg, "mu_orient_retry_l_margin", 0.0));
    s.muMultiOrient = readBool(cfg, "mu_multi_orient", false);
    s.rectGsAligned = readFlag(cfg, "rect_gs_aligned", true);
    s.jointGrid = readBool(cfg, "rect_joint_grid", false);
    s.registeredGridMode = readInt(cfg, "rect_relaxed_f_registered_grid_mode", 0);
    s.padFrac = readDetPadFrac(cfg);
    s.regPeakThr = float(readDouble(cfg, "reg_peak_thr", 0.3));
    s.regPeakSubpix = readBool(cfg, "reg_peak_subpix", false);
    s.locPeakThr = float(readDouble(cfg, "loc_peak_thr", 0.05));
    s.lPolarityMargin = float(readDouble(cfg, "reg_l_polarity_margin", 6.0));
    s.phaseSearch = readInt(cfg, "reg_phase_search", 0);
    s.phaseBudgetMs = readDouble(cfg, "reg_phase_budget_ms", 0.0);
    s.rawBoxFallback = readFlag(cfg, "raw_box_fallback", true);
    s.relaxedEnabled = readBool(cfg, "rect_relaxed_f_enabled", true);
    s.relaxedPitchOverride = readDouble(cfg, "rect_relaxed_f_pitch_override", 0.0);
    s.softConfirm = readBool(cfg, "soft_confirm_enabled", false);
    s.softWindowMs = readDouble(cfg, "soft_confirm_window_ms", 1000.0);
    return s;
}

// What the chain works with besides the frame: the model, the readers and the token.
struct ChainParts {
    // Non-owning pointers taken from the pipeline's members; any of them may be null.
    localizer::IFieldConstellationModel* constellation = nullptr;
    MicroUNetPipeline* microUNet = nullptr;
    MicroUNet16Pipeline* microUNet16 = nullptr;
    GridSamplerPipeline* gridSampler = nullptr;
    CancelToken* cancel = nullptr;
};

// The state of one pass, filled step by step as the frame goes down the chain.
// The cascade context points into it, so it stays where it was built.
struct Pass {
    // The frame must hold an image, which process_once checks first. crop, cfg and set are held by
    // reference and must outlive the Pass.
    Pass(const Frame& f, const json& c, const ChainSettings& s)
        : crop(f), image(*f.image), W(f.image->cols), H(f.image->rows), cfg(c), set(s) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    const Frame& crop;
    const cv::Mat& image;
    const int W;
    const int H;
    const json& cfg;
    const ChainSettings& set;

    // Enabled only with perf_timings; the cascade and registration write into it through pointers.
    StageStats stats;
    Clock::time_point t0;
    std::unique_ptr<StageTrace> trace;
    // Recorded only into the detection info of a found symbol.
    yolo::SearchRegion region;
    yolo::DetBox box;

    // The symbol the detector's class names.
    bool rect = false;
    std::string classText;
    int rows = 0;
    int cols = 0;

    detail::RetryGate gate;
    json muCfgCopy;
    // Filled by setUpCascade with pointers to stats, cfg and muCfgCopy of this Pass, which is why
    // copying is deleted.
    CascadeContext ctx;
    std::unique_ptr<LocalizerDebug> loc;

    // The best read so far and where the symbol is believed to be.
    std::unique_ptr<Result> best;
    // Normalised corners; for the rectangle they have already passed through orientRectQuad.
    QuadF current{};
    bool haveQuad = false;
    bool regOk = false;
    int peakCount = 0;
    // Tag of the winning candidate, a string literal that is copied to the stage trace.
    const char* winner = nullptr;

    // The localizer's work, kept for the relaxed decoder.
    localizer::Heatmap heatmap;
    localizer::HeatmapMap map;
    cv::Rect cropRect;
    std::vector<cv::Point2f> peaks;
    localizer::RegDiagnostics diag;
    localizer::RegGeometrySeed seed;
    // Set only when registration succeeded and rect_joint_grid is on; it points at diag of this
    // Pass.
    const localizer::RegDiagnostics* jointDiag = nullptr;
    std::optional<std::pair<QuadF, int>> remembered;  // A and its L corner for the relaxed decoder
    std::unique_ptr<RelaxedFSummary> summary;
};

std::unique_ptr<Result> namedResult() {
    auto r = std::make_unique<Result>();
    r->pipeline = kName;
    return r;
}

// Logged once per process: which polarity handling the loaded model gets.
void logPolarityOnce(const ChainSettings& s, localizer::IFieldConstellationModel* model,
                     bool polarity) {
    // The static flag makes this happen once per process, so later passes with other settings are
    // not logged again.
    static std::once_flag once;
    std::call_once(once, [&] {
        std::cerr << "[detector] reader_polarity=" << s.readerPolarity
                  << " reg_box_trim=" << (s.boxTrim ? "true" : "false") << " (constellation sha256="
                  << (model ? model->modelId() : std::string("<none>"))
                  << ", polarity-capable=" << (polarity ? "yes" : "no") << ")\n";
    });
}

// The dump folders must exist before a reader writes to them; a debug folder
// that cannot be made only costs the debug images.
void makeDumpFolders(const ChainSettings& s) {
    // Runs on every pass; an existing folder is not an error, and only the dump folders throw.
    if (!s.mu16DumpDir.empty()) makeFolder(s.mu16DumpDir, "mu16 dump directory: ");
    if (!s.muDumpDir.empty()) makeFolder(s.muDumpDir, "mu dump directory: ");
    if (s.detDebug) {
        std::error_code ec;
        std::filesystem::create_directories(s.debugDir, ec);
        if (ec) std::cerr << "[detdbg] mkdir '" << s.debugDir << "' failed: " << ec.message() << "\n";
    }
}

// The box the chain reads in: the caller's, or the whole crop with the class
// its aspect suggests.
void takeBox(Pass& p, const yolo::DetBox* boxOverride, CancelToken* cancel) {
    cancelCheck(cancel);
    {
        StageStats::ScopedTimer timer(&p.stats, "dp.detector_ms");
        if (boxOverride != nullptr) {
            p.box = *boxOverride;
        } else {
            p.box.x1 = 0.0f;
            p.box.y1 = 0.0f;
            p.box.x2 = float(p.W);
            p.box.y2 = float(p.H);
            p.box.score = 1.0f;
            // Without a detector box, an image wider than tall is read as the rectangle: 640 x 480
            // gives class 0, and a square 480 x 480 gives class 1.
            p.box.classId = p.W > p.H ? 0 : 1;
        }
    }
    cancelCheck(cancel);
    if (p.set.detDebug)
        std::cerr << "[detdbg] box xyxy=[" << p.box.x1 << "," << p.box.y1 << "," << p.box.x2 << ","
                  << p.box.y2 << "] cls=" << p.box.classId << " conf=" << p.box.score << "\n";
    // Only class 0 is the 8 x 32 rectangle; any other class id is read as the 14 x 14 square.
    p.rect = p.box.classId == 0;
    p.classText = p.rect ? "dm_rect" : "dm_square";
    p.rows = p.rect ? 8 : 14;
    p.cols = p.rect ? 32 : 14;
}

// A box the detector is not sure of is only shown as a candidate when the
// operator asked for debug records; nothing is read from it.
bool belowConfidence(const Pass& p) {
    // Example: with det_conf 0.3, roi_candidate_conf 0.2 and a debug record wanted, a score of
    // 0.25 returns true. Without both conditions the threshold equals det_conf and the test can
    // never hold.
    const double threshold =
        p.set.debugWanted && p.set.hasRoiConf ? std::min(p.set.roiConf, p.set.detConf) : p.set.detConf;
    return double(p.box.score) >= threshold && p.set.detConf > double(p.box.score);
}

std::unique_ptr<Result> candidateOnly(Pass& p) {
    // Apart from the pipeline name, only the localizer record is filled.
    auto r = namedResult();
    auto loc = std::make_unique<LocalizerDebug>();
    loc->frame_width = p.W;
    loc->frame_height = p.H;
    loc->confidence = p.box.score;
    loc->class_name = p.classText;
    loc->box = detectorBoxRect({p.box.x1, p.box.y1, p.box.x2, p.box.y2}, p.W, p.H);
    r->localizer = std::move(loc);
    return r;
}

detail::OrientationMode orientationMode(const Pass& p, const ChainParts& parts) {
    // The square is canonical only when the micro U-Net reader and its engine both exist and the
    // engine reports it.
    const bool canonical =
        parts.microUNet && parts.microUNet->engine() && parts.microUNet->engine()->isCanonicalSquare();
    const detail::OrientationMode mode = detail::resolveOrientationMode(p.set.orientMode, p.rect, canonical);
    if (!mode.known) {
        // An unknown mode is reported once per process, whatever mode text later passes carry.
        static std::once_flag once;
        std::call_once(once, [&] {
            std::cerr << "[detector] неизвестный mu_orient_mode='" << p.set.orientMode
                      << "', работаю как 'brute'\n";
        });
    }
    return mode;
}

detail::RetryGate retryGate(const ChainSettings& s) {
    const detail::RetryGate gate = detail::parseRetryGate(s.retryGateText);
    // A gate text that cannot be parsed is reported only when retry is on, and once per process.
    if (s.retryOn && !gate.known) {
        static std::once_flag once;
        std::call_once(once, [&] {
            std::cerr << "[detector] неизвестный mu_orient_retry_gate='" << s.retryGateText
                      << "', повтор ориентаций работает БЕЗУСЛОВНО\n";
        });
    }
    return gate;
}

// The cascade's view of the pass: readers, orientation, retry and dump folders.
void setUpCascade(Pass& p, const ChainParts& parts, const detail::OrientationMode& mode, int32_t streak0) {
    // A single orientation mode asks the micro U-Net reader for one orientation only.
    const bool muCopy = mode.single && p.set.muMultiOrient;
    // The shared config is never modified: a single-orientation mode gets its own copy with
    // mu_multi_orient off, and muCfg points at that copy.
    if (muCopy) {
        p.muCfgCopy = p.cfg;
        p.muCfgCopy["mu_multi_orient"] = false;
    }
    CascadeContext& ctx = p.ctx;
    ctx.stats = &p.stats;
    // The micro_unet16 reader serves only the square, and only when it exists and is enabled.
    ctx.mu16Enabled = !p.rect && parts.microUNet16 && p.set.mu16Square;
    ctx.W = p.W;
    ctx.H = p.H;
    ctx.frame = &p.crop;
    ctx.detDebug = p.set.detDebug;
    ctx.microUNet16 = readerCall(parts.microUNet16);
    ctx.microUNet = readerCall(static_cast<Pipeline*>(parts.microUNet));
    ctx.gridSampler = readerCall(static_cast<Pipeline*>(parts.gridSampler));
    ctx.cancel = parts.cancel;
    ctx.cfg = &p.cfg;
    ctx.muCfg = muCopy ? &p.muCfgCopy : &p.cfg;
    ctx.mu16DumpDir = p.set.mu16DumpDir;
    ctx.debugDir = p.set.debugDir;
    ctx.muDumpDir = p.set.muDumpDir;
    ctx.rect = p.rect;
    ctx.lMode = mode.lMode;
    ctx.fixedCorner = mode.fixedCorner;
    // Both sizes give 8 pixels per module: 256 / 32 and 64 / 8 for the rectangle, 112 / 14 for the
    // square.
    ctx.decoderInput = p.rect ? cv::Size(256, 64) : cv::Size(112, 112);
    ctx.classText = p.classText;
    // Only the starting value, from the retry setting, the gate kind and the streak before this
    // pass; measureRegisteredLPolarity may open it later.
    ctx.retryAllowed = detail::retryOpenAtStart(p.set.retryOn, p.gate.kind, streak0, p.set.retryFrames);
    ctx.rectGsAligned = p.set.rectGsAligned;
}

// The constellation heatmap of the box (with its margin) and its module peaks.
// False when the box leaves no crop.
bool localise(Pass& p, localizer::IFieldConstellationModel& model) {
    const yolo::DetBox& box = p.box;
    // Example: a box from x 100 to 300 and y 50 to 150 with padFrac 0.1 gets pad 20, so the crop
    // spans x 80 to 320 and y 30 to 170 before clamping to the frame.
    const double pad = std::max(box.x2 - box.x1, box.y2 - box.y1) * p.set.padFrac;
    auto rnd = [](double v) { return std::isfinite(v) ? double(std::llround(v)) : 0.0; };
    // Left and top are clamped into the frame, while right and bottom are only capped at its size;
    // non-finite values round to 0.
    const int x0 = int(std::clamp(rnd(box.x1 - pad), 0.0, double(std::max(p.W - 1, 0))));
    const int y0 = int(std::clamp(rnd(box.y1 - pad), 0.0, double(std::max(p.H - 1, 0))));
    const int right = int(std::min(rnd(box.x2 + pad), double(p.W)));
    const int bottom = int(std::min(rnd(box.y2 + pad), double(p.H)));
    // A box that is empty or wholly off the frame leaves no crop, and the chain then skips
    // registration.
    if (!(right > x0 && bottom > y0)) return false;

    p.cropRect = cv::Rect(x0, y0, right - x0, bottom - y0);
    {
        StageStats::ScopedTimer timer(&p.stats, "dp.sem3_infer_ms");
        // The ROI is a view into the frame, not a copy.
        p.heatmap = model.infer(p.image(p.cropRect));
    }
    {
        StageStats::ScopedTimer timer(&p.stats, "dp.sem3_peaks_ms");
        // These are registration's peaks on channel 0 at reg_peak_thr; the debug overlay collects
        // its own peaks at threshold 0.
        p.peaks = localizer::heatmap_peaks(p.heatmap, 0, p.set.regPeakThr, p.set.regPeakSubpix);
    }
    p.peakCount = int(p.peaks.size());
    if (p.set.detDebug)
        std::cerr << "[detdbg] crop=" << p.cropRect.width << "x" << p.cropRect.height
                  << " peaks=" << p.peakCount << "\n";
    // The crop origin is stored so that cellToCrop lands in frame pixels rather than crop pixels.
    p.map = {float(model.stride()), float(model.frameSide()), float(p.cropRect.width),
             float(p.cropRect.height), float(x0), float(y0), p.cropRect};
    return true;
}

// The localizer's part of the debug record: crop, thresholds, and with the
// overlay every heatmap peak and its value.
void recordLocalizerDebug(Pass& p) {
    // The caller must have created p.loc; this is called only when that record exists.
    LocalizerDebug& loc = *p.loc;
    loc.frame_width = p.W;
    loc.frame_height = p.H;
    loc.box = p.cropRect;
    loc.loc_peak_thr = p.set.locPeakThr;
    loc.reg_peak_thr = p.set.regPeakThr;
    loc.peak_count = p.peakCount;
    if (p.set.locOverlay) {
        // loc_maps without loc_overlay adds nothing, because the map image is made only inside
        // this branch.
        for (const cv::Point2f& pt : localizer::heatmap_peaks(p.heatmap, 0, 0.0f, false)) {
            loc.points.push_back(cellToNormalised(pt, p.map, p.W, p.H));
            loc.values.push_back(channel0At(p.heatmap, pt));
        }
        if (p.set.locMaps) loc.overlay = heatmapOverlay(p.heatmap);
    }
    loc.grid_rows = p.rows;
    loc.grid_cols = p.cols;
}

void traceLocaliser(StageTrace& t, const Pass& p) {
    const cv::Point2f cell = cellSize(p.map);
    t.crop_ok = true;
    t.peak_count = p.peakCount;
    // Mirrors the kMinPeaks test that decides whether registration runs.
    t.peaks_ok = p.peakCount >= kMinPeaks;
    t.cell_size = {cell.x, cell.y};
    const localizer::PeakSpread spread = localizer::heatmap_peak_spread(p.heatmap, 0, p.peaks);
    t.spread_fwhm_x = spread.fwhm_x;
    t.spread_fwhm_y = spread.fwhm_y;
    t.spread_count = spread.n_measured;
    t.spread_valley = spread.valley;
}

void traceRegistration(StageTrace& t, const localizer::RegDiagnostics& diag, bool ok) {
    using namespace localizer::reg_status;
    t.registration_ran = true;
    t.reg_codes = {diag.status, diag.missing_side};
    // Flag a holds once registration got past the peak count and spacing checks; flag b also
    // requires that no side is missing. reg_fits counts the fitted sides.
    t.reg_flag_a = diag.status != kFewPeaks && diag.status != kNoSpacing;
    t.reg_flag_b = diag.status != kFewPeaks && diag.status != kNoSpacing && diag.status != kSideMissing;
    t.reg_value = diag.pitch;
    t.reg_pair = {diag.pitch_u, diag.pitch_v};
    t.reg_value2 = diag.half_pitch;
    t.reg_fits = int32_t(std::count_if(diag.sides.begin(), diag.sides.end(),
                                       [](const auto& s) { return s.status == kSideFitted; }));
    t.registration_ok = ok;
}

RegistrationStageResult registerPeaks(Pass& p) {
    RegistrationInput in;
    in.peaks = &p.peaks;
    in.heatmap = &p.heatmap;
    in.map = p.map;
    in.rows = p.rows;
    in.cols = p.cols;
    in.W = p.W;
    in.H = p.H;
    in.stats = &p.stats;
    in.det_debug = p.set.detDebug;
    in.debug = p.loc.get();
    // Diagnostics are collected only when the joint grid or the stage trace will read them; the
    // seed is always filled, for the relaxed decoder.
    in.diagnostics = (p.set.jointGrid || p.trace) ? &p.diag : nullptr;
    in.seed = &p.seed;
    const RegistrationStageResult reg =
        runRegistrationStage(in, readRegistrationKeys(p.cfg, p.rect, p.set.boxTrim));
    p.regOk = reg.outcome.ok;
    if (p.trace) traceRegistration(*p.trace, p.diag, p.regOk);
    if (p.regOk && p.set.jointGrid) p.jointDiag = &p.diag;
    return reg;
}

// Whether the L arms are dark or light decides the readers' polarity; a weak
// verdict may also open the orientation retry.
void measureRegisteredLPolarity(Pass& p, const RegistrationOutcome& reg) {
    const bool gateByL = p.set.retryOn && (p.gate.kind == detail::RetryGate::Kind::LWeak ||
                                           p.gate.kind == detail::RetryGate::Kind::LWeakOrStreak);
    // Works on registration's own quad and L corner (the b pair), not the refit's. It runs only
    // when polarity "l" is asked for or the retry gate depends on the L.
    if (!((p.set.readerPolarity == "l" || gateByL) && reg.l_corner_b >= 0)) return;
    p.stats.count("dp.n_l_polarity");
    LPolarityMeasure m;
    {
        StageStats::ScopedTimer timer(&p.stats, "dp.l_polarity_ms");
        // Measured on the whole frame in gray, with the quad converted to pixels.
        m = measureLPolarity(grayOf(p.image), timesSize(reg.quad_b, p.W, p.H), reg.l_corner_b, p.rows,
                             p.cols, p.set.lPolarityMargin);
    }
    // A measurement made only for the gate never changes the readers' polarity.
    p.ctx.invertL = p.set.readerPolarity == "l" && m.ok && m.verdict > 0;
    if (p.set.detDebug)
        std::cerr << "[detdbg] l_polarity ok=" << (m.ok ? 1 : 0) << " verdict=" << m.verdict
                  << " margin=" << m.margin << "\n";
    // Example: a retry L margin of 5 and a measured margin of 3 open the retry; a zero verdict
    // opens it at any margin.
    if (gateByL && m.ok && (m.verdict == 0 || p.set.retryLMargin > m.margin)) p.ctx.retryAllowed = true;
    p.stats.set("dp.l_polarity_verdict", m.verdict);
    p.stats.set("dp.l_polarity_margin", m.margin);
}

// Reads one candidate quadrilateral; a valid read becomes the pass's best and
// its quadrilateral the symbol's position.
bool tryCandidate(Pass& p, int lCorner, const char* tag, const QuadF& quad) {
    auto r = decodeQuad(p.ctx, lCorner, tag, quad);
    // A failed read leaves the previous best in place.
    if (!isValid(r)) return false;
    p.best = std::move(r);
    p.current = p.rect ? orientRectQuad(quad, p.W, p.H) : quad;
    p.winner = tag;
    return true;
}

// Whole-module shifts of the registered quadrilateral, nearest first, within
// the time budget: a registration one module off still reads.
void searchPhase(Pass& p, const QuadF& A, int lA, CancelToken* cancel) {
    const Clock::time_point searchStart = Clock::now();
    // One module step along each edge. A top edge from (0.1, 0.2) to (0.5, 0.2) with 32 columns
    // gives a column step of (0.0125, 0), so offset (1, 0) moves the whole quad one column right.
    const cv::Point2f colStep = (A[1] - A[0]) / float(p.cols);
    const cv::Point2f rowStep = (A[3] - A[0]) / float(p.rows);
    int tried = 0;
    for (const cv::Point& d : detail::phaseOffsets(p.set.phaseSearch)) {
        // A budget of 0 or less means no time limit. The budget is checked before each try, so a
        // single decode may run past it.
        if (p.set.phaseBudgetMs > 0.0 && msSince(searchStart) >= p.set.phaseBudgetMs) break;
        cancelCheck(cancel);
        QuadF shifted = A;
        const cv::Point2f shift = colStep * float(d.x) + rowStep * float(d.y);
        for (auto& pt : shifted) pt += shift;
        ++tried;
        if (tryCandidate(p, lA, "phase", shifted)) break;
    }
    // Counts the tries started, including the valid one that ended the search.
    p.stats.set("dp.phase_tried", tried);
}

// The registered candidates in order of cost: the registered quadrilateral,
// the lattice refit, then the phase shifts.
void readRegistered(Pass& p, const RegistrationStageResult& reg, CancelToken* cancel) {
    const QuadF& A = reg.outcome.quad_a;
    const int lA = reg.outcome.l_corner_a;
    // Quad A and its L corner are kept for the relaxed decoder's registered grid.
    if (p.set.jointGrid || p.set.registeredGridMode > 0) p.remembered = std::make_pair(A, lA);
    if (p.trace) {
        const auto px = quadToPixels(A, p.W, p.H);
        for (int i = 0; i < 4; ++i) p.trace->reg_quad_px[i] = cv::Point2f(px[i]);
    }
    // The position is set before reading, so a symbol that registered but did not read still
    // reports this quad.
    p.current = p.rect ? orientRectQuad(A, p.W, p.H) : A;
    p.haveQuad = true;

    // Must run before the first decode, because it sets the readers' polarity and may open the
    // orientation retry.
    measureRegisteredLPolarity(p, reg.outcome);

    // Stored even when invalid, so a registered symbol that no later candidate reads still returns
    // this reader's result.
    p.best = decodeQuad(p.ctx, lA, "reg", A);
    if (isValid(p.best)) p.winner = "reg";

    // The refit is tried only when the registered quad failed to read.
    if (reg.refit_retry.ok && !isValid(p.best)) {
        p.stats.count("dp.n_reg_refit_retry");
        if (tryCandidate(p, reg.refit_retry.l_corner_a, "refit", reg.refit_retry.quad_a))
            p.stats.count("dp.n_reg_refit_retry_valid");
    }

    if (p.set.phaseSearch > 0 && !isValid(p.best)) searchPhase(p, A, lA, cancel);
}

// When registration failed, the raw box itself is one more candidate.
void readRawBox(Pass& p, CancelToken* cancel) {
    cancelCheck(cancel);
    const QuadF raw = rawBoxQuad(p.box.x1, p.box.y1, p.box.x2, p.box.y2, p.W, p.H, p.rect);
    p.current = p.rect ? orientRectQuad(raw, p.W, p.H) : raw;
    if (p.trace) p.trace->raw_tried = true;
    auto r = decodeQuad(p.ctx, -1, "raw", raw);
    // An invalid result that is not null still becomes best, but only a valid one names the
    // winner.
    if (r) {
        p.best = std::move(r);
        if (p.best->valid) p.winner = "raw";
    }
    p.haveQuad = true;
}

// A valid relaxed read as the pass's best; the relaxed decoder names no reader.
void takeRelaxedRead(Pass& p, const localizer::rect_relaxed_f::RectRelaxedFResult& res) {
    p.summary->stage = res.stage;
    auto r = std::make_unique<Result>();
    r->code = res.attempt.text;
    r->valid = true;
    // The route separates a pixel-stage read from a heatmap-stage read.
    r->route = res.stage == "pixel" ? "rect_relaxed_f_pixel" : "rect_relaxed_f_ch0";
    r->rs_corrected = res.attempt.corrected;
    r->rs_erasures = res.attempt.erasures;
    p.best = std::move(r);
    p.winner = "relaxed";
    if (p.trace) {
        p.trace->relaxed_valid = true;
        p.trace->relaxed_quad_px = res.quad;
    }
    QuadF q;
    // The decoder's quad is in frame pixels; the normalisation guards against a zero-sized frame.
    for (int i = 0; i < 4; ++i)
        q[i] = {p.W > 0 ? res.quad[i].x / float(p.W) : 0.0f, p.H > 0 ? res.quad[i].y / float(p.H) : 0.0f};
    p.current = orientRectQuad(q, p.W, p.H);
    p.haveQuad = true;
}

// The relaxed 8 x 32 decoder over the heatmap, seeded by what registration
// measured of the finder arms.
void readRelaxed(Pass& p, CancelToken* cancel) {
    namespace rrf = localizer::rect_relaxed_f;
    cancelCheck(cancel);
    if (p.trace) p.trace->relaxed_tried = true;
    p.stats.count("dp.n_relaxed_f");
    // The timer and the counter cover the call even when it returns early for lack of a seed.
    StageStats::ScopedTimer timer(&p.stats, "dp.relaxed_f_ms");
    p.summary = std::make_unique<RelaxedFSummary>();

    rrf::CropBox cbox;
    cbox.x0 = p.cropRect.x;
    cbox.y0 = p.cropRect.y;
    cbox.w = p.cropRect.width;
    cbox.h = p.cropRect.height;
    cbox.hh = p.heatmap.height;
    cbox.hw = p.heatmap.width;
    const localizer::FrameSeed fs = localizer::toFrameSeed(p.seed, p.map);
    // The seed is usable only with a fitted short side and a positive short pitch; without it the
    // decoder has nothing to start from.
    p.summary->seed_usable = fs.ok && fs.short_fitted && double(fs.short_pitch) > 1e-6;
    if (!p.summary->seed_usable) {
        if (p.set.detDebug) std::cerr << "[detdbg] relaxed-F skipped: no geometry seed\n";
        return;
    }
    // Channel 1 peaks at threshold 0.15 are handed to the decoder as candidate points.
    const rrf::FramePeaks ch1 = rrf::framePeaksHalfCell(p.heatmap, 1, 0.15f, cbox);
    rrf::RectRelaxedFOptions options = detail::relaxedOptions(p.cfg, fs.long_pitch, p.jointDiag);
    // The registered grid needs a remembered quad, so it applies only when registration succeeded
    // in this pass.
    if (p.set.registeredGridMode > 0 && p.remembered)
        options.registeredGrid =
            detail::registeredGrid(p.set.registeredGridMode, p.remembered->first, p.remembered->second,
                                   p.W, p.H, options.rowPhaseOffset, options.colPhaseOffset);
    std::optional<std::array<double, 3>> pitchTriple;
    const double pitch = p.set.relaxedPitchOverride;
    // An override of 10 gives the trial pitches 9.5, 10 and 10.5; without an override no pitches
    // are passed.
    if (pitch > 1e-6) pitchTriple = std::array<double, 3>{0.95 * pitch, pitch, 1.05 * pitch};

    rrf::RectRelaxedFStats rs;
    const auto res = rrf::decodeRectRelaxedF(p.image, p.heatmap, cbox, ch1.points, fs.short_angle,
                                             fs.short_pitch, pitchTriple, dmdecode::profile8x32(),
                                             options, cancel, &rs);
    // A returned result counts only when its attempt is valid.
    const bool valid = res && res->attempt.valid;
    if (options.traceTrials) std::cerr << detail::relaxedTraceLines(options, rs, p.set.jointGrid, valid);
    if (valid) takeRelaxedRead(p, *res);
    if (p.set.detDebug)
        std::cerr << "[detdbg] relaxed-F stage='" << (res ? res->stage : std::string())
                  << "' cand=" << rs.candidates << "+" << rs.skipRowCandidates << " ch0=" << rs.ch0Reads
                  << " px=" << rs.pixelReads << " " << rs.elapsedMs
                  << "ms deadline=" << (rs.deadlineHit ? 1 : 0) << "\n";
    if (options.traceTrials)
        for (std::size_t i = 0; i < rs.trials.size(); ++i) std::cerr << detail::pitchTrialLine(int(i), rs.trials[i]);
    p.summary->stats = std::move(rs);
}

// A soft-decision read stands only when the same code was held within the
// window; otherwise it is held and this frame reports nothing.
void softConfirm(Result& result, Pass& p, std::optional<detail::SoftHeld>& held, double& windowMs) {
    // The window is taken from the settings only on a soft read, and it persists in the pipeline
    // between frames.
    const bool softRead = result.route == "dmdecode_soft";
    if (softRead) windowMs = p.set.softWindowMs;
    // Hard reads also step the held state, and any drop they cause is counted.
    const detail::SoftDecision d = detail::softConfirmStep(held, windowMs, softRead, result.code, steadyNowNs());
    if (d.dropped) p.stats.count("dp.soft_dropped");
    if (!softRead) return;
    if (d.confirmed) {
        p.stats.count("dp.soft_confirmed");
    } else {
        p.stats.count("dp.soft_candidate");
        // An unconfirmed soft read is blanked, so this frame reports no code.
        result.code.clear();
        result.valid = false;
    }
}

// The position records of a found symbol: the detection and the frame quad
// (corners from the last, as the consumers expect them).
void recordPosition(Result& result, const Pass& p) {
    auto det = std::make_unique<DetectionInfo>();
    det->region = {p.region.x, p.region.y, p.region.w, p.region.h};
    det->frame_width = p.W;
    det->frame_height = p.H;
    det->quad = std::make_unique<Quad2f>(p.current);
    det->class_name = p.classText;
    det->score = p.box.score;
    // Corners go in reverse order and are truncated: result.quad[0] is current[3], so (0.25, 0.5)
    // at 640 x 480 becomes (160, 240).
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f& c = p.current[3 - i];
        result.quad[i] = {truncToInt(double(c.x) * p.W), truncToInt(double(c.y) * p.H)};
    }
    result.detection = std::move(det);
}

void finishStats(StageStats& stats, Result& r) {
    // Statistics reach the result only with perf_timings.
    if (!stats.enabled) return;
    for (const auto& [k, v] : stats.entries) r.stats[k] = v;
}

}  // namespace

std::unique_ptr<Result> DetectorPipeline::process_once(const Frame& crop, const json& cfg,
                                                       const yolo::DetBox* boxOverride) {
    // A frame without an image returns a named empty result and leaves the no-decode streak alone.
    if (!crop.image || crop.image->empty()) return namedResult();
    // Taken before this pass updates the streak, so the retry gate and the statistics see the
    // value from earlier frames.
    const int32_t streak0 = no_decode_streak_;
    const bool polarity = constellation_ && constellation_->polarityCapable();
    const ChainSettings set = readChainSettings(cfg, polarity);
    logPolarityOnce(set, constellation_.get(), polarity);
    const ChainParts parts{constellation_.get(), micro_unet_.get(), micro_unet16_.get(), grid_sampler_.get(),
                           cancel_};

    Pass p(crop, cfg, set);
    p.stats.enabled = set.perfTimings;
    // Preset so that these keys appear even when no candidate is read.
    p.stats.set("dp.l_corner", -1);
    p.stats.set("dp.mu_rot_used", -1);
    p.stats.set("dp.dm_qturns", -1);
    p.stats.set("dp.mu_align", 0);
    p.t0 = Clock::now();
    p.region = yolo::SearchRegion::centered(p.W, p.H, float(set.regionFracX), float(set.regionFracY));
    if (set.stageTrace) p.trace = std::make_unique<StageTrace>();
    // Folders are made before any reader could write a dump.
    makeDumpFolders(set);

    takeBox(p, boxOverride, cancel_);
    // The candidate-only path still counts as a frame without a decode.
    if (belowConfidence(p)) {
        auto r = candidateOnly(p);
        p.stats.set("dp.total_ms", msSince(p.t0));
        finishStats(p.stats, *r);
        countNoDecode();
        return r;
    }
    if (p.trace) {
        p.trace->detector_ran = true;
        p.trace->detector_class = p.rect ? 0 : 1;
        p.trace->detector_score = p.box.score;
    }

    const detail::OrientationMode mode = orientationMode(p, parts);
    p.gate = retryGate(set);
    setUpCascade(p, parts, mode, streak0);
    // The debug record needs both the constellation model and a request for debug output.
    if (constellation_ && set.debugWanted) {
        p.loc = std::make_unique<LocalizerDebug>();
        p.loc->confidence = p.box.score;
        p.loc->class_name = p.classText;
    }

    // Localise, register and read the registered candidates.
    if (constellation_ && localise(p, *constellation_)) {
        if (p.loc) recordLocalizerDebug(p);
        p.stats.count("dp.n_sem3");
        if (p.trace) traceLocaliser(*p.trace, p);
        // Too few peaks skip registration; regOk stays false, so the raw box can still be tried.
        if (p.peakCount < kMinPeaks) {
            if (set.detDebug) std::cerr << "[detdbg] FAIL: peaks<8\n";
            if (p.loc) p.loc->failure = "peaks<8";
        } else {
            const RegistrationStageResult reg = registerPeaks(p);
            if (p.regOk) readRegistered(p, reg, cancel_);
        }
    }
    // The raw box is read only when registration failed; a symbol that registered but did not read
    // gets no raw-box try.
    if (!p.regOk && !isValid(p.best) && set.rawBoxFallback) readRawBox(p, cancel_);
    // Only localisation sets peakCount, so the relaxed decoder needs a crop with at least 8 peaks,
    // whether or not registration succeeded.
    if (p.rect && p.peakCount >= kMinPeaks && !isValid(p.best) && set.relaxedEnabled) readRelaxed(p, cancel_);

    // A reader's result carries the reader's name, a relaxed read none.
    std::unique_ptr<Result> result = p.best ? std::move(p.best) : namedResult();
    if (p.trace && p.winner) p.trace->winner = p.winner;

    if (result->valid && set.softConfirm) {
        std::optional<detail::SoftHeld> held;
        // The held code is copied between the member and the helper's type. The member is reset
        // first, so a hold that the step cleared does not survive.
        if (soft_.held) held = detail::SoftHeld{soft_.held->code, soft_.held->time_ns};
        softConfirm(*result, p, held, soft_.window_ms);
        soft_.held.reset();
        if (held) soft_.held = SoftConfirm::Held{held->code, held->time_ns};
    }

    // A registered quad counts as found even without a code.
    result->found = result->valid || p.regOk;
    // The reader's name moves to reader before the chain's own name replaces it.
    result->reader = result->pipeline;
    result->pipeline = kName;
    // Position records need both a quad and a found symbol.
    if (p.haveQuad && result->found) recordPosition(*result, p);
    if (p.loc) result->localizer = std::move(p.loc);
    if (p.summary) result->relaxed_stats = std::move(p.summary);
    if (p.trace) result->stage_trace = std::move(p.trace);

    p.stats.set("dp.is_rect", p.rect ? 1 : 0);
    p.stats.set("dp.reg_ok", p.regOk ? 1 : 0);
    p.stats.set("dp.orient_retry_gate", p.ctx.retryAllowed ? 1 : 0);
    p.stats.set("dp.no_decode_streak", streak0);
    p.stats.set("dp.rs_erasures", result->rs_erasures);
    p.stats.set("dp.rs_corrected", result->rs_corrected);
    p.stats.set("dp.total_ms", msSince(p.t0));
    finishStats(p.stats, *result);

    // Any valid result clears the streak, judged after the soft-confirm step may have cleared
    // valid.
    if (result->valid)
        clearNoDecode();
    else
        countNoDecode();
    return result;
}

}  // namespace orvel::pipeline
