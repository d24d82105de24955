#include "localizer/refit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <tuple>
#include <unordered_map>

#include <opencv2/core.hpp>

#include "localizer/detail/refit_detail.h"

namespace orvel::localizer {
namespace {

using Fail = PeakIndexFail;

// Growth looks for neighbours up to this many cells away along each axis.
constexpr int kReach = 2;
// Local steps are re-estimated from indexed peaks within this many pitches.
constexpr double kLocalRadius = 3.5;
// A local step may differ from the seed lattice's by this share at most.
constexpr double kLocalStepTolerance = 0.35;
constexpr int kReindexPasses = 4;

struct Cell {
    int row = 0;
    int col = 0;
    bool set = false;
};

int64_t cellKey(int row, int col) {
    return (static_cast<int64_t>(row) << 32) ^ static_cast<int64_t>(static_cast<uint32_t>(col));
}

cv::Point2d applyH(const cv::Matx33d& h, double x, double y) {
    const double w = h(2, 0) * x + h(2, 1) * y + h(2, 2);
    return {(h(0, 0) * x + h(0, 1) * y + h(0, 2)) / w, (h(1, 0) * x + h(1, 1) * y + h(1, 2)) / w};
}

double cellSize(const cv::Matx33d& h, double x, double y) {
    const cv::Point2d p = applyH(h, x, y);
    return 0.5 * (cv::norm(applyH(h, x + 1.0, y) - p) + cv::norm(applyH(h, x, y + 1.0) - p));
}

double normResid(const cv::Matx33d& h, cv::Point2d pos, int row, int col) {
    const double x = col + 0.5;
    const double y = row + 0.5;
    return cv::norm(pos - applyH(h, x, y)) / cellSize(h, x, y);
}

std::optional<cv::Matx33d> fitIndexed(const std::vector<cv::Point2d>& pts, const std::vector<Cell>& cells) {
    std::vector<cv::Point2d> lat;
    std::vector<cv::Point2d> pos;
    for (size_t i = 0; i < pts.size(); ++i) {
        if (!cells[i].set) continue;
        lat.emplace_back(cells[i].col + 0.5, cells[i].row + 0.5);
        pos.push_back(pts[i]);
    }
    return detail::fit_homography(lat, pos);
}

// Normalisation of a point set: centroid to the origin, mean distance sqrt(2).
cv::Matx33d normaliser(const std::vector<cv::Point2d>& p) {
    double cx = 0.0, cy = 0.0;
    for (const auto& q : p) {
        cx += q.x;
        cy += q.y;
    }
    cx /= static_cast<double>(p.size());
    cy /= static_cast<double>(p.size());
    double md = 0.0;
    for (const auto& q : p) md += std::hypot(q.x - cx, q.y - cy);
    md /= static_cast<double>(p.size());
    const double s = md <= 1e-12 ? 1.0 : std::sqrt(2.0) / md;
    return cv::Matx33d(s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1);
}

// Whether a perimeter cell in the finder frame (D, Q) is dark: the solid L
// along D = 0 and Q = 0, the alternating timing modules along Q = N-1 and
// D = N-1 (ISO/IEC 16022 finder pattern).
bool expectedDark(int D, int Q, int N) {
    if (D == 0 || Q == 0) return true;
    if (Q == N - 1 && D != 0) return D % 2 == 0;
    if (D == N - 1 && Q != 0 && Q != N - 1) return (N - 1 - Q) % 2 == 1;
    return false;
}

void finderFrame(int o, int wr, int wc, int N, int& D, int& Q) {
    switch (o) {
        case 0: D = wr; Q = wc; break;
        case 1: D = N - 1 - wc; Q = wr; break;
        case 2: D = N - 1 - wr; Q = N - 1 - wc; break;
        default: D = wc; Q = N - 1 - wr; break;
    }
}

}  // namespace

namespace detail {

std::optional<cv::Matx33d> fit_homography(const std::vector<cv::Point2d>& lattice,
                                          const std::vector<cv::Point2d>& positions) {
    const size_t n = lattice.size();
    if (n < 4 || positions.size() != n) return std::nullopt;
    const cv::Matx33d tl = normaliser(lattice);
    const cv::Matx33d tp = normaliser(positions);
    cv::Mat a(static_cast<int>(2 * n), 9, CV_64F, cv::Scalar(0));
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2d s = applyH(tl, lattice[i].x, lattice[i].y);
        const cv::Point2d t = applyH(tp, positions[i].x, positions[i].y);
        double* r0 = a.ptr<double>(static_cast<int>(2 * i));
        double* r1 = a.ptr<double>(static_cast<int>(2 * i + 1));
        const double row0[9] = {-s.x, -s.y, -1, 0, 0, 0, t.x * s.x, t.x * s.y, t.x};
        const double row1[9] = {0, 0, 0, -s.x, -s.y, -1, t.y * s.x, t.y * s.y, t.y};
        std::copy(row0, row0 + 9, r0);
        std::copy(row1, row1 + 9, r1);
    }
    // The null vector of A is that of the 9 x 9 normal matrix A^T A: the same
    // solution at a fraction of the cost of decomposing the 2N' x 9 matrix.
    cv::Mat ata;
    cv::mulTransposed(a, ata, true);
    cv::Mat h;
    cv::SVD::solveZ(ata, h);
    if (h.empty() || h.total() != 9) return std::nullopt;
    cv::Matx33d hn;
    for (int i = 0; i < 9; ++i) hn(i / 3, i % 3) = h.at<double>(i);
    cv::Matx33d H = tp.inv() * hn * tl;
    const double h22 = H(2, 2);
    if (!(std::fabs(h22) >= 1e-12)) return std::nullopt;
    H *= 1.0 / h22;
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(H(i / 3, i % 3))) return std::nullopt;
    return H;
}

}  // namespace detail

const char* to_string(PeakIndexFail fail) {
    switch (fail) {
        case Fail::none: return "none";
        case Fail::not_applicable: return "not_applicable";
        case Fail::few_peaks: return "few_peaks";
        case Fail::bad_seed: return "bad_seed";
        case Fail::index: return "index";
        case Fail::resid: return "resid";
        case Fail::pattern: return "pattern";
        case Fail::ambiguous: return "ambiguous";
        case Fail::jump: return "jump";
    }
    return "?";
}

PeakIndexResult refit_all_peaks(const std::vector<cv::Point2f>& peaksIn, int modules_a, int modules_b,
                                const RegResult& reg, const PeakIndexOptions& opt) {
    PeakIndexResult res;
    const int n = static_cast<int>(peaksIn.size());
    res.peaks = n;
    auto refuse = [&](Fail f) {
        res.fail = f;
        res.ok = false;
        return res;
    };
    if (!reg.ok || modules_a != modules_b || modules_a <= 9) return refuse(Fail::not_applicable);
    if (n < opt.min_count) return refuse(Fail::few_peaks);
    const int N = modules_a;

    // 2. Frame pixels and the seed lattice.
    const double sx = opt.scale_x;
    const double sy = opt.scale_y;
    std::vector<cv::Point2d> pts(n);
    for (int i = 0; i < n; ++i) pts[i] = {peaksIn[i].x * sx, peaksIn[i].y * sy};
    std::array<cv::Point2d, 4> q{};
    for (int k = 0; k < 4; ++k) q[k] = {reg.quad[k].x * sx, reg.quad[k].y * sy};
    const cv::Point2d u = ((q[1] - q[0]) + (q[2] - q[3])) * (1.0 / (2.0 * N));
    const cv::Point2d v = ((q[3] - q[0]) + (q[2] - q[1])) * (1.0 / (2.0 * N));
    const double lu = cv::norm(u);
    const double lv = cv::norm(v);
    const double P = (lu + lv) / 2.0;

    // 3. The lattice must be a real parallelogram whose pitch matches the peaks' spacing.
    std::vector<double> nn(n, 1e36);  // squared distances
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const cv::Point2d dd = pts[j] - pts[i];
            const double d2 = dd.dot(dd);
            nn[i] = std::min(nn[i], d2);
            nn[j] = std::min(nn[j], d2);
        }
    std::vector<double> nnSorted = nn;
    std::nth_element(nnSorted.begin(), nnSorted.begin() + n / 2, nnSorted.end());
    const double med = std::sqrt(nnSorted[n / 2]);
    const double sinAngle = std::fabs(u.cross(v)) / std::max(lu * lv, 1e-9);
    if (!(sinAngle >= 0.5) || lu < 1e-6 || lv < 1e-6 || !(med >= 0.6 * P) || !(med <= 1.5 * P))
        return refuse(Fail::bad_seed);

    // 4. Seed: the peak with the most lattice neighbours, nearest the centre on ties.
    const double r = opt.match_radius * P;
    const cv::Point2d centre = (q[0] + q[1] + q[2] + q[3]) * 0.25;
    const double r2 = r * r;
    auto hasPeakNear = [&](int self, cv::Point2d at) {
        for (int j = 0; j < n; ++j) {
            const cv::Point2d d = pts[j] - at;
            if (j != self && d.dot(d) < r2) return true;
        }
        return false;
    };
    int seedIdx = -1;
    int seedCount = -1;
    double seedDist = 0.0;
    for (int i = 0; i < n; ++i) {
        int c = 0;
        for (const cv::Point2d& step : {u, -u, v, -v})
            if (hasPeakNear(i, pts[i] + step)) ++c;
        const double dc = cv::norm(pts[i] - centre);
        if (c > seedCount || (c == seedCount && dc < seedDist)) {
            seedIdx = i;
            seedCount = c;
            seedDist = dc;
        }
    }
    if (seedIdx < 0 || seedCount < 2) return refuse(Fail::bad_seed);

    // 5-6. Best-first growth over the lattice.
    std::vector<Cell> cell(n);
    std::vector<cv::Point2d> stepU(n, u), stepV(n, v);
    std::unordered_map<int64_t, int> taken;
    using Cand = std::tuple<double, int, int, int, int>;  // cost, peak, row, col, parent
    std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> queue;
    const double matchDist = opt.match_radius * P;
    auto expand = [&](int e) {
        // No offset within the reach can match a peak farther than this.
        const double reach = kReach * (cv::norm(stepU[e]) + cv::norm(stepV[e])) + matchDist;
        const double reach2 = reach * reach * 1.0001;
        const double near2 = matchDist * matchDist * 1.0001;
        for (int i = 0; i < n; ++i) {
            if (cell[i].set) continue;
            const cv::Point2d rel = pts[i] - pts[e];
            if (!(rel.dot(rel) <= reach2)) continue;
            for (int j = -kReach; j <= kReach; ++j)
                for (int k = -kReach; k <= kReach; ++k) {
                    if (j == 0 && k == 0) continue;
                    const cv::Point2d off = rel - static_cast<double>(k) * stepU[e] - static_cast<double>(j) * stepV[e];
                    if (off.dot(off) > near2) continue;
                    const double d = std::sqrt(off.dot(off)) / P;
                    if (d < opt.match_radius)
                        queue.emplace(d + 0.01 * (std::abs(j) + std::abs(k)), i, cell[e].row + j, cell[e].col + k, e);
                }
        }
    };
    const double localR2 = kLocalRadius * P * kLocalRadius * P;
    auto localSteps = [&](int p) {
        // Least squares of position = a + dc U + dr V over the indexed peaks near p.
        double m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        double bx[3] = {0, 0, 0}, by[3] = {0, 0, 0};
        int count = 0;
        int rmin = 0, rmax = 0, cmin = 0, cmax = 0;
        for (int i = 0; i < n; ++i) {
            if (!cell[i].set) continue;
            const cv::Point2d rel = pts[i] - pts[p];
            if (rel.dot(rel) > localR2) continue;
            const double dc = cell[i].col - cell[p].col;
            const double dr = cell[i].row - cell[p].row;
            const double f[3] = {1.0, dc, dr};
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) m[a][b] += f[a] * f[b];
                bx[a] += f[a] * pts[i].x;
                by[a] += f[a] * pts[i].y;
            }
            rmin = std::min(rmin, static_cast<int>(dr));
            rmax = std::max(rmax, static_cast<int>(dr));
            cmin = std::min(cmin, static_cast<int>(dc));
            cmax = std::max(cmax, static_cast<int>(dc));
            ++count;
        }
        if (count <= 4 || rmax - rmin <= 1 || cmax - cmin <= 1) return;
        auto det3 = [](const double a[3][3]) {
            return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                   a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                   a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        };
        const double det = det3(m);
        if (!(std::fabs(det) >= 1e-6)) return;
        auto solve = [&](const double b[3], int col) {  // Cramer's rule for unknown `col`
            double mc[3][3];
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c) mc[a][c] = c == col ? b[a] : m[a][c];
            return det3(mc) / det;
        };
        const cv::Point2d U(solve(bx, 1), solve(by, 1));
        const cv::Point2d V(solve(bx, 2), solve(by, 2));
        if (std::fabs(cv::norm(U) / lu - 1.0) > kLocalStepTolerance) return;
        if (std::fabs(cv::norm(V) / lv - 1.0) > kLocalStepTolerance) return;
        stepU[p] = U;
        stepV[p] = V;
    };
    cell[seedIdx] = {0, 0, true};
    taken[cellKey(0, 0)] = seedIdx;
    int indexedCount = 1;
    expand(seedIdx);
    while (!queue.empty()) {
        const auto [cost, i, row, col, parent] = queue.top();
        queue.pop();
        if (cell[i].set) continue;
        if (taken.count(cellKey(row, col))) {
            ++res.conflicts;
            continue;
        }
        cell[i] = {row, col, true};
        taken[cellKey(row, col)] = i;
        ++indexedCount;
        stepU[i] = stepU[parent];
        stepV[i] = stepV[parent];
        localSteps(i);
        expand(i);
    }
    res.grown = indexedCount;
    if (res.grown < opt.min_count) return refuse(Fail::index);

    // 8. Re-index every peak through the fitted homography.
    for (int pass = 0; pass < kReindexPasses; ++pass) {
        const auto H = fitIndexed(pts, cell);
        if (!H) return refuse(Fail::index);
        bool invertible = false;
        const cv::Matx33d Hi = H->inv(cv::DECOMP_LU, &invertible);
        if (!invertible || !(std::fabs(cv::determinant(*H)) >= 1e-12)) return refuse(Fail::index);
        std::unordered_map<int64_t, std::pair<int, double>> best;  // cell -> peak, residual
        for (int i = 0; i < n; ++i) {
            const cv::Point2d l = applyH(Hi, pts[i].x, pts[i].y);
            // A peak mapped out of any sane lattice range holds no cell.
            if (!std::isfinite(l.x) || !std::isfinite(l.y) || std::fabs(l.x) > 1e6 || std::fabs(l.y) > 1e6)
                continue;
            const int row = static_cast<int>(std::floor(l.y));
            const int col = static_cast<int>(std::floor(l.x));
            const double res_i = normResid(*H, pts[i], row, col);
            if (!(res_i < opt.reindex_resid)) continue;
            const int64_t key = cellKey(row, col);
            auto it = best.find(key);
            if (it == best.end() || res_i < it->second.second) best[key] = {i, res_i};
        }
        for (auto& c : cell) c.set = false;
        for (const auto& [key, val] : best) {
            const int i = val.first;
            const cv::Point2d l = applyH(Hi, pts[i].x, pts[i].y);
            cell[i] = {static_cast<int>(std::floor(l.y)), static_cast<int>(std::floor(l.x)), true};
        }
    }
    auto H = fitIndexed(pts, cell);
    if (!H) return refuse(Fail::index);
    int minR = INT32_MAX, maxR = INT32_MIN, minC = INT32_MAX, maxC = INT32_MIN;
    res.indexed = 0;
    for (const auto& c : cell) {
        if (!c.set) continue;
        ++res.indexed;
        minR = std::min(minR, c.row);
        maxR = std::max(maxR, c.row);
        minC = std::min(minC, c.col);
        maxC = std::max(maxC, c.col);
    }
    if (maxR - minR >= N + 3 || maxC - minC >= N + 3) return refuse(Fail::index);

    // 10. Where the finder and timing pattern lies: every window placement and orientation.
    std::unordered_map<int64_t, bool> dark;
    for (const auto& c : cell)
        if (c.set) dark[cellKey(c.row, c.col)] = true;
    const int perimeter = 4 * N - 4;
    double bestScore = -1e9, secondScore = -1e9;
    int bestR0 = 0, bestC0 = 0, bestO = 0;
    const int r0lo = std::min(maxR - N + 1, minR), r0hi = std::max(maxR - N + 1, minR);
    const int c0lo = std::min(maxC - N + 1, minC), c0hi = std::max(maxC - N + 1, minC);
    for (int r0 = r0lo; r0 <= r0hi; ++r0)
        for (int c0 = c0lo; c0 <= c0hi; ++c0) {
            int outside = 0;
            for (const auto& c : cell)
                if (c.set && (c.row < r0 || c.row >= r0 + N || c.col < c0 || c.col >= c0 + N)) ++outside;
            for (int o = 0; o < 4; ++o) {
                int matches = 0;
                for (int wr = 0; wr < N; ++wr)
                    for (int wc = 0; wc < N; ++wc) {
                        if (wr != 0 && wr != N - 1 && wc != 0 && wc != N - 1) continue;
                        int D = 0, Q = 0;
                        finderFrame(o, wr, wc, N, D, Q);
                        const bool isDark = dark.count(cellKey(r0 + wr, c0 + wc)) > 0;
                        if (isDark == expectedDark(D, Q, N)) ++matches;
                    }
                const double score = static_cast<double>(matches - outside) / perimeter;
                if (score > bestScore) {
                    secondScore = std::max(secondScore, bestScore);
                    bestScore = score;
                    bestR0 = r0;
                    bestC0 = c0;
                    bestO = o;
                } else {
                    secondScore = std::max(secondScore, score);
                }
            }
        }
    res.l_corner = bestO;
    res.pattern = static_cast<float>(bestScore);
    res.pattern_second = static_cast<float>(secondScore);

    // 11-12. Keep the window's peaks; residuals and occupancy.
    for (auto& c : cell)
        if (c.set && (c.row < bestR0 || c.row >= bestR0 + N || c.col < bestC0 || c.col >= bestC0 + N)) c.set = false;
    res.inside = 0;
    for (const auto& c : cell) res.inside += c.set ? 1 : 0;
    if (res.inside >= 4) {
        H = fitIndexed(pts, cell);
        if (!H) return refuse(Fail::index);
    }
    res.occupancy.assign(static_cast<size_t>(N) * N, 0);
    std::vector<double> resid;
    for (int i = 0; i < n; ++i) {
        if (!cell[i].set) continue;
        resid.push_back(normResid(*H, pts[i], cell[i].row, cell[i].col));
        res.occupancy[static_cast<size_t>(cell[i].row - bestR0) * N + (cell[i].col - bestC0)] = 1;
    }
    if (!resid.empty()) {
        std::sort(resid.begin(), resid.end());
        const size_t k = resid.size();
        res.resid_med = static_cast<float>(resid[k / 2]);
        const size_t i90 = std::min(k - 1, static_cast<size_t>(std::floor(0.9 * static_cast<double>(k - 1) + 0.5)));
        res.p90 = static_cast<float>(resid[i90]);
    }

    // 13. Corners of the window and how far they moved.
    const cv::Point2d corners[4] = {applyH(*H, bestC0, bestR0), applyH(*H, bestC0 + N, bestR0),
                                    applyH(*H, bestC0 + N, bestR0 + N), applyH(*H, bestC0, bestR0 + N)};
    double move = 0.0;
    for (int k = 0; k < 4; ++k) {
        res.quad[k] = cv::Point2f(static_cast<float>(corners[k].x / sx), static_cast<float>(corners[k].y / sy));
        move = std::max(move, cv::norm(corners[k] - q[k]));
    }
    const double cs = cellSize(*H, bestC0 + N / 2.0, bestR0 + N / 2.0);
    res.jump = static_cast<float>(std::max(0.0, move / cs));
    res.l_changed = res.l_corner != reg.l_corner;

    // 15. Acceptance.
    if (res.inside < opt.min_count || static_cast<double>(n) * opt.min_inside_fraction > res.inside)
        return refuse(Fail::index);
    if (!(res.resid_med <= opt.max_resid_median) || !(res.p90 <= opt.max_resid_p90)) return refuse(Fail::resid);
    if (res.pattern < opt.min_pattern) return refuse(Fail::pattern);
    if (res.pattern - res.pattern_second < opt.min_pattern_margin) return refuse(Fail::ambiguous);
    if (!(res.jump <= opt.max_jump)) return refuse(Fail::jump);
    for (const auto& p : res.quad)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return refuse(Fail::index);
    res.fail = Fail::none;
    res.ok = true;
    return res;
}

}  // namespace orvel::localizer
