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
#include "pipeline/detector_pipeline.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "pipeline/registration_stage.h"

namespace orvel::pipeline {

namespace {

constexpr const char* kName = "DetectorPipeline";
constexpr int kMinPeaks = 8;  // registration needs at least this many module peaks

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool isValid(const std::unique_ptr<Result>& r) { return r && r->valid; }

int32_t truncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return int32_t(v);
}

void makeFolder(const std::string& dir, const char* what) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error(std::string(what) + ec.message());
}

// A value of channel 0 at a truncated heatmap position; 0 outside.
float channel0At(const localizer::Heatmap& hm, cv::Point2f p) {
    const int x = int(p.x), y = int(p.y);
    if (!(p.x >= 0.0f) || !(p.y >= 0.0f) || x >= hm.width || y >= hm.height) return 0.0f;
    const std::size_t i = std::size_t(y) * hm.width + x;
    return i < hm.data.size() ? hm.data[i] : 0.0f;
}

// BGR = channels 2, 1, 0 of the heatmap, scaled to 8 bits.
cv::Mat heatmapOverlay(const localizer::Heatmap& hm) {
    const std::size_t plane = std::size_t(hm.height) * hm.width;
    if (hm.channels < 3 || plane == 0 || hm.data.size() < 3 * plane) return {};
    std::vector<cv::Mat> bgr;
    for (int c : {2, 1, 0}) {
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
    if (image.channels() == 1) return image;
    cv::Mat g;
    cv::cvtColor(image, g, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return g;
}

QuadF timesSize(const QuadF& q, int W, int H) {
    QuadF out;
    for (int i = 0; i < 4; ++i) out[i] = {q[i].x * float(W), q[i].y * float(H)};
    return out;
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

void DetectorPipeline::handCancelTokenToReaders(CancelToken* token) {
    if (micro_unet_) micro_unet_->setCancelToken(token);
    if (micro_unet16_ && micro_unet16_->engine()) micro_unet16_->engine()->setCancelToken(token);
    if (grid_sampler_) grid_sampler_->setCancelToken(token);
}

std::unique_ptr<Result> DetectorPipeline::process_once(const Frame& crop, const json& cfg,
                                                       const yolo::DetBox* boxOverride) {
    auto named = [] {
        auto r = std::make_unique<Result>();
        r->pipeline = kName;
        return r;
    };
    // 1. Nothing to look at.
    if (!crop.image || crop.image->empty()) return named();
    const cv::Mat& image = *crop.image;
    const int W = image.cols;
    const int H = image.rows;

    // 2-3. Polarity of the constellation model.
    const int32_t streak0 = no_decode_streak_;
    const bool polarity = constellation_ && constellation_->polarityCapable();
    std::string readerPolarity = readText(cfg, "reader_polarity", "auto");
    if (readerPolarity == "auto") readerPolarity = polarity ? "l" : "off";
    const bool boxTrim = hasKey(cfg, "reg_box_trim") ? readFlag(cfg, "reg_box_trim", false) : polarity;
    {
        static std::once_flag once;
        std::call_once(once, [&] {
            std::cerr << "[detector] reader_polarity=" << readerPolarity
                      << " reg_box_trim=" << (boxTrim ? "true" : "false") << " (constellation sha256="
                      << (constellation_ ? constellation_->modelId() : std::string("<none>"))
                      << ", polarity-capable=" << (polarity ? "yes" : "no") << ")\n";
        });
    }

    // 4. Statistics.
    StageStats stats;
    stats.enabled = readBool(cfg, "perf_timings", false);
    stats.set("dp.l_corner", -1);
    stats.set("dp.mu_rot_used", -1);
    stats.set("dp.dm_qturns", -1);
    stats.set("dp.mu_align", 0);
    const Clock::time_point t0 = Clock::now();

    // 5. Region, confidence and debug keys.
    const double yoloFrac = readDouble(cfg, "yolo_region_frac", 0.7);
    const double detFrac = readDouble(cfg, "det_region_frac", yoloFrac);
    const double fracX = readDouble(cfg, "det_region_frac_x", detFrac);
    const double fracY = readDouble(cfg, "det_region_frac_y", detFrac);
    const yolo::SearchRegion region = yolo::SearchRegion::centered(W, H, float(fracX), float(fracY));
    const double detConf = readDouble(cfg, "det_conf", 0.3);
    const bool hasRoiConf = hasKey(cfg, "roi_candidate_conf") && cfg["roi_candidate_conf"].is_number();
    const double roiConf = readDouble(cfg, "roi_candidate_conf", detConf);
    const bool locOverlay = readBool(cfg, "loc_overlay", false);
    const bool debugWanted =
        readBool(cfg, "roi_highlight", false) || locOverlay || readBool(cfg, "ingest_capture", false);
    const bool detDebug = readBool(cfg, "det_debug", false);
    std::unique_ptr<StageTrace> trace;
    if (readBool(cfg, "stage_trace", false)) trace = std::make_unique<StageTrace>();

    // 6. Folders.
    const std::string debugDir = readText(cfg, "det_debug_dir", "_scratch/detdbg");
    const std::string mu16DumpDir = readText(cfg, "mu16_dump_dir", "");
    const std::string muDumpDir = readText(cfg, "mu_dump_dir", "");
    if (!mu16DumpDir.empty()) makeFolder(mu16DumpDir, "mu16 dump directory: ");
    if (!muDumpDir.empty()) makeFolder(muDumpDir, "mu dump directory: ");
    if (detDebug) {
        std::error_code ec;
        std::filesystem::create_directories(debugDir, ec);
        if (ec) std::cerr << "[detdbg] mkdir '" << debugDir << "' failed: " << ec.message() << "\n";
    }

    // 7. The box.
    cancelCheck(cancel_);
    yolo::DetBox box;
    {
        StageStats::ScopedTimer timer(&stats, "dp.detector_ms");
        if (boxOverride != nullptr) {
            box = *boxOverride;
        } else {
            box.x1 = 0.0f;
            box.y1 = 0.0f;
            box.x2 = float(W);
            box.y2 = float(H);
            box.score = 1.0f;
            box.classId = W > H ? 0 : 1;
        }
    }
    cancelCheck(cancel_);
    if (detDebug)
        std::cerr << "[detdbg] box xyxy=[" << box.x1 << "," << box.y1 << "," << box.x2 << "," << box.y2
                  << "] cls=" << box.classId << " conf=" << box.score << "\n";

    // 8. Class.
    const bool rect = box.classId == 0;
    const std::string classText = rect ? "dm_rect" : "dm_square";
    const cv::Size decoderInput = rect ? cv::Size(256, 64) : cv::Size(112, 112);
    const int rows = rect ? 8 : 14;
    const int cols = rect ? 32 : 14;
    const bool mu16Enabled = !rect && micro_unet16_ && readBool(cfg, "mu16_square_enabled", false);

    auto finishStats = [&](Result& r) {
        if (!stats.enabled) return;
        for (const auto& [k, v] : stats.entries) r.stats[k] = v;
    };

    // 9. Candidate-only stop.
    const double threshold = debugWanted && hasRoiConf ? std::min(roiConf, detConf) : detConf;
    if (double(box.score) >= threshold && detConf > double(box.score)) {
        auto r = named();
        auto loc = std::make_unique<LocalizerDebug>();
        loc->frame_width = W;
        loc->frame_height = H;
        loc->confidence = box.score;
        loc->class_name = classText;
        loc->box = detectorBoxRect({box.x1, box.y1, box.x2, box.y2}, W, H);
        r->localizer = std::move(loc);
        stats.set("dp.total_ms", msSince(t0));
        finishStats(*r);
        countNoDecode();
        return r;
    }

    // 10. Trace of the detector.
    if (trace) {
        trace->detector_ran = true;
        trace->detector_class = rect ? 0 : 1;
        trace->detector_score = box.score;
    }

    // 11. Orientation mode.
    const bool canonical = micro_unet_ && micro_unet_->engine() && micro_unet_->engine()->isCanonicalSquare();
    const std::string modeText = readText(cfg, "mu_orient_mode", "auto");
    const detail::OrientationMode mode = detail::resolveOrientationMode(modeText, rect, canonical);
    if (!mode.known) {
        static std::once_flag once;
        std::call_once(once, [&] {
            std::cerr << "[detector] неизвестный mu_orient_mode='" << modeText
                      << "', работаю как 'brute'\n";
        });
    }

    // 12. Retry gate.
    const bool retryOn = readFlag(cfg, "mu_orient_retry", false);
    const std::string gateText = readText(cfg, "mu_orient_retry_gate", "off");
    const detail::RetryGate gate = detail::parseRetryGate(gateText);
    if (retryOn && !gate.known) {
        static std::once_flag once;
        std::call_once(once, [&] {
            std::cerr << "[detector] неизвестный mu_orient_retry_gate='" << gateText
                      << "', повтор ориентаций работает БЕЗУСЛОВНО\n";
        });
    }
    const int retryFrames = readInt(cfg, "mu_orient_retry_frames", 5);
    const float retryLMargin = float(readDouble(cfg, "mu_orient_retry_l_margin", 0.0));

    // 13. The micro U-Net reader's configuration.
    json muCfgCopy;
    const bool muCopy = mode.single && readBool(cfg, "mu_multi_orient", false);
    if (muCopy) {
        muCfgCopy = cfg;
        muCfgCopy["mu_multi_orient"] = false;
    }

    CascadeContext ctx;
    ctx.stats = &stats;
    ctx.mu16Enabled = mu16Enabled;
    ctx.W = W;
    ctx.H = H;
    ctx.frame = &crop;
    ctx.detDebug = detDebug;
    ctx.microUNet16 = readerCall(micro_unet16_.get());
    ctx.microUNet = readerCall(static_cast<Pipeline*>(micro_unet_.get()));
    ctx.gridSampler = readerCall(static_cast<Pipeline*>(grid_sampler_.get()));
    ctx.cancel = cancel_;
    ctx.cfg = &cfg;
    ctx.muCfg = muCopy ? &muCfgCopy : &cfg;
    ctx.mu16DumpDir = mu16DumpDir;
    ctx.debugDir = debugDir;
    ctx.muDumpDir = muDumpDir;
    ctx.rect = rect;
    ctx.lMode = mode.lMode;
    ctx.fixedCorner = mode.fixedCorner;
    ctx.decoderInput = decoderInput;
    ctx.classText = classText;
    ctx.retryAllowed = detail::retryOpenAtStart(retryOn, gate.code, streak0, retryFrames);
    ctx.rectGsAligned = readFlag(cfg, "rect_gs_aligned", true);

    // 14. Debug record.
    std::unique_ptr<LocalizerDebug> loc;
    if (constellation_ && debugWanted) {
        loc = std::make_unique<LocalizerDebug>();
        loc->confidence = box.score;
        loc->class_name = classText;
    }

    std::unique_ptr<Result> best;
    QuadF current{};
    bool haveQuad = false;
    bool regOk = false;
    int peakCount = 0;
    const char* winner = nullptr;

    localizer::Heatmap heatmap;
    localizer::HeatmapMap map;
    cv::Rect cropRect;
    std::vector<cv::Point2f> peaks;
    localizer::RegDiagnostics diag;
    localizer::RegGeometrySeed seed;
    const localizer::RegDiagnostics* jointDiag = nullptr;
    std::optional<std::pair<QuadF, int>> remembered;  // A and its L corner for the relaxed decoder
    const bool jointGrid = readBool(cfg, "rect_joint_grid", false);
    const int gridMode = readInt(cfg, "rect_relaxed_f_registered_grid_mode", 0);

    // 15-19. Localizer.
    if (constellation_) {
        const double pad = std::max(box.x2 - box.x1, box.y2 - box.y1) * readDetPadFrac(cfg);
        auto rnd = [](double v) { return std::isfinite(v) ? double(std::llround(v)) : 0.0; };
        const int x0 = int(std::clamp(rnd(box.x1 - pad), 0.0, double(std::max(W - 1, 0))));
        const int y0 = int(std::clamp(rnd(box.y1 - pad), 0.0, double(std::max(H - 1, 0))));
        const int right = int(std::min(rnd(box.x2 + pad), double(W)));
        const int bottom = int(std::min(rnd(box.y2 + pad), double(H)));
        if (right > x0 && bottom > y0) {
            cropRect = cv::Rect(x0, y0, right - x0, bottom - y0);
            {
                StageStats::ScopedTimer timer(&stats, "dp.sem3_infer_ms");
                heatmap = constellation_->infer(image(cropRect));
            }
            const int frameSide = constellation_->frameSide();
            const int stride = constellation_->stride();
            {
                StageStats::ScopedTimer timer(&stats, "dp.sem3_peaks_ms");
                peaks = localizer::heatmap_peaks(heatmap, 0, float(readDouble(cfg, "reg_peak_thr", 0.3)),
                                                 readBool(cfg, "reg_peak_subpix", false));
            }
            peakCount = int(peaks.size());
            if (detDebug)
                std::cerr << "[detdbg] crop=" << cropRect.width << "x" << cropRect.height
                          << " peaks=" << peakCount << "\n";
            map = {float(stride), float(frameSide), float(cropRect.width), float(cropRect.height),
                   float(x0), float(y0), cropRect};
            const cv::Point2f cell = cellSize(map);

            if (loc) {
                loc->frame_width = W;
                loc->frame_height = H;
                loc->box = cropRect;
                loc->loc_peak_thr = float(readDouble(cfg, "loc_peak_thr", 0.05));
                loc->reg_peak_thr = float(readDouble(cfg, "reg_peak_thr", 0.3));
                loc->peak_count = peakCount;
                if (locOverlay) {
                    for (const cv::Point2f& p : localizer::heatmap_peaks(heatmap, 0, 0.0f, false)) {
                        loc->points.push_back(cellToNormalised(p, map, W, H));
                        loc->values.push_back(channel0At(heatmap, p));
                    }
                    if (readBool(cfg, "loc_maps", false)) loc->overlay = heatmapOverlay(heatmap);
                }
                loc->grid_rows = rows;
                loc->grid_cols = cols;
            }
            stats.count("dp.n_sem3");
            if (trace) {
                trace->crop_ok = true;
                trace->peak_count = peakCount;
                trace->peaks_ok = peakCount >= kMinPeaks;
                trace->cell_size = {cell.x, cell.y};
                const localizer::PeakSpread spread = localizer::heatmap_peak_spread(heatmap, 0, peaks);
                trace->spread_fwhm_x = spread.fwhm_x;
                trace->spread_fwhm_y = spread.fwhm_y;
                trace->spread_count = spread.n_measured;
                trace->spread_valley = spread.valley;
            }

            if (peakCount < kMinPeaks) {
                if (detDebug) std::cerr << "[detdbg] FAIL: peaks<8\n";
                if (loc) loc->failure = "peaks<8";
            } else {
                // 20. Registration.
                RegistrationInput in;
                in.peaks = &peaks;
                in.heatmap = &heatmap;
                in.map = map;
                in.rows = rows;
                in.cols = cols;
                in.W = W;
                in.H = H;
                in.stats = &stats;
                in.det_debug = detDebug;
                in.debug = loc.get();
                in.diagnostics = (jointGrid || trace) ? &diag : nullptr;
                in.seed = &seed;
                const RegistrationStageResult reg =
                    runRegistrationStage(in, readRegistrationKeys(cfg, rect, boxTrim));
                regOk = reg.outcome.ok;
                if (trace) {
                    trace->registration_ran = true;
                    trace->reg_codes = {diag.status, diag.missing_side};
                    trace->reg_flag_a = diag.status != 1 && diag.status != 2;
                    trace->reg_flag_b = diag.status != 1 && diag.status != 2 && diag.status != 3;
                    trace->reg_value = diag.pitch;
                    trace->reg_pair = {diag.pitch_u, diag.pitch_v};
                    trace->reg_value2 = diag.half_pitch;
                    trace->reg_fits = int32_t(std::count_if(diag.sides.begin(), diag.sides.end(),
                                                            [](const auto& s) { return s.status == 0; }));
                    trace->registration_ok = regOk;
                }
                if (regOk && jointGrid) jointDiag = &diag;

                if (regOk) {
                    // 21. Registered candidates.
                    const QuadF& A = reg.outcome.quad_a;
                    const int lA = reg.outcome.l_corner_a;
                    if (jointGrid || gridMode > 0) remembered = std::make_pair(A, lA);
                    if (trace) {
                        const auto px = quadToPixels(A, W, H);
                        for (int i = 0; i < 4; ++i) trace->reg_quad_px[i] = cv::Point2f(px[i]);
                    }
                    current = rect ? orientRectQuad(A, W, H) : A;
                    haveQuad = true;

                    const bool gateByL = retryOn && (gate.code == 1 || gate.code == 3);
                    if ((readerPolarity == "l" || gateByL) && reg.outcome.l_corner_b >= 0) {
                        stats.count("dp.n_l_polarity");
                        LPolarityMeasure m;
                        {
                            StageStats::ScopedTimer timer(&stats, "dp.l_polarity_ms");
                            m = measureLPolarity(grayOf(image), timesSize(reg.outcome.quad_b, W, H),
                                                 reg.outcome.l_corner_b, rows, cols,
                                                 float(readDouble(cfg, "reg_l_polarity_margin", 6.0)));
                        }
                        ctx.invertL = readerPolarity == "l" && m.ok && m.verdict > 0;
                        if (detDebug)
                            std::cerr << "[detdbg] l_polarity ok=" << (m.ok ? 1 : 0)
                                      << " verdict=" << m.verdict << " margin=" << m.margin << "\n";
                        if (gateByL && m.ok && (m.verdict == 0 || retryLMargin > m.margin))
                            ctx.retryAllowed = true;
                        stats.set("dp.l_polarity_verdict", m.verdict);
                        stats.set("dp.l_polarity_margin", m.margin);
                    }

                    best = decodeQuad(ctx, lA, "reg", A);
                    if (isValid(best)) winner = "reg";

                    if (reg.refit_retry.ok && !isValid(best)) {
                        stats.count("dp.n_reg_refit_retry");
                        auto r = decodeQuad(ctx, reg.refit_retry.l_corner_a, "refit", reg.refit_retry.quad_a);
                        if (isValid(r)) {
                            stats.count("dp.n_reg_refit_retry_valid");
                            best = std::move(r);
                            current = rect ? orientRectQuad(reg.refit_retry.quad_a, W, H)
                                           : reg.refit_retry.quad_a;
                            winner = "refit";
                        }
                    }

                    const int n = readInt(cfg, "reg_phase_search", 0);
                    if (n > 0 && !isValid(best)) {
                        const double budget = readDouble(cfg, "reg_phase_budget_ms", 0.0);
                        const Clock::time_point searchStart = Clock::now();
                        const cv::Point2f colStep = (A[1] - A[0]) / float(cols);
                        const cv::Point2f rowStep = (A[3] - A[0]) / float(rows);
                        int tried = 0;
                        for (const cv::Point& d : detail::phaseOffsets(n)) {
                            if (budget > 0.0 && msSince(searchStart) >= budget) break;
                            cancelCheck(cancel_);
                            QuadF shifted = A;
                            const cv::Point2f shift = colStep * float(d.x) + rowStep * float(d.y);
                            for (auto& p : shifted) p += shift;
                            ++tried;
                            auto r = decodeQuad(ctx, lA, "phase", shifted);
                            if (isValid(r)) {
                                best = std::move(r);
                                current = rect ? orientRectQuad(shifted, W, H) : shifted;
                                winner = "phase";
                                break;
                            }
                        }
                        stats.set("dp.phase_tried", tried);
                    }
                }
            }
        }
    }

    // 22. Raw fallback.
    if (!regOk && !isValid(best) && readFlag(cfg, "raw_box_fallback", true)) {
        cancelCheck(cancel_);
        const QuadF raw = rawBoxQuad(box.x1, box.y1, box.x2, box.y2, W, H, rect);
        current = rect ? orientRectQuad(raw, W, H) : raw;
        if (trace) trace->raw_tried = true;
        auto r = decodeQuad(ctx, -1, "raw", raw);
        if (r) {
            best = std::move(r);
            if (best->valid) winner = "raw";
        }
        haveQuad = true;
    }

    // 23. Relaxed decoder of the rectangle.
    std::unique_ptr<RelaxedFSummary> summary;
    if (rect && peakCount >= kMinPeaks && !isValid(best) && readBool(cfg, "rect_relaxed_f_enabled", true)) {
        cancelCheck(cancel_);
        if (trace) trace->relaxed_tried = true;
        stats.count("dp.n_relaxed_f");
        StageStats::ScopedTimer timer(&stats, "dp.relaxed_f_ms");
        summary = std::make_unique<RelaxedFSummary>();

        localizer::rect_relaxed_f::CropBox cbox;
        cbox.x0 = cropRect.x;
        cbox.y0 = cropRect.y;
        cbox.w = cropRect.width;
        cbox.h = cropRect.height;
        cbox.hh = heatmap.height;
        cbox.hw = heatmap.width;
        const localizer::FrameSeed fs = localizer::toFrameSeed(seed, map);
        summary->seed_usable = fs.ok && fs.short_fitted && double(fs.short_pitch) > 1e-6;
        if (!summary->seed_usable) {
            if (detDebug) std::cerr << "[detdbg] relaxed-F skipped: no geometry seed\n";
        } else {
            const localizer::rect_relaxed_f::FramePeaks ch1 =
                localizer::rect_relaxed_f::framePeaksHalfCell(heatmap, 1, 0.15f, cbox);
            localizer::rect_relaxed_f::RectRelaxedFOptions options =
                detail::relaxedOptions(cfg, fs.long_pitch, jointDiag);
            if (gridMode > 0 && remembered)
                options.registeredGrid =
                    detail::registeredGrid(gridMode, remembered->first, remembered->second, W, H,
                                           options.rowPhaseOffset, options.colPhaseOffset);
            std::optional<std::array<double, 3>> pitchTriple;
            const double p = readDouble(cfg, "rect_relaxed_f_pitch_override", 0.0);
            if (p > 1e-6) pitchTriple = std::array<double, 3>{0.95 * p, p, 1.05 * p};

            localizer::rect_relaxed_f::RectRelaxedFStats rs;
            const auto res = localizer::rect_relaxed_f::decodeRectRelaxedF(
                image, heatmap, cbox, ch1.points, fs.short_angle, fs.short_pitch, pitchTriple,
                dmdecode::profile8x32(), options, cancel_, &rs);
            const bool valid = res && res->attempt.valid;
            if (options.traceTrials) std::cerr << detail::relaxedTraceLines(options, rs, jointGrid, valid);
            if (valid) {
                summary->stage = res->stage;
                auto r = std::make_unique<Result>();
                r->code = res->attempt.text;
                r->valid = true;
                r->route = res->stage == "pixel" ? "rect_relaxed_f_pixel" : "rect_relaxed_f_ch0";
                r->rs_corrected = res->attempt.corrected;
                r->rs_erasures = res->attempt.erasures;
                best = std::move(r);
                winner = "relaxed";
                if (trace) {
                    trace->relaxed_valid = true;
                    trace->relaxed_quad_px = res->quad;
                }
                QuadF q;
                for (int i = 0; i < 4; ++i)
                    q[i] = {W > 0 ? res->quad[i].x / float(W) : 0.0f,
                            H > 0 ? res->quad[i].y / float(H) : 0.0f};
                current = orientRectQuad(q, W, H);
                haveQuad = true;
            }
            if (detDebug)
                std::cerr << "[detdbg] relaxed-F stage='" << (res ? res->stage : std::string())
                          << "' cand=" << rs.candidates << "+" << rs.skipRowCandidates
                          << " ch0=" << rs.ch0Reads << " px=" << rs.pixelReads << " " << rs.elapsedMs
                          << "ms deadline=" << (rs.deadlineHit ? 1 : 0) << "\n";
            if (options.traceTrials)
                for (std::size_t i = 0; i < rs.trials.size(); ++i)
                    std::cerr << detail::pitchTrialLine(int(i), rs.trials[i]);
            summary->stats = std::move(rs);
        }
    }

    // 24. The result.
    // A reader's result carries the reader's name, a relaxed read none.
    std::unique_ptr<Result> result = best ? std::move(best) : named();
    if (trace && winner) trace->winner = winner;

    // 25. Soft confirm.
    if (result->valid && readBool(cfg, "soft_confirm_enabled", false)) {
        const bool softRead = result->route == "dmdecode_soft";
        if (softRead) soft_.window_ms = readDouble(cfg, "soft_confirm_window_ms", 1000.0);
        std::optional<detail::SoftHeld> held;
        if (soft_.held) held = detail::SoftHeld{soft_.held->code, soft_.held->time_ns};
        const detail::SoftDecision d =
            detail::softConfirmStep(held, soft_.window_ms, softRead, result->code, steadyNowNs());
        soft_.held.reset();
        if (held) soft_.held = SoftConfirm::Held{held->code, held->time_ns};
        if (d.dropped) stats.count("dp.soft_dropped");
        if (softRead) {
            if (d.confirmed) {
                stats.count("dp.soft_confirmed");
            } else {
                stats.count("dp.soft_candidate");
                result->code.clear();
                result->valid = false;
            }
        }
    }

    // 26-28. Position records.
    result->found = result->valid || regOk;
    result->reader = result->pipeline;
    result->pipeline = kName;
    if (haveQuad && result->found) {
        auto det = std::make_unique<DetectionInfo>();
        det->region = {region.x, region.y, region.w, region.h};
        det->frame_width = W;
        det->frame_height = H;
        det->quad = std::make_unique<Quad2f>(current);
        det->class_name = classText;
        det->score = box.score;
        for (int i = 0; i < 4; ++i) {
            const cv::Point2f& c = current[3 - i];
            result->quad[i] = {truncToInt(double(c.x) * W), truncToInt(double(c.y) * H)};
        }
        result->detection = std::move(det);
    }
    if (loc) result->localizer = std::move(loc);
    if (summary) result->relaxed_stats = std::move(summary);
    if (trace) result->stage_trace = std::move(trace);

    // 29. Statistics.
    stats.set("dp.is_rect", rect ? 1 : 0);
    stats.set("dp.reg_ok", regOk ? 1 : 0);
    stats.set("dp.orient_retry_gate", ctx.retryAllowed ? 1 : 0);
    stats.set("dp.no_decode_streak", streak0);
    stats.set("dp.rs_erasures", result->rs_erasures);
    stats.set("dp.rs_corrected", result->rs_corrected);
    stats.set("dp.total_ms", msSince(t0));
    finishStats(*result);

    // 30. Streak.
    if (result->valid)
        clearNoDecode();
    else
        countNoDecode();
    return result;
}

}  // namespace orvel::pipeline
