// The stage chain's decision pieces: orientation, retry gate, phase offsets,
// soft confirm, and the relaxed decoder's options, fixed grid and trace lines.

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "localizer/rect_relaxed_f/pixel.h"
#include "pipeline/cascade.h"
#include "pipeline/config_value.h"
#include "pipeline/detail/stage_chain_detail.h"

namespace orvel::pipeline::detail {

// Normalises an orientation mode name. "auto" becomes "l" for canonical input and "brute"
// otherwise. An unrecognised name is reported with known false and the name "brute", and it
// returns before the corner and L flags are set, so those keep their defaults.
OrientationMode resolveOrientationMode(const std::string& mode, bool rect, bool canonical) {
    OrientationMode m;
    m.name = mode;
    if (m.name == "auto") m.name = canonical ? "l" : "brute";
    static const char* const kKnown[] = {"brute", "neutral", "l", "l_rect", "l_square",
                                         "fixed0", "fixed1", "fixed2", "fixed3"};
    m.known = std::find_if(std::begin(kKnown), std::end(kKnown),
                           [&](const char* k) { return m.name == k; }) != std::end(kKnown);
    if (!m.known) {
        m.name = "brute";
        return m;
    }
    // Only the four fixedN entries are six characters long with a "fixed" prefix, so "fixed2"
    // gives fixedCorner = '2' - '0' = 2.
    if (m.name.size() == 6 && m.name.compare(0, 5, "fixed") == 0) m.fixedCorner = m.name[5] - '0';
    // A known name can still end up with lMode false: "l_rect" on a non-rect input and "l_square"
    // on a rect input both do.
    m.lMode = m.name == "l" || (m.name == "l_rect" && rect) || (m.name == "l_square" && !rect);
    // A single orientation is chosen for neutral, any active L mode or a fixed corner. Brute, and
    // an l_rect or l_square name that does not match the input shape, leave it false.
    m.single = m.name == "neutral" || m.lMode || m.fixedCorner >= 0;
    return m;
}

// Matching is exact. Anything but the four spellings returns Off with the second field false, so a
// caller can tell bad text from an explicit "off".
RetryGate parseRetryGate(const std::string& text) {
    using Kind = RetryGate::Kind;
    if (text == "off") return {Kind::Off, true};
    if (text == "l_weak") return {Kind::LWeak, true};
    if (text == "streak") return {Kind::Streak, true};
    if (text == "l_weak_or_streak") return {Kind::LWeakOrStreak, true};
    return {Kind::Off, false};
}

// A disabled retry is always closed and an Off gate is always open. For the streak gates, with
// frames 3, a starting streak of 3 opens the gate and 2 keeps it shut. LWeak is always shut here.
bool retryOpenAtStart(bool retryOn, RetryGate::Kind gate, int32_t streak0, int frames) {
    using Kind = RetryGate::Kind;
    if (!retryOn) return false;
    if (gate == Kind::Off) return true;
    // An L-polarity gate opens only after the polarity was measured.
    return (gate == Kind::Streak || gate == Kind::LWeakOrStreak) && streak0 >= frames;
}

// Returns every offset in the (2n+1) by (2n+1) square except the origin, nearest first by
// Manhattan distance. For n 1 this gives (0,-1),(-1,0),(1,0),(0,1), then the four corners. An n of
// 0 or less yields an empty list.
std::vector<cv::Point> phaseOffsets(int n) {
    std::vector<cv::Point> out;
    for (int dy = -n; dy <= n; ++dy)
        for (int dx = -n; dx <= n; ++dx)
            if (dx != 0 || dy != 0) out.emplace_back(dx, dy);
    // The stable sort keeps row-major order among offsets at equal distance, so the sequence is
    // deterministic.
    std::stable_sort(out.begin(), out.end(), [](const cv::Point& a, const cv::Point& b) {
        return std::abs(a.x) + std::abs(a.y) < std::abs(b.x) + std::abs(b.y);
    });
    return out;
}

// A soft read is confirmed only by the same code read again within windowMs of the held one. For
// example, with the code held at 0 ns and a 100 ms window, a repeat at 80e6 ns confirms it. A hard
// read confirms at once and discards any held code, and dropped reports whether something held was
// thrown away.
SoftDecision softConfirmStep(std::optional<SoftHeld>& held, double windowMs, bool softRead,
                             const std::string& code, int64_t nowNs) {
    SoftDecision d;
    if (!softRead) {
        d.dropped = held.has_value();
        held.reset();
        d.confirmed = true;
        return d;
    }
    if (held && held->code == code) {
        const double ageMs = double(nowNs - held->time_ns) / 1e6;
        if (ageMs <= windowMs) {
            held.reset();
            d.confirmed = true;
            return d;
        }
        // A repeat that arrives too late restarts the hold from now, and the stale entry counts as
        // dropped.
        held = SoftHeld{code, nowNs};
        d.dropped = true;
        return d;
    }
    // A first soft read, or a different code, is held unconfirmed. The dropped flag is set only if
    // an earlier code was replaced.
    d.dropped = held.has_value();
    held = SoftHeld{code, nowNs};
    return d;
}

// Builds the relaxed decoder options from config keys with the defaults written inline. The
// decoder is always enabled here.
localizer::rect_relaxed_f::RectRelaxedFOptions relaxedOptions(const nlohmann::json& cfg,
                                                              double registrationPitch,
                                                              const localizer::RegDiagnostics* joint) {
    localizer::rect_relaxed_f::RectRelaxedFOptions o;
    o.enabled = true;
    o.deadlineMs = readDouble(cfg, "rect_relaxed_f_deadline_ms", 50.0);
    // The joint diagnostics pointer is passed on only when rect_joint_grid is set, and is null
    // otherwise.
    o.jointRegistration = readBool(cfg, "rect_joint_grid", false) ? joint : nullptr;
    o.jointMinSupport = readDouble(cfg, "rect_joint_min_support", 0.0);
    o.traceTrials = readBool(cfg, "rect_relaxed_f_trace_trials", false);
    o.pixelStartGuardMs = readDouble(cfg, "rect_relaxed_f_pixel_start_guard_ms", 2.5);
    o.robustPitchHypotheses = readBool(cfg, "rect_relaxed_f_robust_pitch_hypotheses", false);
    o.robustPitchTopK = readInt(cfg, "rect_relaxed_f_robust_pitch_top_k", 3);
    o.robustCandidateCapacity = readInt(cfg, "rect_relaxed_f_robust_candidate_capacity", 8);
    // The seed's long-arm pitch is only recorded: an override of the column
    // pitch is the operator's own key.
    o.registrationPitch = registrationPitch;
    o.colPitchOverride = readDouble(cfg, "rect_relaxed_f_col_pitch_override", 0.0);
    o.robustPhaseHypotheses = readBool(cfg, "rect_relaxed_f_robust_phase_hypotheses", false);
    o.geometrySelectOne = readInt(cfg, "rect_relaxed_f_geometry_select_one", 0);
    o.rowPhaseOffset = readDouble(cfg, "rect_relaxed_f_row_phase_offset", 0.0);
    o.colPhaseOffset = readDouble(cfg, "rect_relaxed_f_col_phase_offset", 0.0);
    return o;
}

localizer::rect_relaxed_f::RegisteredGrid registeredGrid(int mode, const Quad2f& quad, int lCorner,
                                                         int W, int H, double rowPhaseOffset,
                                                         double colPhaseOffset) {
    Quad2f a = quad;
    int l = lCorner;
    // Modes 3 and 4 take the quad and L corner exactly as given.
    if (mode != 3 && mode != 4) {
        const Quad2f turned = orientRectQuad(a, W, H);
        if (turned != a) {
            a = turned;
            // A rotation by orientRectQuad moves the L corner one index on, so 3 becomes 0. An
            // index outside 0..3 is left alone and also skips the flip below.
            if (l >= 0 && l <= 3) l = (l + 1) % 4;
        }
        // When the L corner sits diagonally opposite the target (3 below mode 5, 1 from mode 5
        // on), swapping point pairs turns the quad by half. With mode 1 and l 1, (1+2)%4 = 3, so
        // it swaps. An adjacent corner is left as is.
        const int target = mode < 5 ? 3 : 1;
        if (l >= 0 && l <= 3 && l != target && (l + 2) % 4 == target) {
            a = {a[2], a[3], a[0], a[1]};
            l = target;
        }
    }
    std::array<cv::Point2f, 4> px;
    // Quad points are in normalised image units, so x 0.5 with W 640 becomes 320 pixels.
    for (int i = 0; i < 4; ++i) px[i] = {a[i].x * float(W), a[i].y * float(H)};
    localizer::rect_relaxed_f::RegisteredGrid g;
    g.grid = localizer::rect_relaxed_f::gridFromExpandedQuad(px, rowPhaseOffset, colPhaseOffset);
    g.quad = px;
    g.flipRowsOnly = mode == 2 || mode == 4 || mode == 6;
    g.phaseSearch = mode >= 5;
    return g;
}

// Emits up to three newline-terminated trace lines, one each for a joint grid, a registered grid
// and geometry selection. The result is empty when none applies.
std::string relaxedTraceLines(const localizer::rect_relaxed_f::RectRelaxedFOptions& options,
                              const localizer::rect_relaxed_f::RectRelaxedFStats& s, bool jointGrid,
                              bool valid) {
    std::ostringstream out;
    if (jointGrid)
        // The statistics keep no separate joint figures; the finder score and
        // the selection margin are what the joint read is judged by.
        out << "[joint] score=" << s.finderScore << " gain=" << s.margin << " valid=" << (valid ? 1 : 0)
            << " elapsed=" << s.elapsedMs << "\n";
    if (options.registeredGrid) {
        out << "[fixedgrid] row_phase=" << s.rowPhase << ":" << s.rowPhaseEnd << " col_phase=" << s.colPhase
            << ":" << s.colPhaseEnd << " finder_score=" << s.finderScore << " elapsed_ms=" << s.elapsedMs;
        // The registered quad corners are printed in pixel coordinates as x:y.
        for (int i = 0; i < 4; ++i)
            out << " q" << i << "=" << options.registeredGrid->quad[i].x << ":"
                << options.registeredGrid->quad[i].y;
        out << "\n";
    }
    if (options.geometrySelectOne != 0)
        out << "[geometryselect] row_phase=" << s.rowPhase << " finder_score=" << s.finderScore
            << " margin=" << s.margin << " ch0=" << s.ch0Reads << " pixel=" << s.pixelReads
            << " elapsed_ms=" << s.elapsedMs << "\n";
    return out.str();
}

// Formats one pitch trial on a single line. Booleans print as 0 or 1, pairs print as a:b, and
// "inferred" reports skipFinderRow.
std::string pitchTrialLine(int index, const localizer::rect_relaxed_f::PitchTrial& t) {
    std::ostringstream out;
    out << "[pitchtrial] i=" << index << " inferred=" << (t.skipFinderRow ? 1 : 0) << " score=" << t.score
        << " row_pitch=" << t.rowPitch << " solid=" << t.solid << " timing=" << t.timing
        << " row_sign=" << t.rowSign << " col_sign=" << t.colSign << " parity=" << t.parity
        << " phase=" << t.phase << " row_phase=" << t.rowPhase << " grid=" << (t.grid ? 1 : 0)
        << " origin=" << t.origin[0] << ":" << t.origin[1] << " row_step=" << t.rowStep[0] << ":"
        << t.rowStep[1] << " comb=" << t.comb[0] << ":" << t.comb[1] << " finder=" << t.finder
        << " signal=" << t.signal << " ch0=" << (t.ch0Tried ? 1 : 0) << ":" << (t.ch0Ok ? 1 : 0)
        << " pixel=" << (t.pixelTried ? 1 : 0) << ":" << (t.pixelOk ? 1 : 0) << "\n";
    return out.str();
}

}  // namespace orvel::pipeline::detail
