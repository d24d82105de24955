/*
 * Runs the micro U-Net reader on a warped symbol. It reads all settings once into Keys and picks
 * the square or rectangular profile from the frame's class hint. It then tries each rotation in
 * order: turn, preprocess, infer, optionally gate on the presence probability, threshold, and
 * decode hard then soft. It keeps the first pass's attempt unless a later pass is valid, and stops
 * at the first valid one. With diagnostics on, Window holds the network input, probabilities and
 * bits of the kept pass, and diagText writes them and the attempt as one JSON text. Debug images
 * are appended in a fixed order: input, nn_prob, nn_bits, dm_render, result, then win_input and
 * win_bits.
 */
#include "pipeline/micro_unet_pipeline.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "dmdecode/dmdecode.h"
#include "dmutil/dmutil.h"
#include "imgproc/imgproc.h"
#include "pipeline/config_value.h"
#include "pipeline/detail/reader_common.h"

namespace orvel::pipeline {

namespace {

// Pixels per module both for rendering the probability and bit maps and for the debug decode's own
// image.
constexpr int kDebugModulePx = 8;   // pixels per module of the debug images
// Quiet-zone width in modules, passed only to the debug decode.
constexpr int kDebugQuietModules = 2;

// One snapshot of the configuration for a frame, so every rotation pass uses the same settings.
struct Keys {
    bool debugFrames;
    float threshold;
    double bgSigma;
    bool softErasure;
    int softMaxErase;
    int maxCorrected;
    int maxErasures;
    bool diag;
    double presenceThr;
    bool multiOrient;
};

Keys readKeys(const json& cfg) {
    Keys k;
    k.debugFrames = readBool(cfg, "debug_frames", false);
    k.threshold = static_cast<float>(readDouble(cfg, "threshold", 0.5));
    k.bgSigma = readDouble(cfg, "bg_norm_sigma", 7.0);
    k.softErasure = readBool(cfg, "soft_erasure", false);
    k.softMaxErase = readInt(cfg, "soft_max_erase", 0);
    k.maxCorrected = readInt(cfg, "mu_max_corrected", -1);
    k.maxErasures = readInt(cfg, "mu_max_erasures", -1);
    k.diag = readBool(cfg, "mu_diag", false);
    // A negative threshold, the default, turns the presence gate off.
    k.presenceThr = readDouble(cfg, "mu_presence_thr", -1.0);
    k.multiOrient = readBool(cfg, "mu_multi_orient", false);
    return k;
}

// Rotation 0 returns the same Mat, sharing its pixels. 90 turns clockwise, 180 half-turns, and any
// other value, 270 included, turns counterclockwise.
cv::Mat turned(const cv::Mat& image, int rotation) {
    if (rotation == 0) return image;
    cv::Mat out;
    const int code = rotation == 90    ? cv::ROTATE_90_CLOCKWISE
                     : rotation == 180 ? cv::ROTATE_180
                                       : cv::ROTATE_90_COUNTERCLOCKWISE;
    cv::rotate(image, out, code);
    return out;
}

// The pass whose network output the diagnostics describe.
struct Window {
    // -1 until a pass fills it; diagText writes -1 when there is no window.
    int rotation = -1;
    cv::Mat input;
    dmutil::ProbabilityMatrix probabilities;
    dmutil::BitMatrix bits;
};

// Builds the JSON by hand with four fixed decimals for floating values. Strings go through
// json::dump so quotes and control characters are escaped. Without a window, rot is -1 and probs
// is an empty array.
std::string diagText(const Window* window, int rotUsed, int passes, const std::string& classHint,
                     const dmutil::DecodeAttemptResult& d, const Keys& k, double presenceFirst,
                     double presenceMax, int gated) {
    std::ostringstream o;
    o << std::fixed << std::setprecision(4);
    auto str = [](const std::string& s) { return json(s).dump(); };
    auto codewords = [&](const std::vector<std::uint8_t>& cw) {
        o << '[';
        // Codewords are widened to int so uint8_t values print as numbers, not characters.
        for (std::size_t i = 0; i < cw.size(); ++i) o << (i ? "," : "") << static_cast<int>(cw[i]);
        o << ']';
    };
    o << "{\"rot\":" << (window ? window->rotation : -1) << ",\"orient_rot_used\":" << rotUsed
      << ",\"orient_passes\":" << passes << ",\"class\":" << str(classHint)
      << ",\"route\":" << str(d.route) << ",\"code\":" << str(d.text)
      << ",\"found\":" << (d.found ? "true" : "false") << ",\"valid\":" << (d.valid ? "true" : "false")
      << ",\"corrected_cw\":" << d.corrected << ",\"erasures_cw\":" << d.erasures
      << ",\"quarter_turns\":" << d.quarterTurns << ",\"threshold\":" << k.threshold
      << ",\"soft_erasure\":" << (k.softErasure ? "true" : "false")
      << ",\"soft_max_erase\":" << k.softMaxErase << ",\"max_corrected\":" << k.maxCorrected
      << ",\"max_erasures\":" << k.maxErasures << ",\"presence_thr\":" << k.presenceThr
      << ",\"presence_first\":" << presenceFirst << ",\"presence_max\":" << presenceMax
      << ",\"presence_gated\":" << gated << ",\"codewords_raw\":";
    codewords(d.rawCodewords);
    o << ",\"codewords_corrected\":";
    codewords(d.codewords);
    o << ",\"probs\":[";
    if (window) {
        // probs is written row by row as nested arrays, in the grid shape the network produced.
        for (std::size_t r = 0; r < window->probabilities.size(); ++r) {
            o << (r ? "," : "") << '[';
            const auto& row = window->probabilities[r];
            for (std::size_t c = 0; c < row.size(); ++c) o << (c ? "," : "") << row[c];
            o << ']';
        }
    }
    o << "]}";
    return o.str();
}

}  // namespace

// A null engine throws, so every later engine_-> call has a valid target.
MicroUNetPipeline::MicroUNetPipeline(std::shared_ptr<decoder::MicroUNetEngine> engine)
    : engine_(std::move(engine)) {
    if (!engine_) throw std::invalid_argument("MicroUNetPipeline: engine must not be null");
}

// The token is forwarded to the engine so a cancel reaches an inference in progress.
void MicroUNetPipeline::setCancelToken(CancelToken* token) {
    cancel_ = token;
    engine_->setCancelToken(token);
}

// The rectangular profile gets plain resized gray. Only the square profile, matched by name, is
// background-normalised with sigma.
cv::Mat MicroUNetPipeline::preprocess(const cv::Mat& image, const decoder::ModelProfile& profile,
                                      double sigma) {
    cv::Mat gray = imgproc::to_gray(image);
    if (gray.cols != profile.inW || gray.rows != profile.inH) {
        cv::Mat resized;
        cv::resize(gray, resized, cv::Size(profile.inW, profile.inH), 0, 0, cv::INTER_LINEAR);
        gray = resized;
    }
    if (profile.name == decoder::kProfileSquare.name)
        gray = imgproc::normalize_background_subtract(gray, sigma);
    return gray;
}

std::unique_ptr<Result> MicroUNetPipeline::process(const Frame& frame, const json& cfg) {
    auto result = std::make_unique<Result>();
    result->pipeline = name();
    if (!frame.image || frame.image->empty()) return result;

    const auto t0 = detail::Clock::now();
    const Keys k = readKeys(cfg);
    // Any hint other than "dm_rect", "unknown" included, reads the frame as a square symbol.
    const bool rect = frame.class_hint == "dm_rect";
    const decoder::ModelProfile& profile = rect ? decoder::kProfileRect : decoder::kProfileSquare;
    const dmdecode::Profile& dmProfile = rect ? dmdecode::profile8x32() : dmdecode::profile14x14();
    const std::string symbolClass = rect ? "dm_rect" : "dm_square";

    std::vector<DebugFrame> debugFrames;
    if (k.debugFrames) {
        // Five slots cover input, nn_prob, nn_bits, dm_render and result; diagnostics may add
        // win_input and win_bits.
        debugFrames.reserve(5);
        debugFrames.push_back({"input", frame.image->clone()});
    }

    std::vector<int> rotations{0};
    // The rectangular profile tries only 0 and 180. The square tries 0, 180, 90 and 270 in that
    // order, and the order decides which valid reading wins.
    if (k.multiOrient) rotations = rect ? std::vector<int>{0, 180} : std::vector<int>{0, 180, 90, 270};

    double preprocessMs = 0, inferMs = 0, decodeMs = 0;
    double presenceFirst = -1, presenceMax = -1;
    int gated = 0, passes = 0, rotUsed = -1;
    dmutil::DecodeAttemptResult kept;
    Window candidate, keptWindow;
    bool haveWindow = false;
    // Presence is computed only when the engine has a presence output for this class and the
    // threshold is non-negative.
    const bool wantPresence = engine_->hasPresence(symbolClass) && k.presenceThr >= 0;

    for (std::size_t n = 0; n < rotations.size(); ++n) {
        const int r = rotations[n];
        ++passes;
        const cv::Mat image = turned(*frame.image, r);

        auto t = detail::Clock::now();
        const cv::Mat input = preprocess(image, profile, k.bgSigma);
        preprocessMs += detail::msSince(t);

        t = detail::Clock::now();
        float presenceLogit = 0.0f;
        // Passing null asks the engine for no presence output.
        const auto logits = engine_->infer(input, symbolClass, wantPresence ? &presenceLogit : nullptr);
        inferMs += detail::msSince(t);

        if (wantPresence) {
            // Logistic of the logit; a logit of 0 gives 0.5. presenceMax counts gated passes too,
            // while presenceFirst records only the first rotation.
            const double p = 1.0 / (1.0 + std::exp(-static_cast<double>(presenceLogit)));
            if (n == 0) presenceFirst = p;
            if (p > presenceMax) presenceMax = p;
            // A gated pass skips thresholding and decoding. If every pass is gated, kept stays a
            // default attempt and rotUsed stays -1.
            if (p < k.presenceThr) {
                ++gated;
                continue;
            }
        }

        const auto probabilities = dmutil::sigmoidGrid(logits);
        const auto bits = dmutil::thresholdBits(probabilities, k.threshold);
        // The input is cloned so the window keeps its pixels after this pass's Mat goes out of
        // scope.
        if (k.diag) candidate = {r, input.clone(), probabilities, bits};
        // Probability and bit maps are drawn only for the first rotation, and not at all when that
        // pass is gated.
        if (n == 0 && k.debugFrames) {
            debugFrames.push_back(
                {"nn_prob", dmutil::renderProbabilityMap(probabilities, kDebugModulePx)});
            debugFrames.push_back({"nn_bits", dmutil::renderBitsImage(bits, kDebugModulePx)});
        }

        t = detail::Clock::now();
        // The 16-digit validator keeps a text of another length (or a miscorrection
        // to one) found but not valid, so it never hides the right reading.
        dmutil::DecodeAttemptResult d =
            n == 0 && k.debugFrames
                ? dmutil::decodeNormalizedDirect(bits, dmProfile, kDebugModulePx,
                                                 kDebugQuietModules, true, &detail::isSixteenDigits)
                : dmutil::decodeNormalizedDirect(bits, dmProfile, &detail::isSixteenDigits);
        if (!d.valid && k.softErasure) {
            dmutil::DecodeAttemptResult soft =
                dmutil::decodeNormalizedDirectSoft(probabilities, dmProfile, k.softMaxErase);
            if (soft.valid) {
                // The soft attempt takes the hard attempt's image so dm_render still appears after
                // a soft success.
                soft.image = d.image;
                d = std::move(soft);
            }
        }
        detail::applyCorrectionLimits(d, k.maxCorrected, k.maxErasures);
        decodeMs += detail::msSince(t);

        // The first pass's attempt is the fallback that a failed frame reports; later passes
        // replace it only when valid. For example, if 0 fails and 180 is valid, passes is 2 and
        // rotUsed is 180.
        if (n == 0 || d.valid) {
            kept = std::move(d);
            if (k.diag) {
                // The window is copied only alongside a kept attempt, so the diagnostics describe
                // the same pass as the reported code.
                keptWindow = candidate;
                haveWindow = true;
            }
        }
        // The loop stops at the first valid reading, and the remaining rotations are never run.
        if (kept.valid) {
            rotUsed = r;
            break;
        }
    }

    if (k.debugFrames) {
        // dm_render appears only when the kept attempt carries an image, which only the first-pass
        // debug decode produces.
        if (!kept.image.empty()) debugFrames.push_back({"dm_render", kept.image});
        debugFrames.push_back(
            {"result", dmutil::drawResultIndicator(*frame.image, kept.found, kept.valid)});
    }

    detail::fillFromAttempt(*result, kept, frame);

    auto& s = result->stats;
    s["preprocess"] = preprocessMs;
    s["infer"] = inferMs;
    s["decode"] = decodeMs;
    s["total"] = detail::msSince(t0);
    // orient_passes counts gated passes as well as decoded ones.
    s["orient_passes"] = passes;
    s["orient_rot_used"] = rotUsed;
    s["dm_quarter_turns"] = kept.quarterTurns;
    s["mu_presence_first"] = presenceFirst;
    s["mu_presence_max"] = presenceMax;
    s["mu_presence_gated"] = gated;

    // The diagnostic JSON is written whenever mu_diag is set, even with no kept window.
    if (k.diag) {
        result->mu_diag = diagText(haveWindow ? &keptWindow : nullptr, rotUsed, passes,
                                   frame.class_hint, kept, k, presenceFirst, presenceMax, gated);
        if (haveWindow) {
            debugFrames.push_back({"win_input", keptWindow.input});
            debugFrames.push_back(
                {"win_bits", dmutil::renderBitsImage(keptWindow.bits, kDebugModulePx)});
        }
    }
    result->debug_frames = std::move(debugFrames);
    return result;
}

}  // namespace orvel::pipeline
