// decodeQuad: the order in which the readers see one candidate.

#include "pipeline/cascade.h"

#include <iostream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "pipeline/detail/timing.h"

namespace orvel::pipeline {

namespace {

// The threshold of imgproc::is_flat_warp, as the log lines print it.
constexpr int kFlatStd = 2;

// Reader statistics carried into the pass's "dp." map.
void copyStat(StageStats* s, const Result* r, const char* from, const char* to) {
    if (s == nullptr || !s->enabled || r == nullptr) return;
    // A missing key is skipped rather than written as zero; this helper writes with set where
    // addStat uses add.
    const auto it = r->stats.find(from);
    if (it != r->stats.end()) s->set(to, it->second);
}

void addStat(StageStats* s, const Result* r, const char* from, const char* to) {
    if (s == nullptr || !s->enabled || r == nullptr) return;
    const auto it = r->stats.find(from);
    if (it != r->stats.end()) s->add(to, it->second);
}

// The three timings are always present in the map once a reader ran.
void addTiming(StageStats* s, const Result* r, const char* from, const char* to) {
    if (s == nullptr || !s->enabled || r == nullptr) return;
    const auto it = r->stats.find(from);
    // A missing timing is still added as 0.0, so the destination key is written for every reader
    // call that returned a result.
    s->add(to, it != r->stats.end() ? it->second : 0.0);
}

void count(StageStats* s, const char* key) {
    // Only a null map is skipped here; the enabled flag is left to StageStats, unlike the reader
    // helpers above.
    if (s != nullptr) s->count(key);
}

void set(StageStats* s, const char* key, double v) {
    if (s != nullptr) s->set(key, v);
}

using detail::isValid;

Frame readerFrame(const CascadeContext& ctx, const cv::Mat& warp, const std::string& classHint) {
    Frame f;
    // cv::Mat's copy constructor shares the pixel buffer, so the frame's image refers to the
    // warp's pixels without duplicating them.
    f.image = std::make_shared<const cv::Mat>(warp);
    f.timestamp_ms = ctx.frame->timestamp_ms;
    f.index = ctx.frame->index;
    f.class_hint = classHint;
    return f;
}

// A counted, timed warp with the L-polarity inversion applied.
template <class Make>
cv::Mat makeWarp(const CascadeContext& ctx, Make&& make) {
    cv::Mat w;
    {
        // The timer's scope ends before the inversion below, so dp.warp_ms covers building the
        // warp but not applyLPolarity.
        StageStats::ScopedTimer timer(ctx.stats, "dp.warp_ms");
        w = make();
        count(ctx.stats, "dp.n_warp");
    }
    applyLPolarity(ctx.invertL, ctx.stats, w);
    return w;
}

// True (and counted) when the warp is not empty but too flat to hold a symbol.
bool flatWarp(const CascadeContext& ctx, const cv::Mat& w) {
    // An empty warp is not counted as flat, so callers must still test for empty after this
    // returns false.
    if (w.empty() || !imgproc::is_flat_warp(w)) return false;
    count(ctx.stats, "dp.n_flat_warp");
    return true;
}

bool writeImage(const std::string& path, const cv::Mat& image) {
    try {
        // cv::imwrite can throw as well as return false; both cases become false for the callers.
        return cv::imwrite(path, image);
    } catch (const cv::Exception&) {
        return false;
    }
}

void dumpCrop(const std::string& dir, const CascadeContext& ctx, const std::string& tag,
              const cv::Mat& warp, const char* what) {
    // An empty directory turns dumping off. With dir "out", frame index 7 and tag "c0", the path
    // is "out/frame_7_c0.png".
    if (dir.empty()) return;
    const std::string path = dir + "/frame_" + std::to_string(ctx.frame->index) + "_" + tag + ".png";
    // Unlike the det_debug writes, which only log a failure, a failed dump throws with the
    // caller's prefix followed by the path.
    if (!writeImage(path, warp)) throw std::runtime_error(std::string(what) + path);
}

nlohmann::json withKey(const nlohmann::json& cfg, const char* key, nlohmann::json value) {
    // The whole configuration is copied, so the override applies to this one reader call and the
    // shared cfg is left unchanged.
    nlohmann::json copy = cfg;
    copy[key] = std::move(value);
    return copy;
}

std::unique_ptr<Result> callReader(const CascadeContext& ctx, const ReaderCall& reader,
                                   const cv::Mat& warp, const std::string& classHint,
                                   const nlohmann::json& cfg, const char* counter,
                                   const char* timerKey) {
    // The call is counted before the timer starts, and the timer stops after the reader returns,
    // so the timer covers only the reader itself.
    const Frame f = readerFrame(ctx, warp, classHint);
    count(ctx.stats, counter);
    StageStats::ScopedTimer timer(ctx.stats, timerKey);
    return reader(f, cfg);
}

const char* codeOrDash(const std::unique_ptr<Result>& r) {
    // Invalid and null results both print as "-".
    return r && r->valid ? r->code.c_str() : "-";
}

std::unique_ptr<Result> choose(std::unique_ptr<Result> gs, std::unique_ptr<Result> other) {
    // The order of preference is a valid gs, then any non-null other (valid or not), then gs
    // itself, which may be invalid or null. When gs and other are both invalid, other wins. When
    // other is null, an invalid gs is still returned.
    if (isValid(gs)) return gs;
    if (other) return other;
    return gs;
}

std::unique_ptr<Result> mu16Path(const CascadeContext& ctx, int l, const std::string& tag,
                                 const QuadF& quad) {
    const cv::Mat& image = *ctx.frame->image;
    StageStats* s = ctx.stats;
    const nlohmann::json& cfg = *ctx.cfg;

    cv::Mat warp = makeWarp(ctx, [&] { return warpMu16(image, quad, l, ctx.W, ctx.H); });
    // A flat warp is released, so the 16-module reader is skipped, but the grid sampler below
    // still gets its own warp.
    if (flatWarp(ctx, warp)) {
        if (ctx.detDebug)
            std::cerr << "[detdbg] " << tag << " mu16 flat warp (std<" << kFlatStd
                      << "), skip mu16\n";
        warp.release();
    }

    std::unique_ptr<Result> mu16;
    if (!warp.empty()) {
        const Frame f = readerFrame(ctx, warp, "dm_square");
        count(s, "dp.n_mu16");
        // This timer runs until the end of the block, so dp.mu16_ms also includes the crop dump
        // and the debug write.
        StageStats::ScopedTimer timer(s, "dp.mu16_ms");
        mu16 = ctx.microUNet16(f, cfg);
        // Only warps that reached the reader are dumped; flat warps never are.
        dumpCrop(ctx.mu16DumpDir, ctx, tag, warp, "cannot write MU16 crop: ");
        addTiming(s, mu16.get(), "infer", "dp.mu16_infer_ms");
        addTiming(s, mu16.get(), "preprocess", "dp.mu16_pre_ms");
        addTiming(s, mu16.get(), "decode", "dp.mu16_decode_ms");
        addStat(s, mu16.get(), "orient_passes", "dp.mu16_passes");
        copyStat(s, mu16.get(), "orient_rot_used", "dp.mu16_rot_used");
        copyStat(s, mu16.get(), "dm_quarter_turns", "dp.dm_qturns");
        if (ctx.detDebug && !writeImage(ctx.debugDir + "/warp_mu16_" + tag + ".png", warp))
            std::cerr << "[detdbg] imwrite warp_mu16_" << tag << " failed\n";
    }
    // A valid 16-module result ends the cascade before the grid sampler runs, so choose below
    // never receives a valid mu16.
    if (isValid(mu16)) return mu16;

    std::unique_ptr<Result> gs;
    if (ctx.gridSampler) {
        // The grid sampler gets a separate 112 x 112 warp with the L corner last. gs_l_corner 3
        // tells it that the L corner sits at index 3, where putLCornerLast places q(l).
        cv::Mat gsWarp = makeWarp(
            ctx, [&] { return warpLCornerLast(image, quad, l, ctx.W, ctx.H, {112, 112}); });
        if (flatWarp(ctx, gsWarp)) gsWarp.release();
        if (!gsWarp.empty())
            gs = callReader(ctx, ctx.gridSampler, gsWarp, "dm_square", withKey(cfg, "gs_l_corner", 3),
                            "dp.n_gs", "dp.gs_ms");
    }
    return choose(std::move(gs), std::move(mu16));
}

std::unique_ptr<Result> generalPath(const CascadeContext& ctx, int l, const std::string& tag,
                                    const QuadF& quad) {
    const cv::Mat& image = *ctx.frame->image;
    StageStats* s = ctx.stats;
    const nlohmann::json& cfg = *ctx.cfg;
    // A null muCfg falls back to the job configuration for the first micro U-Net call only.
    const nlohmann::json& muCfg = ctx.muCfg != nullptr ? *ctx.muCfg : cfg;
    const int W = ctx.W, H = ctx.H;
    const cv::Size input = ctx.decoderInput;

    const GeneralPlacement g = planGeneralPath(quad, l, ctx.rect, ctx.lMode, ctx.fixedCorner, W, H);
    // NotAsked records nothing here; the enabled-stats block below writes dp.mu_align for all
    // three cases.
    if (g.align == GeneralPlacement::Align::Refused) {
        count(s, "dp.n_mu_align_skip");
        set(s, "dp.mu_align", -1);
    } else if (g.align == GeneralPlacement::Align::Aligned) {
        count(s, "dp.n_mu_aligned");
        set(s, "dp.mu_align", 1);
    }
    const bool aligned = g.align == GeneralPlacement::Align::Aligned;

    const cv::Mat main = makeWarp(ctx, [&] { return warpMain(image, g.main, W, H, input); });
    // An empty or flat main warp ends the path with null, before any reader call, dump or
    // cancellation check.
    if (main.empty()) return nullptr;
    if (flatWarp(ctx, main)) {
        if (ctx.detDebug)
            std::cerr << "[detdbg] " << tag << " flat warp (std<" << kFlatStd
                      << "), skip readers\n";
        return nullptr;
    }
    // A failed debug write is only logged, whereas the dumpCrop call that follows throws.
    if (ctx.detDebug && !writeImage(ctx.debugDir + "/warp_" + tag + ".png", main))
        std::cerr << "[detdbg] imwrite warp_" << tag << " failed (dir='" << ctx.debugDir << "')\n";
    dumpCrop(ctx.muDumpDir, ctx, tag, main, "cannot write MU crop: ");

    // This is the first cancellation checkpoint, placed before any model run; the second one comes
    // before the grid sampler.
    cancelCheck(ctx.cancel);

    std::unique_ptr<Result> mu;
    if (ctx.microUNet) {
        mu = callReader(ctx, ctx.microUNet, main, ctx.classText, muCfg, "dp.n_mu", "dp.mu_ms");
        addTiming(s, mu.get(), "infer", "dp.mu_infer_ms");
        addTiming(s, mu.get(), "preprocess", "dp.mu_pre_ms");
        addTiming(s, mu.get(), "decode", "dp.mu_decode_ms");
        addStat(s, mu.get(), "orient_passes", "dp.mu_passes");
        copyStat(s, mu.get(), "orient_rot_used", "dp.mu_rot_used");
        copyStat(s, mu.get(), "dm_quarter_turns", "dp.dm_qturns");
        copyStat(s, mu.get(), "mu_presence_first", "dp.mu_presence_first");
        copyStat(s, mu.get(), "mu_presence_max", "dp.mu_presence_max");
        addStat(s, mu.get(), "mu_presence_gated", "dp.n_mu_presence_gated");
    }
    if (s != nullptr && s->enabled) {
        s->set("dp.l_corner", g.lCorner);
        // Corners are recorded in truncated pixels. For example, (0.5, 0.25) with W 640 and H 480
        // gives (320, 120).
        const auto px = quadToPixels(g.oriented, W, H);
        static const char* const kKeys[4][2] = {
            {"dp.q0x", "dp.q0y"}, {"dp.q1x", "dp.q1y"}, {"dp.q2x", "dp.q2y"}, {"dp.q3x", "dp.q3y"}};
        for (int i = 0; i < 4; ++i) {
            s->set(kKeys[i][0], px[i].x);
            s->set(kKeys[i][1], px[i].y);
        }
        s->set("dp.mu_align", int(g.align));
    }
    if (ctx.microUNet) {
        if (ctx.detDebug)
            std::cerr << "[detdbg] " << tag << " MU valid=" << (isValid(mu) ? 1 : 0)
                      << " code=" << codeOrDash(mu) << "\n";
        if (isValid(mu)) return mu;

        // The retry warps the oriented quadrilateral instead of the main one and sets
        // mu_multi_orient on cfg, not muCfg. It is counted under its own key but timed under
        // dp.mu_ms.
        if (ctx.lMode && ctx.retryAllowed) {
            const cv::Mat retryWarp =
                makeWarp(ctx, [&] { return warpMain(image, g.oriented, W, H, input); });
            if (!retryWarp.empty()) {
                auto retry = callReader(ctx, ctx.microUNet, retryWarp, ctx.classText,
                                        withKey(cfg, "mu_multi_orient", true),
                                        "dp.n_mu_orient_retry", "dp.mu_ms");
                if (ctx.detDebug)
                    std::cerr << "[detdbg] " << tag << " MU retry valid=" << (isValid(retry) ? 1 : 0)
                              << "\n";
                if (isValid(retry)) {
                    count(s, "dp.n_mu_orient_retry_hit");
                    return retry;
                }
                // An invalid retry replaces the first result only when the first call returned
                // null.
                if (!mu) mu = std::move(retry);
            }
        }
    }

    cancelCheck(ctx.cancel);

    std::unique_ptr<Result> gs;
    if (ctx.gridSampler) {
        // A square with a known L corner gets its own L-corner-last warp at the decoder input
        // size, read with gs_l_corner 3.
        if (!ctx.rect && g.lCorner >= 0) {
            cv::Mat w = makeWarp(
                ctx, [&] { return warpLCornerLast(image, g.oriented, g.lCorner, W, H, input); });
            if (flatWarp(ctx, w)) w.release();
            if (!w.empty())
                gs = callReader(ctx, ctx.gridSampler, w, ctx.classText,
                                withKey(cfg, "gs_l_corner", 3), "dp.n_gs", "dp.gs_ms");
        } else if (!aligned) {
            // Without alignment, the grid sampler reuses the main warp with the configuration
            // unchanged.
            gs = callReader(ctx, ctx.gridSampler, main, ctx.classText, cfg, "dp.n_gs", "dp.gs_ms");
        } else {
            // For an aligned rectangle in L mode, the main warp is tried first with gs_l_corner 3.
            // If that fails, a fresh warp of the oriented quadrilateral is read.
            if (ctx.lMode && ctx.rectGsAligned && ctx.rect) {
                count(s, "dp.n_gs_rect_aligned");
                gs = callReader(ctx, ctx.gridSampler, main, ctx.classText,
                                withKey(cfg, "gs_l_corner", 3), "dp.n_gs", "dp.gs_ms");
            }
            if (!isValid(gs)) {
                cv::Mat w = makeWarp(ctx, [&] { return warpMain(image, g.oriented, W, H, input); });
                if (flatWarp(ctx, w)) w.release();
                if (!w.empty()) {
                    auto second = callReader(ctx, ctx.gridSampler, w, ctx.classText, cfg,
                                             "dp.n_gs", "dp.gs_ms");
                    // The second result replaces the first only when there was no first result or
                    // the second is valid. When both are invalid, the first is kept.
                    if (!gs || isValid(second)) gs = std::move(second);
                }
            }
        }
        if (ctx.detDebug)
            std::cerr << "[detdbg] " << tag << " GS valid=" << (isValid(gs) ? 1 : 0)
                      << " code=" << codeOrDash(gs) << "\n";
    }
    // mu here is either invalid or null, because a valid one returned earlier.
    return choose(std::move(gs), std::move(mu));
}

}  // namespace

std::unique_ptr<Result> decodeQuad(const CascadeContext& ctx, int lCorner, const std::string& tag,
                                   QuadF quad) {
    // A missing frame, a missing or empty image, or a missing configuration returns null before
    // anything is counted.
    if (ctx.frame == nullptr || !ctx.frame->image || ctx.frame->image->empty() || ctx.cfg == nullptr)
        return nullptr;
    // The 16-module path needs its reader; without one the general path reads the candidate.
    if (lCorner >= 0 && lCorner <= 3 && ctx.mu16Enabled && ctx.microUNet16)
        return mu16Path(ctx, lCorner, tag, quad);
    return generalPath(ctx, lCorner, tag, quad);
}

ReaderCall readerCall(Pipeline* reader) {
    // A null reader becomes an empty std::function, which the cascade's boolean tests treat as
    // absent. The lambda holds the raw pointer, so the reader must outlive every call.
    if (reader == nullptr) return {};
    return [reader](const Frame& f, const nlohmann::json& cfg) { return reader->process(f, cfg); };
}

}  // namespace orvel::pipeline
