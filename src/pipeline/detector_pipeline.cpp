/*
 * Reads a symbol from a full frame in two steps: an angle detector finds it, then the existing
 * reader chain runs on an aligned square crop. processAligned checks the frame, runs the detector
 * over the search region of the raw frame, and gates on confidence and presence. It completes the
 * box, builds the affine to the crop, warps the crop and hands it to process_once with a box
 * covering the whole crop. mapAlignedResult then uses the inverse affine to bring quads and debug
 * geometry back to frame coordinates. Every early exit after detection goes through one helper
 * that tags the report and extends the no-decode streak, the pipeline's only per-sequence state.
 */
#include "pipeline/detector_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "localizer/aligned/aligned_geometry.h"
#include "pipeline/config_value.h"
#include "pipeline/detail/timing.h"
#include "pipeline/presence.h"

namespace orvel::pipeline {

namespace {

// Set as the pipeline name on each result built here and used as the prefix of the frame errors.
constexpr const char* kName = "DetectorPipeline";

using detail::Clock;
using detail::msBetween;
using detail::truncToInt;

// The smallest search region that can hold a symbol: 8 modules of 2 pixels
// across, after the detector has scaled the region's longer side to its
// input (so the longer side may be at most 40 times the shorter).
constexpr int kMinRegionSide = 16;
constexpr int kMaxRegionAspect = 40;

// Refuses, before any stage runs, a frame the stages cannot read: not 8-bit
// BGR, or too small (or too narrow) to hold a symbol in its search region.
void checkFrame(const cv::Mat& image, const cv::Mat& input, double regionFrac) {
    // Both the displayed image and the detector input must be 8-bit BGR, because the detector runs
    // on one and the crop is cut from the other.
    for (const cv::Mat* m : {&image, &input})
        if (m->type() != CV_8UC3)
            throw std::runtime_error(std::string(kName) + ": cannot read a frame of type " +
                                     cv::typeToString(m->type()) + " (want 8-bit BGR, CV_8UC3)");
    const auto r = localizer::aligned::searchRegion(input.cols, input.rows, regionFrac);
    const int lo = std::min(r.w, r.h), hi = std::max(r.w, r.h);
    // Integer division here: a 1000 x 20 region gives 25 > 20 and is refused, while 800 x 20 gives
    // 20 and passes.
    if (lo < kMinRegionSide || hi / kMaxRegionAspect > lo)
        throw std::runtime_error(std::string(kName) + ": frame " + std::to_string(input.cols) + "x" +
                                 std::to_string(input.rows) + " cannot hold a symbol (search region " +
                                 std::to_string(r.w) + "x" + std::to_string(r.h) + "; it needs " +
                                 std::to_string(kMinRegionSide) + " pixels a side, the longer at most " +
                                 std::to_string(kMaxRegionAspect) + " times the shorter)");
}

// Owns a network detector and forwards detection and the cancel token to it, so the pipeline can
// also take other IAngleDetector implementations.
class NetworkAngleDetector final : public IAngleDetector {
public:
    explicit NetworkAngleDetector(std::unique_ptr<yolo::AngleDetector> detector)
        : detector_(std::move(detector)) {}
    yolo::AngleDetection run(const cv::Mat& frame, double regionFrac) override {
        return detector_->run(frame, regionFrac);
    }
    void setCancelToken(CancelToken* token) override { detector_->setCancelToken(token); }

private:
    std::unique_ptr<yolo::AngleDetector> detector_;
};

// A result that carries only the pipeline name, returned for frames with no symbol to read.
std::unique_ptr<Result> namedResult() {
    auto r = std::make_unique<Result>();
    r->pipeline = kName;
    return r;
}

const char* classText(bool rect) { return rect ? "dm_rect" : "dm_square"; }

// The detector's box is usable for a crop only when it is finite and spans at
// least 2 pixels either way; anything else ends the frame like a weak score.
bool usableDetection(const yolo::AngleDetection& d) {
    // Besides finite coordinates and a finite angle, the box must be at least 2 pixels wide and
    // tall; x2 - x1 of 1.5 fails.
    return std::isfinite(d.x1) && std::isfinite(d.y1) && std::isfinite(d.x2) &&
           std::isfinite(d.y2) && std::isfinite(d.angle) && d.x2 - d.x1 >= 2.0 &&
           d.y2 - d.y1 >= 2.0;
}

bool finiteBox(const std::array<double, 4>& b) {
    return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]);
}

// The front's settings, read once per frame (lenient reads never throw).
struct FrontSettings {
    bool perfTimings = false;     // "perf_timings"
    bool effortAsked = false;     // "recognition_effort" other than "off"
    double regionFrac = 0.7;      // "det_region_frac": the detector's search region
    double detConf = 0.52986;     // "aligned_det_conf"
    bool debugWanted = false;     // "roi_highlight", "loc_overlay" or "ingest_capture"
    double candidateConf = 0.0;   // "roi_candidate_conf", default "aligned_det_conf"
    bool presenceEnabled = true;  // "presence_gate_enabled"
    PresenceParams presence;      // the presence gate's keys
    bool traceWanted = false;     // "stage_trace"
};

// candidateConf falls back to the detConf read just before it, so without "roi_candidate_conf" the
// candidate threshold equals the gate.
FrontSettings readFrontSettings(const json& cfg) {
    FrontSettings s;
    s.perfTimings = readBool(cfg, "perf_timings", false);
    s.effortAsked = readText(cfg, "recognition_effort", "off") != "off";
    s.regionFrac = readDouble(cfg, "det_region_frac", 0.7);
    s.detConf = readDouble(cfg, "aligned_det_conf", 0.52986);
    s.debugWanted = readBool(cfg, "roi_highlight", false) || readBool(cfg, "loc_overlay", false) ||
                    readBool(cfg, "ingest_capture", false);
    s.candidateConf = readDouble(cfg, "roi_candidate_conf", s.detConf);
    s.presenceEnabled = readBool(cfg, "presence_gate_enabled", true);
    s.presence = presenceParamsFrom(cfg);
    s.traceWanted = readBool(cfg, "stage_trace", false);
    return s;
}

// The process-wide note that an unsupported effort setting is ignored.
void warnRecognitionEffort() {
    // The atomic exchange lets exactly one caller in the process print; every later call, on any
    // thread, stays silent.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        std::fprintf(stderr,
                     "[detector] recognition_effort не поддержан фронтом комплекта aligned-crop — "
                     "игнорируется\n");
        std::fflush(stderr);
    }
}

}  // namespace

// A null detector gives null, which the main constructor then refuses.
std::unique_ptr<IAngleDetector> wrapAngleDetector(std::unique_ptr<yolo::AngleDetector> detector) {
    if (!detector) return nullptr;
    return std::make_unique<NetworkAngleDetector>(std::move(detector));
}

// ---------------------------------------------------------------------------
// Mapping a crop result back to the frame

void mapAlignedResult(Result& result, const AlignedFrontInfo& info) {
    // The crop was cut with affine, so its inverse maps crop pixels back to frame pixels.
    cv::Matx<double, 2, 3> M;
    cv::invertAffineTransform(info.affine, M);
    const double S = info.crop_side;
    const double W = info.frame_width;
    const double H = info.frame_height;
    const std::string cls = classText(info.rect);

    auto pixel = [&](double x, double y) {
        return cv::Point2d(M(0, 0) * x + M(0, 1) * y + M(0, 2), M(1, 0) * x + M(1, 1) * y + M(1, 2));
    };
    auto normalised = [&](const cv::Point2f& p) {
        // Crop-normalised point, times the crop side, through the inverse affine, then divided by
        // frame size: with S=256, (0.5,0.5) becomes crop pixel (128,128) before mapping.
        const cv::Point2d q = pixel(double(p.x) * S, double(p.y) * S);
        return cv::Point2f(float(q.x / W), float(q.y / H));
    };
    auto pixelF = [&](const cv::Point2f& p) {
        const cv::Point2d q = pixel(p.x, p.y);
        return cv::Point2f(float(q.x), float(q.y));
    };

    if (result.detection) {
        DetectionInfo& det = *result.detection;
        if (det.quad) {
            Quad2f& q = *det.quad;
            for (auto& p : q) p = normalised(p);
            // The frame quad takes the detection corners in reverse order (q3 first), scaled to
            // frame pixels and truncated with saturation.
            for (int i = 0; i < 4; ++i) {
                const cv::Point2f& c = q[3 - i];
                result.quad[i] = {truncToInt(double(c.x) * W), truncToInt(double(c.y) * H)};
            }
        }
        det.region = info.region;
        det.frame_width = info.frame_width;
        det.frame_height = info.frame_height;
        det.score = info.score;
        det.class_name = cls;
    } else if (result.found) {
        for (auto& p : result.quad) {
            const cv::Point2d q = pixel(p.x, p.y);
            p = {truncToInt(q.x), truncToInt(q.y)};
        }
    }

    if (result.localizer) {
        LocalizerDebug& loc = *result.localizer;
        loc.frame_width = info.frame_width;
        loc.frame_height = info.frame_height;
        // The box is the detector's box clipped to the frame; the overlay drawn in crop
        // coordinates is dropped.
        loc.box = detectorBoxRect(info.box, info.frame_width, info.frame_height);
        for (auto& p : loc.points) p = normalised(p);
        if (loc.quad)
            for (auto& p : *loc.quad) p = normalised(p);
        loc.overlay = cv::Mat();
        loc.confidence = info.score;
        loc.class_name = cls;
    }

    if (result.stage_trace) {
        StageTrace& t = *result.stage_trace;
        t.detector_ran = true;
        // Class 0 is rect and 1 is square, the same numbering as the whole-crop box's classId.
        t.detector_class = info.rect ? 0 : 1;
        t.detector_score = info.score;
        // Only stage quads whose stage succeeded are mapped, from crop pixels to frame pixels.
        if (t.registration_ok)
            for (auto& p : t.reg_quad_px) p = pixelF(p);
        if (t.relaxed_valid)
            for (auto& p : t.relaxed_quad_px) p = pixelF(p);
    }
}

// Clips a float box to whole pixels with at least one pixel each way. Box (-5.2, 10.7, 30.1, 10.9)
// in 100 x 50 gives x=0, y=10, right=31, bottom=11, so a 31 x 1 rect; a NaN far edge gives start +
// 1.
cv::Rect detectorBoxRect(const std::array<double, 4>& box, int width, int height) {
    // NaN fails every comparison below and lands on the near edge.
    auto origin = [](double v, int size) {
        const float f = std::floor(float(v));
        const int hi = std::max(size - 1, 0);
        if (!(f > 0.0f)) return 0;
        if (f >= float(hi)) return hi;
        return int(f);
    };
    auto farEdge = [](double v, int start, int size) {
        const float c = std::ceil(float(v));
        int edge = start + 1;
        if (c > float(start)) edge = c >= float(size) ? size : int(c);
        return std::max(edge, start + 1);
    };
    const int x = origin(box[0], width);
    const int y = origin(box[1], height);
    const int right = farEdge(box[2], x, width);
    const int bottom = farEdge(box[3], y, height);
    return {x, y, right - x, bottom - y};
}

// ---------------------------------------------------------------------------
// The pipeline

DetectorPipeline::DetectorPipeline(std::unique_ptr<yolo::AngleDetector> detector,
                                   std::unique_ptr<localizer::IFieldConstellationModel> constellation,
                                   std::shared_ptr<MicroUNetPipeline> microunet,
                                   std::shared_ptr<GridSamplerPipeline> gridsampler,
                                   std::shared_ptr<MicroUNet16Pipeline> microunet16)
    : DetectorPipeline(wrapAngleDetector(std::move(detector)), std::move(constellation),
                       std::move(microunet), std::move(gridsampler), std::move(microunet16)) {}

// Both the detector and the constellation are required, and the constellation must have a field
// for the rect and the square crop sides at band kBand.
DetectorPipeline::DetectorPipeline(std::unique_ptr<IAngleDetector> detector,
                                   std::unique_ptr<localizer::IFieldConstellationModel> constellation,
                                   std::shared_ptr<MicroUNetPipeline> microunet,
                                   std::shared_ptr<GridSamplerPipeline> gridsampler,
                                   std::shared_ptr<MicroUNet16Pipeline> microunet16)
    : detector_(std::move(detector)),
      constellation_(std::move(constellation)),
      micro_unet_(std::move(microunet)),
      grid_sampler_(std::move(gridsampler)),
      micro_unet16_(std::move(microunet16)) {
    if (!detector_ || !constellation_)
        throw std::runtime_error("DetectorPipeline(aligned): нужны детектор и созвездие");
    // Every frame asks for one of these two crops; a model without a field for
    // one of them would end every such frame, so refuse it at start-up.
    using namespace localizer::aligned;
    for (int side : {kRectSide, kSquareSide}) {
        if (!constellation_->selectField(side, kBand))
            throw std::runtime_error("DetectorPipeline(aligned): constellation model has no field " +
                                     std::to_string(side) + "x" + std::to_string(kBand));
    }
}

DetectorPipeline::~DetectorPipeline() = default;

std::string DetectorPipeline::name() const { return kName; }

std::unique_ptr<Result> DetectorPipeline::process(const Frame& frame, const json& cfg) {
    return processAligned(frame, cfg);
}

// Only the no-decode streak is cleared.
void DetectorPipeline::resetSequence() { no_decode_streak_ = 0; }

// The same token goes to the detector, the constellation and the readers, so a cancel reaches each
// stage.
void DetectorPipeline::setCancelToken(CancelToken* token) {
    cancel_ = token;
    if (detector_) detector_->setCancelToken(token);
    if (constellation_) constellation_->setCancelToken(token);
    handCancelTokenToReaders(token);
}

void DetectorPipeline::countNoDecode() {
    // A saturating increment: the streak stops at kMaxStreak.
    if (no_decode_streak_ <= kMaxStreak - 1) ++no_decode_streak_;
}

std::unique_ptr<Result> DetectorPipeline::processAligned(const Frame& frame, const json& cfg) {
    // An empty frame returns before detection and before finish, so the streak is left unchanged.
    if (!frame.image || frame.image->empty()) return namedResult();
    const cv::Mat& image = *frame.image;
    // The detector sees the raw frame when one is present; the crop is still warped from image.
    const cv::Mat& input = frame.raw && !frame.raw->empty() ? *frame.raw : image;
    // The frame check reads the region fraction itself and throws before any setting is used.
    checkFrame(image, input, readDouble(cfg, "det_region_frac", 0.7));

    const FrontSettings set = readFrontSettings(cfg);
    const bool perf = set.perfTimings;
    const Clock::time_point t0 = perf ? Clock::now() : Clock::time_point();

    if (set.effortAsked) warnRecognitionEffort();

    const double regionFrac = set.regionFrac;
    const double detConf = set.detConf;
    const bool debugWanted = set.debugWanted;
    const double candidateConf = set.candidateConf;
    const bool presenceEnabled = set.presenceEnabled;
    const bool traceWanted = set.traceWanted;

    // Cancellation is checked before the detector and again before the warp.
    cancelCheck(cancel_);

    const Clock::time_point detStart = perf ? Clock::now() : Clock::time_point();
    const yolo::AngleDetection det = detector_->run(input, regionFrac);
    const double detMs = perf ? msBetween(detStart, Clock::now()) : 0.0;
    const localizer::aligned::Region region =
        localizer::aligned::searchRegion(input.cols, input.rows, regionFrac);

    auto report = std::make_unique<AlignedFrontReport>();
    report->score = det.score;
    report->rect = det.isRect;
    report->angle = det.angle;
    report->box = {det.x1, det.y1, det.x2, det.y2};

    // Shared by every exit after detection: it records the tag, counts a no-decode frame, adds
    // timings and attaches the report.
    auto finish = [&](std::unique_ptr<Result> r, const char* tag) {
        report->finish = tag;
        countNoDecode();
        if (perf) {
            r->stats["dp.aligned_det_ms"] = detMs;
            r->stats["dp.aligned_front_ms"] = msBetween(t0, Clock::now());
        }
        r->aligned_front = std::move(report);
        return r;
    };

    // Confidence gate. A NaN score fails it, as does a box no crop can be cut from.
    if (!(double(det.score) >= detConf) || !usableDetection(det)) {
        auto r = namedResult();
        if (debugWanted && finiteBox(report->box) &&
            double(det.score) >= std::min(candidateConf, detConf)) {
            bool show = true;
            if (presenceEnabled)
                show = measurePresence(image, set.presence).verdict == kPresencePass;
            if (show) {
                auto loc = std::make_unique<LocalizerDebug>();
                loc->frame_width = input.cols;
                loc->frame_height = input.rows;
                loc->confidence = det.score;
                loc->class_name = classText(det.isRect);
                loc->box = detectorBoxRect(report->box, input.cols, input.rows);
                r->localizer = std::move(loc);
            }
        }
        if (traceWanted) {
            auto t = std::make_unique<StageTrace>();
            t->detector_ran = true;
            t->detector_class = det.isRect ? 0 : 1;
            t->detector_score = det.score;
            r->stage_trace = std::move(t);
        }
        return finish(std::move(r), "det_conf");
    }

    // Presence is measured on image, the displayed frame, not on the detector input.
    if (presenceEnabled) {
        const PresenceResult pr = measurePresence(image, set.presence);
        if (pr.verdict != kPresencePass) {
            auto r = namedResult();
            r->presence = presenceVerdictText(pr.verdict);
            if (traceWanted) {
                auto t = std::make_unique<StageTrace>();
                t->presence_checked = true;
                t->presence_passed = false;
                t->presence_std_p90 = pr.std_p90;
                r->stage_trace = std::move(t);
            }
            return finish(std::move(r), "presence");
        }
    }

    // completeBox reports its mode in mode, and alignedFrameMatrix sets side and band; an empty
    // matrix ends the frame as a confidence failure.
    std::string mode;
    const localizer::aligned::Box completed =
        localizer::aligned::completeBox(report->box, det.angle, det.isRect, region, mode);
    int side = 0, band = 0;
    const cv::Mat affine =
        localizer::aligned::alignedFrameMatrix(completed, det.angle, det.isRect, side, band);
    if (affine.empty()) return finish(namedResult(), "det_conf");

    if (!constellation_->selectField(side, band)) {
        std::fprintf(stderr, "[detector] aligned: нет входа созвездия под поле %dx%d\n", side, band);
        std::fflush(stderr);
        return finish(namedResult(), "no_field");
    }

    report->completed_box = completed;
    report->completion = mode;
    report->crop_side = side;

    cancelCheck(cancel_);

    Frame crop;
    crop.image = std::make_shared<const cv::Mat>(
        localizer::aligned::warpLikePython(image, affine, side, side));
    crop.timestamp_ms = frame.timestamp_ms;
    crop.index = frame.index;
    crop.class_hint = "unknown";

    // The box spans the whole crop with score 1 and the detector's class, and it is passed to
    // process_once as the detection box.
    yolo::DetBox whole;
    whole.x1 = 0.0f;
    whole.y1 = 0.0f;
    whole.x2 = float(side);
    whole.y2 = float(side);
    whole.score = 1.0f;
    whole.classId = det.isRect ? 0 : 1;

    const Clock::time_point tFront = perf ? Clock::now() : Clock::time_point();
    // A null result is replaced so the mapping always has a target.
    std::unique_ptr<Result> result = process_once(crop, cfg, &whole);
    if (!result) result = namedResult();

    AlignedFrontInfo info;
    info.affine = cv::Matx<double, 2, 3>(affine);
    info.crop_side = side;
    info.frame_width = input.cols;
    info.frame_height = input.rows;
    info.region = {region.x, region.y, region.w, region.h};
    info.box = report->box;
    info.score = det.score;
    info.rect = det.isRect;
    mapAlignedResult(*result, info);

    // On this path the front time runs only up to the reader chain's start, and no no-decode frame
    // is counted here.
    if (perf) {
        result->stats["dp.aligned_det_ms"] = detMs;
        result->stats["dp.aligned_front_ms"] = msBetween(t0, tFront);
    }
    result->aligned_front = std::move(report);
    return result;
}

}  // namespace orvel::pipeline
