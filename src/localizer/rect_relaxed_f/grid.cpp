#include "localizer/rect_relaxed_f/grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "localizer/rect_relaxed_f/detail/grid.h"
#include "localizer/rect_relaxed_f/detail/math.h"

namespace orvel::localizer::rect_relaxed_f {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kColumns = 32;
// Five comb positions may miss the long arm's peaks (blurred or clipped ends).
constexpr int kCountedPositions = 27;

double combPosition(double pitch, double perspective, double k) {
    return pitch * k / (1.0 + perspective * k);
}

struct CombResiduals {
    double positionSum = 0.0;  // squares of the 27 smallest a_k
    double pointSum = 0.0;     // squares of the m smallest b_j
    int m = 0;
};

// Fills positions and returns false when the comb is not valid. Every
// position is computed and the checks come after, in loops without
// branches that the compiler turns into vector code (the divisions are most
// of the cost).
bool combPositions(int anchor, double pitch, double perspective,
                   std::array<double, kColumns>& pos) {
    for (int k = 0; k < kColumns; ++k) pos[k] = combPosition(pitch, perspective, k - anchor);
    bool ok = true;
    for (int k = 0; k < kColumns; ++k) ok &= 1.0 + perspective * (k - anchor) >= 0.4;
    for (int k = 1; k < kColumns; ++k) {
        const double gap = pos[k] - pos[k - 1];
        ok &= gap >= 3.0 && gap <= 30.0;
    }
    return ok;
}

// Sum of the squares of the `count` smallest values. At most a handful of
// values are left out, so the largest value kept, T, is found among the few
// largest; the sum is then every value below T plus as many copies of T as
// the count still needs.
double sumSmallestSquares(const std::vector<double>& v, size_t count) {
    count = std::min(count, v.size());
    if (count == 0) return 0.0;
    const size_t keepLargest = v.size() - count + 1;  // T is the keepLargest-th largest
    if (keepLargest > 8) {
        std::vector<double> copy(v);
        std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(count - 1), copy.end());
        double s = 0.0;
        for (size_t i = 0; i < count; ++i) s += copy[i] * copy[i];
        return s;
    }
    std::array<double, 8> top{};  // descending
    size_t filled = 0;
    for (double x : v) {
        if (filled == keepLargest && !(x > top[filled - 1])) continue;
        size_t i = filled < keepLargest ? filled++ : filled - 1;
        while (i > 0 && top[i - 1] < x) {
            top[i] = top[i - 1];
            --i;
        }
        top[i] = x;
    }
    const double T = top[keepLargest - 1];
    double s = 0.0;
    size_t below = 0;
    for (double x : v)
        if (x < T) {
            s += x * x;
            ++below;
        }
    return s + static_cast<double>(count - below) * T * T;
}

// For each value of `from` (ascending), the distance to the nearest value of
// `to` (ascending, non-empty), by one merge pass.
void nearestDistances(const double* from, size_t nFrom, const double* to, size_t nTo, double* out) {
    size_t j = 0;
    for (size_t i = 0; i < nFrom; ++i) {
        double x = from[i];
        while (j + 1 < nTo && to[j + 1] <= x) ++j;
        double best = std::fabs(x - to[j]);
        if (j + 1 < nTo) best = std::min(best, std::fabs(to[j + 1] - x));
        out[i] = best;
    }
}

// A lower bound of sumSmallestSquares(v, v.size() - excluded), excluded at
// most 5, in one pass without branches on the values: the sum of all squares
// less an upper bound of the `excluded` largest (the largest, the second and
// the third for the rest), less a margin for the rounding of either sum. The
// squares are summed in four interleaved parts, and only as many of the
// largest values are tracked as the bound uses.
//
// Taken after the first values only, the bound is one of the whole sum too:
// of those values at most `excluded` are left out of it.
template <int Tracked>
struct SquaresLowerBound {
    double partial[4] = {0.0, 0.0, 0.0, 0.0};
    double m1 = 0.0, m2 = 0.0, m3 = 0.0;  // the values are distances (>= 0)
    size_t count = 0;

    void add(double x) {
        partial[count % 4] += x * x;
        ++count;
        const double h1 = std::max(m1, x), l1 = std::min(m1, x);
        m1 = h1;
        if constexpr (Tracked >= 2) {
            const double h2 = std::max(m2, l1), l2 = std::min(m2, l1);
            m2 = h2;
            if constexpr (Tracked >= 3) m3 = std::max(m3, l2);
        }
    }

    double value(size_t excluded) const {
        const double total = (partial[0] + partial[1]) + (partial[2] + partial[3]);
        double largest = 0.0;
        if (excluded >= 1) largest += m1 * m1;
        if (excluded >= 2) largest += (Tracked >= 2 ? m2 : m1) * (Tracked >= 2 ? m2 : m1);
        if (excluded >= 3) {
            const double third = Tracked >= 3 ? m3 : Tracked >= 2 ? m2 : m1;
            largest += static_cast<double>(excluded - 2) * third * third;
        }
        const double margin = 8.0 * static_cast<double>(count + excluded) *
                              std::numeric_limits<double>::epsilon() * total;
        return std::max(total - largest - margin, 0.0);
    }
};

// nearestDistances over a `to` whose element to[nTo] is +infinity (the walk
// needs no bounds check, and the sentinel is never the nearer one), with the
// lower bound of the squares of the values taken along: false as soon as
// scale x the bound of the values so far reaches `limit` (checked every
// eight values), and then the outputs are incomplete; otherwise `bound`
// holds the bound of all the values.
template <int Tracked>
bool nearestDistancesBounded(const double* from, size_t nFrom, const double* to, double* out, size_t excluded,
                             double scale, double limit, double& bound) {
    SquaresLowerBound<Tracked> acc;
    size_t j = 0;
    for (size_t i = 0; i < nFrom; ++i) {
        const double x = from[i];
        while (to[j + 1] <= x) ++j;
        const double d = std::min(std::fabs(x - to[j]), std::fabs(to[j + 1] - x));
        out[i] = d;
        acc.add(d);
        if (i % 8 == 7 && i + 1 < nFrom && scale * acc.value(excluded) >= limit) return false;
    }
    bound = acc.value(excluded);
    return true;
}

// Residuals of a comb against the point projections, sorted ascending.
// The scratch vectors are reused across the ~1100 combs of a search.
struct CombScorer {
    std::vector<double> t;        // ascending
    std::vector<double> tPadded;  // t, then +infinity
    std::vector<double> a, b;

    // cost() of an ascending comb with a finite bound. Lower bounds of the
    // two terms come first: most combs of a search lose, and when the bounds
    // already reach the bound (by more than any rounding of the exact sums)
    // the sums of the smallest squares are spared. Otherwise the very sums
    // of residuals().
    double boundedCost(const std::array<double, kColumns>& pos, double bound) {
        const double limit = bound * (1.0 + 1e-12);
        // The point term first: on its own it dismisses about half the combs
        // of a search, the position term a fifth; most of those after a
        // part of their values.
        const int m = detail::combPointCount(static_cast<int>(t.size()));
        double pointBound = 0.0;
        std::array<double, kColumns + 1> padded;
        std::copy(pos.begin(), pos.end(), padded.begin());
        padded[kColumns] = kInf;
        if (m >= 1) {
            double sumBound = 0.0;
            if (!nearestDistancesBounded<2>(t.data(), t.size(), padded.data(), b.data(),
                                            t.size() - static_cast<size_t>(m), 0.8 / m, limit, sumBound))
                return kInf;
            pointBound = 0.8 * sumBound / m;
            if (pointBound >= limit) return kInf;
        }
        // The position term's bound of the first values plus the point
        // term's bound is a bound of the cost too.
        double sumBound = 0.0;
        if (!nearestDistancesBounded<3>(pos.data(), pos.size(), tPadded.data(), a.data(),
                                        kColumns - kCountedPositions, 1.0 / kCountedPositions,
                                        limit - pointBound, sumBound))
            return kInf;
        const double positionBound = sumBound / kCountedPositions;
        if (positionBound + pointBound >= limit) return kInf;
        double c = sumSmallestSquares(a, kCountedPositions) / kCountedPositions;
        if (c >= bound || c + pointBound >= limit) return kInf;
        if (m >= 1) c += 0.8 * sumSmallestSquares(b, static_cast<size_t>(m)) / m;
        return c;
    }

    explicit CombScorer(std::vector<double> projections) : t(std::move(projections)) {
        std::sort(t.begin(), t.end());
        tPadded = t;
        tPadded.push_back(kInf);
        a.resize(kColumns);
        b.resize(t.size());
    }

    // Residuals of both kinds; with a bound, the point residuals are left
    // out (m stays 0) once the position term alone reaches it.
    CombResiduals residuals(const std::array<double, kColumns>& pos, double bound = kInf) {
        CombResiduals r;
        if (t.empty()) {
            std::fill(a.begin(), a.end(), 1e30);
        } else if (std::is_sorted(pos.begin(), pos.end())) {
            nearestDistances(pos.data(), pos.size(), t.data(), t.size(), a.data());
            r.positionSum = sumSmallestSquares(a, kCountedPositions);
            if (r.positionSum / kCountedPositions >= bound) return r;
            nearestDistances(t.data(), t.size(), pos.data(), pos.size(), b.data());
            r.m = detail::combPointCount(static_cast<int>(t.size()));
            if (r.m >= 1) r.pointSum = sumSmallestSquares(b, static_cast<size_t>(r.m));
            return r;
        } else {
            // Only a valid comb's positions are sure to ascend (gaps of 3 px
            // or more); anything else is scanned.
            for (int k = 0; k < kColumns; ++k) {
                double best = kInf;
                for (double tj : t) best = std::min(best, std::fabs(pos[k] - tj));
                a[k] = best;
            }
            for (size_t j = 0; j < t.size(); ++j) {
                double best = kInf;
                for (double p : pos) best = std::min(best, std::fabs(t[j] - p));
                b[j] = best;
            }
        }
        r.positionSum = sumSmallestSquares(a, kCountedPositions);
        r.m = detail::combPointCount(static_cast<int>(t.size()));
        if (r.m >= 1) r.pointSum = sumSmallestSquares(b, static_cast<size_t>(r.m));
        return r;
    }

    // The comb's cost; with a bound, any value not below it may come back
    // as infinity instead (the point term only adds: a comb whose position
    // term reaches the bound cannot beat it).
    double cost(int anchor, double pitch, double perspective, double bound = kInf) {
        std::array<double, kColumns> pos{};
        if (!combPositions(anchor, pitch, perspective, pos)) return kInf;
        return costOfValid(pos, bound);
    }

    // cost() of a valid comb from its positions.
    double costOfValid(const std::array<double, kColumns>& pos, double bound) {
        // A valid comb's positions ascend (gaps of 3 px or more).
        if (std::isfinite(bound) && !t.empty())
            return boundedCost(pos, bound);
        CombResiduals r = residuals(pos, bound);
        double c = r.positionSum / kCountedPositions;
        if (c >= bound) return kInf;
        if (r.m >= 1) c += 0.8 * r.pointSum / r.m;
        return c;
    }
};

}  // namespace

namespace detail {

int combPointCount(int n) { return n < 11 ? std::min(n, 8) : n - 2; }

double combCost(const std::vector<double>& t, int anchor, double pitch, double perspective) {
    return CombScorer(t).cost(anchor, pitch, perspective);
}

}  // namespace detail

namespace {

struct CombPass {
    double pitchLo, pitchHi;
    int pitchSteps;
    double perspLo, perspHi;
    int perspSteps;

    double pitch(int i) const { return pitchLo + i * (pitchHi - pitchLo) / (pitchSteps - 1); }
    double perspective(int j) const { return perspLo + j * (perspHi - perspLo) / (perspSteps - 1); }
};

// The first pass spans a fixed grid of combs.
constexpr CombPass kFirstPass{7.5, 12.0, 21, -0.005, 0.015, 21};

// The first pass's combs at an anchor, pitch-major: the same for every
// search, so their positions are computed once.
struct FirstPassCombs {
    std::vector<std::array<double, kColumns>> positions;
    std::vector<std::uint8_t> valid;

    explicit FirstPassCombs(int anchor) {
        const size_t n = static_cast<size_t>(kFirstPass.pitchSteps) * kFirstPass.perspSteps;
        positions.resize(n);
        valid.resize(n);
        for (int i = 0; i < kFirstPass.pitchSteps; ++i)
            for (int j = 0; j < kFirstPass.perspSteps; ++j) {
                const size_t at = static_cast<size_t>(i) * kFirstPass.perspSteps + j;
                valid[at] = combPositions(anchor, kFirstPass.pitch(i), kFirstPass.perspective(j),
                                          positions[at]);
            }
    }
};

// The table of the anchors a lattice uses (the solid column, 15 or 16);
// null for any other.
const FirstPassCombs* firstPassCombs(int anchor) {
    if (anchor == 15) {
        static const FirstPassCombs at15(15);
        return &at15;
    }
    if (anchor == 16) {
        static const FirstPassCombs at16(16);
        return &at16;
    }
    return nullptr;
}

}  // namespace

CombFit projectiveComb(const std::vector<cv::Point2d>& points, cv::Point2d origin, cv::Point2d dir,
                       int anchor, const StopPredicate& stop) {
    std::vector<double> t;
    t.reserve(points.size());
    for (const auto& p : points) t.push_back((p - origin).dot(dir));
    CombScorer scorer(std::move(t));

    double bestCost = kInf, bestPitch = 0.0, bestPersp = 0.0;
    bool stopped = false;
    auto search = [&](const CombPass& pass, const FirstPassCombs* table) {
        // Centre of the refinement passes is the best found before the pass.
        for (int i = 0; i < pass.pitchSteps && !stopped; ++i) {
            if (stop && stop()) {
                stopped = true;
                return;
            }
            const double pitch = pass.pitch(i);
            for (int j = 0; j < pass.perspSteps; ++j) {
                const double persp = pass.perspective(j);
                double cost;
                if (table) {
                    const size_t at = static_cast<size_t>(i) * pass.perspSteps + j;
                    cost = table->valid[at] ? scorer.costOfValid(table->positions[at], bestCost) : kInf;
                } else {
                    cost = scorer.cost(anchor, pitch, persp, bestCost);
                }
                if (cost < bestCost) {
                    bestCost = cost;
                    bestPitch = pitch;
                    bestPersp = persp;
                }
            }
        }
    };
    search(kFirstPass, firstPassCombs(anchor));
    if (!stopped) {
        double p = bestPitch, c = bestPersp;
        search({p - 0.225, p + 0.225, 21, c - 0.001, c + 0.001, 21}, nullptr);
    }
    if (!stopped) {
        double p = bestPitch, c = bestPersp;
        search({p - 0.0225, p + 0.0225, 15, c - 0.0001, c + 0.0001, 15}, nullptr);
    }

    CombFit fit;
    fit.cost = bestCost;
    fit.pitch = bestPitch;
    fit.perspective = bestPersp;
    fit.anchor = anchor;
    if (bestPitch != 0.0)
        for (int k = 0; k < kColumns; ++k)
            fit.positions[k] = combPosition(bestPitch, bestPersp, k - anchor);
    CombResiduals r = scorer.residuals(fit.positions);
    fit.positionRms = std::sqrt(r.positionSum / kCountedPositions);
    fit.pointRms = r.m >= 1 ? std::sqrt(r.pointSum / r.m) : 0.0;
    return fit;
}

RelaxedGrid recoverGrid(const RelaxedCandidate& candidate, const GeometryContext& context,
                        const StopPredicate& stop) {
    RelaxedGrid g;
    std::array<cv::Point2d, 8> pts = candidate.solidPoints;
    std::array<bool, 8> matched = candidate.solidMatched;
    double e0 = detail::lineDistance(candidate.solidPredicted[0], context.longPoint, context.longDir);
    double e7 = detail::lineDistance(candidate.solidPredicted[7], context.longPoint, context.longDir);
    if (e0 > e7) {
        std::reverse(pts.begin(), pts.end());
        std::reverse(matched.begin(), matched.end());
    }
    int n = 0;
    double S = 0, Q = 0, sx = 0, sy = 0, six = 0, siy = 0;
    for (int i = 0; i < 8; ++i) {
        if (!matched[i]) continue;
        ++n;
        S += i;
        Q += static_cast<double>(i) * i;
        sx += pts[i].x;
        sy += pts[i].y;
        six += i * pts[i].x;
        siy += i * pts[i].y;
    }
    if (n < 2) {
        g.reason = "solid_ok_lt_2";
        return g;
    }
    double det = n * Q - S * S;
    double slopeX = 0.0, slopeY = 0.0;
    if (!(std::fabs(det) < 1e-12)) {
        slopeX = (n * six - S * sx) / det;
        slopeY = (n * siy - S * sy) / det;
    }
    g.origin = cv::Point2d((sx - slopeX * S) / n, (sy - slopeY * S) / n);
    g.rowStep = cv::Point2d(slopeX, slopeY);
    g.flipRowsOnly = candidate.colSign < 0;
    g.solidColumn = 15 + (g.flipRowsOnly ? 1 : 0);

    g.comb = projectiveComb(context.longPoints, g.origin, context.longDir, g.solidColumn, stop);
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < kColumns; ++k) {
            cv::Point2d p = g.origin + g.rowStep * r + context.longDir * g.comb.positions[k];
            g.grid[r][k] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
        }
    auto q = [&](double k) {
        return combPosition(g.comb.pitch, g.comb.perspective, k - g.comb.anchor);
    };
    auto corner = [&](double k, double r) {
        cv::Point2d p = g.origin + context.longDir * q(k) + g.rowStep * r;
        return cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
    };
    g.quad = {corner(-0.5, -0.5), corner(31.5, -0.5), corner(31.5, 7.5), corner(-0.5, 7.5)};
    // Without a comb every column collapses onto the solid one: such a
    // lattice must never be read as a symbol.
    if (!std::isfinite(g.comb.cost)) {
        g.reason = "comb_not_found";
        return g;
    }
    g.ok = true;
    return g;
}

}  // namespace orvel::localizer::rect_relaxed_f
