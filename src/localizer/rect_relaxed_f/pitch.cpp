/*
 * Estimates module pitch in frame pixels from distances between channel-0 heatmap peaks.
 * allCodeRowPitch pairs peaks that lie in one module column of the context's skew basis, and
 * divides each row distance by its nearest multiple (1 to 7) of the prior. It then takes the
 * median of the pitches near the heaviest bin of a weighted histogram. The two hypothesis
 * estimators instead score every pitch on a fixed 3.5 to 13 pixel grid by how well all pair
 * distances fall on its harmonics. They take the grid's local maxima best first, refine each by
 * averaging the pair pitches that agree with it, and drop any within 5.5 percent of one already
 * kept.
 */
#include "localizer/rect_relaxed_f/pitch.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "localizer/rect_relaxed_f/detail/math.h"
#include "localizer/rect_relaxed_f/detail/pitch.h"

namespace orvel::localizer::rect_relaxed_f {

using detail::cross;
using detail::nearestInt;

namespace detail {

// The window spans half to one and a half times the prior, clamped to 3.5..13 pixels, plus one
// bin. Prior 4 gives lo 3.5 and floor(2.54/0.04) = 63 bins. A prior below about 2.3 leaves hi at
// or under lo, so there is no window.
std::optional<PitchWindow> pitchHistogramWindow(double prior) {
    double lo = std::max(3.5, 0.5 * prior);
    double hi = std::min(13.0, 1.5 * prior) + 0.04;
    if (hi <= lo) return std::nullopt;
    // floor of the double quotient: a prior of 10 gives 200 bins, not 201.
    double n = std::floor((hi - lo) / 0.04);
    if (!(n > 0)) return std::nullopt;
    return PitchWindow{lo, static_cast<int>(n)};
}

// Hypotheses arrive best first, so a later one within 5.5 percent of the smaller pitch of any kept
// one is dropped. A kept 8.0 rejects 8.4 (0.4 < 0.44) but not 8.5; the return value tells whether
// h was added.
bool appendDistinctHypothesis(PitchHypotheses& out, const PitchHypothesis& h) {
    for (const auto& g : out.hypotheses)
        if (std::fabs(g.pitch - h.pitch) < 0.055 * std::min(g.pitch, h.pitch)) return false;
    out.hypotheses.push_back(h);
    return true;
}

}  // namespace detail

namespace {

// Same width as the bins of pitchHistogramWindow, which the bin index below relies on.
constexpr double kBinWidth = 0.04;

// Comb pitch grid shared by the hypothesis estimators: 3.5 to 13.0 pixels.
constexpr int kGridSize = 476;
double gridPitch(int i) { return 3.5 + 0.02 * i; }

double pairWeight(double a, double b) { return std::sqrt(std::max(0.05, a) * std::max(0.05, b)); }

// Splits v in the skew basis (longDir, rowDir).
struct SkewBasis {
    // row gives v's coefficient along rowDir and column its coefficient along longDir, by Cramer's
    // rule with det from the two directions. The two directions need not be orthogonal.
    cv::Point2d longDir, rowDir;
    double det;
    double row(cv::Point2d v) const { return cross(longDir, v) / det; }
    double column(cv::Point2d v) const { return cross(v, rowDir) / det; }
};

// d is a pair's distance along rowDir, and w its pair weight.
struct Entry {
    double d;
    double w;
};

// Grid peaks: local maxima (>= left, > right) with enough support, best
// score first; equal scores keep ascending pitch.
std::vector<int> combPeaks(const std::vector<double>& score, const std::vector<int>& support,
                           int minSupport) {
    std::vector<int> peaks;
    // The grid ends are never peaks. On a flat top the rightmost index wins, since only it exceeds
    // its right neighbour: scores 4, 5, 5, 3 give index 2.
    for (int i = 1; i < kGridSize - 1; ++i)
        if (score[i] >= score[i - 1] && score[i] > score[i + 1] && support[i] >= minSupport)
            peaks.push_back(i);
    std::stable_sort(peaks.begin(), peaks.end(),
                     [&](int a, int b) { return score[a] > score[b]; });
    return peaks;
}

}  // namespace

RowPitchEstimate allCodeRowPitch(const Heatmap& heatmap, const CropBox& box,
                                 const GeometryContext& context, const StopPredicate& stop) {
    RowPitchEstimate est;
    const double P = context.rowPitchPrior;
    const double D = cross(context.longDir, context.rowDir);
    // A failed context, a non-positive prior or long pitch, or near-parallel axes return an
    // estimate with ok false.
    if (!context.ok || !(P > 1e-6) || !(context.longPitch > 1e-6) || !(std::fabs(D) >= 1e-9))
        return est;
    SkewBasis basis{context.longDir, context.rowDir, D};

    std::vector<double> pitches, weights;
    // Pairs looked at since the stop predicate was last asked.
    constexpr size_t kPairsPerCheck = 4096;
    size_t pairsSinceCheck = 0;
    const auto stopped = [&] {
        pairsSinceCheck = 0;
        est.stopped = stop && stop();
        return est.stopped;
    };
    std::optional<PeakLadder> ladder;  // made at the first threshold, past its check
    for (float threshold : detail::kRowPeakLadder) {
        if (stopped()) return est;
        if (!ladder) ladder.emplace(heatmap, 0, detail::kRowPeakLadder[0], box);
        FramePeaks peaks = ladder->at(threshold);
        // Saved before the size test, so it is set even when that threshold yields too few peaks
        // for pairs.
        if (threshold == kCandidatePeakThreshold) est.candidatePeaks = peaks;
        // A threshold with fewer than 16 peaks is skipped. Pairs from every accepted threshold
        // pool together, so a pair of strong peaks seen at several thresholds counts once per
        // threshold.
        if (peaks.points.size() < 16) continue;
        std::vector<double> p, w;
        const double columnLimit = 0.34 * context.longPitch;
        // Only peaks whose column coordinates differ by less than the limit
        // can pass the column test: the peaks ordered by that coordinate give
        // each peak its few partners, which then take the very tests below
        // in the order of their indices. The window's slack covers the
        // rounding of a difference of coordinates against the coordinate of
        // a difference.
        const size_t n = peaks.points.size();
        std::vector<double> columnOf(n);
        double largest = 0.0;  // bounds the terms of any coordinate
        const double rowDirSize = std::fabs(context.rowDir.x) + std::fabs(context.rowDir.y);
        bool finite = std::isfinite(rowDirSize);
        for (size_t k = 0; k < n; ++k) {
            const cv::Point2d& q = peaks.points[k];
            columnOf[k] = basis.column(q);
            finite = finite && std::isfinite(columnOf[k]);
            largest = std::max(largest, (std::fabs(q.x) + std::fabs(q.y)) * rowDirSize / std::fabs(D));
        }
        // The margin grows with the largest coordinate bound, so far-off peaks get a
        // proportionally wider window.
        const double slack = 1e-12 * (1.0 + largest);
        // Anything not finite: every pair is tried, as the tests decide.
        if (!finite || !std::isfinite(slack)) std::fill(columnOf.begin(), columnOf.end(), 0.0);
        std::vector<int> byColumn(n);
        for (size_t k = 0; k < n; ++k) byColumn[k] = static_cast<int>(k);
        std::sort(byColumn.begin(), byColumn.end(), [&](int a, int b) { return columnOf[a] < columnOf[b]; });
        std::vector<double> sortedColumns(n);
        for (size_t k = 0; k < n; ++k) sortedColumns[k] = columnOf[static_cast<size_t>(byColumn[k])];
        std::vector<size_t> partners;
        for (size_t i = 0; i < n; ++i) {
            // Counts the pairs a full i<j loop would try, so stop checks follow the full pair
            // count, not the narrower window.
            pairsSinceCheck += n - i - 1;
            if (pairsSinceCheck >= kPairsPerCheck && stopped()) return est;
            const auto from = std::lower_bound(sortedColumns.begin(), sortedColumns.end(),
                                               columnOf[i] - columnLimit - slack);
            const auto to = std::upper_bound(from, sortedColumns.end(), columnOf[i] + columnLimit + slack);
            partners.clear();
            for (auto it = from; it != to; ++it) {
                const size_t j = static_cast<size_t>(byColumn[static_cast<size_t>(it - sortedColumns.begin())]);
                // j > i keeps each unordered pair once, as a partner of its lower index.
                if (j > i) partners.push_back(j);
            }
            // Index order adds pairs to p and w in the same order a plain nested loop would.
            std::sort(partners.begin(), partners.end());
            for (size_t j : partners) {
                cv::Point2d v = peaks.points[j] - peaks.points[i];
                // Most pairs lie in different columns: that test goes first.
                if (!(std::fabs(basis.column(v)) < columnLimit)) continue;
                double s = std::fabs(basis.row(v));
                // nearestInt(s / P) in 1 .. 7, without the library call: for
                // 0.5 <= x < 7.5, x + 0.5 is exact (or rounds within its
                // integer part), so truncating it rounds halves up as llround does.
                const double x = s / P;
                if (!(x >= 0.5 && x < 7.5)) continue;
                const long long E = static_cast<long long>(x + 0.5);
                // The rounding already leaves the miss at most 0.5 P, so the 0.48 P test drops
                // only distances within 0.02 P of a half multiple. Example: P = 5 and s = 14.6
                // give x = 2.92, E = 3 and a miss of 0.4, so the pitch is 14.6/3 ≈ 4.867.
                if (!(std::fabs(s - static_cast<double>(E) * P) < 0.48 * P)) continue;
                p.push_back(s / static_cast<double>(E));
                w.push_back(pairWeight(peaks.values[i], peaks.values[j]));
            }
        }
        // A threshold contributing fewer than 12 pair pitches adds nothing to the pool.
        if (p.size() < 12) continue;
        pitches.insert(pitches.end(), p.begin(), p.end());
        weights.insert(weights.end(), w.begin(), w.end());
    }
    if (pitches.empty()) return est;
    est.pairCount = static_cast<int>(pitches.size());
    // Covers every pooled pitch, whether or not it falls in the histogram window.
    est.allMedian = detail::median(pitches);

    auto window = detail::pitchHistogramWindow(P);
    if (!window) return est;
    const double lo = window->lo;
    const int n = window->bins;
    std::vector<double> hist(n, 0.0);
    for (size_t i = 0; i < pitches.size(); ++i) {
        double pitch = pitches[i];
        // Pitches below lo are dropped; the floor of the offset over the bin width gives the bin.
        if (pitch < lo) continue;
        double b = std::floor((pitch - lo) / kBinWidth);
        int bin;
        if (b >= n) {
            // Only the window's upper edge itself belongs to the last bin.
            if (!(std::fabs(pitch - (lo + n * kBinWidth)) <= 1e-12)) continue;
            bin = n - 1;
        } else {
            bin = static_cast<int>(b);
        }
        hist[bin] += weights[i];
    }
    // Ties keep the lowest bin, the smallest pitch; a histogram with no weight yields bin 0.
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (hist[i] > hist[best]) best = i;
    // Keeps pitches within a tenth of the prior from the winning bin's centre. Prior 5 with centre
    // 4.9 keeps pitches strictly between 4.4 and 5.4.
    double centre = lo + (best + 0.5) * kBinWidth;
    std::vector<double> kept;
    for (double pitch : pitches)
        if (std::fabs(pitch - centre) < 0.1 * P) kept.push_back(pitch);
    if (kept.empty()) return est;
    est.keptCount = static_cast<int>(kept.size());
    est.pitch = detail::median(kept);
    // ok fails only when the median is not positive.
    est.ok = est.pitch > 1e-6;
    return est;
}

PitchHypotheses robustRowPitchHypotheses(const Heatmap& heatmap, const CropBox& box,
                                         const GeometryContext& context, int maxHypotheses) {
    PitchHypotheses out;
    const double D = cross(context.longDir, context.rowDir);
    if (maxHypotheses <= 0 || !context.ok || !(context.longPitch > 1e-6) ||
        !(std::fabs(D) >= 1e-9))
        return out;
    SkewBasis basis{context.longDir, context.rowDir, D};
    // Without a positive row prior the long pitch is used. radius and colTol both scale with
    // pitch, and colTol is never below 1.25 pixels.
    const double Q = context.rowPitchPrior > 1e-6 ? context.rowPitchPrior : context.longPitch;
    const double radius = 0.4 * std::min(Q, context.longPitch);
    const double colTol = std::max(1.25, 0.36 * context.longPitch);

    std::vector<Entry> entries;
    for (float threshold : detail::kRowPeakLadder) {
        // Unlike allCodeRowPitch, peaks are found afresh at each threshold. A threshold with fewer
        // than 8 peaks before or after suppression adds nothing.
        FramePeaks peaks = framePeaksHalfCell(heatmap, 0, threshold, box);
        if (peaks.points.size() < 8) continue;
        std::vector<size_t> order(peaks.points.size());
        std::iota(order.begin(), order.end(), size_t{0});
        // Greedy suppression, strongest first: a peak closer than radius to any kept stronger one
        // is dropped. Equal values keep detection order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return peaks.values[a] > peaks.values[b]; });
        std::vector<size_t> kept;
        for (size_t i : order) {
            bool nearKept = false;
            for (size_t k : kept) {
                cv::Point2d d = peaks.points[i] - peaks.points[k];
                if (std::hypot(d.x, d.y) < radius) {
                    nearKept = true;
                    break;
                }
            }
            if (!nearKept) kept.push_back(i);
        }
        if (kept.size() < 8) continue;
        ++out.thresholdsUsed;
        for (size_t a = 0; a < kept.size(); ++a)
            for (size_t b = a + 1; b < kept.size(); ++b) {
                cv::Point2d v = peaks.points[kept[b]] - peaks.points[kept[a]];
                if (!(std::fabs(basis.column(v)) < colTol)) continue;
                double d = std::fabs(basis.row(v));
                // 92 pixels is seven multiples of the largest grid pitch plus one (7 * 13 + 1),
                // matching the harmonics scored below.
                if (d < 3.0 || d > 92.0) continue;
                entries.push_back({d, pairWeight(peaks.values[kept[a]], peaks.values[kept[b]])});
            }
    }
    out.pairCount = static_cast<int>(entries.size());
    // Fewer than 12 pairs give no hypotheses, though pairCount and thresholdsUsed are still
    // reported.
    if (entries.size() < 12) return out;

    std::vector<double> score(kGridSize);
    std::vector<int> support(kGridSize);
    // Each grid pitch q checks every distance against its nearest harmonic 1..7. A relative miss
    // under 0.22 adds a Gaussian of width 0.075 times the pair weight, both to the total and to
    // that harmonic's bin. Summing log1p per harmonic favours a pitch that explains several
    // harmonics. Example: q = 5, d = 14.6 gives E = 3, rel = 0.08 and g ≈ 0.57 w, and counts as
    // support since rel < 0.12.
    for (int i = 0; i < kGridSize; ++i) {
        double q = gridPitch(i);
        double total = 0.0, bins[8] = {};
        int sup = 0;
        for (const auto& e : entries) {
            long long E = nearestInt(e.d / q);
            if (E < 1 || E > 7) continue;
            double rel = std::fabs(e.d - static_cast<double>(E) * q) / q;
            if (!(rel < 0.22)) continue;
            double x = rel / 0.075;
            double g = e.w * std::exp(-0.5 * x * x);
            total += g;
            bins[E] += g;
            if (rel < 0.12) ++sup;
        }
        double s = 0.15 * std::log1p(total);
        for (int E = 1; E <= 7; ++E) s += std::log1p(bins[E]);
        score[i] = s;
        support[i] = sup;
    }
    // Peaks need 6 supporting pairs. Each is refined to the weight-averaged d/H of pairs within 10
    // percent of its grid pitch, or keeps the grid pitch when none agree. The loop ends once
    // maxHypotheses distinct ones are kept.
    for (int i : combPeaks(score, support, 6)) {
        double q = gridPitch(i);
        double tol = 0.1 * q, sum = 0.0, wsum = 0.0;
        int count = 0;
        for (const auto& e : entries) {
            long long H = nearestInt(e.d / q);
            if (H < 1 || H > 7) continue;
            double r = e.d / static_cast<double>(H);
            if (!(std::fabs(r - q) < tol)) continue;
            sum += e.w * r;
            wsum += e.w;
            ++count;
        }
        double pitch = (count > 0 && wsum != 0.0) ? sum / wsum : q;
        detail::appendDistinctHypothesis(out, {pitch, score[i], count});
        if (static_cast<int>(out.hypotheses.size()) >= maxHypotheses) break;
    }
    out.ok = !out.hypotheses.empty();
    return out;
}

PitchHypotheses robustLinePitchHypotheses(const std::vector<cv::Point2d>& points, cv::Point2d dir,
                                          int maxHarmonic, int maxHypotheses) {
    PitchHypotheses out;
    double len = std::hypot(dir.x, dir.y);
    // Needs at least 4 points, positive counts and a direction of usable length. dir is normalised
    // so distances are in the points' units.
    if (maxHypotheses <= 0 || maxHarmonic <= 0 || points.size() < 4 || !(len >= 1e-9)) return out;
    dir *= 1.0 / len;
    // The largest distance that maxHarmonic multiples of the top grid pitch (13) can explain, plus
    // one.
    const double maxD = 13.0 * static_cast<double>(maxHarmonic) + 1.0;
    std::vector<double> dists;
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t j = i + 1; j < points.size(); ++j) {
            double d = std::fabs((points[j] - points[i]).dot(dir));
            if (d >= 3.0 && d <= maxD) dists.push_back(d);
        }
    out.pairCount = static_cast<int>(dists.size());
    out.thresholdsUsed = 1;
    // Fewer than 6 usable distances give no hypotheses.
    if (dists.size() < 6) return out;

    std::vector<double> score(kGridSize);
    std::vector<int> support(kGridSize);
    std::vector<double> bins(static_cast<size_t>(maxHarmonic) + 1);
    // The same comb as the row estimator but unweighted: a 0.2 cut, Gaussian width 0.065 and
    // support below 0.1.
    for (int i = 0; i < kGridSize; ++i) {
        double q = gridPitch(i);
        std::fill(bins.begin(), bins.end(), 0.0);
        double total = 0.0;
        int sup = 0;
        for (double d : dists) {
            long long u = nearestInt(d / q);
            if (u < 1 || u > maxHarmonic) continue;
            double rel = std::fabs(d - static_cast<double>(u) * q) / q;
            if (!(rel < 0.2)) continue;
            double x = rel / 0.065;
            double g = std::exp(-0.5 * x * x);
            total += g;
            bins[u] += g;
            if (rel < 0.1) ++sup;
        }
        // Extra weight on the first harmonics, so that the true pitch beats
        // its sub-multiples.
        double s = 0.12 * std::log1p(total);
        for (int u = 1; u <= maxHarmonic; ++u) s += std::log1p(bins[u]);
        s += 0.8 * std::log1p(bins[1]);
        if (maxHarmonic > 1) s += 0.35 * std::log1p(bins[2]);
        score[i] = s;
        support[i] = sup;
    }
    // Peaks need 4 supporting distances; refinement is an unweighted mean of d/o within 8 percent.
    for (int i : combPeaks(score, support, 4)) {
        double q = gridPitch(i);
        double tol = 0.08 * q, sum = 0.0;
        int count = 0;
        for (double d : dists) {
            long long o = nearestInt(d / q);
            if (o < 1 || o > maxHarmonic) continue;
            double r = d / static_cast<double>(o);
            if (!(std::fabs(r - q) < tol)) continue;
            sum += r;
            ++count;
        }
        double pitch = count > 0 ? sum / count : q;
        detail::appendDistinctHypothesis(out, {pitch, score[i], count});
        if (static_cast<int>(out.hypotheses.size()) >= maxHypotheses) break;
    }
    out.ok = !out.hypotheses.empty();
    return out;
}

}  // namespace orvel::localizer::rect_relaxed_f
