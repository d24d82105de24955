/*
 * Turns heatmap module peaks into a checked quadrilateral. The heatmap cell size in crop pixels
 * sets the scale for registration and for the refit. register_lines gives a quad in heatmap cells,
 * and for 14 x 14 symbols the refit may replace it or shadow it. quadGeometryOk judges each
 * candidate in crop pixels before it is normalised. Every conversion goes through cellSize, so a
 * map with no positive frame side collapses all points to the crop origin.
 */
#include "pipeline/registration_stage.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include "pipeline/config_value.h"

namespace orvel::pipeline {

namespace {

// Accepts the null stats pointer that RegistrationInput allows, so callers count without a guard.
void count(StageStats* s, const std::string& key) {
    if (s != nullptr) s->count(key);
}

Quad2f toCropPixels(const std::array<cv::Point2f, 4>& q, const localizer::HeatmapMap& map) {
    Quad2f out;
    for (int i = 0; i < 4; ++i) out[i] = cellToCrop(q[i], map);
    return out;
}

Quad2f toNormalised(const std::array<cv::Point2f, 4>& q, const localizer::HeatmapMap& map, int W,
                    int H) {
    Quad2f out;
    for (int i = 0; i < 4; ++i) out[i] = cellToNormalised(q[i], map, W, H);
    return out;
}

double cross(cv::Point2d a, cv::Point2d b) { return a.x * b.y - a.y * b.x; }

// Debug line that compares the refit with registration: the refit's failure reason and fit figures
// first, then both quads scaled by the cell size.
void logRefit(const localizer::PeakIndexResult& refit, const localizer::RegResult& reg,
              cv::Point2f cell) {
    std::ostringstream line;
    line << "[detdbg] reg_refit ok=" << (refit.ok ? 1 : 0) << " fail=" << localizer::to_string(refit.fail)
         << " peaks=" << refit.peaks << " grown=" << refit.grown << " indexed=" << refit.indexed
         << " inside=" << refit.inside << " resid_med=" << refit.resid_med << " p90=" << refit.p90
         << " pattern=" << refit.pattern << "/" << refit.pattern_second << " jump=" << refit.jump
         << " l_corner=" << refit.l_corner;
    if (refit.l_changed) line << " (CHANGED)";
    // Corners relative to the crop origin, as the heatmap sees the crop.
    line << " crop_px";
    for (const cv::Point2f& p : refit.quad) line << " " << p.x * cell.x << "," << p.y * cell.y;
    line << " | reg";
    for (const cv::Point2f& p : reg.quad) line << " " << p.x * cell.x << "," << p.y * cell.y;
    line << "\n";
    std::cerr << line.str();
}

}  // namespace

// A config that is not an object, or a missing key, gives Off before any flag parsing; only a
// value that is not a string reaches readFlag.
RefitMode readRefitMode(const nlohmann::json& cfg) {
    if (!cfg.is_object()) return RefitMode::Off;
    const auto it = cfg.find("reg_refit_all_peaks");
    if (it == cfg.end()) return RefitMode::Off;
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        if (s == "replace") return RefitMode::Replace;
        if (s == "retry") return RefitMode::Retry;
        return RefitMode::Off;
    }
    return readFlag(cfg, "reg_refit_all_peaks", false) ? RefitMode::Replace : RefitMode::Off;
}

// For the square both rectangle keys are forced to 0, so with box trim off registrationOptions
// returns none even when those keys are set.
RegistrationKeys readRegistrationKeys(const nlohmann::json& cfg, bool rect, bool boxTrim) {
    RegistrationKeys k;
    k.far_short_dir = rect ? readInt(cfg, "reg_far_short_dir", 0) : 0;
    k.pooled_gate_deg = float(readDouble(cfg, "reg_pooled_gate_deg", 0.0));
    k.side_pitch = rect ? readInt(cfg, "reg_side_pitch", 0) : 0;
    k.box_trim = boxTrim;
    k.refit = readRefitMode(cfg);
    return k;
}

cv::Point2f cellSize(const localizer::HeatmapMap& map) {
    // The negated test also turns a NaN frame side into a zero size. Example: stride 4, crop 400 x
    // 300 and frame side 256 give 6.25 x 4.6875 pixels per cell.
    if (!(map.frame_side > 0.0f)) return {0.0f, 0.0f};
    return {map.stride * map.crop_width / map.frame_side, map.stride * map.crop_height / map.frame_side};
}

std::optional<localizer::RegOptions> registrationOptions(const RegistrationKeys& keys,
                                                         cv::Point2f cell) {
    // pooled_gate_deg alone does not create options: with the other three off it is dropped and
    // registration runs on its defaults.
    if (keys.far_short_dir == 0 && keys.side_pitch == 0 && !keys.box_trim) return std::nullopt;
    localizer::RegOptions o;
    o.far_short_dir = keys.far_short_dir;
    o.pooled_gate_deg = keys.pooled_gate_deg;
    o.scale_x = cell.x;
    o.scale_y = cell.y;
    o.side_pitch = keys.side_pitch;
    o.axis_pitch = 0;
    o.box_trim = keys.box_trim;
    return o;
}

localizer::PeakIndexOptions refitOptions(cv::Point2f cell) {
    // The pipeline's tuning of the refit bounds (match radius, residual and
    // pattern limits, corner jump), in the record's field order.
    localizer::PeakIndexOptions o;
    o.scale_x = cell.x;
    o.scale_y = cell.y;
    o.match_radius = 0.3f;
    o.reindex_resid = 0.35f;
    o.min_count = 40;
    o.min_inside_fraction = 0.7f;
    o.max_resid_median = 0.2f;
    o.max_resid_p90 = 0.35f;
    o.min_pattern = 0.8f;
    o.min_pattern_margin = 0.06f;
    o.max_jump = 2.0f;
    return o;
}

cv::Point2f cellToCrop(cv::Point2f p, const localizer::HeatmapMap& map) {
    const cv::Point2f cell = cellSize(map);
    // Example: cell 6.25 x 6.25 and crop origin (100, 40) map heatmap point (10, 5) to (162.5,
    // 71.25), because the crop offset is added.
    return {p.x * cell.x + map.crop_x, p.y * cell.y + map.crop_y};
}

cv::Point2f cellToNormalised(cv::Point2f p, const localizer::HeatmapMap& map, int W, int H) {
    const cv::Point2f c = cellToCrop(p, map);
    // Continuing with W 640 and H 480: 162.5 / 640 = 0.254 and 71.25 / 480 = 0.148. A negative
    // coordinate gives 0 and one past the edge gives 1.
    auto norm = [](float v, int size) {
        if (size <= 0) return 0.0f;
        const float n = v / float(size);
        if (!(n > 0.0f)) return 0.0f;  // also NaN
        return n < 1.0f ? n : 1.0f;
    };
    return {norm(c.x, W), norm(c.y, H)};
}

bool quadGeometryOk(const Quad2f& px, int W, int H) {
    // The image is grown by a quarter each way, so for W 640 x may range from -160 to 800.
    const double mx = W / 4.0, my = H / 4.0;
    for (const cv::Point2f& p : px) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        if (p.x < -mx || p.x > W + mx || p.y < -my || p.y > H + my) return false;
    }
    // area2 collects the shoelace sum, which is twice the signed area; the same loop rejects any
    // side shorter than 4 pixels.
    double area2 = 0.0;
    for (int i = 0; i < 4; ++i) {
        const cv::Point2d a(px[i]), b(px[(i + 1) % 4]);
        if (std::hypot(b.x - a.x, b.y - a.y) < 4.0) return false;
        area2 += a.x * b.y - b.x * a.y;
    }
    // A 16 x 16 square has an area of exactly 256 and passes; 15 x 17 = 255 fails.
    if (std::abs(area2) / 2.0 < 256.0) return false;
    // Each corner's turn sign is recorded, and collinear corners count for neither sign. Any mix
    // of left and right turns rejects the quad, whichever way it winds.
    bool pos = false, neg = false;
    for (int i = 0; i < 4; ++i) {
        const cv::Point2d prev(px[i]), at(px[(i + 1) % 4]), next(px[(i + 2) % 4]);
        const double c = cross(at - prev, next - at);
        if (c > 0.0) pos = true;
        if (c < 0.0) neg = true;
    }
    return !(pos && neg);
}

RegistrationStageResult runRegistrationStage(const RegistrationInput& in, const RegistrationKeys& keys) {
    RegistrationStageResult out;
    StageStats* stats = in.stats;
    const cv::Point2f cell = cellSize(in.map);
    const std::optional<localizer::RegOptions> options = registrationOptions(keys, cell);

    localizer::RegResult reg;
    {
        StageStats::ScopedTimer timer(stats, "dp.register_ms");
        reg = localizer::register_lines(*in.peaks, in.rows, in.cols, *in.heatmap, in.diagnostics,
                                        options ? &*options : nullptr, in.seed);
    }
    if (in.det_debug)
        std::cerr << "[detdbg] register_lines ok=" << (reg.ok ? 1 : 0) << " l_corner=" << reg.l_corner
                  << "\n";
    if (!reg.ok) {
        if (in.debug) in.debug->failure = "register_lines";
        // Both outcomes keep their defaults with ok false, which the chain reads as a failed
        // registration.
        return out;
    }

    std::array<cv::Point2f, 4> quad = reg.quad;
    int lCorner = reg.l_corner;
    std::optional<localizer::PeakIndexResult> usableRefit;

    // Equal rows and cols means the 14 x 14 square, which is why the refit receives 14, 14 as
    // constants.
    if (keys.refit != RefitMode::Off && in.rows == in.cols) {
        localizer::PeakIndexResult refit;
        {
            StageStats::ScopedTimer timer(stats, "dp.reg_refit_ms");
            refit = localizer::refit_all_peaks(*in.peaks, 14, 14, reg, refitOptions(cell));
        }
        count(stats, "dp.n_reg_refit_try");
        if (!refit.ok)
            count(stats, std::string("dp.n_reg_refit_fail_") + localizer::to_string(refit.fail));
        if (in.det_debug) logRefit(refit, reg, cell);
        if (refit.ok) {
            // The refit is judged on its own geometry. A refit that fails is neither swapped in
            // nor offered for retry, and it counts as a geometry failure.
            if (quadGeometryOk(toCropPixels(refit.quad, in.map), in.W, in.H)) {
                count(stats, "dp.n_reg_refit_ok");
                if (refit.l_changed) count(stats, "dp.n_reg_refit_l_changed");
                if (keys.refit == RefitMode::Replace) {
                    quad = refit.quad;
                    lCorner = refit.l_corner;
                }
                usableRefit = std::move(refit);
            } else {
                count(stats, "dp.n_reg_refit_fail_geometry");
            }
        }
    }

    // After a Replace this is the refit, which has already been tested. Otherwise it is
    // registration's own quad, tested here for the first time, and a reject also discards any
    // refit candidate.
    if (!quadGeometryOk(toCropPixels(quad, in.map), in.W, in.H)) {
        if (in.det_debug)
            std::cerr << "[detdbg] register_lines geometry reject (out-of-frame/degenerate/non-convex)\n";
        if (in.debug) in.debug->failure = "quad_geometry";
        count(stats, "dp.n_quad_reject");
        return out;
    }

    out.outcome.quad_a = toNormalised(quad, in.map, in.W, in.H);
    out.outcome.l_corner_a = lCorner;
    out.outcome.quad_b = toNormalised(reg.quad, in.map, in.W, in.H);
    out.outcome.l_corner_b = reg.l_corner;
    out.outcome.ok = true;
    if (in.debug) {
        in.debug->has_quad = true;
        in.debug->l_corner = lCorner;
        in.debug->grid_rows = reg.rows;
        in.debug->grid_cols = reg.cols;
        in.debug->quad = std::make_unique<Quad2f>(out.outcome.quad_a);
    }
    // The retry candidate exists only for a refit that passed the geometry test; its second pair
    // keeps the defaults.
    if (keys.refit == RefitMode::Retry && usableRefit) {
        out.refit_retry.quad_a = toNormalised(usableRefit->quad, in.map, in.W, in.H);
        out.refit_retry.l_corner_a = usableRefit->l_corner;
        out.refit_retry.ok = true;
    }
    return out;
}

}  // namespace orvel::pipeline
