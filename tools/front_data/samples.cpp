/*
 * Turns a scene's truth into training samples for the detector and the constellation fields.
 * symbolBox derives the axis-aligned detector box, the long-axis angle and the length L from the
 * truth's module-to-frame homography. placeInsideRegion uses that box to shift the scene
 * parameters, and labelFor and makeDetectorSample map it through the letterbox. jitterBox perturbs
 * it before makeFieldSample warps the aligned crop and paints Gaussian heatmaps from every module
 * centre. iou and angleDiff compare boxes and angles.
 */
#include "front_data/samples.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace orvel::front_data {
namespace {

using localizer::aligned::Box;
constexpr double kPi = 3.14159265358979323846;

// Wraps an angle into [-period / 2, period / 2).
double wrap(double a, double period) {
    // std::fmod keeps the sign of its argument, so the next line lifts negatives into [0, period);
    // e.g. wrap(100°, 180°) gives fmod(190, 180) = 10, then 10 - 90 = -80°.
    a = std::fmod(a + period / 2, period);
    if (a < 0) a += period;
    return a - period / 2;
}

cv::Point2d apply(const cv::Matx33d& h, double u, double v) {
    const cv::Vec3d p = h * cv::Vec3d(u, v, 1.0);
    // Homogeneous divide, so tilted (perspective) homographies map correctly.
    return {p[0] / p[2], p[1] / p[2]};
}

// Half extents of the axis-aligned hull of an L x r*L rectangle turned by angle; at angle 0 a rect
// gives hw = L/2, hh = r*L/2, and at 90° the two swap.
Box boxAround(cv::Point2d c, double length, double angle, bool rect) {
    const double r = rect ? localizer::aligned::kRectAspect : 1.0;
    const double cs = std::abs(std::cos(angle)), sn = std::abs(std::sin(angle));
    const double hw = 0.5 * length * (cs + r * sn);
    const double hh = 0.5 * length * (sn + r * cs);
    return {c.x - hw, c.y - hh, c.x + hw, c.y + hh};
}

}  // namespace

SymbolBox symbolBox(const scenes::SceneTruth& truth) {
    SymbolBox sb;
    sb.rect = truth.symbol == scenes::Symbol::Rect8x32;
    const int longCount = truth.cols;  // the column axis is the long one (32 of the 8 x 32)
    // E.g. 8 x 32 at pitch 5 px: L = (32 + 2) * 5 = 170 px.
    sb.length = (longCount + 2 * kQuietModules) * truth.pitchPx;
    const double a = truth.angleDeg * kPi / 180.0;
    // boxAround uses |cos| and |sin|, so a half turn leaves a rectangle's box unchanged and a
    // quarter turn a square's; the angle is reduced to that period.
    sb.angle = sb.rect ? wrap(a, kPi) : wrap(a, kPi / 2);
    // Centre of the module grid through the homography; under tilt this is not the mean of the
    // projected corners.
    const cv::Point2d c = apply(truth.moduleToFrame, truth.cols / 2.0, truth.rows / 2.0);
    sb.box = boxAround(c, sb.length, sb.angle, sb.rect);
    return sb;
}

bool placeInsideRegion(scenes::SceneParams& params, double regionFrac, std::mt19937_64& rng) {
    // computeTruth throws on invalid parameters, so this does too.
    const auto truth = scenes::computeTruth(params);
    const auto sb = symbolBox(truth);
    const auto reg = localizer::aligned::searchRegion(params.width, params.height, regionFrac);
    const double hw = (sb.box[2] - sb.box[0]) / 2, hh = (sb.box[3] - sb.box[1]) / 2;
    // The allowed centre range is the region shrunk by the half box plus one pixel on each side.
    const double lx = reg.x + hw + 1, rx = reg.x + reg.w - hw - 1;
    const double ty = reg.y + hh + 1, by = reg.y + reg.h - hh - 1;
    // A box wider or taller than the region leaves params untouched.
    if (lx > rx || ty > by) return false;
    std::uniform_real_distribution<double> ux(lx, rx), uy(ty, by);
    const double cx = (sb.box[0] + sb.box[2]) / 2, cy = (sb.box[1] + sb.box[3]) / 2;
    // centerX/centerY enter moduleToFrame as a final image translation, so the box moves by
    // exactly this offset.
    params.centerX += ux(rng) - cx;
    params.centerY += uy(rng) - cy;
    return true;
}

DetectorLabel labelFor(const SymbolBox& sb, const yolo::angle_head::Letterbox& lb) {
    DetectorLabel l;
    const int side = yolo::angle_head::kInputSide;
    auto nx = [&](double x) { return (x - lb.originX) * lb.scale + lb.padX; };
    auto ny = [&](double y) { return (y - lb.originY) * lb.scale + lb.padY; };
    const double x0 = nx(sb.box[0]), y0 = ny(sb.box[1]), x1 = nx(sb.box[2]), y1 = ny(sb.box[3]);
    // Clip to the letterboxed image area [pad, side - pad], not the whole input.
    const double cx0 = std::max(x0, lb.padX), cy0 = std::max(y0, lb.padY);
    const double cx1 = std::min(x1, side - lb.padX), cy1 = std::min(y1, side - lb.padY);
    const double full = (x1 - x0) * (y1 - y0);
    // visible is the clipped share of the unclipped box; an empty overlap or a zero-area box gives
    // 0.
    const double vis = (cx1 > cx0 && cy1 > cy0 && full > 0) ? (cx1 - cx0) * (cy1 - cy0) / full : 0.0;
    l.visible = static_cast<float>(vis);
    // E.g. a box only 20% inside gets present = false but still carries its clipped box and angle.
    l.present = vis >= 0.25;
    l.box = {float(cx0 / side), float(cy0 / side), float(cx1 / side), float(cy1 / side)};
    l.cls = sb.rect ? 0 : 1;
    // Doubling maps the rectangle's half-turn symmetry onto a full circle; 4t does the same for
    // the square's quarter turn.
    l.angle = {float(std::sin(2 * sb.angle)), float(std::cos(2 * sb.angle)),
               float(std::sin(4 * sb.angle)), float(std::cos(4 * sb.angle))};
    return l;
}

DetectorSample makeDetectorSample(const scenes::Scene& scene, double regionFrac) {
    cv::Mat frame = scene.image;
    if (frame.channels() == 1) cv::cvtColor(scene.image, frame, cv::COLOR_GRAY2BGR);
    DetectorSample s;
    std::vector<float> buffer;
    s.letterbox = yolo::angle_head::preprocess(frame, regionFrac, buffer);
    s.input.resize(buffer.size());
    for (size_t i = 0; i < buffer.size(); ++i)
        s.input[i] = static_cast<std::uint8_t>(std::lround(buffer[i] * 255.0f));
    s.label = labelFor(symbolBox(scene.truth), s.letterbox);
    return s;
}

scenes::Scene withoutSymbol(const scenes::Scene& scene) {
    auto params = scene.params;
    // Three frame widths to the right puts the symbol's bounds off the frame, so drawSymbol draws
    // nothing; the same seed repeats the texture, scratch, banding and noise draws.
    params.centerX += 3.0 * params.width;
    return scenes::renderScene(params);
}

SymbolBox jitterBox(const SymbolBox& sb, const Jitter& j, std::mt19937_64& rng) {
    std::normal_distribution<double> n01(0.0, 1.0);
    SymbolBox out = sb;
    // The centre shift is scaled by L, so error grows with symbol size.
    const double cx = (sb.box[0] + sb.box[2]) / 2 + n01(rng) * j.centre * sb.length;
    const double cy = (sb.box[1] + sb.box[3]) / 2 + n01(rng) * j.centre * sb.length;
    // Log-normal size factor with median 1; with scale 0.06 one sd gives f ≈ 1.062.
    const double f = std::exp(n01(rng) * j.scale);
    const double hw = (sb.box[2] - sb.box[0]) / 2 * f, hh = (sb.box[3] - sb.box[1]) / 2 * f;
    out.box = {cx - hw, cy - hh, cx + hw, cy + hh};
    out.length = sb.length * f;
    // The angle is not wrapped again; compare with angleDiff.
    out.angle = sb.angle + n01(rng) * j.angleDeg * kPi / 180.0;
    return out;
}

FieldSample makeFieldSample(const scenes::Scene& scene, const Box& box, double angle, bool rect) {
    FieldSample s;
    s.rect = rect;
    int side = 0, band = 0;
    s.affine = localizer::aligned::alignedFrameMatrix(box, angle, rect, side, band);
    // On an empty matrix the sample carries only rect.
    if (s.affine.empty()) return s;
    s.side = side;
    s.crop = localizer::aligned::warpLikePython(scene.image, s.affine, side, side);
    cv::Mat gray = s.crop;
    if (s.crop.channels() == 3) cv::cvtColor(s.crop, gray, cv::COLOR_BGR2GRAY);
    // Rows of the band within the crop, e.g. side 360 and a 152-row band give off = 104; a side of
    // 152 gives 0.
    const int off = (side - kBand) / 2;
    s.input.resize(size_t(kBand) * side);
    for (int y = 0; y < kBand; ++y)
        std::copy_n(gray.ptr<std::uint8_t>(off + y), side, s.input.begin() + size_t(y) * side);

    const auto& t = scene.truth;
    const cv::Matx23d m(s.affine.ptr<double>());
    // sqrt|det| of the linear part is the affine's length scale; e.g. pitch 5 px and k = 1.2 give
    // 6 band pixels, halved to 3 heatmap cells.
    const double k = std::sqrt(std::abs(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)));
    s.pitchCells = t.pitchPx * k / 2.0;
    for (int r = 0; r < t.rows; ++r) {
        for (int c = 0; c < t.cols; ++c) {
            const cv::Point2d f = apply(t.moduleToFrame, c + 0.5, r + 0.5);
            ModulePoint p;
            p.x = float(m(0, 0) * f.x + m(0, 1) * f.y + m(0, 2));
            // Subtracting off moves y from crop rows to band rows.
            p.y = float(m(1, 0) * f.x + m(1, 1) * f.y + m(1, 2) - off);
            p.ink = t.matrix[r][c];
            // Module (0, 0) is both finder and timing.
            p.finder = c == 0 || r == t.rows - 1;
            p.timing = r == 0 || c == t.cols - 1;
            s.modules.push_back(p);
        }
    }

    // Peaks narrow enough to stay apart at the pitch; the lines wide enough to join up.
    const int hh = kBand / 2, ww = side / 2;
    const double sigmas[kFieldChannels] = {std::max(0.6, 0.18 * s.pitchCells),
                                           std::max(0.8, 0.3 * s.pitchCells),
                                           std::max(0.8, 0.3 * s.pitchCells)};
    // Half-resolution heatmaps, channel-major planes.
    std::vector<float> tgt(size_t(kFieldChannels) * hh * ww, 0.0f);
    for (const auto& p : s.modules) {
        const bool on[kFieldChannels] = {p.ink, p.finder, p.timing};
        const double px = p.x / 2.0, py = p.y / 2.0;
        for (int ch = 0; ch < kFieldChannels; ++ch) {
            if (!on[ch]) continue;
            const double sg = sigmas[ch];
            // Peaks are cut at 3 sigma and clipped to the heatmap.
            const int rad = int(std::ceil(3 * sg));
            const int x0 = std::max(0, int(std::floor(px)) - rad), x1 = std::min(ww - 1, int(std::ceil(px)) + rad);
            const int y0 = std::max(0, int(std::floor(py)) - rad), y1 = std::min(hh - 1, int(std::ceil(py)) + rad);
            for (int y = y0; y <= y1; ++y) {
                for (int x = x0; x <= x1; ++x) {
                    const double d2 = (x - px) * (x - px) + (y - py) * (y - py);
                    float& v = tgt[(size_t(ch) * hh + y) * ww + x];
                    // Overlapping peaks take the maximum, not the sum, so values stay within [0,
                    // 1].
                    v = std::max(v, float(std::exp(-d2 / (2 * sg * sg))));
                }
            }
        }
    }
    s.target.resize(tgt.size());
    for (size_t i = 0; i < tgt.size(); ++i) s.target[i] = std::uint8_t(std::lround(tgt[i] * 255.0f));
    return s;
}

double iou(const Box& a, const Box& b) {
    const double iw = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const double ih = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const double inter = iw * ih;
    const double uni = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
    // Degenerate boxes with no union area give 0.
    return uni > 0 ? inter / uni : 0.0;
}

// E.g. period π, a = 170°, b = -5°: 175° wraps to -5°, giving 5°.
double angleDiff(double a, double b, double period) { return std::abs(wrap(a - b, period)); }

}  // namespace orvel::front_data
