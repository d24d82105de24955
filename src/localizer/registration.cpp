#include "localizer/registration.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "localizer/detail/registration_detail.h"
#include "localizer/detail/spacing.h"

namespace orvel::localizer {
namespace {

using detail::RegSide;

// Above this many peaks the quadratic spacing statistics get slow; a real
// symbol has at most a few hundred dark modules.
constexpr size_t kMaxPeaks = 1200;
// The line fit tries every step-th point pair, step = b(b-1) / kPairStepDivisor
// for a band of b points: about 240 of its b(b-1)/2 pairs once the band is large,
// which keeps a long side of the rectangular symbol cheap.
constexpr size_t kPairStepDivisor = 480;
// Inlier distance of a candidate pair's line, in across pitches.
constexpr double kPairInlierPitches = 0.25;
constexpr float kDegPerRad = 180.0f / 3.1415927f;
constexpr double kCos30 = 0.8660254;

float angleDeg(cv::Point2f d) { return std::atan2(d.y, d.x) * kDegPerRad; }

double dot(cv::Point2f a, cv::Point2f b) {
    return static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y;
}

double cross(cv::Point2f a, cv::Point2f b) {
    return static_cast<double>(a.x) * b.y - static_cast<double>(a.y) * b.x;
}

cv::Point2f unitOrSelf(cv::Point2f v) {
    const double n = std::hypot(v.x, v.y);
    if (n <= 1e-9) return v;
    return {static_cast<float>(v.x / n), static_cast<float>(v.y / n)};
}

bool finite(cv::Point2f p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Median as the element at index k/2 of the ascending values.
float upperMedian(std::vector<float>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Principal direction of a 2x2 covariance; the axis of the larger eigenvalue.
cv::Point2f principalDir(double sxx, double syy, double sxy) {
    if (std::fabs(sxy) >= 1e-12) {
        const double lam = (sxx + syy) / 2.0 + std::sqrt((sxx - syy) * (sxx - syy) / 4.0 + sxy * sxy);
        const double dx = sxy;
        const double dy = lam - sxx;
        const double n = std::hypot(dx, dy);
        if (n > 1e-9) return {static_cast<float>(dx / n), static_cast<float>(dy / n)};
        return {static_cast<float>(dx), static_cast<float>(dy)};
    }
    return sxx >= syy ? cv::Point2f(1.0f, 0.0f) : cv::Point2f(0.0f, 1.0f);
}

struct Fit {
    cv::Point2f centroid;
    cv::Point2f dir;
};

// Centroid and principal direction of a point subset (double accumulation).
Fit fitLine(const std::vector<cv::Point2f>& pts, const std::vector<int>& idx) {
    double cx = 0.0, cy = 0.0;
    for (int i : idx) {
        cx += pts[i].x;
        cy += pts[i].y;
    }
    cx /= static_cast<double>(idx.size());
    cy /= static_cast<double>(idx.size());
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (int i : idx) {
        const double dx = pts[i].x - cx;
        const double dy = pts[i].y - cy;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const double k = 1.0 / static_cast<double>(idx.size());
    return {cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)),
            principalDir(sxx * k, syy * k, sxy * k)};
}

double perpDist(cv::Point2f p, cv::Point2f linePoint, cv::Point2f dir) {
    return std::fabs(cross(p - linePoint, dir));
}

// Nearest cell index of a coordinate, kept far from integer overflow; any
// coordinate beyond the clamp is off the map either way.
int roundCell(float v) {
    return static_cast<int>(std::lround(std::clamp(v, -1e6f, 1e6f)));
}

float channelValue(const Heatmap& hm, int channel, int x, int y) {
    if (x < 0 || y < 0 || x >= hm.width || y >= hm.height) return 0.0f;
    return hm.data[(static_cast<size_t>(channel) * hm.height + y) * hm.width + x];
}

bool hasChannels(const Heatmap& hm, int n) {
    return hm.channels >= n && hm.width > 0 && hm.height > 0 &&
           hm.data.size() >= static_cast<size_t>(hm.channels) * hm.width * hm.height;
}

// Mean of one channel over the 5 x 5 window round (x, y), clipped to the map.
double window5(const Heatmap& hm, int channel, int x, int y) {
    double sum = 0.0;
    int count = 0;
    for (int yy = std::max(0, y - 2); yy <= std::min(hm.height - 1, y + 2); ++yy)
        for (int xx = std::max(0, x - 2); xx <= std::min(hm.width - 1, x + 2); ++xx) {
            sum += channelValue(hm, channel, xx, yy);
            ++count;
        }
    return count > 0 ? sum / count : 0.0;
}

// Keeps the kMaxPeaks peaks of highest channel-0 value, in their given order.
void keepStrongest(std::vector<cv::Point2f>& pts, const Heatmap& hm) {
    const bool readable = hasChannels(hm, 1);
    std::vector<float> value(pts.size(), 0.0f);
    if (readable) {
        for (size_t i = 0; i < pts.size(); ++i) {
            const int x = std::clamp(roundCell(pts[i].x), 0, hm.width - 1);
            const int y = std::clamp(roundCell(pts[i].y), 0, hm.height - 1);
            value[i] = channelValue(hm, 0, x, y);
        }
    }
    std::vector<size_t> order(pts.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::nth_element(order.begin(), order.begin() + kMaxPeaks, order.end(),
                     [&](size_t a, size_t b) { return value[a] > value[b] || (value[a] == value[b] && a < b); });
    order.resize(kMaxPeaks);
    std::sort(order.begin(), order.end());
    std::vector<cv::Point2f> kept;
    kept.reserve(kMaxPeaks);
    for (size_t i : order) kept.push_back(pts[i]);
    pts.swap(kept);
}

std::array<cv::Point2f, 4> growQuad(const std::array<cv::Point2f, 4>& q, float ha, float hb) {
    const cv::Point2f e01 = unitOrSelf(q[1] - q[0]);
    const cv::Point2f e32 = unitOrSelf(q[2] - q[3]);
    const cv::Point2f e03 = unitOrSelf(q[3] - q[0]);
    const cv::Point2f e12 = unitOrSelf(q[2] - q[1]);
    return {q[0] - ha * e01 - hb * e03, q[1] + ha * e01 - hb * e12, q[2] + ha * e32 + hb * e12,
            q[3] - ha * e32 + hb * e03};
}

int nearestIndex(const std::array<cv::Point2f, 4>& q, cv::Point2f p) {
    int best = 0;
    double bd = 1e300;
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f d = q[i] - p;
        const double d2 = dot(d, d);
        if (d2 < bd) {
            bd = d2;
            best = i;
        }
    }
    return best;
}

}  // namespace

namespace detail {

std::array<cv::Point2f, 4> order_quad(const std::array<cv::Point2f, 4>& pts) {
    double cx = 0.0, cy = 0.0;
    for (const auto& p : pts) {
        cx += p.x;
        cy += p.y;
    }
    cx /= 4.0;
    cy /= 4.0;
    std::array<int, 4> idx{0, 1, 2, 3};
    std::array<double, 4> ang{};
    for (int i = 0; i < 4; ++i) ang[i] = std::atan2(pts[i].y - cy, pts[i].x - cx);
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return ang[a] < ang[b]; });
    int start = 0;
    double best = 1e300;
    for (int k = 0; k < 4; ++k) {
        const auto& p = pts[idx[k]];
        const double d2 = static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y;
        if (d2 < best) {
            best = d2;
            start = k;
        }
    }
    std::array<cv::Point2f, 4> out{};
    for (int k = 0; k < 4; ++k) out[k] = pts[idx[(start + k) % 4]];
    return out;
}

std::pair<float, float> outline_half_pitches(const std::array<RegSide, 4>& sides,
                                             const std::array<cv::Point2f, 4>& q, float m) {
    const cv::Point2f e = unitOrSelf(q[1] - q[0]);
    double sumA = 0.0, sumB = 0.0;
    int cntA = 0, cntB = 0;
    for (const auto& s : sides) {
        if (!s.fitted || !(s.along_pitch > 0.001f)) continue;
        const double p = s.role == 2 ? s.along_pitch * 0.5 : s.along_pitch;
        if (std::fabs(dot(s.dir, e)) >= 0.7071) {
            sumA += p;
            ++cntA;
        } else {
            sumB += p;
            ++cntB;
        }
    }
    // A direction with no measured side keeps half the working pitch.
    const float ha = cntA > 0 ? static_cast<float>(sumA / cntA / 2.0) : m / 2.0f;
    const float hb = cntB > 0 ? static_cast<float>(sumB / cntB / 2.0) : m / 2.0f;
    return {ha, hb};
}

size_t line_fit_pair_step(size_t band_count) {
    if (band_count < 2) return 1;
    return std::max<size_t>(1, band_count * (band_count - 1) / kPairStepDivisor);
}

void record_refined(RegSideDiag& d, const RegSide& s) {
    d.refined = true;
    d.refined_point = s.point;
    d.refined_dir = s.dir;
    d.refined_first = s.first;
    d.refined_last = s.last;
    d.refined_span = static_cast<float>(std::fabs(dot(s.last - s.first, s.dir)));
    d.refined_angle = angleDeg(s.dir);
    d.role = s.role;
}

}  // namespace detail

std::optional<cv::Point2f> intersect_lines(cv::Point2f p, cv::Point2f d, cv::Point2f q,
                                           cv::Point2f e) {
    const double det = static_cast<double>(d.y) * e.x - static_cast<double>(e.y) * d.x;
    if (!(std::fabs(det) >= 1e-6)) return std::nullopt;
    const double t = ((static_cast<double>(q.x) - p.x) * (-static_cast<double>(e.y)) +
                      static_cast<double>(e.x) * (static_cast<double>(q.y) - p.y)) /
                     det;
    return cv::Point2f(static_cast<float>(p.x + t * d.x), static_cast<float>(p.y + t * d.y));
}

namespace {

// The state of one register_lines call, filled step by step.
struct RegPass {
    RegPass(const Heatmap& h, RegDiagnostics* d, RegGeometrySeed* s, const RegOptions* o)
        : hm(h), diag(d), seed(s), opt(o) {}

    const Heatmap& hm;
    RegDiagnostics* diag;
    RegGeometrySeed* seed;
    const RegOptions* opt;
    bool sidePitch = false;   // measure the pitch along each side
    bool axisPitch = false;   // separate pitches along the two rectangle axes
    bool boxTrim = false;     // side bands stop at the rectangle's corners

    std::vector<cv::Point2f> pts;  // the finite peaks, at most kMaxPeaks
    int n = 0;
    float m = 0.0f;                // working pitch
    cv::RotatedRect rr;            // the peaks' bounding rectangle and its axes
    cv::Point2f u, v;
    float pitchU = 0.0f;           // spacing along each axis
    float pitchV = 0.0f;
    std::array<RegSide, 4> sides{};
    bool lineChannels = false;     // the map has the finder and timing line channels
    int lSide = 0;                 // the finder L: side lSide and the next
    int lNext = 1;
    std::array<cv::Point2f, 4> corner{};  // corner k between sides k-1 and k
};

// A non-finite peak has no place on any line and would poison the sorts
// below, so it is not used; past kMaxPeaks only the strongest are.
bool takeUsablePeaks(RegPass& p, const std::vector<cv::Point2f>& peaksIn) {
    p.pts.reserve(peaksIn.size());
    for (const auto& pt : peaksIn)
        if (finite(pt)) p.pts.push_back(pt);
    if (p.diag) {
        p.diag->n_peaks = static_cast<int>(peaksIn.size());
        p.diag->n_used = static_cast<int>(p.pts.size());
    }
    if (p.pts.size() < 8) {
        if (p.diag) p.diag->status = reg_status::kFewPeaks;
        return false;
    }
    if (p.pts.size() > kMaxPeaks) {
        keepStrongest(p.pts, p.hm);
        if (p.diag) p.diag->n_used = static_cast<int>(p.pts.size());
    }
    p.n = static_cast<int>(p.pts.size());
    return true;
}

// Upper median of the values below 1e29 (the unset ones); 0 when there are none.
float axisMedian(const std::vector<float>& near) {
    std::vector<float> vals;
    for (float x : near)
        if (x < 1e29f) vals.push_back(x);
    return vals.empty() ? 0.0f : upperMedian(vals);
}

// Working pitch from nearest-neighbour distances, the rectangle axes, then the
// spacing statistics over all ordered pairs (each unordered pair counted
// twice): the pitch of neighbours along an axis, and per axis.
bool measureSpacing(RegPass& p) {
    p.m = static_cast<float>(detail::nearestNeighbourMedian(p.pts));
    if (!(p.m > 0.001f)) {
        if (p.diag) p.diag->status = reg_status::kNoSpacing;
        return false;
    }
    p.rr = cv::minAreaRect(p.pts);
    const float a = p.rr.angle * 3.1415927f / 180.0f;
    p.u = cv::Point2f(std::cos(a), std::sin(a));
    p.v = cv::Point2f(-std::sin(a), std::cos(a));

    const float m = p.m;
    const int n = p.n;
    const bool wantAxes = p.diag || p.seed || p.axisPitch;
    std::vector<float> nearU(n, 1e30f), nearV(n, 1e30f);
    std::vector<float> majors;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const cv::Point2f d = p.pts[j] - p.pts[i];
            const float A = static_cast<float>(std::fabs(dot(d, p.u)));
            const float B = static_cast<float>(std::fabs(dot(d, p.v)));
            if (wantAxes) {
                if (A > 0.001f && B < 0.35f * m) {
                    nearU[i] = std::min(nearU[i], A);
                    nearU[j] = std::min(nearU[j], A);
                }
                if (B > 0.001f && A < 0.35f * m) {
                    nearV[i] = std::min(nearV[i], B);
                    nearV[j] = std::min(nearV[j], B);
                }
            }
            const float len = static_cast<float>(cv::norm(d));
            if (len > 0.55f * m && len < 1.5f * m) {
                const float major = std::max(A, B);
                const float minor = std::min(A, B);
                if (minor < 0.35f * std::max(major, 1e-6f)) {
                    majors.push_back(major);
                    majors.push_back(major);
                }
            }
        }
    p.pitchU = wantAxes ? axisMedian(nearU) : 0.0f;
    p.pitchV = wantAxes ? axisMedian(nearV) : 0.0f;
    if (majors.size() >= 4) p.m = upperMedian(majors);
    if (p.diag) {
        p.diag->pitch = p.m;
        p.diag->pitch_u = p.pitchU;
        p.diag->pitch_v = p.pitchV;
        p.diag->axis_u = p.u;
        p.diag->axis_v = p.v;
        p.diag->half_pitch = p.m / 2.0f;
    }
    if (p.seed) {
        p.seed->pitch = p.m;
        p.seed->pitch_u = p.pitchU;
        p.seed->pitch_v = p.pitchV;
        p.seed->axis_u = p.u;
        p.seed->axis_v = p.v;
    }
    return true;
}

// The pair of band points whose line gathers the most band points; the
// inliers of that line, or a count below 2 when no pair runs along the side.
int bestPairLine(const std::vector<cv::Point2f>& pts, const std::vector<int>& band, cv::Point2f dir,
                 double across, std::vector<int>& bestInliers) {
    // Pairs are scored with a quarter pitch: with half a pitch, a line running
    // diagonally across two adjacent module rows holds points of both and
    // outscores the true border row whenever the inner row is dense.
    const double pairTol = across * kPairInlierPitches;
    const size_t b = band.size();
    const size_t step = detail::line_fit_pair_step(b);
    size_t counter = 0;
    int bestCount = -1;
    std::vector<int> inl;
    for (size_t i = 0; i < b; ++i)
        for (size_t j = i + 1; j < b; ++j) {
            if (counter++ % step != 0) continue;
            const cv::Point2f pd = pts[band[j]] - pts[band[i]];
            const double pl = std::hypot(pd.x, pd.y);
            if (!(pl >= 1e-6)) continue;
            const cv::Point2f pdir(static_cast<float>(pd.x / pl), static_cast<float>(pd.y / pl));
            if (std::fabs(dot(pdir, dir)) < kCos30) continue;
            inl.clear();
            for (int idx : band)
                if (perpDist(pts[idx], pts[band[i]], pdir) < pairTol) inl.push_back(idx);
            if (static_cast<int>(inl.size()) > bestCount) {
                bestCount = static_cast<int>(inl.size());
                bestInliers = inl;
            }
        }
    return bestCount;
}

// The side's line through its points: centroid, ends, span, modules, density,
// and with side pitches the median gap between neighbours along it.
void placeSideOnPoints(RegPass& p, RegSide& s, const std::vector<int>& linePts, cv::Point2f dir) {
    const std::vector<cv::Point2f>& pts = p.pts;
    cv::Point2f cen(0, 0);
    {
        double sx = 0.0, sy = 0.0;
        for (int idx : linePts) {
            sx += pts[idx].x;
            sy += pts[idx].y;
        }
        cen = cv::Point2f(static_cast<float>(sx / linePts.size()), static_cast<float>(sy / linePts.size()));
    }
    std::vector<std::pair<double, int>> proj;
    proj.reserve(linePts.size());
    for (int idx : linePts) proj.emplace_back(dot(pts[idx], dir), idx);
    std::sort(proj.begin(), proj.end());
    s.point = cen;
    s.dir = dir;
    s.fit_dir = dir;
    s.first = pts[proj.front().second];
    s.last = pts[proj.back().second];
    s.ends_valid = true;
    s.span = static_cast<float>(proj.back().first - proj.front().first);
    s.modules = s.span / s.along_pitch + 1.0;
    s.density = s.modules > 0.5 ? static_cast<double>(linePts.size()) / s.modules : 0.0;
    s.fitted = true;
    if (p.sidePitch && linePts.size() >= 4) {
        std::vector<float> gaps;
        for (size_t i = 1; i < proj.size(); ++i) {
            const double g = proj[i].first - proj[i - 1].first;
            if (g > 0.001) gaps.push_back(static_cast<float>(g));
        }
        if (gaps.size() >= 3) {
            const float g = upperMedian(gaps);
            if (g > 0.35f * p.m && g < 3.0f * p.m) s.along_pitch = g;
        }
    }
}

// One side of the bounding rectangle: its band of peaks, the robust line fit
// and the points on the fitted line.
void fitSide(RegPass& p, int k, const cv::Point2f (&rc)[4]) {
    RegSide& s = p.sides[k];
    RegSideDiag* sd = p.diag ? &p.diag->sides[k] : nullptr;
    const cv::Point2f c0 = rc[k];
    const cv::Point2f c1 = rc[(k + 1) % 4];
    const cv::Point2f edge = c1 - c0;
    const float length = static_cast<float>(cv::norm(edge));
    s.rect_length = length;
    s.mid = (c0 + c1) * 0.5f;
    if (sd) {
        sd->rect_length = length;
        sd->rect_angle = angleDeg(edge);
    }
    if (!(length >= 1e-6f)) {
        if (sd) sd->status = reg_status::kSideDegenerate;
        return;
    }
    const cv::Point2f dir = edge * (1.0f / length);
    s.rect_dir = dir;
    float along = p.m;
    float across = p.m;
    if (p.axisPitch) {
        const bool alongU = std::fabs(dot(dir, p.u)) >= std::fabs(dot(dir, p.v));
        along = alongU ? p.pitchU : p.pitchV;
        across = alongU ? p.pitchV : p.pitchU;
        if (along <= 0.001f) along = p.m;
        if (across <= 0.001f) across = p.m;
    }
    s.along_pitch = along;
    s.across_pitch = across;

    // The band: peaks within 1.2 across pitches of the side, along its length
    // and half a module beyond either end unless the box trims it.
    const float e = p.boxTrim ? 0.0f : 0.5f * along;
    std::vector<int> band;
    for (int i = 0; i < p.n; ++i) {
        const cv::Point2f r = p.pts[i] - c0;
        const double t = dot(r, dir);
        if (std::fabs(cross(r, dir)) < 1.2 * across && t > -e && t < length + e) band.push_back(i);
    }
    s.band_count = static_cast<int>(band.size());
    if (sd) {
        sd->band_count = s.band_count;
        sd->along_pitch = along;
        sd->across_pitch = across;
    }
    if (band.size() < 3) {
        if (sd) sd->status = reg_status::kSideFewBand;
        return;
    }

    std::vector<int> bestInliers;
    const int bestCount = bestPairLine(p.pts, band, dir, across, bestInliers);
    if (bestCount < 2) {
        if (sd) sd->status = reg_status::kSideNoFit;
        return;
    }
    Fit fit = fitLine(p.pts, bestInliers);
    if (std::fabs(dot(fit.dir, dir)) < kCos30) fit.dir = dir;

    // The points on the fitted line, within half an across pitch.
    const double tol = across / 2.0;
    std::vector<int> linePts;
    for (int idx : band)
        if (perpDist(p.pts[idx], fit.centroid, fit.dir) < tol) linePts.push_back(idx);
    if (linePts.size() <= 2) linePts = bestInliers;
    if (linePts.size() < 2) {
        if (sd) sd->status = reg_status::kSideFewLine;
        return;
    }
    placeSideOnPoints(p, s, linePts, fit.dir);
    if (sd) {
        sd->status = reg_status::kSideFitted;
        sd->inliers = bestCount;
        sd->span = s.span;
        sd->fit_angle = angleDeg(s.dir);
        sd->density = static_cast<float>(s.density);
        sd->along_pitch = s.along_pitch;
        sd->first = s.first;
        sd->last = s.last;
        sd->line = {s.point.x, s.point.y, s.dir.x, s.dir.y};
    }
}

// Finder (channel 1) and timing (channel 2) line evidence along each side.
void measureLineChannels(RegPass& p) {
    for (auto& s : p.sides) {
        if (!s.ends_valid) continue;
        const long N = std::max(3L, std::lround(s.modules));
        double s1 = 0.0, s2 = 0.0;
        for (long k = 0; k <= N; ++k) {
            const float t = static_cast<float>(k) / static_cast<float>(N);
            const cv::Point2f pt = (1.0f - t) * s.first + t * s.last;
            const int x = roundCell(pt.x);
            const int y = roundCell(pt.y);
            s1 += window5(p.hm, 1, x, y);
            s2 += window5(p.hm, 2, x, y);
        }
        s.ch1_mean = s1 / static_cast<double>(N + 1);
        s.ch2_mean = s2 / static_cast<double>(N + 1);
    }
}

// The finder L: the corner whose two sides show the most finder evidence
// (line channels, else the denser sides). Fitted sides get their roles.
void chooseFinderL(RegPass& p) {
    double bestScore = -1e30;
    for (int k = 0; k < 4; ++k) {
        auto term = [&](const RegSide& s) {
            if (!s.fitted) return 0.0;
            return p.lineChannels ? s.ch1_mean - s.ch2_mean : s.density;
        };
        const double score = term(p.sides[k]) + term(p.sides[(k + 1) % 4]);
        if (score > bestScore) {
            bestScore = score;
            p.lSide = k;
        }
    }
    p.lNext = (p.lSide + 1) % 4;
    for (int k = 0; k < 4; ++k) {
        p.sides[k].role = !p.sides[k].fitted ? 0 : (k == p.lSide || k == p.lNext) ? 1 : 2;
        if (p.diag) p.diag->sides[k].role = p.sides[k].role;
    }
    if (p.diag) {
        p.diag->l_side = p.lSide;
        p.diag->l_next_side = p.lNext;
    }
}

// What the relaxed decoder needs of the two finder arms.
void recordSeedArms(RegPass& p) {
    RegGeometrySeed& seed = *p.seed;
    seed.l_side = p.lSide;
    seed.l_next_side = p.lNext;
    auto arm = [&](int k) {
        RegArm r;
        r.side = k;
        r.fitted = p.sides[k].fitted;
        if (r.fitted) {
            r.fit_dir = p.sides[k].fit_dir;
            r.span = p.sides[k].span;
        }
        r.rect_dir = p.sides[k].rect_dir;
        r.rect_length = p.sides[k].rect_length;
        return r;
    };
    seed.arm_a = arm(p.lSide);
    seed.arm_b = arm(p.lNext);
    seed.ok = p.sides[p.lSide].role == 1 && p.sides[p.lNext].role == 1;
}

// Across pitch from the neighbours' along pitches; a timing side's points sit
// two modules apart, so its measure is halved.
void acrossFromNeighbours(RegPass& p) {
    std::array<float, 4> across{};
    for (int k = 0; k < 4; ++k) {
        double sum = 0.0;
        int cnt = 0;
        for (int nb : {(k + 3) % 4, (k + 1) % 4}) {
            const RegSide& o = p.sides[nb];
            float val = o.fitted ? o.along_pitch : 0.0f;
            if (o.role == 2 && val > 0.001f) val *= 0.5f;
            if (val > 0.001f) {
                sum += val;
                ++cnt;
            }
        }
        across[k] = cnt > 0 ? static_cast<float>(sum / cnt) : p.sides[k].across_pitch;
    }
    for (int k = 0; k < 4; ++k) {
        p.sides[k].across_pitch = across[k];
        if (p.diag) p.diag->sides[k].across_pitch = across[k];
    }
}

// Corner k between sides k-1 and k; false when a side is missing or two
// adjacent sides do not meet.
bool intersectCorners(RegPass& p) {
    for (int k = 0; k < 4; ++k) {
        const int s0 = (k + 3) % 4;
        const int s1 = k;
        for (int sIdx : {s0, s1}) {
            if (!p.sides[sIdx].fitted) {
                if (p.diag) {
                    p.diag->status = reg_status::kSideMissing;
                    p.diag->missing_side = sIdx;
                }
                return false;
            }
        }
        const auto x = intersect_lines(p.sides[s0].point, p.sides[s0].dir, p.sides[s1].point, p.sides[s1].dir);
        if (!x) {
            if (p.diag) p.diag->status = reg_status::kNoCorner;
            return false;
        }
        p.corner[k] = *x;
    }
    if (p.diag) {
        p.diag->quad_fitted = detail::order_quad(p.corner);
        p.diag->quad_fitted_outer = growQuad(p.diag->quad_fitted, p.m / 2.0f, p.m / 2.0f);
    }
    return true;
}

// A corner between two timing sides that fall well short of their opposite
// finder sides is poorly placed; complete the parallelogram instead.
void completeFarCorner(RegPass& p) {
    const auto& sides = p.sides;
    auto& corner = p.corner;
    for (int c = 0; c < 4; ++c) {
        const int prev = (c + 3) % 4;
        if (sides[prev].role != 2 || sides[c].role != 2) continue;
        auto ratio = [&](int num, int den) {
            const double d = sides[den].modules;
            return d <= 0.5 ? 0.0 : sides[num].modules / d;
        };
        const double coverage = std::min(std::min(1.0, ratio(prev, (c + 1) % 4)), ratio(c, (c + 2) % 4));
        const bool moved = coverage < 0.5;
        if (moved) corner[c] = corner[(c + 1) % 4] + corner[prev] - corner[(c + 2) % 4];
        if (p.diag) {
            p.diag->far_corner = c;
            p.diag->far_corner_coverage = static_cast<float>(coverage);
            p.diag->far_corner_moved = moved;
            p.diag->far_corner_index = nearestIndex(detail::order_quad(corner), corner[c]);
        }
        break;
    }
}

// The outline: the corner quad grown by half a module to the symbol's outer
// edge, its L corner and module counts. False when it cannot be drawn.
bool outline(RegPass& p, RegResult& res, int modules_a, int modules_b) {
    const std::array<cv::Point2f, 4> q = detail::order_quad(p.corner);
    if (p.diag) p.diag->quad_corners = q;
    res.l_corner = nearestIndex(q, p.corner[p.lNext]);
    const float m = p.m;
    const auto [ha, hb] =
        p.sidePitch ? detail::outline_half_pitches(p.sides, q, m) : std::pair{m / 2.0f, m / 2.0f};
    res.quad = growQuad(q, ha, hb);
    if (p.diag) {
        p.diag->half_pitch = (ha + hb) / 2.0f;
        p.diag->quad_out = res.quad;
    }
    const double l01 = (cv::norm(res.quad[1] - res.quad[0]) + cv::norm(res.quad[2] - res.quad[3])) / 2.0;
    const double l03 = (cv::norm(res.quad[3] - res.quad[0]) + cv::norm(res.quad[2] - res.quad[1])) / 2.0;
    const int big = std::max(modules_a, modules_b);
    const int small = std::min(modules_a, modules_b);
    res.cols = l01 >= l03 ? big : small;
    res.rows = l01 >= l03 ? small : big;
    for (const auto& pt : res.quad) {
        if (!finite(pt)) {
            // Never hand out an outline that cannot be drawn or warped.
            if (p.diag) p.diag->status = reg_status::kNoCorner;
            res.l_corner = -1;
            return false;
        }
    }
    return true;
}

}  // namespace

RegResult register_lines(const std::vector<cv::Point2f>& peaksIn, int modules_a, int modules_b,
                         const Heatmap& hm, RegDiagnostics* diag, const RegOptions* opt,
                         RegGeometrySeed* seed) {
    RegResult res;
    if (diag) *diag = RegDiagnostics{};
    if (seed) *seed = RegGeometrySeed{};
    RegPass p(hm, diag, seed, opt);
    p.sidePitch = opt && opt->side_pitch != 0;
    p.axisPitch = opt && opt->axis_pitch != 0;
    p.boxTrim = opt && opt->box_trim;

    if (!takeUsablePeaks(p, peaksIn)) return res;
    if (!measureSpacing(p)) return res;

    cv::Point2f rc[4];
    p.rr.points(rc);
    for (int k = 0; k < 4; ++k) fitSide(p, k, rc);

    p.lineChannels = hasChannels(hm, 3);
    if (p.lineChannels) measureLineChannels(p);
    chooseFinderL(p);
    if (seed) recordSeedArms(p);
    if (p.sidePitch) acrossFromNeighbours(p);
    if (p.lineChannels) {
        detail::StageInput in;
        in.heatmap = &hm;
        in.options = opt;
        in.modules_a = modules_a;
        in.modules_b = modules_b;
        in.m = p.m;
        in.l_side = p.lSide;
        in.l_next_side = p.lNext;
        detail::refine_sides(p.sides, in, diag);
    }

    if (!intersectCorners(p)) return res;
    completeFarCorner(p);
    if (!outline(p, res, modules_a, modules_b)) return res;
    res.ok = true;
    return res;
}

FrameSeed toFrameSeed(const RegGeometrySeed& seed, const HeatmapMap& map) {
    FrameSeed out;
    if (!seed.ok) return out;
    // A map without a frame side has no scale; its lengths come out 0, which
    // callers already treat as "no usable pitch".
    const float fs = map.frame_side;
    const float sx = fs > 0.0f ? map.stride * map.crop_width / fs : 0.0f;
    const float sy = fs > 0.0f ? map.stride * map.crop_height / fs : 0.0f;
    auto scaledLen = [&](cv::Point2f d) { return static_cast<float>(std::hypot(d.x * sx, d.y * sy)); };
    const float la = scaledLen(seed.arm_a.rect_dir) * seed.arm_a.rect_length;
    const float lb = scaledLen(seed.arm_b.rect_dir) * seed.arm_b.rect_length;
    const bool aLong = la >= lb;
    const RegArm& lg = aLong ? seed.arm_a : seed.arm_b;
    const RegArm& sh = aLong ? seed.arm_b : seed.arm_a;
    out.long_side = lg.side;
    out.short_side = sh.side;
    out.long_length = aLong ? la : lb;
    out.short_length = aLong ? lb : la;
    out.long_fitted = lg.fitted;
    out.short_fitted = sh.fitted;
    auto arm = [&](const RegArm& r, float& angle, float& span) {
        if (!r.fitted) return;
        cv::Point2f w(r.fit_dir.x * sx, r.fit_dir.y * sy);
        const float s = static_cast<float>(std::hypot(w.x, w.y));
        if (s > 1e-9f) w *= 1.0f / s;
        angle = angleDeg(w);
        span = r.span * s;
    };
    arm(lg, out.long_angle, out.long_span);
    arm(sh, out.short_angle, out.short_span);
    const bool uAlongLong = std::fabs(dot(seed.axis_u, lg.rect_dir)) >= std::fabs(dot(seed.axis_v, lg.rect_dir));
    const float pu = scaledLen(seed.axis_u) * seed.pitch_u;
    const float pv = scaledLen(seed.axis_v) * seed.pitch_v;
    out.long_pitch = uAlongLong ? pu : pv;
    out.short_pitch = uAlongLong ? pv : pu;
    out.ok = true;
    return out;
}

}  // namespace orvel::localizer
