#include "localizer/rect_relaxed_f/candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "localizer/rect_relaxed_f/detail/candidates.h"
#include "localizer/rect_relaxed_f/detail/math.h"

namespace orvel::localizer::rect_relaxed_f {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Peaks ordered by x, for nearest-peak searches that stop once the
// horizontal distance alone exceeds the best distance found. The candidate
// search asks some ten thousand times per list, so the coordinates sit side by
// side in that order, a table of x bins finds where a search starts, and
// stamps mark the peaks already taken.
struct PeaksByX {
    std::vector<int> index;    // peak index at each position
    std::vector<double> x, y;  // its coordinates
    double binOrigin = 0.0, binWidth = 1.0;
    std::vector<size_t> binStart;  // first position with x >= the bin's left edge
    mutable std::vector<unsigned> stamp;  // == call: taken in the current matching
    mutable unsigned call = 0;

    explicit PeaksByX(const FramePeaks& peaks) {
        const size_t n = peaks.points.size();
        index.resize(n);
        for (size_t i = 0; i < n; ++i) index[i] = static_cast<int>(i);
        std::stable_sort(index.begin(), index.end(), [&](int a, int b) {
            return peaks.points[a].x < peaks.points[b].x;
        });
        for (int i : index) {
            x.push_back(peaks.points[i].x);
            y.push_back(peaks.points[i].y);
        }
        stamp.assign(n, 0);
        if (n == 0 || !std::isfinite(x.front()) || !std::isfinite(x.back())) return;
        const double span = x.back() - x.front();
        const size_t bins = n + 1;
        binOrigin = x.front();
        binWidth = span > 0.0 ? span / static_cast<double>(n) : 1.0;
        binStart.resize(bins);
        for (size_t b = 0; b < bins; ++b)
            binStart[b] = static_cast<size_t>(
                std::lower_bound(x.begin(), x.end(), binOrigin + binWidth * static_cast<double>(b)) -
                x.begin());
    }

    // std::lower_bound(x, value): the table gives a position near it, and
    // short walks make it exact.
    size_t lowerBound(double value) const {
        if (binStart.empty() || !(value > binOrigin) || !(value <= x.back()))
            return static_cast<size_t>(std::lower_bound(x.begin(), x.end(), value) - x.begin());
        size_t b = static_cast<size_t>((value - binOrigin) / binWidth);
        b = std::min(b, binStart.size() - 1);
        size_t pos = binStart[b];
        while (pos < x.size() && x[pos] < value) ++pos;
        while (pos > 0 && !(x[pos - 1] < value)) --pos;
        return pos;
    }

    // A new matching: no peak is taken.
    void newMatching() const {
        if (++call == 0) {
            std::fill(stamp.begin(), stamp.end(), 0u);
            call = 1;
        }
    }
};

// Greedy nearest-peak matching: each predicted point in turn takes the
// nearest peak still free (ties keep the lower peak index). A point counts
// when its distance is below `tol` and it is not the list's `skipIndex`; a
// list gives up (false) as soon as `need` counted points are out of its
// reach, since such a hypothesis is dropped anyway. Both candidate lists
// (0 without, 1 with the finder row skipped) are matched at once: which peak
// a point takes does not depend on what counts, only the counts do. The
// matching ends once no active list is left.
template <size_t N>
std::array<bool, 2> matchToPeaksBoth(const std::array<cv::Point2d, N>& predicted, const PeaksByX& byX,
                                     double tol, const std::array<int, 2>& skipIndex, int need,
                                     std::array<bool, 2> active, std::array<int, N>& index,
                                     std::array<double, N>& distance) {
    byX.newMatching();
    std::array<int, 2> counted{};
    const size_t n = byX.index.size();
    for (size_t k = 0; k < N; ++k) {
        const cv::Point2d P = predicted[k];
        int best = -1;
        double bestD2 = 0.0;
        // Without branches on the distances, which the search cannot predict.
        auto consider = [&](size_t pos) {
            const int j = byX.index[pos];
            const double dx = byX.x[pos] - P.x, dy = byX.y[pos] - P.y;
            const double d2 = dx * dx + dy * dy;
            const bool free = byX.stamp[static_cast<size_t>(j)] != byX.call;
            const bool better = (best < 0) | (d2 < bestD2) | ((d2 == bestD2) & (j < best));
            const bool take = free & better;
            best = take ? j : best;
            bestD2 = take ? d2 : bestD2;
        };
        const size_t start = byX.lowerBound(P.x);
        for (size_t pos = start; pos < n; ++pos) {
            double dx = byX.x[pos] - P.x;
            if (best >= 0 && dx * dx > bestD2) break;
            consider(pos);
        }
        for (size_t pos = start; pos-- > 0;) {
            double dx = byX.x[pos] - P.x;
            if (best >= 0 && dx * dx > bestD2) break;
            consider(pos);
        }
        index[k] = best;
        if (best >= 0) byX.stamp[static_cast<size_t>(best)] = byX.call;
        distance[k] = best < 0 ? kInf : std::sqrt(bestD2);
        for (size_t list = 0; list < 2; ++list) {
            if (!active[list]) continue;
            if (distance[k] < tol && static_cast<int>(k) != skipIndex[list]) ++counted[list];
            if (counted[list] + static_cast<int>(N - 1 - k) < need) active[list] = false;
        }
        if (!active[0] && !active[1]) break;
    }
    return active;
}

template <size_t N>
cv::Point2d meanPoint(const std::array<cv::Point2d, N>& pts) {
    cv::Point2d m(0, 0);
    for (const auto& p : pts) m += p;
    return m * (1.0 / N);
}

}  // namespace

namespace detail {

std::vector<RelaxedCandidate> thinCandidates(const std::vector<RelaxedCandidate>& sorted,
                                             int capacity) {
    std::vector<int> order(sorted.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    return thinCandidates(sorted, order, capacity);
}

std::vector<RelaxedCandidate> thinCandidates(const std::vector<RelaxedCandidate>& list,
                                             const std::vector<int>& order, int capacity) {
    // The same column found again at nearly the same pitch is one hypothesis.
    std::vector<RelaxedCandidate> result;
    std::vector<cv::Point2d> resultMeans;
    for (int i : order) {
        const RelaxedCandidate& c = list[static_cast<size_t>(i)];
        cv::Point2d mc = meanPoint(c.solidPredicted);
        bool duplicate = false;
        for (size_t r = 0; r < result.size(); ++r) {
            const RelaxedCandidate& a = result[r];
            if (a.colSign != c.colSign) continue;
            cv::Point2d d = resultMeans[r] - mc;
            if (std::hypot(d.x, d.y) < 0.45 * c.rowPitch &&
                std::fabs(a.rowPitch - c.rowPitch) < 0.12 * c.rowPitch) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        result.push_back(c);
        resultMeans.push_back(mc);
        // Tested after the append: a capacity of 0 still yields the best candidate.
        if (static_cast<int>(result.size()) >= capacity) break;
    }
    return result;
}

}  // namespace detail

namespace {

// Both lists' hypotheses, unsorted, in the order found; a list not wanted
// stays empty. `stopped` tells whether the stop predicate ended the search.
struct Hypotheses {
    std::array<std::vector<RelaxedCandidate>, 2> work;
    bool stopped = false;
};

double peakValueOf(const FramePeaks& peaks, int idx) {
    return idx >= 0 && static_cast<size_t>(idx) < peaks.values.size() ? peaks.values[idx] : 0.0;
}

// A solid column as one list counts it: the candidate so far and the means
// of its counted points.
struct SolidColumn {
    RelaxedCandidate cand;
    double vS = 0.0, dS = 0.0;  // mean peak value and distance of the counted points
    double angleError = 0.0;
};

// The solid column `c` (points matched) as a list counts it; empty when
// fewer than five points count.
std::optional<SolidColumn> countSolid(const RelaxedCandidate& c, double tol, bool skipFinderRow,
                                      const FramePeaks& peaks, const GeometryContext& context) {
    SolidColumn out;
    RelaxedCandidate& lc = out.cand;
    lc = c;
    lc.solidCount = 0;
    for (int k = 0; k < 8; ++k) {
        lc.solidMatched[k] = lc.solidDistance[k] < tol && !(skipFinderRow && k == lc.finderEnd);
        if (lc.solidMatched[k]) ++lc.solidCount;
    }
    if (lc.solidCount < 5) return std::nullopt;
    std::array<cv::Point2d, 8> matchedSolid;
    size_t matchedCount = 0;
    for (int k = 0; k < 8; ++k)
        if (lc.solidMatched[k]) {
            out.vS += peakValueOf(peaks, lc.solidPeak[k]);
            out.dS += lc.solidDistance[k];
            matchedSolid[matchedCount++] = lc.solidPoints[k];
        }
    out.vS /= lc.solidCount;
    out.dS /= lc.solidCount;
    detail::Axis solidAxis =
        detail::principalAxis(std::span<const cv::Point2d>(matchedSolid.data(), matchedCount));
    double cosAngle = std::min(1.0, std::fabs(solidAxis.dir.dot(context.longDir)));
    out.angleError = std::fabs(90.0 - std::acos(cosAngle) * 180.0 / CV_PI);
    return out;
}

// The alternating column beside a solid one, its points matched.
struct TimingColumn {
    std::array<cv::Point2d, 4> predicted;
    std::array<int, 4> peak;
    std::array<double, 4> distance;
    int colSign = 1;
    int parity = 0;
    double J = 0.0;  // the larger of the long pitch and the row pitch
    double b = 0.0;  // mean channel 0 where the alternating column is light
};

// Appends the pair (solid, timing) to a list's hypotheses unless fewer than
// two timing points count.
void appendPair(std::vector<RelaxedCandidate>& work, const SolidColumn& solid, const TimingColumn& timing,
                bool skipFinderRow, double p, double seedPosition, int rowSign, const FramePeaks& peaks,
                const GeometryContext& context) {
    const RelaxedCandidate& lc = solid.cand;
    const double J = timing.J;
    RelaxedCandidate& t = work.emplace_back(lc);
    t.timingPredicted = timing.predicted;
    t.timingPeak = timing.peak;
    t.timingDistance = timing.distance;
    t.timingCount = 0;
    int onFinderRow = 0;
    for (int j = 0; j < 4; ++j) {
        bool finderRow = timing.parity + 2 * j == lc.finderEnd;
        if (finderRow) ++onFinderRow;
        t.timingMatched[j] = t.timingDistance[j] < 0.6 * J && !(skipFinderRow && finderRow);
        if (t.timingMatched[j]) ++t.timingCount;
    }
    if (t.timingCount < 2) {
        work.pop_back();
        return;
    }
    double expected = 4.0;
    if (skipFinderRow) expected = std::max(1, 4 - onFinderRow);
    double vT = 0, dT = 0;
    for (int j = 0; j < 4; ++j)
        if (t.timingMatched[j]) {
            vT += peakValueOf(peaks, t.timingPeak[j]);
            dT += t.timingDistance[j];
        }
    vT /= t.timingCount;
    dT /= t.timingCount;
    const int rowCount = skipFinderRow ? 7 : 8;
    double structural = 2.0 * lc.solidCount / rowCount + 1.6 * t.timingCount / expected +
                        0.55 * solid.vS + 0.45 * vT - 0.7 * solid.dS / p - 0.55 * dT / J - 0.8 * timing.b;
    t.baseScore = structural - 0.2 * std::fabs(std::log(p / context.rowPitchPrior));
    t.score = t.baseScore + 2.5 * lc.finderScore;
    t.rowPitch = p;
    t.seedPosition = seedPosition;
    t.rowSign = rowSign;
    t.colSign = timing.colSign;
    t.parity = timing.parity;
    t.skipFinderRow = skipFinderRow;
    t.angleError = solid.angleError;
}

Hypotheses findHypotheses(std::span<const float> values, int rows, int cols, const CropBox& box,
                          const FramePeaks& peaks, const GeometryContext& context,
                          std::array<bool, 2> wanted, const std::array<double, 3>& rowPitches,
                          const StopPredicate& stop) {
    Hypotheses out;
    // The seeds: peaks in the middle of the long arm, where the alignment pair sits.
    std::vector<size_t> seeds;
    std::vector<double> seedU;
    for (size_t i = 0; i < peaks.points.size(); ++i) {
        double u = (peaks.points[i].dot(context.axis) - context.axisOrigin) / context.span;
        if (u >= 0.35 && u <= 0.65) {
            seeds.push_back(i);
            seedU.push_back(u);
        }
    }
    if (seeds.empty()) return out;

    const PeaksByX byX(peaks);
    // Room for a typical search's hypotheses: growing copies them, some 600 bytes each.
    for (size_t list = 0; list < 2; ++list)
        if (wanted[list]) out.work[list].reserve(1024);
    bool& stopped = out.stopped;
    for (double p : rowPitches) {
        const double tol = 0.55 * p;
        for (size_t si = 0; si < seeds.size() && !stopped; ++si) {
            if (stop && stop()) {
                stopped = true;
                break;
            }
            const cv::Point2d s = peaks.points[seeds[si]];
            for (int rowSign : {-1, 1}) {
                const cv::Point2d step = context.rowDir * (rowSign * p);
                for (int shift = 0; shift < 8; ++shift) {
                    RelaxedCandidate c;
                    for (int k = 0; k < 8; ++k) c.solidPredicted[k] = s - step * shift + step * k;
                    double e0 = detail::lineDistance(c.solidPredicted[0], context.longPoint,
                                                     context.longDir);
                    double e7 = detail::lineDistance(c.solidPredicted[7], context.longPoint,
                                                     context.longDir);
                    c.finderEnd = e0 <= e7 ? 0 : 7;
                    c.finderDistance = std::min(e0, e7) / p;
                    if (c.finderDistance > 1.5) continue;

                    const std::array<bool, 2> solidOk = matchToPeaksBoth(
                        c.solidPredicted, byX, tol, {-1, c.finderEnd}, 5, wanted, c.solidPeak,
                        c.solidDistance);
                    if (!solidOk[0] && !solidOk[1]) continue;
                    c.finderScore =
                        std::exp(-0.5 * (2.0 * c.finderDistance) * (2.0 * c.finderDistance));
                    for (int k = 0; k < 8; ++k)
                        c.solidPoints[k] = c.solidPeak[k] >= 0 ? peaks.points[c.solidPeak[k]]
                                                               : c.solidPredicted[k];

                    // What depends on the list: the solid points that count and
                    // what follows from them.
                    std::array<std::optional<SolidColumn>, 2> solid;
                    std::array<bool, 2> alive{};
                    for (size_t list = 0; list < 2; ++list) {
                        if (solidOk[list]) solid[list] = countSolid(c, tol, list == 1, peaks, context);
                        alive[list] = solid[list].has_value();
                    }
                    if (!alive[0] && !alive[1]) continue;

                    for (int colSign : {-1, 1}) {
                        const cv::Point2d w = context.longDir * (colSign * context.longPitch);
                        for (int parity = 0; parity < 2; ++parity) {
                            TimingColumn timing;
                            timing.colSign = colSign;
                            timing.parity = parity;
                            for (int j = 0; j < 4; ++j)
                                timing.predicted[j] = c.solidPredicted[parity + 2 * j] + w;
                            timing.J = std::max(context.longPitch, p);
                            int finderRowIndex = -1;
                            if ((c.finderEnd - parity) % 2 == 0)
                                finderRowIndex = (c.finderEnd - parity) / 2;
                            const std::array<bool, 2> timingOk =
                                matchToPeaksBoth(timing.predicted, byX, 0.6 * timing.J,
                                                 {-1, finderRowIndex}, 2, alive, timing.peak,
                                                 timing.distance);
                            if (!timingOk[0] && !timingOk[1]) continue;
                            // The alternating column's light modules should be light.
                            for (int k = 1 - parity; k < 8; k += 2)
                                timing.b += bilinearSampleHalfCell(values, rows, cols,
                                                                   c.solidPredicted[k] + w, box);
                            timing.b /= 4.0;
                            for (size_t list = 0; list < 2; ++list)
                                if (timingOk[list])
                                    appendPair(out.work[list], *solid[list], timing, list == 1, p,
                                               seedU[si], rowSign, peaks, context);
                        }
                    }
                }
            }
        }
        if (stopped) break;
    }
    return out;
}

// Best first, equal scores in the order found; the candidates themselves
// (some 600 bytes each) stay where they are.
std::vector<RelaxedCandidate> sortAndThin(const std::vector<RelaxedCandidate>& work, int capacity) {
    std::vector<int> order(work.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return work[a].score > work[b].score; });
    return detail::thinCandidates(work, order, capacity);
}

}  // namespace

std::vector<RelaxedCandidate> generateRelaxedCandidates(
    std::span<const float> values, int rows, int cols, const CropBox& box,
    const FramePeaks& peaks, const GeometryContext& context, bool skipFinderRow, int capacity,
    const std::array<double, 3>& rowPitches, const StopPredicate& stop) {
    const size_t list = skipFinderRow ? 1 : 0;
    std::array<bool, 2> wanted{};
    wanted[list] = true;
    Hypotheses h = findHypotheses(values, rows, cols, box, peaks, context, wanted, rowPitches, stop);
    return sortAndThin(h.work[list], capacity);
}

RelaxedCandidateLists generateRelaxedCandidateLists(
    std::span<const float> values, int rows, int cols, const CropBox& box,
    const FramePeaks& peaks, const GeometryContext& context, int capacity,
    const std::array<double, 3>& rowPitches, const StopPredicate& stop) {
    Hypotheses h = findHypotheses(values, rows, cols, box, peaks, context, {true, true}, rowPitches, stop);
    RelaxedCandidateLists out;
    out.plain = sortAndThin(h.work[0], capacity);
    // Searched one after the other, the second list would have started
    // past the stop and found nothing.
    if (!h.stopped) out.skipFinderRow = sortAndThin(h.work[1], capacity);
    return out;
}

}  // namespace orvel::localizer::rect_relaxed_f
