// The general mode of the relaxed 8 x 32 decoder: several row-pitch
// hypotheses, phase-shifted lattices, and grids read in a ranked order or
// chosen by how well their border pattern stands out in the frame.
#include <algorithm>
#include <cmath>
#include <span>

#include "localizer/rect_relaxed_f/candidates.h"
#include "localizer/rect_relaxed_f/detail/modes.h"
#include "localizer/rect_relaxed_f/grid.h"
#include "localizer/rect_relaxed_f/pitch.h"
#include "localizer/rect_relaxed_f/sweep.h"

namespace orvel::localizer::rect_relaxed_f::detail {

namespace {

using Triple = std::array<double, 3>;
using CandidateList = std::vector<RelaxedCandidate>;

// Sentinel for "no score". signalScore returns it when either Otsu class has fewer than 32 cells,
// and orderedRead lets a trial win selection only when its score exceeds it.
constexpr double kNoScore = -1e30;

// The pitch hypothesis and its ±5% neighbours; for example, 8.0 gives {7.6, 8.0, 8.4}.
Triple tripleOf(double x) { return {0.95 * x, x, 1.05 * x}; }

// True when d lies within 0.02 of x or of one of x's ±5% neighbours, which means d is one of the
// pitches tripleOf(x) produces. With x = 8, d = 8.4 matches and d = 8.2 does not.
bool near(double d, double x) {
    return std::min({std::fabs(d - x), std::fabs(d - 0.95 * x), std::fabs(d - 1.05 * x)}) < 0.02;
}

// A lattice that reached the read stage, with its summary in the statistics.
struct Trial {
    RelaxedGrid grid;
    // True for lattices from the candidate lists that skip the finder row (list b of generate).
    bool skipFinderRow = false;
    // Position of this lattice's PitchTrial in st_.trials. readCh0, readPixels and the selection
    // code update the statistics through it.
    size_t index = 0;
};

// Round robin over the lists: every list's first element, then every
// list's second one, and so on.
CandidateList interleave(const std::vector<CandidateList>& lists) {
    // The loop ends at the first index that no list reaches. For example, lists {a1, a2} and {b1}
    // give a1, b1, a2, and empty lists or no lists give an empty result.
    CandidateList out;
    for (size_t i = 0;; ++i) {
        bool any = false;
        for (const auto& l : lists)
            if (i < l.size()) {
                out.push_back(l[i]);
                any = true;
            }
        if (!any) break;
    }
    return out;
}

class GeneralMode {
public:
    // ch0_ views the first height × width floats of the heatmap, which is channel 0's plane. The
    // span does not own them, so the heatmap in `in` must outlive the mode.
    explicit GeneralMode(const CallInputs& in)
        : in_(in), o_(in.options), deadline_(in.options.deadlineMs),
          ch0_(in.heatmap.data.data(), static_cast<size_t>(in.heatmap.height) * in.heatmap.width) {}

    std::optional<RectRelaxedFResult> run();

private:
    // The statistics go to the caller's slot first, so they are written on failure as well as
    // success. When trial is given, read must point to the successful sweep for it, and the result
    // carries a copy of the statistics as they stand at that moment.
    std::optional<RectRelaxedFResult> finish(const Trial* trial, const SweepResult* read,
                                             const char* stage) {
        st_.elapsedMs = in_.elapsed();
        if (in_.stats) *in_.stats = st_;
        if (!trial) return std::nullopt;
        RectRelaxedFResult out;
        out.attempt = read->attempt;
        out.quad = trial->grid.quad;
        out.grid = trial->grid.grid;
        out.stats = st_;
        out.stage = stage;
        return out;
    }
    std::optional<RectRelaxedFResult> none() { return finish(nullptr, nullptr, ""); }

    bool pastDeadline() const { return in_.elapsed() >= deadline_; }

    // The triple of the central pitch. A caller's override is its own
    // hypothesis around p and stands as given, so that the lattices of an
    // override match the default order's.
    Triple centralTriple() const { return in_.pitchOverride ? *in_.pitchOverride : tripleOf(p_); }

    // Builds one candidate list per triple for each finder-row choice and interleaves them, so the
    // first-ranked candidate of every pitch hypothesis comes before any second-ranked one. a
    // receives the lists that keep the finder row and b those that skip it. peaks_ and g_ must
    // already be set by run.
    void generate(const std::vector<Triple>& triples, int capacity, CandidateList& a,
                  CandidateList& b) {
        std::vector<CandidateList> as, bs;
        for (bool skip : {false, true})
            for (const auto& t : triples)
                (skip ? bs : as)
                    .push_back(generateRelaxedCandidates(ch0_, in_.heatmap.height, in_.heatmap.width,
                                                         in_.box, peaks_, g_, skip, capacity, t,
                                                         in_.stop));
        a = interleave(as);
        b = interleave(bs);
    }

    void evaluate(const CandidateList& a, const CandidateList& b, std::vector<Trial>& out);

    // Both readers mark the trial's statistics entry as tried and record the outcome. orderedRead
    // later checks ch0Tried to avoid reading the same trial on channel 0 twice.
    SweepResult readCh0(const Trial& t) {
        st_.trials[t.index].ch0Tried = true;
        ++st_.ch0Reads;
        SweepResult r = ch0Read(ch0_, in_.heatmap.height, in_.heatmap.width, in_.box, t.grid.grid,
                                in_.profile, t.grid.flipRowsOnly);
        st_.trials[t.index].ch0Ok = r.ok;
        return r;
    }
    SweepResult readPixels(const SharedPixelContext& ctx, const Trial& t) {
        st_.trials[t.index].pixelTried = true;
        ++st_.pixelReads;
        SweepResult r = pixelRead(ctx, t.grid.grid, in_.profile, t.grid.flipRowsOnly);
        st_.trials[t.index].pixelOk = r.ok;
        return r;
    }

    // Channel 0 on the trials in order, stopping at the deadline (which it
    // records) or at the first trial the filter refuses.
    template <class Filter>
    std::optional<RectRelaxedFResult> ch0Pass(const std::vector<const Trial*>& list, Filter keep,
                                              bool& decoded) {
        // keep is called once per trial, in list order, before the deadline test. orderedRead
        // relies on this to walk a parallel class list.
        for (const Trial* t : list) {
            if (!keep(*t)) break;
            if (pastDeadline()) {
                st_.deadlineHit = true;
                break;
            }
            SweepResult r = readCh0(*t);
            if (r.ok) {
                decoded = true;
                return finish(t, &r, "ch0");
            }
        }
        return std::nullopt;
    }

    std::optional<RectRelaxedFResult> simpleRead(const std::vector<Trial>& trials);
    std::optional<RectRelaxedFResult> orderedRead(std::vector<Trial>& trials);

    const CallInputs& in_;
    const RectRelaxedFOptions& o_;
    const double deadline_;
    std::span<const float> ch0_;
    RectRelaxedFStats st_;
    // run fills g_ and peaks_ before generate or evaluate use them.
    GeometryContext g_;
    FramePeaks peaks_;
    double p_ = 0.0;          // central row pitch
    bool disagree_ = false;   // the short arm and p disagree (selection modes 5, 6)
};

// Every phase hypothesis of every candidate gets a statistics entry, even when recoverGrid fails,
// but only recovered grids become Trials. st_.trials can therefore hold more entries than out, and
// Trial::index links the two. List a is evaluated before list b, and simpleRead's picking relies
// on that order.
void GeneralMode::evaluate(const CandidateList& a, const CandidateList& b, std::vector<Trial>& out) {
    for (bool skip : {false, true})
        for (const auto& c : skip ? b : a) {
            RelaxedGrid r = recoverGrid(c, g_, in_.stop);
            std::vector<double> phases{o_.rowPhaseOffset};
            // Three row phases (on the cell, a quarter row back, a quarter row forward) replace
            // the single configured offset only in robust phase mode. In selection modes 5 and 6
            // they apply only while the short arm and p disagree.
            if (o_.robustPhaseHypotheses && (o_.geometrySelectOne < 5 || disagree_))
                phases = {0.0, -0.25, 0.25};
            for (double phi : phases) {
                PitchTrial t;
                t.skipFinderRow = skip;
                t.grid = r.ok;
                t.score = c.score;
                t.rowPitch = c.rowPitch;
                t.solid = c.solidCount;
                t.timing = c.timingCount;
                t.rowSign = c.rowSign;
                t.colSign = c.colSign;
                t.parity = c.parity;
                t.phase = c.seedPosition;
                t.rowPhase = phi;
                // Taken before the push below, so it is this entry's own position. Trials appended
                // later by a regeneration keep counting on from here.
                const size_t index = st_.trials.size();
                if (r.ok) {
                    RelaxedGrid shifted = r;
                    // Moves the lattice colPhaseOffset column pitches along the long arm and phi
                    // row steps across it. For example, phi = −0.25 with a row step of (0, 8)
                    // shifts every point by (0, −2). Grid, quad and origin move together so they
                    // stay consistent.
                    const cv::Point2d shift =
                        o_.colPhaseOffset * r.comb.pitch * g_.longDir + phi * r.rowStep;
                    const cv::Point2f shiftF(static_cast<float>(shift.x), static_cast<float>(shift.y));
                    for (auto& row : shifted.grid)
                        for (auto& pt : row) pt += shiftF;
                    for (auto& q : shifted.quad) q += shiftF;
                    shifted.origin += shift;
                    t.origin = {shifted.origin.x, shifted.origin.y};
                    t.rowStep = {r.rowStep.x, r.rowStep.y};
                    t.comb = {r.comb.pitch, r.comb.perspective};
                    out.push_back({std::move(shifted), skip, index});
                }
                st_.trials.push_back(t);
            }
        }
}

std::optional<RectRelaxedFResult> GeneralMode::run() {
    // The L geometry comes from channel 1's peaks. Without it no lattice can be built, and a stop
    // during its line search is reported as a deadline hit.
    g_ = buildGeometryContext(in_.ch1Peaks, in_.rowAngleDeg, in_.rowPitchPrior, in_.stop);
    if (!g_.ok) {
        if (g_.reason == "stopped") {
            // Only a noisy map takes long enough to be stopped here.
            cancelCheck(in_.cancel);
            st_.elapsedMs = in_.elapsed();
            st_.deadlineHit = true;
        }
        if (in_.stats) *in_.stats = st_;
        return std::nullopt;
    }
    cancelCheck(in_.cancel);
    st_.rowPitchPrior = g_.rowPitchPrior;
    st_.shortPitch = g_.shortPitch;
    st_.longPitch = g_.longPitch;
    st_.registrationPitch = o_.registrationPitch;

    const bool robust = o_.robustPitchHypotheses;
    // The column pitch override belongs to the robust hypotheses: on its own
    // it only leaves the default order (trials are traced) and the lattices
    // stay the default order's.
    if (robust) {
        // At most three column pitch hypotheses are kept, and in this function they are only
        // written to the statistics.
        PitchHypotheses cols = robustLinePitchHypotheses(g_.longPoints, g_.longDir, 31, 3);
        for (const auto& h : cols.hypotheses) {
            if (st_.colHypothesisCount >= 3) break;
            st_.colHypotheses[st_.colHypothesisCount] = h.pitch;
            st_.colHypothesisScores[st_.colHypothesisCount] = h.score;
            ++st_.colHypothesisCount;
        }
        // An override above 1e-6 replaces the measured column pitch for everything downstream,
        // including the recorded colPitch.
        if (o_.colPitchOverride > 1e-6) g_.longPitch = o_.colPitchOverride;
    }
    st_.colPitch = g_.longPitch;
    st_.robust = robust;

    std::vector<Triple> triples;
    if (in_.pitchOverride) {
        // The central value of the override is the central pitch, as in the
        // default order.
        triples = {*in_.pitchOverride};
        // The override triple is used unchanged; only its middle value becomes p_.
        p_ = (*in_.pitchOverride)[1];
        st_.rowHypothesisCount = 1;
        st_.rowHypotheses[0] = p_;
        st_.pitchInferred = false;
    } else {
        RowPitchEstimate e = allCodeRowPitch(in_.heatmap, in_.box, g_, in_.stop);
        if (e.stopped) {
            // A channel 0 full of peaks gives millions of pairs.
            cancelCheck(in_.cancel);
            st_.deadlineHit = true;
            return none();
        }
        st_.pitchInferred = e.ok;
        st_.allCodePitch = e.pitch;
        st_.allCodeMedian = e.allMedian;
        // The prior stands in when the all-code estimate fails. A non-positive or NaN pitch fails
        // the test below and ends the call.
        p_ = e.ok ? e.pitch : g_.rowPitchPrior;
        if (!(p_ > 1e-6)) return none();
        if (!robust) {
            triples = {tripleOf(p_)};
            st_.rowHypothesisCount = 1;
            st_.rowHypotheses[0] = p_;
        } else {
            // The negative scores put the estimate, the short arm pitch and the prior first, in
            // that order. keepRowPitches keeps the first of any near-duplicate pitches, so these
            // offers win over robust hypotheses close to them. k limits the extra hypotheses to
            // between 1 and 4.
            std::vector<PitchOffer> offers;
            if (e.ok) offers.push_back({e.pitch, -1.0});
            offers.push_back({g_.shortPitch, -2.0});
            offers.push_back({g_.rowPitchPrior, -3.0});
            const int k = std::clamp(o_.robustPitchTopK, 1, 4);
            for (const auto& h : robustRowPitchHypotheses(in_.heatmap, in_.box, g_, k).hypotheses)
                offers.push_back({h.pitch, h.score});
            for (const auto& kept : keepRowPitches(offers)) {
                st_.rowHypotheses[st_.rowHypothesisCount] = kept.pitch;
                st_.rowHypothesisScores[st_.rowHypothesisCount] = kept.score;
                ++st_.rowHypothesisCount;
                triples.push_back(tripleOf(kept.pitch));
            }
        }
    }
    st_.rowPitch = p_;
    cancelCheck(in_.cancel);

    const int select = o_.geometrySelectOne;
    if (robust) {
        // Below mode 5 the list is cut to its first triple, or to its first two when the short arm
        // pitch and p differ by 5.5% or more. Modes 5 and above read a single triple: the short
        // arm's when the two disagree, the central one otherwise.
        const bool differ = pitchesDisagree(g_.shortPitch, p_);
        if (select < 5) {
            triples.resize(std::min(triples.size(), size_t(differ ? 2 : 1)));
        } else {
            disagree_ = differ;
            triples = {disagree_ ? tripleOf(g_.shortPitch) : centralTriple()};
        }
    }

    // Channel 0 peaks above 0.3, in frame coordinates, seed the candidate generator.
    peaks_ = framePeaksHalfCell(in_.heatmap, 0, 0.3f, in_.box);
    const int capacity = robust ? std::clamp(o_.robustCandidateCapacity, 3, 12) : 3;
    CandidateList a, b;
    generate(triples, capacity, a, b);
    // When the short arm triple yields no candidate at all, mode 6 falls back to the central
    // triple with the default capacity. Clearing disagree_ also makes evaluate use the single
    // configured phase.
    if (select == 6 && disagree_ && a.empty() && b.empty()) {
        generate({centralTriple()}, 3, a, b);
        disagree_ = false;
    }
    st_.candidates = static_cast<int>(a.size());
    st_.skipRowCandidates = static_cast<int>(b.size());
    cancelCheck(in_.cancel);

    std::vector<Trial> trials;
    evaluate(a, b, trials);
    // If the deadline has already passed here, the call goes to simpleRead, which gives up at its
    // first deadline check.
    st_.deadlineHit = pastDeadline();

    if (!robust || trials.empty() || st_.deadlineHit) return simpleRead(trials);
    return orderedRead(trials);
}

// The default read order over the trials, with their summaries marked.
std::optional<RectRelaxedFResult> GeneralMode::simpleRead(const std::vector<Trial>& trials) {
    // Channel 0 is tried on every trial in evaluate's order, all of list a and then list b. After
    // that, pixel reads go to at most five trials: the first three that keep the finder row and
    // the first two that skip it. With three phases per candidate, that is every phase of a's
    // first candidate plus two phases of b's first candidate.
    const bool hitBefore = st_.deadlineHit;
    for (const auto& t : trials) {
        if (pastDeadline()) {
            st_.deadlineHit = true;
            return none();
        }
        cancelCheck(in_.cancel);
        SweepResult r = readCh0(t);
        if (r.ok) return finish(&t, &r, "ch0");
    }
    if (hitBefore) {
        st_.deadlineHit = true;
        return none();
    }
    std::vector<const Trial*> picked;
    int fromA = 0, fromB = 0;
    for (const auto& t : trials) {
        if (!t.skipFinderRow && fromA < 3) {
            picked.push_back(&t);
            ++fromA;
        } else if (t.skipFinderRow && fromB < 2) {
            picked.push_back(&t);
            ++fromB;
        }
    }
    if (picked.empty()) return none();
    if (pastDeadline()) {
        st_.deadlineHit = true;
        return none();
    }
    std::vector<ModuleGrid> grids;
    for (const auto* t : picked) grids.push_back(t->grid.grid);
    SharedPixelContext ctx = buildSharedPixelContext(in_.frame, grids);
    st_.deadlineHit = false;
    if (!ctx.ok) return none();
    for (const auto* t : picked) {
        // Pixel reads start only while at least pixelStartGuardMs remain before the deadline.
        if (deadline_ <= in_.elapsed() + o_.pixelStartGuardMs) {
            st_.deadlineHit = true;
            return none();
        }
        cancelCheck(in_.cancel);
        SweepResult r = readPixels(ctx, *t);
        if (r.ok) {
            st_.deadlineHit = false;
            return finish(t, &r, "pixel");
        }
    }
    st_.deadlineHit = false;
    return none();
}

std::optional<RectRelaxedFResult> GeneralMode::orderedRead(std::vector<Trial>& trials) {
    const int select = o_.geometrySelectOne;
    // Selection by border score runs for any nonzero mode below 5, and for modes 5 and 6 only
    // while the short arm and p disagree. Mode 0 never selects.
    const bool selecting = select != 0 && (select < 5 || disagree_);
    std::vector<const Trial*> sorted;
    std::vector<int> cls;
    for (const auto& t : trials) sorted.push_back(&t);
    // Trials are stably sorted by pitchClass, so within a class they keep evaluate's order. cls is
    // permuted alongside, so cls[i] stays the class of sorted[i].
    for (const auto* t : sorted) cls.push_back(pitchClass(st_.trials[t->index], st_.rowPitch, g_.shortPitch));
    {
        std::vector<size_t> order(sorted.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return cls[x] < cls[y]; });
        std::vector<const Trial*> s2;
        std::vector<int> c2;
        for (size_t i : order) {
            s2.push_back(sorted[i]);
            c2.push_back(cls[i]);
        }
        sorted.swap(s2);
        cls.swap(c2);
    }

    bool decoded = false;
    if (!selecting) {
        size_t i = 0;
        // Because ch0Pass calls the filter once per trial in order, i walks cls in step with
        // sorted. The pass therefore stops at the first trial outside class 0.
        auto leadingClass0 = [&](const Trial&) { return cls[i++] == 0; };
        auto r = ch0Pass(sorted, leadingClass0, decoded);
        if (decoded) return r;
    }
    if (st_.deadlineHit) return none();

    std::vector<ModuleGrid> grids;
    for (const auto* t : sorted) grids.push_back(t->grid.grid);
    // One pixel context covers every sorted grid. It serves both the scoring below and the pixel
    // reads at the end.
    const SharedPixelContext ctx = buildSharedPixelContext(in_.frame, grids);

    const Trial* best = nullptr;
    double bestScore = kNoScore, secondScore = kNoScore;
    // Each trial gets a finder contrast and a signal score taken from its first pixel signal. Mode
    // 2 ranks by signal and the other modes by finder contrast. The first trial with the strictly
    // highest score wins, and secondScore is the best score among the rest.
    if (selecting && ctx.ok && !sorted.empty()) {
        for (const auto* t : sorted) {
            PitchTrial& pt = st_.trials[t->index];
            pt.finder = finderContrast(ctx, t->grid.grid, t->grid.flipRowsOnly);
            pt.signal = signalScore(pixelSignalsFromContext(ctx, t->grid.grid)[0].second);
        }
        auto scoreOf = [&](const Trial* t) {
            const PitchTrial& pt = st_.trials[t->index];
            return select == 2 ? pt.signal : pt.finder;
        };
        for (const auto* t : sorted) {
            const double s = scoreOf(t);
            if (s > kNoScore && (!best || s > bestScore)) {
                best = t;
                bestScore = s;
            }
        }
        if (best)
            for (const auto* t : sorted)
                if (t != best) secondScore = std::max(secondScore, scoreOf(t));
    }

    if (select == 3 && best) {
        // Prefer the strongest candidate of the winner's family, then its
        // best-contrast phase variant.
        const PitchTrial b0 = st_.trials[best->index];
        // A family shares the winner's signs and parity, with a row pitch within 8% and a comb
        // pitch within 12% of the winner's. Only a strictly higher candidate score moves cur.
        const Trial* cur = best;
        for (const auto* t : sorted) {
            const PitchTrial& pt = st_.trials[t->index];
            const PitchTrial& pc = st_.trials[cur->index];
            if (pt.rowSign == b0.rowSign && pt.colSign == b0.colSign && pt.parity == b0.parity &&
                std::fabs(pt.rowPitch - b0.rowPitch) <= 0.08 * b0.rowPitch &&
                std::fabs(pt.comb[0] - b0.comb[0]) <= 0.12 * b0.comb[0] && pt.score > pc.score + 1e-9)
                cur = t;
        }
        const PitchTrial pc = st_.trials[cur->index];
        const Trial* variant = nullptr;
        // Phase variants of cur are the trials with its finder-row choice, signs, parity, row
        // pitch and candidate score. cur matches itself, so variant is never null.
        for (const auto* t : sorted) {
            const PitchTrial& pt = st_.trials[t->index];
            if (pt.skipFinderRow != pc.skipFinderRow || pt.rowSign != pc.rowSign ||
                pt.colSign != pc.colSign || pt.parity != pc.parity ||
                !(std::fabs(pt.rowPitch - pc.rowPitch) <= 1e-6) || !(std::fabs(pt.score - pc.score) <= 1e-6))
                continue;
            if (!variant || pt.finder > st_.trials[variant->index].finder) variant = t;
        }
        best = variant;
        bestScore = st_.trials[best->index].finder;
    }

    std::vector<Trial> regenerated;
    std::vector<const Trial*> reading;
    if (best) {
        // For example, a best score of 5.0 against a runner-up of 3.5 gives a margin of 1.5. That
        // is below the 2.0 that modes 4 and 6 require of a clear winner.
        st_.margin = bestScore - secondScore;
        // In mode 6 a weak winner is dropped in favour of fresh central-triple lattices, read on
        // channel 0 first. Their pointers come from regenerated, which lives until this function
        // returns.
        if (select == 6 && st_.margin < 2.0) {
            CandidateList a, b;
            generate({centralTriple()}, 3, a, b);
            disagree_ = false;
            evaluate(a, b, regenerated);
            for (const auto& t : regenerated) reading.push_back(&t);
            auto r = ch0Pass(reading, [](const Trial&) { return true; }, decoded);
            if (decoded) return r;
        } else if (select == 4 && st_.margin < 2.0) {
            for (const auto* t : sorted) {
                const PitchTrial& pt = st_.trials[t->index];
                if (std::fabs(pt.rowPhase) < 1e-6 && near(pt.rowPitch, st_.rowPitch)) reading.push_back(t);
            }
            auto r = ch0Pass(reading, [](const Trial&) { return true; }, decoded);
            if (decoded) return r;
        } else {
            // In any other mode, or when the margin is clear, the winner records its score and
            // phase and is the only trial read.
            st_.finderScore = bestScore;
            st_.rowPhase = st_.trials[best->index].rowPhase;
            reading = {best};
        }
    } else {
        // Without a winner, every sorted trial is read.
        reading = sorted;
    }

    // Channel 0 is skipped for trials already read there. A pixel read needs a usable context and
    // the same time guard as in simpleRead.
    for (const auto* t : reading) {
        if (pastDeadline()) {
            st_.deadlineHit = true;
            return none();
        }
        cancelCheck(in_.cancel);
        if (!st_.trials[t->index].ch0Tried) {
            SweepResult r = readCh0(*t);
            if (r.ok) return finish(t, &r, "ch0");
        }
        if (ctx.ok && deadline_ > in_.elapsed() + o_.pixelStartGuardMs) {
            SweepResult r = readPixels(ctx, *t);
            if (r.ok) return finish(t, &r, "pixel");
        }
    }
    return none();
}

}  // namespace

std::vector<PitchOffer> keepRowPitches(const std::vector<PitchOffer>& offers) {
    std::vector<PitchOffer> kept;
    for (const auto& o : offers) {
        if (kept.size() >= 4) break;
        const double x = o.pitch;
        if (!(x >= 3.5 && x <= 13.0)) continue;
        bool close = false;
        for (const auto& k : kept)
            if (std::fabs(k.pitch - x) < 0.055 * std::min(x, k.pitch)) close = true;
        if (!close) kept.push_back(o);
    }
    return kept;
}

// True unless a and b lie within 5.5% of the smaller of the two; a NaN counts as disagreement.
bool pitchesDisagree(double a, double b) { return !(std::fabs(a - b) < 0.055 * std::min(a, b)); }

// Ranks a trial for orderedRead. Class 0 is zero phase at the central pitch triple, 1 a backward
// phase (below −0.1) at the short arm's triple, 2 zero phase at the short arm's triple, 3 any
// other zero phase, 4 any other backward phase, and 5 the rest. The tests run in that order, so a
// pitch near both c and s takes the lower class.
int pitchClass(const PitchTrial& t, double c, double s) {
    const double phi = t.rowPhase, d = t.rowPitch;
    const bool zero = std::fabs(phi) < 1e-6;
    if (zero && near(d, c)) return 0;
    if (phi < -0.1 && near(d, s)) return 1;
    if (zero && near(d, s)) return 2;
    if (zero) return 3;
    if (phi < 0) return 4;
    return 5;
}

// Splits the cells at the Otsu threshold and weighs the gap between the two class means against
// the squared deviation about them, scaled by how balanced the split is. Fewer than 32 cells on
// either side gives kNoScore.
double signalScore(const SignalGrid& v) {
    const double t = otsuThreshold(v);
    double sumLow = 0, sumHigh = 0;
    int nLow = 0, nHigh = 0;
    for (const auto& row : v)
        for (double x : row) {
            if (x <= t) {
                sumLow += x;
                ++nLow;
            } else {
                sumHigh += x;
                ++nHigh;
            }
        }
    if (nLow < 32 || nHigh < 32) return kNoScore;
    const double ml = sumLow / nLow, mh = sumHigh / nHigh;
    double spread = 0.0;
    for (const auto& row : v)
        for (double x : row) {
            const double m = x <= t ? ml : mh;
            spread += (x - m) * (x - m);
        }
    // The spread is divided by 256 and balance is measured against 128. For example, 128 cells per
    // side with means 0.2 and 0.8 and spread/256 = 0.01 score 1 × 0.36 / 0.01 = 36.
    return std::min(nLow, nHigh) / 128.0 * (mh - ml) * (mh - ml) / (spread / 256.0 + 1e-6);
}

// Each call builds a fresh mode, so no state carries over between calls.
std::optional<RectRelaxedFResult> runGeneralMode(const CallInputs& in) { return GeneralMode(in).run(); }

}  // namespace orvel::localizer::rect_relaxed_f::detail
