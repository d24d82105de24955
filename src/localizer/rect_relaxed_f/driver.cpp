/*
 * Runs the relaxed 8 x 32 read under a time budget and an optional cancellation token. Any
 * non-default option hands the call to the joint, fixed-grid or general mode. At the defaults it
 * builds a geometry context from the channel-1 peaks, picks a row-pitch triple (the override, or
 * an estimate widened by 5 % each way), and generates the plain and skip-finder-row candidate
 * lists. Each candidate's lattice is read from channel 0 as soon as it is recovered; if none
 * reads, up to five recovered lattices are read from the frame's pixels through one shared blurred
 * context while the start guard allows.
 */
#include "localizer/rect_relaxed_f/driver.h"

#include <chrono>
#include <span>

#include "localizer/rect_relaxed_f/candidates.h"
#include "localizer/rect_relaxed_f/detail/modes.h"
#include "localizer/rect_relaxed_f/grid.h"
#include "localizer/rect_relaxed_f/pitch.h"
#include "localizer/rect_relaxed_f/pixel.h"
#include "localizer/rect_relaxed_f/sweep.h"

namespace orvel::localizer::rect_relaxed_f {

namespace {

// Milliseconds as a double keep sub-millisecond precision: 1,500,000 ns becomes 1.5.
double steadyMsSinceOrigin() {
    // Function-local static: set once, thread-safely, on the first reading.
    static const auto origin = std::chrono::steady_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - origin);
    return static_cast<double>(ns.count()) / 1e6;
}

// A lattice that reached the read stage.
struct RelaxedTrial {
    RelaxedGrid grid;
    // True for lattices from the skipFinderRow list; the pixel stage picks from each kind
    // separately.
    bool skipFinderRow = false;
};

// Options at their defaults run the default read order; anything else runs
// the other modes (the general mode also traces its trials).
bool defaultOrder(const RectRelaxedFOptions& o) {
    return !o.robustPitchHypotheses && !o.robustPhaseHypotheses && !o.traceTrials &&
           o.geometrySelectOne == 0 && o.rowPhaseOffset == 0.0 && o.colPhaseOffset == 0.0 &&
           o.colPitchOverride == 0.0 && !o.registeredGrid && !o.jointRegistration;
}

bool heatmapIsUsable(const Heatmap& h) {
    // The size check guarantees the channel-0 span taken later lies inside `data`: for example 2
    // channels of 4 x 5 need exactly 40 floats.
    if (h.channels < 2 || h.height <= 0 || h.width <= 0) return false;
    return h.data.size() == static_cast<size_t>(h.channels) * h.height * h.width;
}

}  // namespace

// Every function returned here shares the one static origin, so readings from different copies can
// be compared.
std::function<double()> steadyClockMs() { return steadyMsSinceOrigin; }

std::optional<RectRelaxedFResult> decodeRectRelaxedF(
    const cv::Mat& frame, const Heatmap& heatmap, const CropBox& box,
    const std::vector<cv::Point2d>& ch1Peaks, double rowAngleDeg, double rowPitchPrior,
    const std::optional<std::array<double, 3>>& pitchOverride, const dmdecode::Profile& profile,
    const RectRelaxedFOptions& options, const CancelToken* cancel, RectRelaxedFStats* stats) {
    // Local until publish copies it out, so an early throw from cancelCheck leaves the caller's
    // statistics untouched.
    RectRelaxedFStats st;
    auto publish = [&] {
        if (stats) *stats = st;
    };
    if (!options.enabled) {
        publish();
        return std::nullopt;
    }
    const double start = options.clock();
    auto elapsed = [&] { return options.clock() - start; };
    const double deadline = options.deadlineMs;
    // Captures by reference; it is handed only to stages that run inside this call.
    StopPredicate stop = [&] {
        return (cancel && cancel->cancelled.load()) || elapsed() >= deadline;
    };
    // A record whose data does not match its size is not read at all.
    if (!heatmapIsUsable(heatmap)) {
        publish();
        return std::nullopt;
    }

    if (!defaultOrder(options)) {
        const detail::CallInputs in{frame,   heatmap, box,     ch1Peaks, rowAngleDeg, rowPitchPrior,
                                    pitchOverride, profile, options, cancel, elapsed, stop, stats};
        if (options.jointRegistration) {
            // A joint mode that set itself up ends the call even with no result; otherwise the
            // fixed-grid or general mode runs.
            detail::ModeOutcome joint = detail::runJointMode(in, *options.jointRegistration);
            if (joint.ended) return std::move(joint.result);
        }
        if (options.registeredGrid) return detail::runFixedGridMode(in, *options.registeredGrid);
        return detail::runGeneralMode(in);
    }

    GeometryContext ctx = buildGeometryContext(ch1Peaks, rowAngleDeg, rowPitchPrior, stop);
    if (!ctx.ok) {
        // A stopped context records the elapsed time and the deadline; any other failure returns
        // with zeroed statistics.
        if (ctx.reason == "stopped") {
            // Only a noisy map takes long enough to be stopped here.
            cancelCheck(cancel);
            st.elapsedMs = elapsed();
            st.deadlineHit = true;
        }
        publish();
        return std::nullopt;
    }
    cancelCheck(cancel);

    std::array<double, 3> triple;
    std::optional<FramePeaks> candidatePeaks;  // found on the way to the row pitch
    if (pitchOverride) {
        triple = *pitchOverride;
        st.pitchInferred = false;
    } else {
        RowPitchEstimate e = allCodeRowPitch(heatmap, box, ctx, stop);
        if (e.stopped) {
            cancelCheck(cancel);
            st.elapsedMs = elapsed();
            st.deadlineHit = true;
            publish();
            return std::nullopt;
        }
        // A failed estimate falls back to the prior; the negated test below also rejects NaN.
        double p = e.ok ? e.pitch : ctx.rowPitchPrior;
        st.pitchInferred = e.ok;
        if (!(p > 1e-6)) {
            st.elapsedMs = elapsed();
            publish();
            return std::nullopt;
        }
        // For p = 8 the triple is 7.6, 8, 8.4.
        triple = {0.95 * p, p, 1.05 * p};
        candidatePeaks = std::move(e.candidatePeaks);
    }
    st.rowPitch = triple[1];

    cancelCheck(cancel);
    // Channel 0 is the first height x width floats of the record.
    const size_t plane = static_cast<size_t>(heatmap.height) * heatmap.width;
    std::span<const float> ch0(heatmap.data.data(), plane);
    // Peaks found by the pitch estimate are reused instead of being searched again.
    const FramePeaks peaks = candidatePeaks ? std::move(*candidatePeaks)
                                            : framePeaksHalfCell(heatmap, 0, kCandidatePeakThreshold, box);
    RelaxedCandidateLists lists =
        generateRelaxedCandidateLists(ch0, heatmap.height, heatmap.width, box, peaks, ctx, 3, triple, stop);
    cancelCheck(cancel);
    const std::vector<RelaxedCandidate>& listA = lists.plain;
    const std::vector<RelaxedCandidate>& listB = lists.skipFinderRow;
    st.candidates = static_cast<int>(listA.size());
    st.skipRowCandidates = static_cast<int>(listB.size());

    // Every default-order exit passes through here or publish, so elapsed time is recorded; a null
    // trial yields no result.
    auto finish = [&](const RelaxedTrial* trial, const SweepResult* read,
                      const char* stage) -> std::optional<RectRelaxedFResult> {
        st.elapsedMs = elapsed();
        publish();
        if (!trial) return std::nullopt;
        RectRelaxedFResult out;
        out.attempt = read->attempt;
        out.quad = trial->grid.quad;
        out.grid = trial->grid.grid;
        out.stats = st;
        out.stage = stage;
        return out;
    };

    // Channel 0 is cheap: each lattice is read from it as soon as it is
    // recovered, in candidate order, so a read that succeeds spares the
    // recovery of the lattices after it.
    std::vector<RelaxedTrial> trials;
    bool recoveryStopped = false;
    // The plain list runs before the skip-row list; a stop breaks out of both loops.
    for (const auto* list : {&listA, &listB}) {
        for (const auto& c : *list) {
            // Past the deadline the reads below read nothing; stop recovering.
            if (stop()) {
                recoveryStopped = true;
                break;
            }
            RelaxedGrid g = recoverGrid(c, ctx, stop);
            if (!g.ok) continue;
            // Kept even when its channel-0 read fails, so the pixel stage can try it.
            trials.push_back({std::move(g), list == &listB});
            if (elapsed() >= deadline) {
                st.deadlineHit = true;
                return finish(nullptr, nullptr, "");
            }
            cancelCheck(cancel);
            // The reference stays valid because finish runs before the next push_back can move the
            // vector.
            const RelaxedTrial& trial = trials.back();
            SweepResult r = ch0Read(ch0, heatmap.height, heatmap.width, box, trial.grid.grid, profile,
                                    trial.grid.flipRowsOnly);
            ++st.ch0Reads;
            if (r.ok) return finish(&trial, &r, "ch0");
        }
        if (recoveryStopped) break;
    }
    cancelCheck(cancel);

    const double t1 = elapsed();
    st.deadlineHit = t1 >= deadline;
    if (t1 >= deadline) {
        st.deadlineHit = true;
        return finish(nullptr, nullptr, "");
    }
    // The vector no longer grows, so these pointers stay valid; the first 3 plain and 2 skip-row
    // lattices in recovery order are taken.
    std::vector<const RelaxedTrial*> picked;
    int fromA = 0, fromB = 0;
    for (const auto& trial : trials) {
        if (!trial.skipFinderRow && fromA < 3) {
            picked.push_back(&trial);
            ++fromA;
        } else if (trial.skipFinderRow && fromB < 2) {
            picked.push_back(&trial);
            ++fromB;
        }
    }
    if (picked.empty()) return finish(nullptr, nullptr, "");
    if (elapsed() >= deadline) {
        st.deadlineHit = true;
        return finish(nullptr, nullptr, "");
    }
    // The shared grey crop (a blur of the lattice's surroundings) costs as
    // much as a pixel read and is only wanted when one can still start.
    if (deadline <= elapsed() + options.pixelStartGuardMs) {
        st.deadlineHit = true;
        return finish(nullptr, nullptr, "");
    }
    std::vector<ModuleGrid> grids;
    for (const auto* t : picked) grids.push_back(t->grid.grid);
    // One context covers every picked lattice; blurAroundLattice then blurs only the region each
    // read needs.
    SharedPixelContext pixels = buildSharedPixelContext(frame, grids, BlurExtent::OnDemand);
    if (!pixels.ok) {
        st.deadlineHit = false;
        return finish(nullptr, nullptr, "");
    }
    for (const auto* trial : picked) {
        // Rechecked before every read, since each pixel read spends part of the budget.
        if (deadline <= elapsed() + options.pixelStartGuardMs) {
            st.deadlineHit = true;
            return finish(nullptr, nullptr, "");
        }
        cancelCheck(cancel);
        blurAroundLattice(pixels, trial->grid.grid);
        SweepResult r = pixelRead(pixels, trial->grid.grid, profile, trial->grid.flipRowsOnly);
        ++st.pixelReads;
        if (r.ok) {
            st.deadlineHit = false;
            return finish(trial, &r, "pixel");
        }
    }
    st.deadlineHit = false;
    return finish(nullptr, nullptr, "");
}

}  // namespace orvel::localizer::rect_relaxed_f
