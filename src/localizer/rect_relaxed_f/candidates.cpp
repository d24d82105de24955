#include "localizer/rect_relaxed_f/candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "localizer/rect_relaxed_f/detail/candidates.h"
#include "localizer/rect_relaxed_f/detail/math.h"

namespace orvel::localizer::rect_relaxed_f {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Peak indices ordered by x, for nearest-peak searches that stop once the
// horizontal distance alone exceeds the best distance found.
struct PeaksByX {
    std::vector<int> index;
    std::vector<double> x;

    explicit PeaksByX(const FramePeaks& peaks) {
        index.resize(peaks.points.size());
        for (size_t i = 0; i < index.size(); ++i) index[i] = static_cast<int>(i);
        std::stable_sort(index.begin(), index.end(), [&](int a, int b) {
            return peaks.points[a].x < peaks.points[b].x;
        });
        for (int i : index) x.push_back(peaks.points[i].x);
    }
};

// Greedy nearest-peak matching: each predicted point in turn takes the
// nearest peak still free (ties keep the lower peak index). A point counts
// when its distance is below `tol` and it is not `skipIndex`; the matching
// gives up (false) as soon as `need` counted points are out of reach, since
// such a hypothesis is dropped anyway.
template <size_t N>
bool matchToPeaks(const std::array<cv::Point2d, N>& predicted, const FramePeaks& peaks,
                  const PeaksByX& byX, double tol, int skipIndex, int need,
                  std::array<int, N>& index, std::array<double, N>& distance) {
    std::array<int, N> taken{};
    int counted = 0;
    const size_t n = byX.index.size();
    for (size_t k = 0; k < N; ++k) {
        const cv::Point2d P = predicted[k];
        int best = -1;
        double bestD2 = 0.0;
        auto consider = [&](size_t pos) {
            const int j = byX.index[pos];
            for (size_t q = 0; q < k; ++q)
                if (taken[q] == j) return;
            cv::Point2d d = peaks.points[j] - P;
            double d2 = d.dot(d);
            if (best < 0 || d2 < bestD2 || (d2 == bestD2 && j < best)) {
                best = j;
                bestD2 = d2;
            }
        };
        const size_t start =
            static_cast<size_t>(std::lower_bound(byX.x.begin(), byX.x.end(), P.x) - byX.x.begin());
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
        taken[k] = best;
        distance[k] = best < 0 ? kInf : std::sqrt(bestD2);
        if (distance[k] < tol && static_cast<int>(k) != skipIndex) ++counted;
        if (counted + static_cast<int>(N - 1 - k) < need) return false;
    }
    return true;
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

std::vector<RelaxedCandidate> generateRelaxedCandidates(
    std::span<const float> values, int rows, int cols, const CropBox& box,
    const FramePeaks& peaks, const GeometryContext& context, bool skipFinderRow, int capacity,
    const std::array<double, 3>& rowPitches, const StopPredicate& stop) {
    std::vector<RelaxedCandidate> result;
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
    if (seeds.empty()) return result;
    const int rowCount = skipFinderRow ? 7 : 8;
    auto peakValue = [&](int idx) {
        return idx >= 0 && static_cast<size_t>(idx) < peaks.values.size() ? peaks.values[idx] : 0.0;
    };

    std::vector<RelaxedCandidate> work;
    const PeaksByX byX(peaks);
    bool stopped = false;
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

                    if (!matchToPeaks(c.solidPredicted, peaks, byX, tol,
                                      skipFinderRow ? c.finderEnd : -1, 5, c.solidPeak,
                                      c.solidDistance))
                        continue;
                    c.solidCount = 0;
                    for (int k = 0; k < 8; ++k) {
                        c.solidMatched[k] = c.solidDistance[k] < tol &&
                                            !(skipFinderRow && k == c.finderEnd);
                        if (c.solidMatched[k]) ++c.solidCount;
                    }
                    if (c.solidCount < 5) continue;
                    c.finderScore =
                        std::exp(-0.5 * (2.0 * c.finderDistance) * (2.0 * c.finderDistance));
                    for (int k = 0; k < 8; ++k)
                        c.solidPoints[k] = c.solidPeak[k] >= 0 ? peaks.points[c.solidPeak[k]]
                                                               : c.solidPredicted[k];
                    double vS = 0, dS = 0;
                    std::array<cv::Point2d, 8> matchedSolid;
                    size_t matchedCount = 0;
                    for (int k = 0; k < 8; ++k)
                        if (c.solidMatched[k]) {
                            vS += peakValue(c.solidPeak[k]);
                            dS += c.solidDistance[k];
                            matchedSolid[matchedCount++] = c.solidPoints[k];
                        }
                    vS /= c.solidCount;
                    dS /= c.solidCount;
                    detail::Axis solidAxis = detail::principalAxis(
                        std::span<const cv::Point2d>(matchedSolid.data(), matchedCount));
                    double cosAngle = std::min(1.0, std::fabs(solidAxis.dir.dot(context.longDir)));
                    double angleError = std::fabs(90.0 - std::acos(cosAngle) * 180.0 / CV_PI);

                    for (int colSign : {-1, 1}) {
                        const cv::Point2d w = context.longDir * (colSign * context.longPitch);
                        for (int parity = 0; parity < 2; ++parity) {
                            // Matched on their own first: most pairs are dropped here,
                            // before the candidate is copied.
                            std::array<cv::Point2d, 4> timingPredicted;
                            for (int j = 0; j < 4; ++j)
                                timingPredicted[j] = c.solidPredicted[parity + 2 * j] + w;
                            const double J = std::max(context.longPitch, p);
                            int finderRowIndex = -1;
                            if (skipFinderRow && (c.finderEnd - parity) % 2 == 0)
                                finderRowIndex = (c.finderEnd - parity) / 2;
                            std::array<int, 4> timingPeak;
                            std::array<double, 4> timingDistance;
                            if (!matchToPeaks(timingPredicted, peaks, byX, 0.6 * J, finderRowIndex, 2,
                                              timingPeak, timingDistance))
                                continue;
                            RelaxedCandidate& t = work.emplace_back(c);
                            t.timingPredicted = timingPredicted;
                            t.timingPeak = timingPeak;
                            t.timingDistance = timingDistance;
                            t.timingCount = 0;
                            int onFinderRow = 0;
                            for (int j = 0; j < 4; ++j) {
                                bool finderRow = parity + 2 * j == c.finderEnd;
                                if (finderRow) ++onFinderRow;
                                t.timingMatched[j] = t.timingDistance[j] < 0.6 * J &&
                                                     !(skipFinderRow && finderRow);
                                if (t.timingMatched[j]) ++t.timingCount;
                            }
                            if (t.timingCount < 2) {
                                work.pop_back();
                                continue;
                            }
                            // The alternating column's light modules should be light.
                            double b = 0.0;
                            for (int k = 1 - parity; k < 8; k += 2)
                                b += bilinearSampleHalfCell(values, rows, cols,
                                                            c.solidPredicted[k] + w, box);
                            b /= 4.0;
                            double expected = 4.0;
                            if (skipFinderRow) expected = std::max(1, 4 - onFinderRow);
                            double vT = 0, dT = 0;
                            for (int j = 0; j < 4; ++j)
                                if (t.timingMatched[j]) {
                                    vT += peakValue(t.timingPeak[j]);
                                    dT += t.timingDistance[j];
                                }
                            vT /= t.timingCount;
                            dT /= t.timingCount;
                            double structural = 2.0 * c.solidCount / rowCount +
                                                1.6 * t.timingCount / expected + 0.55 * vS +
                                                0.45 * vT - 0.7 * dS / p - 0.55 * dT / J - 0.8 * b;
                            t.baseScore =
                                structural - 0.2 * std::fabs(std::log(p / context.rowPitchPrior));
                            t.score = t.baseScore + 2.5 * c.finderScore;
                            t.rowPitch = p;
                            t.seedPosition = seedU[si];
                            t.rowSign = rowSign;
                            t.colSign = colSign;
                            t.parity = parity;
                            t.skipFinderRow = skipFinderRow;
                            t.angleError = angleError;
                        }
                    }
                }
            }
        }
        if (stopped) break;
    }

    // Best first, equal scores in the order found; the candidates themselves
    // (some 600 bytes each) stay where they are.
    std::vector<int> order(work.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return work[a].score > work[b].score; });
    return detail::thinCandidates(work, order, capacity);
}

}  // namespace orvel::localizer::rect_relaxed_f
