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
#include "localizer/detail/spacing.h"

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

namespace {

// The state of one refit: the peaks and the seed lattice in frame pixels, and
// the lattice cell each peak holds.
struct RefitPass {
    RefitPass(const PeakIndexOptions& o, int count, int modules) : opt(o), n(count), N(modules) {}

    const PeakIndexOptions& opt;
    const int n;                      // peaks
    const int N;                      // modules per side
    double sx = 1.0;                  // frame pixels per heatmap cell
    double sy = 1.0;
    std::vector<cv::Point2d> pts;     // the peaks in frame pixels
    std::array<cv::Point2d, 4> q{};   // the registered outline in frame pixels
    cv::Point2d u, v;                 // the seed lattice's column and row steps
    double lu = 0.0;
    double lv = 0.0;
    double P = 0.0;                   // its mean pitch
    std::vector<Cell> cell;
};

// The seed lattice: the registered outline divided into N x N modules.
void seedLattice(RefitPass& p, const std::vector<cv::Point2f>& peaksIn, const RegResult& reg) {
    p.sx = p.opt.scale_x;
    p.sy = p.opt.scale_y;
    p.pts.resize(p.n);
    for (int i = 0; i < p.n; ++i) p.pts[i] = {peaksIn[i].x * p.sx, peaksIn[i].y * p.sy};
    for (int k = 0; k < 4; ++k) p.q[k] = {reg.quad[k].x * p.sx, reg.quad[k].y * p.sy};
    const auto& q = p.q;
    p.u = ((q[1] - q[0]) + (q[2] - q[3])) * (1.0 / (2.0 * p.N));
    p.v = ((q[3] - q[0]) + (q[2] - q[1])) * (1.0 / (2.0 * p.N));
    p.lu = cv::norm(p.u);
    p.lv = cv::norm(p.v);
    p.P = (p.lu + p.lv) / 2.0;
}

// The lattice must be a real parallelogram whose pitch matches the peaks' spacing.
bool latticeFitsPeaks(const RefitPass& p) {
    const double med = detail::nearestNeighbourMedian(p.pts);
    const double sinAngle = std::fabs(p.u.cross(p.v)) / std::max(p.lu * p.lv, 1e-9);
    if (!(sinAngle >= 0.5) || p.lu < 1e-6 || p.lv < 1e-6) return false;
    return med >= 0.6 * p.P && med <= 1.5 * p.P;
}

// The peak with the most lattice neighbours, nearest the centre on ties; -1
// when no peak has at least two.
int seedPeak(const RefitPass& p) {
    const double r = p.opt.match_radius * p.P;
    const cv::Point2d centre = (p.q[0] + p.q[1] + p.q[2] + p.q[3]) * 0.25;
    const double r2 = r * r;
    auto hasPeakNear = [&](int self, cv::Point2d at) {
        for (int j = 0; j < p.n; ++j) {
            const cv::Point2d d = p.pts[j] - at;
            if (j != self && d.dot(d) < r2) return true;
        }
        return false;
    };
    int seedIdx = -1;
    int seedCount = -1;
    double seedDist = 0.0;
    for (int i = 0; i < p.n; ++i) {
        int c = 0;
        for (const cv::Point2d& step : {p.u, -p.u, p.v, -p.v})
            if (hasPeakNear(i, p.pts[i] + step)) ++c;
        const double dc = cv::norm(p.pts[i] - centre);
        if (c > seedCount || (c == seedCount && dc < seedDist)) {
            seedIdx = i;
            seedCount = c;
            seedDist = dc;
        }
    }
    return seedCount < 2 ? -1 : seedIdx;
}

// Best-first growth over the lattice from the seed: each indexed peak offers
// its unindexed neighbours within the reach, cheapest match first, with
// lattice steps re-estimated locally so a curved or tilted symbol still indexes.
class LatticeGrowth {
public:
    explicit LatticeGrowth(RefitPass& p)
        : p_(p), stepU_(p.n, p.u), stepV_(p.n, p.v), matchDist_(p.opt.match_radius * p.P),
          localR2_(kLocalRadius * p.P * kLocalRadius * p.P) {}

    // Indexes the seed and grows; the number of indexed peaks.
    int run(int seedIdx, int& conflicts) {
        auto& cell = p_.cell;
        cell[seedIdx] = {0, 0, true};
        taken_[cellKey(0, 0)] = seedIdx;
        int indexedCount = 1;
        expand(seedIdx);
        while (!queue_.empty()) {
            const auto [cost, i, row, col, parent] = queue_.top();
            queue_.pop();
            if (cell[i].set) continue;
            if (taken_.count(cellKey(row, col))) {
                ++conflicts;
                continue;
            }
            cell[i] = {row, col, true};
            taken_[cellKey(row, col)] = i;
            ++indexedCount;
            stepU_[i] = stepU_[parent];
            stepV_[i] = stepV_[parent];
            localSteps(i);
            expand(i);
        }
        return indexedCount;
    }

private:
    using Cand = std::tuple<double, int, int, int, int>;  // cost, peak, row, col, parent

    void expand(int e) {
        const auto& pts = p_.pts;
        const auto& cell = p_.cell;
        // No offset within the reach can match a peak farther than this.
        const double reach = kReach * (cv::norm(stepU_[e]) + cv::norm(stepV_[e])) + matchDist_;
        const double reach2 = reach * reach * 1.0001;
        const double near2 = matchDist_ * matchDist_ * 1.0001;
        for (int i = 0; i < p_.n; ++i) {
            if (cell[i].set) continue;
            const cv::Point2d rel = pts[i] - pts[e];
            if (!(rel.dot(rel) <= reach2)) continue;
            for (int j = -kReach; j <= kReach; ++j)
                for (int k = -kReach; k <= kReach; ++k) {
                    if (j == 0 && k == 0) continue;
                    const cv::Point2d off =
                        rel - static_cast<double>(k) * stepU_[e] - static_cast<double>(j) * stepV_[e];
                    if (off.dot(off) > near2) continue;
                    const double d = std::sqrt(off.dot(off)) / p_.P;
                    if (d < p_.opt.match_radius)
                        queue_.emplace(d + 0.01 * (std::abs(j) + std::abs(k)), i, cell[e].row + j,
                                       cell[e].col + k, e);
                }
        }
    }

    // Least squares of position = a + dc U + dr V over the indexed peaks near
    // peak c; the steps are kept only when the neighbourhood spans more than
    // one row and column and they stay near the seed lattice's.
    void localSteps(int c) {
        const auto& pts = p_.pts;
        const auto& cell = p_.cell;
        double m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        double bx[3] = {0, 0, 0}, by[3] = {0, 0, 0};
        int count = 0;
        int rmin = 0, rmax = 0, cmin = 0, cmax = 0;
        for (int i = 0; i < p_.n; ++i) {
            if (!cell[i].set) continue;
            const cv::Point2d rel = pts[i] - pts[c];
            if (rel.dot(rel) > localR2_) continue;
            const double dc = cell[i].col - cell[c].col;
            const double dr = cell[i].row - cell[c].row;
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
                for (int k = 0; k < 3; ++k) mc[a][k] = k == col ? b[a] : m[a][k];
            return det3(mc) / det;
        };
        const cv::Point2d U(solve(bx, 1), solve(by, 1));
        const cv::Point2d V(solve(bx, 2), solve(by, 2));
        if (std::fabs(cv::norm(U) / p_.lu - 1.0) > kLocalStepTolerance) return;
        if (std::fabs(cv::norm(V) / p_.lv - 1.0) > kLocalStepTolerance) return;
        stepU_[c] = U;
        stepV_[c] = V;
    }

    RefitPass& p_;
    std::vector<cv::Point2d> stepU_;
    std::vector<cv::Point2d> stepV_;
    std::unordered_map<int64_t, int> taken_;
    std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> queue_;
    const double matchDist_;
    const double localR2_;
};

// Re-indexes every peak through the homography fitted to the indexed ones, a
// few times over: growth mistakes far from the seed are undone. False when no
// usable homography fits.
bool reindexThroughHomography(RefitPass& p) {
    for (int pass = 0; pass < kReindexPasses; ++pass) {
        const auto H = fitIndexed(p.pts, p.cell);
        if (!H) return false;
        bool invertible = false;
        const cv::Matx33d Hi = H->inv(cv::DECOMP_LU, &invertible);
        if (!invertible || !(std::fabs(cv::determinant(*H)) >= 1e-12)) return false;
        std::unordered_map<int64_t, std::pair<int, double>> best;  // cell -> peak, residual
        for (int i = 0; i < p.n; ++i) {
            const cv::Point2d l = applyH(Hi, p.pts[i].x, p.pts[i].y);
            // A peak mapped out of any sane lattice range holds no cell.
            if (!std::isfinite(l.x) || !std::isfinite(l.y) || std::fabs(l.x) > 1e6 || std::fabs(l.y) > 1e6)
                continue;
            const int row = static_cast<int>(std::floor(l.y));
            const int col = static_cast<int>(std::floor(l.x));
            const double res_i = normResid(*H, p.pts[i], row, col);
            if (!(res_i < p.opt.reindex_resid)) continue;
            const int64_t key = cellKey(row, col);
            auto it = best.find(key);
            if (it == best.end() || res_i < it->second.second) best[key] = {i, res_i};
        }
        for (auto& c : p.cell) c.set = false;
        for (const auto& [key, val] : best) {
            const int i = val.first;
            const cv::Point2d l = applyH(Hi, p.pts[i].x, p.pts[i].y);
            p.cell[i] = {static_cast<int>(std::floor(l.y)), static_cast<int>(std::floor(l.x)), true};
        }
    }
    return true;
}

// The rows and columns the indexed peaks span.
struct Extent {
    int minR = INT32_MAX, maxR = INT32_MIN, minC = INT32_MAX, maxC = INT32_MIN;
};

// The N x N window over the indexed cells whose perimeter best matches the
// finder and timing pattern, over every placement and orientation.
struct FinderWindow {
    int r0 = 0;
    int c0 = 0;
    int orientation = 0;      // the L corner
    double score = -1e9;      // (matching perimeter cells - indexed cells outside) / perimeter
    double second = -1e9;     // the runner-up's score
};

FinderWindow locateFinderWindow(const RefitPass& p, const Extent& x) {
    const int N = p.N;
    std::unordered_map<int64_t, bool> dark;
    for (const auto& c : p.cell)
        if (c.set) dark[cellKey(c.row, c.col)] = true;
    const int perimeter = 4 * N - 4;
    FinderWindow w;
    const int r0lo = std::min(x.maxR - N + 1, x.minR), r0hi = std::max(x.maxR - N + 1, x.minR);
    const int c0lo = std::min(x.maxC - N + 1, x.minC), c0hi = std::max(x.maxC - N + 1, x.minC);
    for (int r0 = r0lo; r0 <= r0hi; ++r0)
        for (int c0 = c0lo; c0 <= c0hi; ++c0) {
            int outside = 0;
            for (const auto& c : p.cell)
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
                if (score > w.score) {
                    w.second = std::max(w.second, w.score);
                    w.score = score;
                    w.r0 = r0;
                    w.c0 = c0;
                    w.orientation = o;
                } else {
                    w.second = std::max(w.second, score);
                }
            }
        }
    return w;
}

// Median and 90th percentile of the kept peaks' residuals, in cells, and the
// occupancy of the window's modules.
void measureResiduals(const RefitPass& p, const cv::Matx33d& H, const FinderWindow& w, PeakIndexResult& res) {
    res.occupancy.assign(static_cast<size_t>(p.N) * p.N, 0);
    std::vector<double> resid;
    for (int i = 0; i < p.n; ++i) {
        if (!p.cell[i].set) continue;
        resid.push_back(normResid(H, p.pts[i], p.cell[i].row, p.cell[i].col));
        res.occupancy[static_cast<size_t>(p.cell[i].row - w.r0) * p.N + (p.cell[i].col - w.c0)] = 1;
    }
    if (!resid.empty()) {
        std::sort(resid.begin(), resid.end());
        const size_t k = resid.size();
        res.resid_med = static_cast<float>(resid[k / 2]);
        const size_t i90 = std::min(k - 1, static_cast<size_t>(std::floor(0.9 * static_cast<double>(k - 1) + 0.5)));
        res.p90 = static_cast<float>(resid[i90]);
    }
}

// The window's corners through the homography (back in heatmap cells) and how
// far, in cells, the farthest moved from the registered outline.
void windowCorners(const RefitPass& p, const cv::Matx33d& H, const FinderWindow& w, PeakIndexResult& res) {
    const int N = p.N;
    const cv::Point2d corners[4] = {applyH(H, w.c0, w.r0), applyH(H, w.c0 + N, w.r0),
                                    applyH(H, w.c0 + N, w.r0 + N), applyH(H, w.c0, w.r0 + N)};
    double move = 0.0;
    for (int k = 0; k < 4; ++k) {
        res.quad[k] = cv::Point2f(static_cast<float>(corners[k].x / p.sx), static_cast<float>(corners[k].y / p.sy));
        move = std::max(move, cv::norm(corners[k] - p.q[k]));
    }
    const double cs = cellSize(H, w.c0 + N / 2.0, w.r0 + N / 2.0);
    res.jump = static_cast<float>(std::max(0.0, move / cs));
}

// The refit stands only with enough peaks inside, small residuals, a clear
// finder pattern and a small jump from the registered outline.
Fail acceptance(const PeakIndexResult& res, const PeakIndexOptions& opt, int n) {
    if (res.inside < opt.min_count || static_cast<double>(n) * opt.min_inside_fraction > res.inside)
        return Fail::index;
    if (!(res.resid_med <= opt.max_resid_median) || !(res.p90 <= opt.max_resid_p90)) return Fail::resid;
    if (res.pattern < opt.min_pattern) return Fail::pattern;
    if (res.pattern - res.pattern_second < opt.min_pattern_margin) return Fail::ambiguous;
    if (!(res.jump <= opt.max_jump)) return Fail::jump;
    for (const auto& pt : res.quad)
        if (!std::isfinite(pt.x) || !std::isfinite(pt.y)) return Fail::index;
    return Fail::none;
}

}  // namespace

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

    RefitPass p(opt, n, modules_a);
    seedLattice(p, peaksIn, reg);
    if (!latticeFitsPeaks(p)) return refuse(Fail::bad_seed);
    const int seedIdx = seedPeak(p);
    if (seedIdx < 0) return refuse(Fail::bad_seed);

    p.cell.assign(n, Cell{});
    res.grown = LatticeGrowth(p).run(seedIdx, res.conflicts);
    if (res.grown < opt.min_count) return refuse(Fail::index);
    if (!reindexThroughHomography(p)) return refuse(Fail::index);

    auto H = fitIndexed(p.pts, p.cell);
    if (!H) return refuse(Fail::index);
    Extent x;
    res.indexed = 0;
    for (const auto& c : p.cell) {
        if (!c.set) continue;
        ++res.indexed;
        x.minR = std::min(x.minR, c.row);
        x.maxR = std::max(x.maxR, c.row);
        x.minC = std::min(x.minC, c.col);
        x.maxC = std::max(x.maxC, c.col);
    }
    const int N = p.N;
    if (x.maxR - x.minR >= N + 3 || x.maxC - x.minC >= N + 3) return refuse(Fail::index);

    const FinderWindow w = locateFinderWindow(p, x);
    res.l_corner = w.orientation;
    res.pattern = static_cast<float>(w.score);
    res.pattern_second = static_cast<float>(w.second);

    // Only the window's peaks stay; the homography is refitted to them.
    for (auto& c : p.cell)
        if (c.set && (c.row < w.r0 || c.row >= w.r0 + N || c.col < w.c0 || c.col >= w.c0 + N)) c.set = false;
    res.inside = 0;
    for (const auto& c : p.cell) res.inside += c.set ? 1 : 0;
    if (res.inside >= 4) {
        H = fitIndexed(p.pts, p.cell);
        if (!H) return refuse(Fail::index);
    }
    measureResiduals(p, *H, w, res);
    windowCorners(p, *H, w, res);
    res.l_changed = res.l_corner != reg.l_corner;

    const Fail fail = acceptance(res, opt, n);
    if (fail != Fail::none) return refuse(fail);
    res.fail = Fail::none;
    res.ok = true;
    return res;
}

}  // namespace orvel::localizer
