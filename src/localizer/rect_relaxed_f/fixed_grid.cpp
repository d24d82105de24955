// The fixed-grid mode of the relaxed 8 x 32 decoder: the lattice the caller
// built from its registered quad, optionally re-phased on the border pattern.
#include <span>

#include <opencv2/imgproc.hpp>

#include "localizer/rect_relaxed_f/detail/modes.h"
#include "localizer/rect_relaxed_f/sweep.h"

namespace orvel::localizer::rect_relaxed_f::detail {

// Maps the module rectangle -0.5 .. 31.5 by -0.5 .. 7.5 onto the quad, so unphased module centres
// sit half a module inside the corners; the phases shift lattice coordinates before the
// homography.
ModuleGrid phasedGrid(const std::array<cv::Point2f, 4>& quad, const std::array<double, 4>& q) {
    const cv::Point2f src[4] = {{-0.5f, -0.5f}, {31.5f, -0.5f}, {31.5f, 7.5f}, {-0.5f, 7.5f}};
    const cv::Point2f dst[4] = {quad[0], quad[1], quad[2], quad[3]};
    const cv::Mat Hm = cv::getPerspectiveTransform(src, dst);
    const cv::Matx33d H(Hm);
    ModuleGrid out{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            // Row phases run from column 0 to 31, column phases from row 0 to 7.
            const double x = c + (1.0 - r / 7.0) * q[2] + (r / 7.0) * q[3];
            // With q0 = 0.2 and q1 = -0.2, column 0 moves down 0.2 modules, column 31 up 0.2, and
            // the columns between are interpolated linearly.
            const double y = r + (1.0 - c / 31.0) * q[0] + (c / 31.0) * q[1];
            const double u = H(0, 0) * x + H(0, 1) * y + H(0, 2);
            const double v = H(1, 0) * x + H(1, 1) * y + H(1, 2);
            // Dividing by w applies the perspective.
            const double w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
            out[r][c] = cv::Point2f(static_cast<float>(u / w), static_cast<float>(v / w));
        }
    return out;
}

std::optional<RectRelaxedFResult> runFixedGridMode(const CallInputs& in, const RegisteredGrid& given) {
    RectRelaxedFStats st;
    const double deadline = in.options.deadlineMs;
    ModuleGrid grid = given.grid;
    // deadlineHit is set only when nothing was read.
    auto finish = [&](const SweepResult* r, const char* stage) -> std::optional<RectRelaxedFResult> {
        st.elapsedMs = in.elapsed();
        if (!r) st.deadlineHit = deadline <= st.elapsedMs;
        if (in.stats) *in.stats = st;
        if (!r) return std::nullopt;
        RectRelaxedFResult out;
        out.attempt = r->attempt;
        out.quad = given.quad;
        out.grid = grid;
        out.stats = st;
        out.stage = stage;
        return out;
    };

    const SharedPixelContext ctx = buildSharedPixelContext(in.frame, {grid});
    if (given.phaseSearch && ctx.ok) {
        // The given lattice's contrast is the bar, so a phased lattice replaces it only when
        // strictly better.
        double best = finderContrast(ctx, grid, given.flipRowsOnly);
        std::array<double, 4> phases{}, bestPhases{};
        // The search costs 300 lattices: it yields to the budget and to
        // cancellation between phases, keeping the best lattice so far.
        bool stopped = false;
        // Three rounds over four phases, each tried at 25 values from -0.6 to 0.6 modules in steps
        // of 0.05 while the others stay at the best so far: 300 lattices.
        for (int round = 0; round < 3 && !stopped; ++round)
            for (int j = 0; j < 4; ++j) {
                if (in.stop && in.stop()) {
                    cancelCheck(in.cancel);
                    stopped = true;
                    break;
                }
                for (int n = -12; n <= 12; ++n) {
                    std::array<double, 4> trial = phases;
                    trial[j] = 0.05 * n;
                    const ModuleGrid g = phasedGrid(given.quad, trial);
                    const double s = finderContrast(ctx, g, given.flipRowsOnly);
                    if (s > best) {
                        best = s;
                        grid = g;
                        bestPhases = trial;
                    }
                }
                // Carries the best value of this coordinate into the next one; bestPhases changes
                // only on improvement.
                phases = bestPhases;
            }
        st.rowPhase = bestPhases[0];
        st.colPhase = bestPhases[2];
        st.rowPhaseEnd = bestPhases[1];
        st.colPhaseEnd = bestPhases[3];
        st.finderScore = best;
    }

    // A search that used up the budget ends with no read.
    if (in.elapsed() >= deadline) return finish(nullptr, "");
    cancelCheck(in.cancel);
    const std::span<const float> ch0(in.heatmap.data.data(),
                                     static_cast<size_t>(in.heatmap.height) * in.heatmap.width);
    st.ch0Reads = 1;
    SweepResult r = ch0Read(ch0, in.heatmap.height, in.heatmap.width, in.box, grid, in.profile,
                            given.flipRowsOnly);
    if (r.ok) return finish(&r, "ch0");
    const double guard = in.options.pixelStartGuardMs;
    // The pixel read needs a usable context and at least the guard time left.
    if (deadline > in.elapsed() + guard && ctx.ok && deadline > in.elapsed() + guard) {
        cancelCheck(in.cancel);
        st.pixelReads = 1;
        r = pixelRead(ctx, grid, in.profile, given.flipRowsOnly);
        if (r.ok) return finish(&r, "pixel");
    }
    return finish(nullptr, "");
}

}  // namespace orvel::localizer::rect_relaxed_f::detail
