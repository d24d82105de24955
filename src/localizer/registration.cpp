#include "localizer/registration.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "localizer/detail/registration_detail.h"

namespace orvel::localizer {
namespace {

using detail::RegSide;

// Above this many peaks the quadratic spacing statistics get slow; a real
// symbol has at most a few hundred dark modules.
constexpr size_t kMaxPeaks = 1200;
// The line fit tries about this many point pairs per side (b(b-1)/2 pairs / step).
constexpr int kPairBudget = 480;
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

RegResult register_lines(const std::vector<cv::Point2f>& peaksIn, int modules_a, int modules_b,
                         const Heatmap& hm, RegDiagnostics* diag, const RegOptions* opt,
                         RegGeometrySeed* seed) {
    RegResult res;
    if (diag) *diag = RegDiagnostics{};
    if (seed) *seed = RegGeometrySeed{};
    const bool sidePitch = opt && opt->side_pitch != 0;
    const bool axisPitch = opt && opt->axis_pitch != 0;
    const bool boxTrim = opt && opt->box_trim;

    // 1. Peaks. A non-finite peak has no place on any line and would poison the
    // sorts below, so it is not used.
    std::vector<cv::Point2f> pts;
    pts.reserve(peaksIn.size());
    for (const auto& p : peaksIn)
        if (finite(p)) pts.push_back(p);
    if (diag) {
        diag->n_peaks = static_cast<int>(peaksIn.size());
        diag->n_used = static_cast<int>(pts.size());
    }
    if (pts.size() < 8) {
        if (diag) diag->status = 1;
        return res;
    }
    // 2. Cap.
    if (pts.size() > kMaxPeaks) {
        keepStrongest(pts, hm);
        if (diag) diag->n_used = static_cast<int>(pts.size());
    }
    const int n = static_cast<int>(pts.size());

    // 3. Working pitch from nearest-neighbour distances, and the rectangle axes.
    std::vector<float> nn(n, std::numeric_limits<float>::infinity());
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const float d = static_cast<float>(cv::norm(pts[j] - pts[i]));
            nn[i] = std::min(nn[i], d);
            nn[j] = std::min(nn[j], d);
        }
    float m = upperMedian(nn);
    if (!(m > 0.001f)) {
        if (diag) diag->status = 2;
        return res;
    }
    const cv::RotatedRect rr = cv::minAreaRect(pts);
    const float a = rr.angle * 3.1415927f / 180.0f;
    const cv::Point2f u(std::cos(a), std::sin(a));
    const cv::Point2f v(-std::sin(a), std::cos(a));

    // 4. Spacing statistics over all ordered pairs (each unordered pair counted twice).
    const bool wantAxes = diag || seed || axisPitch;
    std::vector<float> nearU(n, 1e30f), nearV(n, 1e30f);
    std::vector<float> majors;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const cv::Point2f d = pts[j] - pts[i];
            const float A = static_cast<float>(std::fabs(dot(d, u)));
            const float B = static_cast<float>(std::fabs(dot(d, v)));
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
    auto axisMedian = [](const std::vector<float>& near) {
        std::vector<float> vals;
        for (float x : near)
            if (x < 1e29f) vals.push_back(x);
        return vals.empty() ? 0.0f : upperMedian(vals);
    };
    const float pitchU = wantAxes ? axisMedian(nearU) : 0.0f;
    const float pitchV = wantAxes ? axisMedian(nearV) : 0.0f;
    if (majors.size() >= 4) m = upperMedian(majors);
    if (diag) {
        diag->pitch = m;
        diag->pitch_u = pitchU;
        diag->pitch_v = pitchV;
        diag->axis_u = u;
        diag->axis_v = v;
        diag->half_pitch = m / 2.0f;
    }
    if (seed) {
        seed->pitch = m;
        seed->pitch_u = pitchU;
        seed->pitch_v = pitchV;
        seed->axis_u = u;
        seed->axis_v = v;
    }

    // 5-8. Sides of the rectangle, their bands and robust line fits.
    cv::Point2f rc[4];
    rr.points(rc);
    std::array<RegSide, 4> sides{};
    for (int k = 0; k < 4; ++k) {
        RegSide& s = sides[k];
        RegSideDiag* sd = diag ? &diag->sides[k] : nullptr;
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
            if (sd) sd->status = 1;
            continue;
        }
        const cv::Point2f dir = edge * (1.0f / length);
        s.rect_dir = dir;
        float along = m;
        float across = m;
        if (axisPitch) {
            const bool alongU = std::fabs(dot(dir, u)) >= std::fabs(dot(dir, v));
            along = alongU ? pitchU : pitchV;
            across = alongU ? pitchV : pitchU;
            if (along <= 0.001f) along = m;
            if (across <= 0.001f) across = m;
        }
        s.along_pitch = along;
        s.across_pitch = across;

        // 6. Band.
        const float e = boxTrim ? 0.0f : 0.5f * along;
        std::vector<int> band;
        for (int i = 0; i < n; ++i) {
            const cv::Point2f r = pts[i] - c0;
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
            if (sd) sd->status = 2;
            continue;
        }

        // 7. Robust fit: the pair whose line gathers the most band points.
        const double tol = across / 2.0;
        // Pairs are scored with a quarter pitch: with half a pitch, a line running
        // diagonally across two adjacent module rows holds points of both and
        // outscores the true border row whenever the inner row is dense.
        const double pairTol = across * kPairInlierPitches;
        const size_t b = band.size();
        const size_t step = std::max<size_t>(1, b * (b - 1) / 2 / kPairBudget);
        size_t counter = 0;
        int bestCount = -1;
        std::vector<int> bestInliers;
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
        if (bestCount < 2) {
            if (sd) sd->status = 3;
            continue;
        }
        Fit fit = fitLine(pts, bestInliers);
        if (std::fabs(dot(fit.dir, dir)) < kCos30) fit.dir = dir;

        // 8. Points on the fitted line.
        std::vector<int> linePts;
        for (int idx : band)
            if (perpDist(pts[idx], fit.centroid, fit.dir) < tol) linePts.push_back(idx);
        if (linePts.size() <= 2) linePts = bestInliers;
        if (linePts.size() < 2) {
            if (sd) sd->status = 4;
            continue;
        }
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
        for (int idx : linePts) proj.emplace_back(dot(pts[idx], fit.dir), idx);
        std::sort(proj.begin(), proj.end());
        s.point = cen;
        s.dir = fit.dir;
        s.fit_dir = fit.dir;
        s.first = pts[proj.front().second];
        s.last = pts[proj.back().second];
        s.ends_valid = true;
        s.span = static_cast<float>(proj.back().first - proj.front().first);
        s.modules = s.span / along + 1.0;
        s.density = s.modules > 0.5 ? static_cast<double>(linePts.size()) / s.modules : 0.0;
        s.fitted = true;
        if (sidePitch && linePts.size() >= 4) {
            std::vector<float> gaps;
            for (size_t i = 1; i < proj.size(); ++i) {
                const double g = proj[i].first - proj[i - 1].first;
                if (g > 0.001) gaps.push_back(static_cast<float>(g));
            }
            if (gaps.size() >= 3) {
                const float g = upperMedian(gaps);
                if (g > 0.35f * m && g < 3.0f * m) s.along_pitch = g;
            }
        }
        if (sd) {
            sd->status = 0;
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

    // 9. Line-channel evidence along each side.
    const bool lineChannels = hasChannels(hm, 3);
    if (lineChannels) {
        for (auto& s : sides) {
            if (!s.ends_valid) continue;
            const long N = std::max(3L, std::lround(s.modules));
            double s1 = 0.0, s2 = 0.0;
            for (long k = 0; k <= N; ++k) {
                const float t = static_cast<float>(k) / static_cast<float>(N);
                const cv::Point2f p = (1.0f - t) * s.first + t * s.last;
                const int x = roundCell(p.x);
                const int y = roundCell(p.y);
                s1 += window5(hm, 1, x, y);
                s2 += window5(hm, 2, x, y);
            }
            s.ch1_mean = s1 / static_cast<double>(N + 1);
            s.ch2_mean = s2 / static_cast<double>(N + 1);
        }
    }

    // 10. The finder L: the corner whose two sides show the most finder evidence.
    int lSide = 0;
    double bestScore = -1e30;
    for (int k = 0; k < 4; ++k) {
        auto term = [&](const RegSide& s) {
            if (!s.fitted) return 0.0;
            return lineChannels ? s.ch1_mean - s.ch2_mean : s.density;
        };
        const double score = term(sides[k]) + term(sides[(k + 1) % 4]);
        if (score > bestScore) {
            bestScore = score;
            lSide = k;
        }
    }
    const int lNext = (lSide + 1) % 4;
    for (int k = 0; k < 4; ++k) {
        sides[k].role = !sides[k].fitted ? 0 : (k == lSide || k == lNext) ? 1 : 2;
        if (diag) diag->sides[k].role = sides[k].role;
    }
    if (diag) {
        diag->l_side = lSide;
        diag->l_next_side = lNext;
    }
    if (seed) {
        seed->l_side = lSide;
        seed->l_next_side = lNext;
        auto arm = [&](int k) {
            RegArm r;
            r.side = k;
            r.fitted = sides[k].fitted;
            if (r.fitted) {
                r.fit_dir = sides[k].fit_dir;
                r.span = sides[k].span;
            }
            r.rect_dir = sides[k].rect_dir;
            r.rect_length = sides[k].rect_length;
            return r;
        };
        seed->arm_a = arm(lSide);
        seed->arm_b = arm(lNext);
        seed->ok = sides[lSide].role == 1 && sides[lNext].role == 1;
    }

    // 11. Across pitch from the neighbours' along pitches; a timing side's
    // points sit two modules apart, so its measure is halved.
    if (sidePitch) {
        std::array<float, 4> across{};
        for (int k = 0; k < 4; ++k) {
            double sum = 0.0;
            int cnt = 0;
            for (int nb : {(k + 3) % 4, (k + 1) % 4}) {
                const RegSide& o = sides[nb];
                float val = o.fitted ? o.along_pitch : 0.0f;
                if (o.role == 2 && val > 0.001f) val *= 0.5f;
                if (val > 0.001f) {
                    sum += val;
                    ++cnt;
                }
            }
            across[k] = cnt > 0 ? static_cast<float>(sum / cnt) : sides[k].across_pitch;
        }
        for (int k = 0; k < 4; ++k) {
            sides[k].across_pitch = across[k];
            if (diag) diag->sides[k].across_pitch = across[k];
        }
    }

    // 12. Refinement from the line channels.
    if (lineChannels) {
        detail::StageInput in;
        in.heatmap = &hm;
        in.options = opt;
        in.modules_a = modules_a;
        in.modules_b = modules_b;
        in.m = m;
        in.l_side = lSide;
        in.l_next_side = lNext;
        detail::refine_sides(sides, in, diag);
    }

    // 13. Corners: corner k between sides k-1 and k.
    std::array<cv::Point2f, 4> corner{};
    for (int k = 0; k < 4; ++k) {
        const int s0 = (k + 3) % 4;
        const int s1 = k;
        for (int sIdx : {s0, s1}) {
            if (!sides[sIdx].fitted) {
                if (diag) {
                    diag->status = 3;
                    diag->missing_side = sIdx;
                }
                return res;
            }
        }
        const auto x = intersect_lines(sides[s0].point, sides[s0].dir, sides[s1].point, sides[s1].dir);
        if (!x) {
            if (diag) diag->status = 4;
            return res;
        }
        corner[k] = *x;
    }

    // 14.
    if (diag) {
        diag->quad_fitted = detail::order_quad(corner);
        diag->quad_fitted_outer = growQuad(diag->quad_fitted, m / 2.0f, m / 2.0f);
    }

    // 15. A corner between two timing sides that fall well short of their
    // opposite finder sides is poorly placed; complete the parallelogram instead.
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
        if (diag) {
            diag->far_corner = c;
            diag->far_corner_coverage = static_cast<float>(coverage);
            diag->far_corner_moved = moved;
            diag->far_corner_index = nearestIndex(detail::order_quad(corner), corner[c]);
        }
        break;
    }

    // 16. Outline: the corner quad grown by half a module to the symbol's outer edge.
    const std::array<cv::Point2f, 4> q = detail::order_quad(corner);
    if (diag) diag->quad_corners = q;
    res.l_corner = nearestIndex(q, corner[lNext]);
    const auto [ha, hb] = sidePitch ? detail::outline_half_pitches(sides, q, m) : std::pair{m / 2.0f, m / 2.0f};
    res.quad = growQuad(q, ha, hb);
    if (diag) {
        diag->half_pitch = (ha + hb) / 2.0f;
        diag->quad_out = res.quad;
    }
    const double l01 = (cv::norm(res.quad[1] - res.quad[0]) + cv::norm(res.quad[2] - res.quad[3])) / 2.0;
    const double l03 = (cv::norm(res.quad[3] - res.quad[0]) + cv::norm(res.quad[2] - res.quad[1])) / 2.0;
    const int big = std::max(modules_a, modules_b);
    const int small = std::min(modules_a, modules_b);
    res.cols = l01 >= l03 ? big : small;
    res.rows = l01 >= l03 ? small : big;
    for (const auto& p : res.quad) {
        if (!finite(p)) {
            // Never hand out an outline that cannot be drawn or warped.
            if (diag) diag->status = 4;
            res.l_corner = -1;
            return res;
        }
    }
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
