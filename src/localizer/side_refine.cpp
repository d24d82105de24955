// The stages of line registration that use the line channels: refitting each
// side to its line evidence, recovering a missing timing side, and making the
// rectangle's far short side agree with its short finder side.

#include <algorithm>
#include <cmath>
#include <vector>

#include "localizer/detail/registration_detail.h"
#include "localizer/registration.h"

namespace orvel::localizer::detail {
namespace {

constexpr float kDegPerRad = 180.0f / 3.1415927f;
// A line-channel cell counts as line evidence above this value.
constexpr float kLineOn = 0.2f;

double dot(cv::Point2f a, cv::Point2f b) {
    return static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y;
}
// With a unit direction, cross(offset, dir) is the signed perpendicular distance of the offset
// from the line; the band, distance and plausibility tests below read it that way.
double cross(cv::Point2f a, cv::Point2f b) {
    return static_cast<double>(a.x) * b.y - static_cast<double>(a.y) * b.x;
}
bool finite(cv::Point2f p) { return std::isfinite(p.x) && std::isfinite(p.y); }
// A vector of length 1e-9 or less comes back unchanged, so a degenerate direction stays near zero
// instead of turning into NaN.
cv::Point2f unitOrSelf(cv::Point2f v) {
    const double n = std::hypot(v.x, v.y);
    if (n <= 1e-9) return v;
    return {static_cast<float>(v.x / n), static_cast<float>(v.y / n)};
}

// Planes are stored one after another, each height*width floats in row-major order; channel 1 is
// read for finder sides and channel 2 for timing sides.
const float* plane(const Heatmap& hm, int channel) {
    return hm.data.data() + static_cast<size_t>(channel) * hm.height * hm.width;
}

// Moves side s onto a scanned line and records it as a timing side.
void adoptScan(RegSide& s, const LineScan& scan, float m) {
    s.fitted = true;
    s.ends_valid = true;
    s.role = 2;
    s.point = scan.point;
    s.dir = scan.dir;
    s.first = scan.point + scan.t_min * scan.dir;
    s.last = scan.point + scan.t_max * scan.dir;
    // Module count from the scanned extent, counting both end modules: an extent of 26 cells at m
    // = 2 gives 26 / 2 + 1 = 14.
    s.modules = (scan.t_max - scan.t_min) / m + 1.0;
}

// Channel refinement of one fitted side.
void refineSide(RegSide& s, RegSideDiag* sd, const Heatmap& hm, float m) {
    // Role 1 (finder) reads channel 1; every other role, including none, reads the timing channel.
    const float* p = plane(hm, s.role == 1 ? 1 : 2);
    // Band half-width is 1.2 across-pitches, or 1.2 module spacings when no across pitch was
    // measured.
    const double w = s.across_pitch > 0.001f ? 1.2 * s.across_pitch : 1.2 * m;
    struct Cell {
        float x, y, v;
    };
    std::vector<Cell> cells;
    for (int y = 0; y < hm.height; ++y)
        for (int x = 0; x < hm.width; ++x) {
            const float v = p[static_cast<size_t>(y) * hm.width + x];
            if (!(v > kLineOn)) continue;
            const cv::Point2f c(static_cast<float>(x), static_cast<float>(y));
            // The band test is measured from the side's current line, so the refit can only gather
            // cells already near it.
            if (std::fabs(cross(c - s.point, s.dir)) < w) cells.push_back({c.x, c.y, v});
        }
    // Fewer than 6 line cells leave the side exactly as the peak fit made it.
    if (cells.size() < 6) return;
    double sw = 0.0, cx = 0.0, cy = 0.0;
    for (const auto& c : cells) {
        sw += c.v;
        cx += c.v * c.x;
        cy += c.v * c.y;
    }
    if (sw < 1e-9) return;
    cx /= sw;
    cy /= sw;
    // Weighted covariance of the cells about their weighted centroid.
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (const auto& c : cells) {
        const double dx = c.x - cx;
        const double dy = c.y - cy;
        sxx += c.v * dx * dx;
        syy += c.v * dy * dy;
        sxy += c.v * dx * dy;
    }
    sxx /= sw;
    syy /= sw;
    sxy /= sw;
    cv::Point2f nd;
    if (std::fabs(sxy) >= 1e-12) {
        // lam is the larger eigenvalue of the 2x2 covariance, and (sxy, lam - sxx) is its
        // eigenvector, the line's principal direction.
        const double lam = (sxx + syy) / 2.0 + std::sqrt((sxx - syy) * (sxx - syy) / 4.0 + sxy * sxy);
        nd = unitOrSelf(cv::Point2f(static_cast<float>(sxy), static_cast<float>(lam - sxx)));
    } else {
        // With no cross term the axes are already the eigenvectors; the one with the larger spread
        // is taken.
        nd = sxx >= syy ? cv::Point2f(1.0f, 0.0f) : cv::Point2f(0.0f, 1.0f);
    }
    // The sign is matched to the old direction so first and last keep their order along the side.
    if (dot(nd, s.dir) < 0.0) nd = -nd;
    // The line channel may show a neighbouring side too; a turn of more than
    // 30 degrees means the cells are not this side's line.
    const double turn = std::acos(std::min(1.0, std::fabs(dot(nd, s.dir)))) * kDegPerRad;
    // When the turn is rejected only the direction is kept; the point and ends below still move to
    // the cells' centroid and extent.
    if (!(turn > 30.0)) s.dir = nd;
    const cv::Point2f centroid(static_cast<float>(cx), static_cast<float>(cy));
    double tmin = 1e300, tmax = -1e300;
    for (const auto& c : cells) {
        const double t = dot(cv::Point2f(c.x, c.y) - centroid, s.dir);
        tmin = std::min(tmin, t);
        tmax = std::max(tmax, t);
    }
    s.point = centroid;
    s.first = centroid + static_cast<float>(tmin) * s.dir;
    s.last = centroid + static_cast<float>(tmax) * s.dir;
    const double along = s.along_pitch > 0.001f ? s.along_pitch : m;
    // Modules from the extent in along-pitches, falling back to m; the +1 counts both end modules.
    s.modules = (tmax - tmin) / along + 1.0;
    if (sd) record_refined(*sd, s);
}

// Convex, large enough, inside the map's neighbourhood, and the new corners
// near where the missing side's rectangle edge was.
bool plausibleQuad(const std::array<cv::Point2f, 4>& c, const RegSide& missing, int s, const Heatmap& hm,
                   float m) {
    // Corners may lie up to 3 module spacings outside the map.
    const float lo = -3.0f * m;
    const float hiX = static_cast<float>(hm.width - 1) + 3.0f * m;
    const float hiY = static_cast<float>(hm.height - 1) + 3.0f * m;
    for (const auto& p : c)
        if (p.x < lo || p.x > hiX || p.y < lo || p.y > hiY) return false;
    // Convexity: every turn between consecutive edges must have the same sign, skipping near-zero
    // turns from collinear corners.
    int sign = 0;
    int counted = 0;
    for (int k = 0; k < 4; ++k) {
        const cv::Point2f in = c[k] - c[(k + 3) % 4];
        const cv::Point2f out = c[(k + 1) % 4] - c[k];
        const double z = cross(in, out);
        if (std::fabs(z) <= 1e-4) continue;
        const int sg = z > 0 ? 1 : -1;
        if (sign != 0 && sg != sign) return false;
        sign = sg;
        ++counted;
    }
    // All turns near zero means a collapsed quad.
    if (counted == 0) return false;
    double area2 = 0.0;
    for (int k = 0; k < 4; ++k) area2 += cross(c[k], c[(k + 1) % 4]);
    // area2 is twice the shoelace area, so the quad must cover at least 2 m^2.
    if (std::fabs(area2) < 4.0 * m * m) return false;
    // Corner k joins sides k-1 and k, so corners s and s+1 are the two on the missing side; each
    // must stay within 2m beyond the rectangle edge's half-length and within 3m across it.
    for (int k : {s, (s + 1) % 4}) {
        const cv::Point2f r = c[k] - missing.mid;
        if (std::fabs(dot(r, missing.rect_dir)) > missing.rect_length / 2.0f + 2.0f * m) return false;
        if (std::fabs(cross(r, missing.rect_dir)) > 3.0f * m) return false;
    }
    return true;
}

// Missing-side recovery: a timing side whose band held too few peaks is
// looked for in the timing channel, parallel to the finder side opposite it.
// Returns the recovered side, -1 when none was.
int recoverMissingSide(std::array<RegSide, 4>& sides, const StageInput& in, RegDiagnostics* diag) {
    // s ends as the last unfitted side; the checks below only go on when it is the only one.
    int unfitted = 0;
    int s = -1;
    for (int k = 0; k < 4; ++k)
        if (!sides[k].fitted) {
            ++unfitted;
            s = k;
        }
    if (unfitted == 0) return -1;
    const int L1 = in.l_side;
    const int L2 = in.l_next_side;
    auto isL = [&](int k) { return k == L1 || k == L2; };
    // t is the fitted timing side, the non-finder side other than s.
    int t = -1;
    for (int k = 0; k < 4; ++k)
        if (!isL(k) && k != s && sides[k].fitted) t = k;
    // Recovery needs both finder sides fitted and brighter in channel 1 than channel 2 by more
    // than 0.05, the other timing side brighter in channel 2 by more than 0.02, s opposite a
    // finder side, and s's band holding under 3 peaks.
    const bool ok = sides[L1].fitted && sides[L2].fitted && unfitted == 1 && !isL(s) && t >= 0 &&
                    sides[L1].ch1_mean - sides[L1].ch2_mean > 0.05 &&
                    sides[L2].ch1_mean - sides[L2].ch2_mean > 0.05 &&
                    sides[t].ch2_mean - sides[t].ch1_mean > 0.02 && isL((s + 2) % 4) &&
                    sides[(s + 1) % 4].fitted && sides[(s + 3) % 4].fitted && sides[(s + 2) % 4].fitted &&
                    sides[s].band_count < 3;
    if (!ok) {
        if (diag) diag->recovery_status = 2;
        return -1;
    }
    const Heatmap& hm = *in.heatmap;
    const RegSide& opposite = sides[(s + 2) % 4];
    // The scan runs parallel to the opposite finder side, centred on the midpoint of s's rectangle
    // edge and as long as that edge.
    const float dir[2] = {opposite.dir.x, opposite.dir.y};
    LineScan scan;
    scan_line_profile(scan, plane(hm, 2), hm.height, hm.width, dir, sides[s].mid.x, sides[s].mid.y,
                      sides[s].rect_length, in.m);
    if (diag) {
        diag->recovery_tried = true;
        diag->recovery_side = s;
        diag->recovery_offset = scan.offset;
        diag->recovery_mean = scan.mean;
        diag->recovery_fraction = scan.fraction;
        diag->recovery_scanned = scan.scanned;
        diag->recovery_on_line = scan.on_line;
        diag->recovery_extent_measured = scan.extent_measured;
        diag->recovery_status = scan.status;
    }
    // No line found: the scan's status stands and the side stays missing.
    if (scan.status != kScanFound) return -1;

    // Perpendicular distance from the scanned line to the opposite finder line; a line within 2m
    // would make the quad collapse.
    const double dist = std::fabs(cross(scan.point - opposite.point, scan.dir));
    if (diag) {
        diag->recovery_distance = static_cast<float>(dist);
        diag->recovery_distance_valid = std::isfinite(dist);
    }
    if (!std::isfinite(dist) || !(dist > 2.0 * in.m)) {
        if (diag) diag->recovery_status = 6;
        return -1;
    }
    // The quad is rebuilt with the scanned line in place of s, and each corner is intersected
    // before anything in sides changes, so a rejected recovery leaves the sides untouched.
    std::array<cv::Point2f, 4> pts{};
    std::array<cv::Point2f, 4> dirs{};
    for (int k = 0; k < 4; ++k) {
        pts[k] = k == s ? scan.point : sides[k].point;
        dirs[k] = k == s ? scan.dir : sides[k].dir;
    }
    std::array<cv::Point2f, 4> corner{};
    for (int k = 0; k < 4; ++k) {
        const int a = (k + 3) % 4;
        const auto x = intersect_lines(pts[a], dirs[a], pts[k], dirs[k]);
        if (!x || !finite(*x)) {
            if (diag) diag->recovery_status = 7;
            return -1;
        }
        corner[k] = *x;
    }
    // Status 7 covers both a missing intersection and an implausible quad.
    if (!plausibleQuad(corner, sides[s], s, hm, in.m)) {
        if (diag) diag->recovery_status = 7;
        return -1;
    }
    adoptScan(sides[s], scan, in.m);
    if (diag) {
        record_refined(diag->sides[s], sides[s]);
        diag->recovery_status = 8;
    }
    return s;
}

// Direction copy of the far-short-side correction: side f takes direction d,
// keeping its point; its ends move onto the new line.
void copyDirection(RegSide& f, RegSideDiag* sd, cv::Point2f d, float m, RegDiagnostics* diag) {
    f.dir = d;
    if (f.ends_valid) {
        // Each end is projected onto the new line through the unchanged point, so the span can
        // only shrink or stay the same.
        f.first = f.point + static_cast<float>(dot(f.first - f.point, d)) * d;
        f.last = f.point + static_cast<float>(dot(f.last - f.point, d)) * d;
        // Modules here use m, not the side's along pitch.
        f.modules = cv::norm(f.last - f.first) / m + 1.0;
    }
    if (diag) {
        diag->far_action = 1;
        diag->far_done = true;
    }
    if (sd) record_refined(*sd, f);
}

// Far-short-side correction of the rectangular symbol.
void correctFarShortSide(std::array<RegSide, 4>& sides, const StageInput& in, int recovered,
                         RegDiagnostics* diag) {
    const RegOptions* o = in.options;
    // A non-positive or tiny scale falls back to 1, so frame-pixel measures equal cell measures.
    float sx = o->scale_x > 1e-6f ? o->scale_x : 1.0f;
    float sy = o->scale_y > 1e-6f ? o->scale_y : 1.0f;
    // Rectangle side length in frame pixels: rect_dir (1, 0), rect_length 10 and scale_x 4 give
    // 40.
    auto frameLen = [&](const RegSide& s) {
        return std::hypot(s.rect_dir.x * sx, s.rect_dir.y * sy) * s.rect_length;
    };
    // The short finder side is the shorter one in frame pixels; on a tie l_side is taken.
    const int shortSide =
        frameLen(sides[in.l_next_side]) < frameLen(sides[in.l_side]) ? in.l_next_side : in.l_side;
    const int f = (shortSide + 2) % 4;
    if (diag) diag->far_side = f;
    // A side that recovery has just placed is not corrected again.
    if (recovered == f) return;
    const RegSide& sh = sides[shortSide];
    if (!sh.fitted) return;
    RegSide& far = sides[f];
    RegSideDiag* sd = diag ? &diag->sides[f] : nullptr;

    // The short side's direction is flipped below to agree with the far side, so the angle lies in
    // 0 to 90 degrees.
    cv::Point2f d = unitOrSelf(sh.dir);
    if (far.fitted) {
        if (dot(d, far.dir) < 0.0) d = -d;
        // Both directions are scaled into frame pixels before measuring the angle, because cells
        // may not be square in the frame.
        const cv::Point2f a = unitOrSelf(cv::Point2f(d.x * sx, d.y * sy));
        const cv::Point2f b = unitOrSelf(cv::Point2f(far.dir.x * sx, far.dir.y * sy));
        const double angle = std::acos(std::min(1.0, std::fabs(dot(a, b)))) * kDegPerRad;
        if (diag) {
            diag->far_angle = static_cast<float>(angle);
            diag->far_angle_valid = true;
        }
        // Within the gate the far side is already close enough and keeps its fitted line.
        if (o->pooled_gate_deg > 0.0f && angle <= o->pooled_gate_deg) return;
    }
    // Mode 1 never scans; an unfitted far side stays missing.
    if (o->far_short_dir == 1) {
        if (far.fitted) copyDirection(far, sd, d, in.m, diag);
        return;
    }

    cv::Point2f centre;
    float length;
    // Scan window: the fitted span (at least 2m), else the fitted point with the rectangle length,
    // else the rectangle edge's midpoint.
    if (far.fitted && far.ends_valid) {
        centre = far.point;
        length = std::max(static_cast<float>(cv::norm(far.last - far.first)), 2.0f * in.m);
    } else if (far.fitted) {
        centre = far.point;
        length = far.rect_length;
    } else {
        centre = far.mid;
        length = far.rect_length;
    }
    const Heatmap& hm = *in.heatmap;
    const float dv[2] = {d.x, d.y};
    LineScan scan;
    scan_line_profile(scan, plane(hm, 2), hm.height, hm.width, dv, centre.x, centre.y, length, in.m);
    // The scanned line must lie more than 2m from the short side, so the scan cannot settle on the
    // short side itself.
    if (scan.status == kScanFound && finite(scan.point) && finite(scan.dir) &&
        std::fabs(cross(sh.point - scan.point, scan.dir)) > 2.0 * in.m) {
        const bool wasFitted = far.fitted;
        adoptScan(far, scan, in.m);
        if (sd) record_refined(*sd, far);
        if (diag) {
            diag->far_action = wasFitted ? 2 : 3;
            diag->far_done = true;
        }
        return;
    }
    // When the scan fails, a fitted far side still takes the short side's direction.
    if (far.fitted) copyDirection(far, sd, d, in.m, diag);
}

}  // namespace

// Returns the mean of the (2*radius+1)-square window around the rounded point, clipped to the map;
// at (0, 0) with radius 1 only the 2x2 cells inside are averaged, divided by 4.
float window_mean(const float* p, int height, int width, int radius, float x, float y) {
    if (!p || !std::isfinite(x) || !std::isfinite(y)) return 0.0f;
    // Far outside the map the window is empty; keep the rounding in range.
    if (std::fabs(x) > 1e8f || std::fabs(y) > 1e8f) return 0.0f;
    const long cx = std::lround(x);
    const long cy = std::lround(y);
    const long x0 = std::max(0L, cx - radius);
    const long x1 = std::min(static_cast<long>(width) - 1, cx + radius);
    const long y0 = std::max(0L, cy - radius);
    const long y1 = std::min(static_cast<long>(height) - 1, cy + radius);
    if (x0 > x1 || y0 > y1) return 0.0f;
    double sum = 0.0;
    for (long yy = y0; yy <= y1; ++yy)
        for (long xx = x0; xx <= x1; ++xx) sum += p[yy * width + xx];
    return static_cast<float>(sum / static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1)));
}

void scan_line_profile(LineScan& out, const float* p, int height, int width, const float* direction,
                       float cx, float cy, float length, float pitch) {
    // Resetting first means every early return leaves clear fields and a non-found status.
    out = LineScan{};
    const float big = static_cast<float>(std::max(height, width));
    if (!p || height <= 0 || width <= 0 || !direction || !std::isfinite(cx) || !std::isfinite(cy) ||
        !std::isfinite(direction[0]) || !std::isfinite(direction[1]) || !std::isfinite(length) ||
        !std::isfinite(pitch)) {
        out.status = kScanInvalid;
        return;
    }
    cv::Point2f dir = unitOrSelf(cv::Point2f(direction[0], direction[1]));
    // Bounds on pitch, length and position keep K, S and the sample loops small and finite.
    if (pitch <= 0.001f || length <= 1.0f || std::fabs(cx) > 3.0f * big || std::fabs(cy) > 3.0f * big ||
        std::hypot(dir.x, dir.y) < 0.5 || pitch > 4.0f * big || length > 4.0f * big) {
        out.status = kScanInvalid;
        return;
    }
    // Half-range along the line, one pitch beyond each end of the expected length.
    const float G = length / 2.0f + pitch;
    // K offsets are tried on each side of the centre in steps along the normal: pitch 2 gives K =
    // 5.
    const int K = std::clamp(static_cast<int>(std::ceil(2.5f * pitch)), 2, 24);
    // S samples cover [-G, G]: length 20 and pitch 2 give G = 12 and S = 25, one cell apart.
    const int S = std::clamp(static_cast<int>(std::ceil(2.0f * G)) + 1, 12, 256);
    const cv::Point2f nrm(-dir.y, dir.x);
    const cv::Point2f centre(cx, cy);
    auto sPos = [&](int l) { return static_cast<float>(l) * 2.0f * G / static_cast<float>(S - 1) - G; };

    std::vector<double> score(2 * K + 1);
    double bestScore = -1.0;
    int best = 0;
    float bestMean = 0.0f, bestFrac = 0.0f;
    int bestAbove = 0;
    // Each offset j is a candidate line parallel to dir, shifted j along the normal.
    for (int j = -K; j <= K; ++j) {
        double sum = 0.0;
        int above = 0;
        for (int l = 0; l < S; ++l) {
            const cv::Point2f q = centre + sPos(l) * dir + static_cast<float>(j) * nrm;
            const float v = window_mean(p, height, width, 1, q.x, q.y);
            if (!std::isfinite(v)) {
                out.status = kScanInvalid;
                return;
            }
            sum += v;
            if (v > kLineOn) ++above;
        }
        const double mean = sum / S;
        const double frac = static_cast<double>(above) / S;
        // The fraction of samples above kLineOn adds a small bonus, so lines that are both
        // continuous and bright win.
        const double sc = mean + 0.1 * frac;
        score[j + K] = sc;
        // The comparison is strict, so on a tie the most negative offset is kept.
        if (sc > bestScore) {
            bestScore = sc;
            best = j;
            bestMean = static_cast<float>(mean);
            bestFrac = static_cast<float>(frac);
            bestAbove = above;
        }
    }
    out.offset = static_cast<float>(best);
    out.mean = bestMean;
    out.fraction = bestFrac;
    out.scanned = true;
    // Status 3: the best line is too faint or too sparse.
    if (bestMean < 0.1f || bestFrac < 0.12f || bestAbove < 6) {
        out.status = 3;
        return;
    }
    double otherMax = -1e300, otherSum = 0.0;
    int otherCount = 0;
    for (int j = -K; j <= K; ++j) {
        // Offsets within 2 of the best count as the same ridge; with K = 2 and the best at 0, none
        // remain and status 4 follows.
        if (std::abs(j - best) <= 2) continue;
        otherMax = std::max(otherMax, score[j + K]);
        otherSum += score[j + K];
        ++otherCount;
    }
    // Status 4: the best offset does not stand out from the rest, by its maximum or by its mean.
    if (otherCount == 0 || bestScore - otherMax < 0.005 || bestScore - otherSum / otherCount < 0.025) {
        out.status = 4;
        return;
    }
    // Status 5: the best lies at or next to the edge of the range, so the true line may lie beyond
    // it.
    if (std::abs(best) >= K - 1) {
        out.status = 5;
        return;
    }
    const cv::Point2f base = centre + static_cast<float>(best) * nrm;
    float least = 1e30f, greatest = -1e30f;
    int onLine = 0;
    // The line's extent is the span of samples above kLineOn along the chosen offset, gaps
    // included.
    for (int l = 0; l < S; ++l) {
        const float s = sPos(l);
        const cv::Point2f q = base + s * dir;
        if (window_mean(p, height, width, 1, q.x, q.y) > kLineOn) {
            ++onLine;
            least = std::min(least, s);
            greatest = std::max(greatest, s);
        }
    }
    out.on_line = onLine;
    out.extent_measured = true;
    if (onLine < 6 || greatest - least < 2.0f * pitch) {
        out.status = 3;
        return;
    }
    // t_min and t_max are measured along dir from base, the centre shifted by the best offset.
    out.point = base;
    out.dir = dir;
    out.t_min = least;
    out.t_max = greatest;
    out.status = kScanFound;
}

// Order matters: recovery scans along the refined finder direction, and the far-side correction
// reads the refined short side and skips the recovered one.
void refine_sides(std::array<RegSide, 4>& sides, const StageInput& in, RegDiagnostics* diag) {
    for (int k = 0; k < 4; ++k)
        if (sides[k].fitted) refineSide(sides[k], diag ? &diag->sides[k] : nullptr, *in.heatmap, in.m);
    const int recovered = recoverMissingSide(sides, in, diag);
    // The correction runs only for symbols whose two module counts differ, and only when options
    // ask for it; with null options it never runs.
    if (in.options && in.modules_a != in.modules_b && in.options->far_short_dir > 0)
        correctFarShortSide(sides, in, recovered, diag);
}

}  // namespace orvel::localizer::detail
