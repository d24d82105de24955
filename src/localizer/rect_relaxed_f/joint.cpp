// The joint mode of the relaxed 8 x 32 decoder: the lattice between the four
// corners of line registration, with the short timing side refitted from the
// timing channel and the lattice bent until its border pattern is sharpest.
#include <algorithm>
#include <cmath>
#include <span>

#include <opencv2/imgproc.hpp>

#include "localizer/rect_relaxed_f/detail/math.h"
#include "localizer/rect_relaxed_f/detail/modes.h"
#include "localizer/rect_relaxed_f/detail/pixel.h"
#include "localizer/rect_relaxed_f/sweep.h"

namespace orvel::localizer::rect_relaxed_f::detail {

namespace {

// A side line in heatmap cells with the ends of its points.
struct SideLine {
    // point and dir give the line in heatmap cells. dir need not be unit length: intersect uses it
    // as it is, and setUp divides by its length before measuring along it.
    cv::Point2d point;
    cv::Point2d dir;
    cv::Point2d first;
    cv::Point2d last;
};

cv::Point2d toD(cv::Point2f p) { return {p.x, p.y}; }

// Side refinement moves a line onto the finder and timing channels; where a
// side was left alone its peak fit stands.
SideLine sideLine(const RegSideDiag& s) {
    if (s.refined) return {toD(s.refined_point), toD(s.refined_dir), toD(s.refined_first), toD(s.refined_last)};
    // The unrefined fit keeps its point in line[0..1] and its direction in line[2..3].
    return {{s.line[0], s.line[1]}, {s.line[2], s.line[3]}, toD(s.first), toD(s.last)};
}

// Solves a.point + t*a.dir = b.point + s*b.dir for t by Cramer's rule, with det the cross product
// of the two directions. The negated test rejects a NaN det as well as near-parallel lines.
// Example: a through (0,0) along (1,0) and b through (2,5) along (0,1) give det = -1 and t =
// (2*(-1) + 0)/(-1) = 2, so the result is (2,0).
std::optional<cv::Point2d> intersect(const SideLine& a, const SideLine& b) {
    const double det = a.dir.y * b.dir.x - b.dir.y * a.dir.x;
    if (!(std::fabs(det) >= 1e-6)) return std::nullopt;
    const double t = ((b.point.x - a.point.x) * (-b.dir.y) + b.dir.x * (b.point.y - a.point.y)) / det;
    return a.point + t * a.dir;
}

// Frame-pixel length of a heatmap vector: cells are not square in the frame.
double frameLength(cv::Point2d v, const CropBox& box) {
    // Each axis is scaled by the frame pixels per cell on that axis. With 4 pixels per cell across
    // and 2 down, (3,4) measures hypot(12,8) ≈ 14.4.
    return std::hypot(v.x * box.w / box.hw, v.y * box.h / box.hh);
}

double channelAt(const Heatmap& h, int channel, cv::Point2f cell) {
    // Rounds to the nearest cell and reads the channel-major layout, first by plane, then by row
    // y. A cell off the map reads 0, so it fails every positive threshold below.
    const int x = static_cast<int>(std::lround(cell.x)), y = static_cast<int>(std::lround(cell.y));
    if (x < 0 || y < 0 || x >= h.width || y >= h.height) return 0.0;
    return h.data[(static_cast<size_t>(channel) * h.height + y) * h.width + x];
}

bool heatmapHolds(const Heatmap& h, int channels) {
    // The exact size check is what lets channelAt index any in-range cell of these channels
    // without reading past data.
    if (h.channels < channels || h.height <= 0 || h.width <= 0) return false;
    return h.data.size() == static_cast<size_t>(h.channels) * h.height * h.width;
}

// The outer corner beyond module P, half a module out along both lattice axes.
cv::Point2f outerCorner(const ModuleGrid& g, int r, int c) {
    // a is the inner neighbour along the row and b the inner neighbour along the column. The
    // choice of 1 or 30 and of 1 or 6 fits only the four corner modules. Example: p=(10,10),
    // a=(14,10) and b=(10,14) give (8,8).
    const cv::Point2f p = g[r][c];
    const cv::Point2f a = g[r][c == 0 ? 1 : 30];
    const cv::Point2f b = g[r == 0 ? 1 : 6][c];
    return p + 0.5f * (p - a) + 0.5f * (p - b);
}

// Set-up: the lattice between the registration's corners, or nothing.
struct JointSetup {
    // Module centres in frame pixels, 8 rows by 32 columns, as the homography below maps them.
    ModuleGrid grid{};
    // Built over grid; the offset search scores every trial against it.
    SharedPixelContext context;
    // Finder contrast of the unbent lattice. It is the gate against jointMinSupport and the
    // starting score of the offset search.
    double support = 0.0;
};

std::optional<JointSetup> setUp(const CallInputs& in, const RegDiagnostics& reg) {
    // A failed registration, a moved far corner, or a heatmap lacking the finder and timing
    // channels read below ends the mode before any work.
    if (reg.status != 0 || reg.far_corner_moved || !heatmapHolds(in.heatmap, 3)) return std::nullopt;
    const CropBox& box = in.box;
    if (!(box.hw > 0 && box.hh > 0)) return std::nullopt;
    // L scales every tolerance below against distances between heatmap points, which are measured
    // in cells.
    const double L = reg.pitch;

    std::array<SideLine, 4> lines;
    for (int k = 0; k < 4; ++k) lines[k] = sideLine(reg.sides[k]);

    int idx = -1;
    double shortest = 0.0;
    // Picks the role-2 side that is shortest in frame pixels; any side with role 0 voids the
    // setup. rect_angle is in degrees, and its unit vector is scaled per axis as in frameLength,
    // so lengths compare across the cells' aspect.
    for (int k = 0; k < 4; ++k) {
        const RegSideDiag& s = reg.sides[k];
        if (s.role == 0) return std::nullopt;
        if (s.role != 2) continue;
        const double a = s.rect_angle * 3.14159265358979323846 / 180.0;
        const double len = s.rect_length * std::hypot(std::cos(a) * box.w / box.hw, std::sin(a) * box.h / box.hh);
        if (idx < 0 || len < shortest) {
            idx = k;
            shortest = len;
        }
    }
    if (idx < 0) return std::nullopt;
    // n is the following side when that side has role 1, otherwise the preceding side. K is where
    // n meets the short side, the corner the finder module should sit near.
    const int n = reg.sides[(idx + 1) % 4].role == 1 ? (idx + 1) % 4 : (idx + 3) % 4;
    const auto K = intersect(lines[idx], lines[n]);
    if (!K) return std::nullopt;

    // The dark timing modules of the short timing side and the finder module at its corner.
    const SideLine& tl = lines[idx];
    // The 1e-9 floor avoids dividing by zero for a zero direction. extent is how far the side's
    // points reach along u, measured from first.
    const double ul = std::max(std::hypot(tl.dir.x, tl.dir.y), 1e-9);
    const cv::Point2d u = tl.dir / ul, normal(-u.y, u.x);
    const double extent = (tl.last - tl.first).dot(u);
    std::optional<cv::Point2d> q;
    double qDistance = 0.0;
    std::vector<cv::Point2d> timing;
    for (const cv::Point2f& pf : plateauPeaks(in.heatmap, 0, 0.3f)) {
        const cv::Point2d p = toD(pf);
        // Keeps channel-0 peaks within half a pitch of the line and within its ends widened by
        // half a pitch. One peak may count both as the finder candidate and as a timing module.
        if (!(std::fabs((p - tl.point).dot(normal)) <= 0.5 * L)) continue;
        const double along = (p - tl.first).dot(u);
        if (!(along >= -0.5 * L && along <= extent + 0.5 * L)) continue;
        if (channelAt(in.heatmap, 1, pf) > 0.3) {
            const double d = std::hypot(p.x - K->x, p.y - K->y);
            if (!q || d < qDistance) {
                q = p;
                qDistance = d;
            }
        }
        if (channelAt(in.heatmap, 2, pf) > 0.2) timing.push_back(p);
    }
    // The fit tries every triple of timing peaks, so 12 peaks bound it at 220 triples, and fewer
    // than 3 leave no triple.
    if (!q || !(qDistance < 2.0 * L) || timing.size() < 3 || timing.size() > 12) return std::nullopt;
    // Ordered outward from q, so each triple (i<j<k) enters the fit nearest first, matching its
    // module indices 2, 4 and 6.
    std::stable_sort(timing.begin(), timing.end(), [&](cv::Point2d a, cv::Point2d b) {
        return std::hypot(a.x - q->x, a.y - q->y) < std::hypot(b.x - q->x, b.y - q->y);
    });
    const TimingFit fit = fitTimingSide(*q, timing, L, in.stop);
    // A stop becomes cancellation only through cancelCheck. If that returns, fit is not ok and
    // setup ends on the next line.
    if (fit.stopped) cancelCheck(in.cancel);
    if (!fit.ok) return std::nullopt;
    const double sl = std::hypot(fit.step.x, fit.step.y);
    // The fit puts q at origin and the timing peaks two steps apart. So origin + 3 steps lies on
    // the refitted side, and step is one module.
    lines[idx].point = fit.origin + 3.0 * fit.step;
    lines[idx].dir = fit.step / sl;

    std::array<cv::Point2d, 4> corner;
    // corner[k] is where side k-1 meets side k, i.e. the start of side k, so corner[k+1]-corner[k]
    // spans side k.
    for (int k = 0; k < 4; ++k) {
        const auto c = intersect(lines[(k + 3) % 4], lines[k]);
        if (!c) return std::nullopt;
        corner[k] = *c;
    }
    int F = -1;
    double longest = 0.0;
    // F is the longest role-1 side in frame pixels; S is the other side of the L that registration
    // reports.
    for (int k = 0; k < 4; ++k) {
        if (reg.sides[k].role != 1) continue;
        const double len = frameLength(corner[(k + 1) % 4] - corner[k], box);
        if (F < 0 || len > longest) {
            F = k;
            longest = len;
        }
    }
    if (F < 0) return std::nullopt;
    const int S = reg.l_side == F ? reg.l_next_side : reg.l_side;
    if (S < 0 || S > 3) return std::nullopt;
    // lCorner is the corner F and S share, and longFar and shortFar are their other ends. Example:
    // F=0, S=1 gives lCorner 1, longFar 0, shortFar 2 and fourth 3. F=1, S=0 gives lCorner 1,
    // longFar 2, shortFar 0 and fourth 3.
    const int lCorner = S == (F + 1) % 4 ? (F + 1) % 4 : F;
    const int longFar = lCorner == F ? (F + 1) % 4 : F;
    const int shortFar = lCorner == S ? (S + 1) % 4 : S;
    int fourth = -1;
    for (int k = 0; k < 4; ++k)
        if (k != lCorner && k != longFar && k != shortFar) fourth = k;
    // A finder pair that does not meet at one corner leaves no fourth one.
    if (fourth < 0 || longFar == shortFar) return std::nullopt;

    auto frameOf = [&](int k) {
        const cv::Point2d f = heatmapToFrameHalfCell(corner[k], box);
        return cv::Point2f(static_cast<float>(f.x), static_cast<float>(f.y));
    };
    // Points are (column, row). longFar becomes module row 0 column 0, lCorner row 0 column 31,
    // shortFar row 7 column 31 and the fourth corner row 7 column 0, so the long finder side lies
    // along row 0.
    const cv::Point2f src[4] = {{0.f, 0.f}, {31.f, 0.f}, {31.f, 7.f}, {0.f, 7.f}};
    const cv::Point2f dst[4] = {frameOf(longFar), frameOf(lCorner), frameOf(shortFar), frameOf(fourth)};
    const cv::Mat H = cv::getPerspectiveTransform(src, dst);
    std::vector<cv::Point2f> modules, mapped;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) modules.emplace_back(static_cast<float>(c), static_cast<float>(r));
    // Maps all 256 module centres in one call; mapped is row-major, hence the index r * 32 + c.
    cv::perspectiveTransform(modules, mapped, H);
    JointSetup out;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) out.grid[r][c] = mapped[r * 32 + c];

    out.context = buildSharedPixelContext(in.frame, {out.grid});
    if (!out.context.ok) return std::nullopt;
    // Zero offsets score the unbent lattice under the same border mask the offset search uses.
    out.support = finderContrastWithOffsets(out.grid, CornerOffsets{}, out.context, borderDarkMask(false));
    if (out.support < in.options.jointMinSupport) return std::nullopt;
    return out;
}

}  // namespace

// For each triple N, O, P (nearest first), the four points are modelled at indices 0, 2, 4 and 6
// of one step s. A least-squares line through them has its mean m at index 3, and the weights -3,
// -1, 1, 3 over their squared sum 20 give the 0.05. Example: q=(0,0), N=(2,0), O=(4,0), P=(6,0)
// give m=(3,0), s=0.05*20*(1,0)=(1,0), o=(0,0) and residual 0.
TimingFit fitTimingSide(cv::Point2d q, const std::vector<cv::Point2d>& t, double L,
                        const StopPredicate& stop) {
    TimingFit best;
    const size_t n = t.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            for (size_t k = j + 1; k < n; ++k) {
                // Asked once per triple. A stop returns with ok cleared, dropping any fit already
                // found.
                if (stop && stop()) {
                    best.ok = false;
                    best.stopped = true;
                    return best;
                }
                const cv::Point2d &N = t[i], &O = t[j], &P = t[k];
                const cv::Point2d m = 0.25 * (q + N + O + P);
                const cv::Point2d s = 0.05 * (3.0 * (P - m) + (O - m) - (N - m) - 3.0 * (q - m));
                const double sl = std::hypot(s.x, s.y);
                // A step outside half to twice the pitch is skipped before its residual is
                // computed.
                if (!(sl >= 0.5 * L && sl <= 2.0 * L)) continue;
                const cv::Point2d o = m - 3.0 * s;
                auto sq = [](cv::Point2d v) { return v.dot(v); };
                const double res = sq(P - o - 6.0 * s) + sq(O - o - 4.0 * s) + sq(N - o - 2.0 * s) + sq(q - o);
                if (!best.ok || res < best.residual) {
                    best.ok = true;
                    best.origin = o;
                    best.step = s;
                    best.residual = res;
                }
            }
    // Even the best triple fails when its summed squared misfit reaches L squared.
    if (best.ok && !(best.residual < L * L)) best.ok = false;
    return best;
}

// cornerOffsetAt decides how far each module moves. The input grid is left unchanged, and each sum
// is rounded back to float.
ModuleGrid applyCornerOffsets(const ModuleGrid& grid, const CornerOffsets& offsets) {
    ModuleGrid out = grid;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
            const cv::Point2d p = cv::Point2d(grid[r][c].x, grid[r][c].y) + cornerOffsetAt(r, c, offsets);
            out[r][c] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
        }
    return out;
}

// Coordinate descent on 12 coordinates, the x and y of off[0..5]. Each step size gets three
// sweeps, and each coordinate tries minus and plus one step within ±10. A trial is kept only if it
// strictly beats score, the caller's running best, which is raised in place. So on return score
// holds the contrast of the returned offsets, after at most 288 evaluations.
std::optional<CornerOffsets> searchCornerOffsets(const ModuleGrid& grid, const SharedPixelContext& context,
                                                 const BorderMask& mask, double& score,
                                                 const StopPredicate& stop) {
    CornerOffsets off{};
    for (double step : {3.0, 1.5, 0.75, 0.375})
        for (int sweep = 0; sweep < 3; ++sweep)
            for (int coord = 0; coord < 12; ++coord) {
                // A stop returns nothing, though score may already have been raised.
                if (stop && stop()) return std::nullopt;
                double& v = coord % 2 == 0 ? off[coord / 2].x : off[coord / 2].y;
                const double start = v;
                double bestValue = start;
                for (double trial : {start - step, start + step}) {
                    if (!(std::fabs(trial) <= 10.0)) continue;
                    v = trial;
                    const double s = finderContrastWithOffsets(grid, off, context, mask);
                    if (s > score) {
                        score = s;
                        bestValue = trial;
                    }
                }
                v = bestValue;
            }
    return off;
}

ModeOutcome runJointMode(const CallInputs& in, const RegDiagnostics& reg) {
    ModeOutcome out;
    std::optional<JointSetup> set = setUp(in, reg);
    if (!set) return out;
    double score = set->support;
    const auto offsets = searchCornerOffsets(set->grid, set->context, borderDarkMask(false), score, in.stop);
    if (!offsets) {
        // A cancelled call ends here; a spent budget leaves the frame to the next mode.
        cancelCheck(in.cancel);
        return out;
    }
    // From here the mode claims the frame whether or not a read below succeeds.
    out.ended = true;
    const ModuleGrid grid = applyCornerOffsets(set->grid, *offsets);
    RectRelaxedFStats st;
    st.finderScore = score;
    // margin is the contrast gained by bending, and is zero when no trial improved.
    st.margin = score - set->support;

    cancelCheck(in.cancel);
    // Channel 0 is the first height*width floats of the channel-major data.
    const std::span<const float> ch0(in.heatmap.data.data(),
                                     static_cast<size_t>(in.heatmap.height) * in.heatmap.width);
    st.ch0Reads = 1;
    SweepResult r = ch0Read(ch0, in.heatmap.height, in.heatmap.width, in.box, grid, in.profile, false);
    const char* stage = "ch0";
    // The pixel read, on a context built over the bent lattice, is tried only while the deadline
    // has not passed.
    if (!r.ok && in.options.deadlineMs > in.elapsed()) {
        cancelCheck(in.cancel);
        const SharedPixelContext ctx = buildSharedPixelContext(in.frame, {grid});
        st.pixelReads = 1;
        r = pixelRead(ctx, grid, in.profile, false);
        stage = "pixel";
    }
    st.elapsedMs = in.elapsed();
    st.deadlineHit = in.options.deadlineMs <= st.elapsedMs;
    // Stats reach the caller even when neither read succeeds.
    if (in.stats) *in.stats = st;
    if (!r.ok) return out;
    RectRelaxedFResult res;
    res.attempt = r.attempt;
    res.grid = grid;
    // Half a module outside the corner modules, in the order row 0 column 0, row 0 column 31, row
    // 7 column 31, row 7 column 0.
    res.quad = {outerCorner(grid, 0, 0), outerCorner(grid, 0, 31), outerCorner(grid, 7, 31),
                outerCorner(grid, 7, 0)};
    res.stats = st;
    res.stage = stage;
    out.result = std::move(res);
    return out;
}

}  // namespace orvel::localizer::rect_relaxed_f::detail
