/*
 * Builds decoder samples by replaying the scanner's path on a rendered scene whose truth is known:
 * a detector box and angle with errors, the aligned crop, localizer corners with jitter and
 * sometimes a wrong L corner, the cascade's warp for one network, that reader's preprocessing, and
 * a module label turned to match what the warp shows. Every random choice comes from one Rng
 * seeded per call, so a seed always yields the same samples. Draws that fail along the way are
 * dropped, so makeSamples can return fewer than `count` samples.
 */
#include "road.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include <opencv2/core.hpp>

#include "decoder/model_profile.h"
#include "localizer/aligned/aligned_geometry.h"
#include "pipeline/cascade.h"
#include "pipeline/micro_unet_pipeline.h"

namespace orvel::decoder_data {
namespace {

namespace aligned = localizer::aligned;
namespace cascade = pipeline;
using imgproc::QuadF;

// The 16-module reader prepares its crop as the micro U-Net reader prepares a
// square one (gray, 128 x 128, background subtracted): the same call with its size.
const decoder::ModelProfile kProfile16{"square", 128, 128, 16, 16};
// Passed to preprocess for every network; for the rect profile the reader's preprocess may not use
// it.
constexpr double kBgSigma = 7.0;  // "bg_norm_sigma" default of both readers

// std:: distributions differ between standard libraries; the draws here must
// not, so that a seed names the same sample everywhere.
class Rng {
public:
    // The 64-bit generator's output is fully specified by the standard, unlike the distributions,
    // so only raw draws are used.
    explicit Rng(std::uint64_t seed) : g_(seed) {}
    // Keeps the top 53 bits and scales by 2^-53, giving a double in [0, 1) with every step equally
    // likely.
    double uniform() { return static_cast<double>(g_() >> 11) * 0x1.0p-53; }
    // Box-Muller from two uniforms; u1 is floored at 1e-300 so log never sees 0.
    double normal() {
        const double u1 = std::max(uniform(), 1e-300), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }
    // Normal draw cut at 2.5 sigma: the road's errors have no far tails.
    double clippedNormal(double sigma) { return sigma * std::clamp(normal(), -2.5, 2.5); }
    // The min guards against uniform() * n rounding up to n; for n = 4 the result is always 0..3.
    int below(int n) { return std::min(n - 1, static_cast<int>(uniform() * n)); }
    // p = 0 never fires and p = 1 always fires, since uniform() is below 1.
    bool chance(double p) { return uniform() < p; }

private:
    std::mt19937_64 g_;
};

using Matrix = scenes::ModuleMatrix;

// Turns count modulo 4, negatives included (-1 gives 3). Each turn swaps the dimensions, so an 8 x
// 32 matrix becomes 32 x 8. When the count is not a multiple of 4, the matrix must be non-empty
// because out[0] is read.
Matrix turnClockwise(const Matrix& m, int quarterTurns) {
    Matrix out = m;
    for (int t = 0; t < ((quarterTurns % 4) + 4) % 4; ++t) {
        const int h = static_cast<int>(out.size()), w = static_cast<int>(out[0].size());
        Matrix next(w, std::vector<bool>(h));
        for (int i = 0; i < w; ++i)
            for (int j = 0; j < h; ++j) next[i][j] = out[h - 1 - j][i];
        out = std::move(next);
    }
    return out;
}

// `a` is a 2 x 3 double matrix, as the aligned frame matrix is.
cv::Point2d applyAffine(const cv::Mat& a, cv::Point2d p) {
    return {a.at<double>(0, 0) * p.x + a.at<double>(0, 1) * p.y + a.at<double>(0, 2),
            a.at<double>(1, 0) * p.x + a.at<double>(1, 1) * p.y + a.at<double>(1, 2)};
}

// The detector's box: axis-aligned around the code as the detector sees it. The
// detector's rectangle boxes are taller than the 8 x 32 code (aspect 0.423), so
// the box of the rectangle is that of a 0.423-high rectangle on the code's axis.
aligned::Box detectorBox(const scenes::SceneTruth& t, bool rect) {
    // The box is the axis-aligned bounds of the four points: the true corners for a square, the
    // replacement rectangle for a rect.
    const auto& c = t.symbolCorners;
    std::array<cv::Point2d, 4> pts = c;
    if (rect) {
        const cv::Point2d centre = (c[0] + c[1] + c[2] + c[3]) * 0.25;
        // The mean of the top and bottom edges sets both the rectangle's direction and its length.
        const cv::Point2d along = ((c[1] - c[0]) + (c[2] - c[3])) * 0.5;
        const double len = std::hypot(along.x, along.y);
        const cv::Point2d u = along / len, v(-u.y, u.x);
        const double hw = len / 2, hh = aligned::kRectAspect * len / 2;
        pts = {centre - u * hw - v * hh, centre + u * hw - v * hh, centre + u * hw + v * hh,
               centre - u * hw + v * hh};
    }
    // Starts inverted so the first point sets every side.
    aligned::Box b{1e18, 1e18, -1e18, -1e18};
    for (const auto& p : pts) {
        b[0] = std::min(b[0], p.x);
        b[1] = std::min(b[1], p.y);
        b[2] = std::max(b[2], p.x);
        b[3] = std::max(b[3], p.y);
    }
    return b;
}

// Ties go to the lower index.
int nearestCorner(const std::array<cv::Point2d, 4>& c, cv::Point2d p) {
    int best = 0;
    double bestD = 1e300;
    for (int j = 0; j < 4; ++j) {
        const double d = std::hypot(c[j].x - p.x, c[j].y - p.y);
        if (d < bestD) bestD = d, best = j;
    }
    return best;
}

}  // namespace

// cv::Size is width then height: the rect network takes a 256-wide, 64-high input.
cv::Size inputSize(Network n) {
    switch (n) {
        case Network::Square: return {112, 112};
        case Network::Rect: return {256, 64};
        case Network::Square16: return {128, 128};
    }
    return {};
}

cv::Size outputSize(Network n) {
    switch (n) {
        case Network::Square: return {14, 14};
        case Network::Rect: return {32, 8};
        case Network::Square16: return {16, 16};
    }
    return {};
}

const char* toString(Network n) {
    switch (n) {
        case Network::Square: return "square";
        case Network::Rect: return "rect";
        case Network::Square16: return "square16";
    }
    return "?";
}

bool parseNetwork(const std::string& s, Network& n) {
    for (Network c : {Network::Square, Network::Rect, Network::Square16})
        if (s == toString(c)) {
            n = c;
            return true;
        }
    return false;
}

// Returns false both for a flag other than the two jitters and for a bad value, so callers treat
// either as a usage error. Values must be whole numbers in [0, 2] modules; NaN, an empty string
// and trailing characters are rejected.
bool parseRoadFlag(const std::string& flag, const std::string& value, RoadOptions& road) {
    double* target = flag == "--corner-jitter" ? &road.cornerJitter
                     : flag == "--shift-jitter" ? &road.shiftJitter
                                                : nullptr;
    if (!target) return false;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(v >= 0 && v <= 2)) return false;
    *target = v;
    return true;
}

scenes::Symbol symbolOf(Network n) {
    return n == Network::Rect ? scenes::Symbol::Rect8x32 : scenes::Symbol::Square14;
}

std::vector<Sample> makeSamples(const scenes::Scene& scene, Network net, std::uint64_t seed,
                                int count, const RoadOptions& road) {
    const scenes::SceneTruth& t = scene.truth;
    const bool rect = net == Network::Rect;
    std::vector<Sample> out;
    // A scene whose symbol does not match the network gives no samples.
    if ((t.symbol == scenes::Symbol::Rect8x32) != rect) return out;
    Rng rng(seed);
    const cv::Size inSize = inputSize(net);

    for (int s = 0; s < count; ++s) {
        // Detector: box edges and angle with their errors; the angle of a square
        // is known only up to quarter turns, that of the rectangle up to half turns.
        aligned::Box box = detectorBox(t, rect);
        const double bw = box[2] - box[0], bh = box[3] - box[1];
        // Box errors scale with the box's own width and height, so a 0.05 jitter on a
        // 200-pixel-wide box moves each edge by about 10 pixels.
        box[0] += rng.clippedNormal(road.boxJitter) * bw;
        box[2] += rng.clippedNormal(road.boxJitter) * bw;
        box[1] += rng.clippedNormal(road.boxJitter) * bh;
        box[3] += rng.clippedNormal(road.boxJitter) * bh;
        double angle = t.angleDeg * std::numbers::pi / 180.0 +
                       rng.clippedNormal(road.angleJitterDeg) * std::numbers::pi / 180.0;
        // Adds the ambiguity the detector cannot resolve: a random half turn for the rectangle, a
        // random quarter turn for a square.
        angle += rect ? std::numbers::pi * rng.below(2) : std::numbers::pi / 2 * rng.below(4);

        // Front: the aligned crop.
        int side = 0, band = 0;
        const cv::Mat affine = aligned::alignedFrameMatrix(box, angle, rect, side, band);
        if (affine.empty()) continue;
        const cv::Mat crop = aligned::warpLikePython(scene.image, affine, side, side);

        // Localizer: the symbol's corners in the crop, in the crop's frame order
        // (top-left first, clockwise), with its L corner and corner errors.
        std::array<cv::Point2d, 4> c;
        // The true symbol corners are carried into the crop's pixels.
        for (int j = 0; j < 4; ++j) c[j] = applyAffine(affine, t.symbolCorners[j]);
        // The corner with the smallest x + y becomes corner 0, so the quad starts top-left
        // whatever turn the detector picked.
        int j0 = 0;
        for (int j = 1; j < 4; ++j)
            if (c[j].x + c[j].y < c[j0].x + c[j0].y) j0 = j;
        // Module pitch in crop pixels, averaged over the two directions: a top edge of 140 px over
        // 14 columns and a left edge of 140 px over 14 rows give 10.
        const double pitch = (std::hypot(c[1].x - c[0].x, c[1].y - c[0].y) / t.cols +
                              std::hypot(c[3].x - c[0].x, c[3].y - c[0].y) / t.rows) / 2;
        // Each sample draws its own error scale in [0, jitter x pitch), so the set spans exact to
        // fully jittered corners.
        const double sigE = rng.uniform() * road.cornerJitter * pitch;
        const double sigG = rng.uniform() * road.shiftJitter * pitch;
        // One shift moves the whole quad; each corner then gets its own error on top.
        const cv::Point2d shift(rng.clippedNormal(sigG), rng.clippedNormal(sigG));
        QuadF quad;
        for (int i = 0; i < 4; ++i) {
            const cv::Point2d p = c[(j0 + i) % 4] + shift +
                                  cv::Point2d(rng.clippedNormal(sigE), rng.clippedNormal(sigE));
            quad[i] = cv::Point2f(static_cast<float>(p.x / side), static_cast<float>(p.y / side));
        }
        // quad[i] holds true corner (j0 + i) % 4, so this is where true corner 3 ended up; for j0
        // = 1 it is index 2. It is used as the L corner.
        int lCorner = (3 - j0 + 4) % 4;
        Sample sample;
        if (rng.chance(road.wrongLCorner)) {
            // An offset of 1 to 3 always picks a corner other than the right one.
            lCorner = (lCorner + 1 + rng.below(3)) % 4;
            sample.wrongL = true;
        }

        // Cascade: the warp this network's reader gets.
        cv::Mat warp;
        QuadF seen;  // normalised quadrilateral whose corners become the warp's corners
        if (net == Network::Square16) {
            warp = cascade::warpMu16(crop, quad, lCorner, side, side);
            seen = cascade::putLCornerLast(quad, lCorner);
            sample.placement = Placement::Aligned;
        } else if (rng.chance(road.rawShare)) {
            seen = cascade::rawBoxQuad(0, 0, side, side, side, side, rect);
            warp = cascade::warpMain(crop, seen, side, side, inSize);
            sample.placement = Placement::Raw;
            sample.wrongL = false;
        } else {
            const bool lMode = rng.chance(road.lModeShare);
            const auto plan = cascade::planGeneralPath(quad, lCorner, rect, lMode, -1, side, side);
            seen = plan.main;
            warp = cascade::warpMain(crop, seen, side, side, inSize);
            sample.placement = plan.align == cascade::GeneralPlacement::Align::Aligned ? Placement::Aligned : Placement::Unaligned;
        }
        if (warp.empty()) continue;
        // Only light-on-dark codes are ever inverted.
        if (t.polarity == scenes::Polarity::LightOnDark && rng.chance(road.invertShare))
            cv::bitwise_not(warp, warp);
        const decoder::ModelProfile& profile =
            net == Network::Square16 ? kProfile16
                                     : (rect ? decoder::kProfileRect : decoder::kProfileSquare);
        sample.input = pipeline::MicroUNetPipeline::preprocess(warp, profile, kBgSigma);
        sample.warp = warp;

        // Label: which symbol corner each warp corner shows.
        std::array<int, 4> idx;
        // Each warp corner is matched to the nearest true corner to learn which way the warp shows
        // the symbol.
        for (int i = 0; i < 4; ++i)
            idx[i] = nearestCorner(c, cv::Point2d(seen[i].x * side, seen[i].y * side));
        bool cyclic = true;
        for (int i = 1; i < 4; ++i) cyclic = cyclic && idx[i] == (idx[0] + i) % 4;
        // Orders that are not a rotation of the truth's order, such as a mirrored or collapsed
        // match, give no usable label and are dropped.
        if (!cyclic) continue;
        // Warp corner 0 shows true corner idx[0], and the matrix is turned to match; idx[0] = 1
        // gives 3 clockwise turns.
        const int turns = (4 - idx[0]) % 4;
        // An odd turn of the rectangle would give a 32 x 8 matrix that cannot fill the 8 x 32
        // output.
        if (rect && turns % 2 == 1) continue;
        const Matrix m = turnClockwise(t.matrix, turns);
        const cv::Size o = outputSize(net);
        sample.label.assign(static_cast<std::size_t>(o.area()), 0);
        // The 16-module output has a one-module ring around the 14 x 14 matrix, matching the
        // one-module expansion of its warp; ring cells stay 0.
        const int ring = net == Network::Square16 ? 1 : 0;
        for (std::size_t r = 0; r < m.size(); ++r)
            for (std::size_t col = 0; col < m[r].size(); ++col)
                sample.label[(r + ring) * o.width + col + ring] = m[r][col] ? 1 : 0;
        sample.quarterTurns = turns;
        sample.uin = t.uin;
        sample.difficulty = scene.params.difficulty;
        sample.polarity = t.polarity;
        out.push_back(std::move(sample));
    }
    return out;
}

}  // namespace orvel::decoder_data
