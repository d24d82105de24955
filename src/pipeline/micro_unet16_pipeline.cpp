/*
 * Reads a 128 x 128 crop of a square symbol with the 16-module network and decodes its inner 14 x
 * 14 modules. process converts the crop to gray, resizes it, background-normalises it with the
 * configured sigma and runs one inference. It checks that the engine returned a 16 x 16 grid,
 * drops the margin ring, turns logits into probabilities and bits, and decodes hard, then soft
 * when that is enabled. The kept attempt and per-stage timings go into the result. readerCall
 * wraps a pipeline pointer as a callable.
 */
#include "pipeline/micro_unet16_pipeline.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "dmdecode/dmdecode.h"
#include "dmutil/dmutil.h"
#include "imgproc/imgproc.h"
#include "pipeline/cascade.h"
#include "pipeline/config_value.h"
#include "pipeline/detail/reader_common.h"

namespace orvel::pipeline {

namespace {
// Any frame of another size is resized linearly to this square before background normalisation.
constexpr int kSide = 128;   // 16 modules of 8 pixels
constexpr int kGrid = 16;    // the symbol's 14 modules and one of margin each side
}  // namespace

MicroUNet16Pipeline::MicroUNet16Pipeline(std::shared_ptr<decoder::MicroUNet16Engine> engine)
    : engine_(std::move(engine)) {
    if (!engine_) throw std::invalid_argument("MicroUNet16Pipeline: engine must not be null");
}

std::unique_ptr<Result> MicroUNet16Pipeline::process(const Frame& frame, const json& cfg) {
    auto result = std::make_unique<Result>();
    result->pipeline = "microunet16_experimental";
    // A missing or empty image gives a result that carries only the pipeline name: no code and no
    // stats.
    if (!frame.image || frame.image->empty()) return result;

    const auto t0 = detail::Clock::now();
    // These keys and their defaults are the same ones MicroUNetPipeline's readKeys reads, so both
    // readers take one configuration.
    const float sigma = static_cast<float>(readDouble(cfg, "bg_norm_sigma", 7.0));
    const float threshold = static_cast<float>(readDouble(cfg, "threshold", 0.5));
    const bool softErasure = readBool(cfg, "soft_erasure", false);
    const int softMaxErase = readInt(cfg, "soft_max_erase", 0);
    const int maxCorrected = readInt(cfg, "mu_max_corrected", -1);
    const int maxErasures = readInt(cfg, "mu_max_erasures", -1);

    auto t = detail::Clock::now();
    cv::Mat gray = imgproc::to_gray(*frame.image);
    if (gray.rows != kSide || gray.cols != kSide) {
        cv::Mat resized;
        cv::resize(gray, resized, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
        gray = resized;
    }
    const cv::Mat input = imgproc::normalize_background_subtract(gray, sigma);
    const double preprocessMs = detail::msSince(t);

    t = detail::Clock::now();
    const auto logits = engine_->infer(input);
    const double inferMs = detail::msSince(t);
    // Both the row count and every row's length must be 16; a malformed grid throws rather than
    // yielding a partial decode.
    bool shaped = logits.size() == kGrid;
    for (const auto& row : logits) shaped = shaped && row.size() == kGrid;
    if (!shaped) throw std::runtime_error("mu16 engine returned a non-16x16 grid");

    t = detail::Clock::now();
    // Rows and columns 1..14 of the 16 x 16 grid are copied, so logits[1][1..14] becomes inner[0]
    // and the margin modules never reach the decoder.
    dmutil::LogitMatrix inner(kGrid - 2);
    for (int r = 1; r < kGrid - 1; ++r)
        inner[r - 1].assign(logits[r].begin() + 1, logits[r].end() - 1);
    const auto probabilities = dmutil::sigmoidGrid(inner);
    const auto bits = dmutil::thresholdBits(probabilities, threshold);
    // The 16-digit validator keeps a text of another length found but not valid,
    // so a miscorrection never ends the candidate search.
    dmutil::DecodeAttemptResult d = dmutil::decodeNormalizedDirect(
        bits, dmdecode::profile14x14(), &detail::isSixteenDigits);
    // The soft attempt replaces the hard one only when it is valid, so a failed soft pass keeps
    // the hard attempt's found flag and text.
    if (!d.valid && softErasure) {
        dmutil::DecodeAttemptResult soft =
            dmutil::decodeNormalizedDirectSoft(probabilities, dmdecode::profile14x14(), softMaxErase);
        if (soft.valid) d = std::move(soft);
    }
    // The limits apply to whichever attempt was kept, and their cost is counted in the decode
    // time.
    detail::applyCorrectionLimits(d, maxCorrected, maxErasures);
    const double decodeMs = detail::msSince(t);

    detail::fillFromAttempt(*result, d, frame);
    auto& s = result->stats;
    s["preprocess"] = preprocessMs;
    s["infer"] = inferMs;
    s["decode"] = decodeMs;
    s["total"] = detail::msSince(t0);
    // Only one orientation is read, so the rotation used is 0 on success and -1 otherwise.
    s["orient_passes"] = 1;
    s["orient_rot_used"] = d.valid ? 0 : -1;
    s["dm_quarter_turns"] = d.quarterTurns;
    return result;
}

// A null reader gives an empty ReaderCall. The lambda captures the raw pointer, so the pipeline
// must outlive the callable.
ReaderCall readerCall(MicroUNet16Pipeline* reader) {
    if (reader == nullptr) return {};
    return [reader](const Frame& f, const json& cfg) { return reader->process(f, cfg); };
}

}  // namespace orvel::pipeline
