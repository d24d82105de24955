// Lattice recovery from one candidate: the row line, the orientation flags,
// the perspective comb along the long arm and its failure modes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "localizer/rect_relaxed_f/detail/grid.h"
#include "localizer/rect_relaxed_f/grid.h"

namespace orvel::localizer::rect_relaxed_f {
namespace {

// Long arm along y = 0, peaks 9 px apart from x = 16; the solid column at
// x = 16 + 9 * solid with rows stepping up by 8 px.
struct Fixture {
    // Hand-filled context: a long arm along +x at y = 0 with 32 points 9 px apart from x = 16, and
    // rows stepping toward -y.
    GeometryContext ctx;
    RelaxedCandidate cand;

    explicit Fixture(int colSign = 1) {
        // The solid column index depends on the sign: 16 for a negative colSign, 15 otherwise. The
        // test below expects recoverGrid to report the same index, and flipRowsOnly exactly when
        // colSign is negative. For example, 15 puts the column at x = 16 + 9 * 15 = 151.
        const int solid = colSign < 0 ? 16 : 15;
        ctx.ok = true;
        ctx.longPoint = {150.0, 0.0};
        ctx.longDir = {1.0, 0.0};
        ctx.rowDir = {0.0, -1.0};
        for (int k = 0; k < 32; ++k) ctx.longPoints.emplace_back(16.0 + 9.0 * k, 0.0);
        cand.colSign = colSign;
        // Row r sits at y = -8 r on the solid column, so row 0 lies on the long arm and row 7 at y
        // = -56. Every row is matched, and each point equals its prediction.
        for (int r = 0; r < 8; ++r) {
            cand.solidPredicted[r] = {16.0 + 9.0 * solid, -8.0 * r};
            cand.solidPoints[r] = cand.solidPredicted[r];
            cand.solidMatched[r] = true;
        }
    }
    // All three arrays are reversed together, so each row still pairs its prediction, point and
    // matched flag. This puts row 0, the one on the long arm, last.
    void reverseCandidate() {
        std::reverse(cand.solidPredicted.begin(), cand.solidPredicted.end());
        std::reverse(cand.solidPoints.begin(), cand.solidPoints.end());
        std::reverse(cand.solidMatched.begin(), cand.solidMatched.end());
    }
};

// Four runs, for each sign with the rows in either order, must give the same ideal lattice: origin
// on the arm at the solid column, rows 8 px apart, a 9 px comb and no perspective.
TEST(RecoverGrid, CleanLatticeInBothOrientations) {
    for (int colSign : {-1, 1}) {
        for (bool reversed : {false, true}) {
            Fixture f(colSign);
            if (reversed) f.reverseCandidate();  // finder end last: recoverGrid turns it round
            RelaxedGrid g = recoverGrid(f.cand, f.ctx, {});
            ASSERT_TRUE(g.ok) << g.reason;
            EXPECT_EQ(g.flipRowsOnly, colSign < 0);
            EXPECT_EQ(g.solidColumn, colSign < 0 ? 16 : 15);
            EXPECT_EQ(g.comb.anchor, g.solidColumn);
            EXPECT_NEAR(g.origin.x, 16.0 + 9.0 * g.solidColumn, 1e-9);
            EXPECT_NEAR(g.origin.y, 0.0, 1e-9);
            EXPECT_NEAR(g.rowStep.y, -8.0, 1e-9);
            EXPECT_NEAR(g.comb.pitch, 9.0, 0.03);
            EXPECT_NEAR(g.comb.perspective, 0.0, 2e-4);
            for (int r = 0; r < 8; ++r)
                for (int k = 0; k < 32; ++k) {
                    EXPECT_NEAR(g.grid[r][k].x, 16.0 + 9.0 * k, 0.1) << r << "," << k;
                    EXPECT_NEAR(g.grid[r][k].y, -8.0 * r, 1e-4) << r << "," << k;
                }
            // The quad lies half a module outside the outer module centres: x = 16 - 4.5 and y = 0
            // + 4 for corner 0. Corner 2 is at column 31.5 (16 + 283.5) and row 7.5 (-8 * 7.5 =
            // -60).
            EXPECT_NEAR(g.quad[0].x, 16.0 - 4.5, 0.1);
            EXPECT_NEAR(g.quad[0].y, 4.0, 1e-4);
            EXPECT_NEAR(g.quad[2].x, 16.0 + 9.0 * 31.5, 0.1);
            EXPECT_NEAR(g.quad[2].y, -60.0, 1e-4);
        }
    }
}

// With only rows 2 and 5 matched, the row step is ((303 - 300) / 3, (-41 + 17) / 3) = (1, -8). The
// origin is row 2's point minus two steps: (298, -1).
TEST(RecoverGrid, TwoMatchedPointsGiveTheLineThroughThem) {
    Fixture f;
    f.cand.solidMatched.fill(false);
    f.cand.solidMatched[2] = f.cand.solidMatched[5] = true;
    f.cand.solidPoints[2] = {300.0, -17.0};
    f.cand.solidPoints[5] = {303.0, -41.0};
    RelaxedGrid g = recoverGrid(f.cand, f.ctx, {});
    ASSERT_TRUE(g.ok);
    EXPECT_NEAR(g.rowStep.x, 1.0, 1e-9);
    EXPECT_NEAR(g.rowStep.y, -8.0, 1e-9);
    EXPECT_NEAR(g.origin.x, 298.0, 1e-9);
    EXPECT_NEAR(g.origin.y, -1.0, 1e-9);
}

// Every row lies at y = -20, so both ends are 20 px from the arm. With that tie, row 0 stays
// first: the origin is at x = 100 and each row step is +8 in x.
TEST(RecoverGrid, EqualEndDistancesKeepTheCandidateOrder) {
    Fixture f;
    // A column parallel to the long arm: both ends equally far from it.
    for (int r = 0; r < 8; ++r) {
        f.cand.solidPredicted[r] = {100.0 + 8.0 * r, -20.0};
        f.cand.solidPoints[r] = f.cand.solidPredicted[r];
    }
    RelaxedGrid g = recoverGrid(f.cand, f.ctx, {});
    EXPECT_NEAR(g.origin.x, 100.0, 1e-9);
    EXPECT_NEAR(g.rowStep.x, 8.0, 1e-9);
}

// A single matched point cannot define the row line.
TEST(RecoverGrid, FewerThanTwoMatchedPoints) {
    Fixture f;
    f.cand.solidMatched.fill(false);
    f.cand.solidMatched[3] = true;
    RelaxedGrid g = recoverGrid(f.cand, f.ctx, {});
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, "solid_ok_lt_2");
}

// The predicate answers true at its first call. recoverGrid then reports comb_not_found with the
// comb cost left infinite, rather than a lattice.
TEST(RecoverGrid, NoCombIsAFailureNotACollapsedLattice) {
    // Stopped before any comb was tried.
    Fixture stopped;
    int calls = 0;
    RelaxedGrid g = recoverGrid(stopped.cand, stopped.ctx, [&] {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, "comb_not_found");
    EXPECT_TRUE(std::isinf(g.comb.cost));
}

// Positions 9 (k - 15) put column 15, the anchor, at the origin along +x.
TEST(ProjectiveComb, EvenPeaksGiveTheirPitch) {
    std::vector<cv::Point2d> pts;
    for (int k = 0; k < 32; ++k) pts.emplace_back(9.0 * (k - 15), 0.0);
    int calls = 0;
    CombFit c = projectiveComb(pts, {0, 0}, {1, 0}, 15, [&] {
        ++calls;
        return false;
    });
    // The call count equals the pitch steps (21, 21, 15) of the three passes that the exhaustive
    // check further down repeats.
    EXPECT_EQ(calls, 21 + 21 + 15);
    EXPECT_NEAR(c.pitch, 9.0, 0.03);
    EXPECT_NEAR(c.perspective, 0.0, 2e-4);
    EXPECT_LT(c.cost, 0.05);
    EXPECT_LT(c.positionRms, 0.2);
    EXPECT_LT(c.pointRms, 0.2);
    EXPECT_EQ(c.anchor, 15);
    EXPECT_DOUBLE_EQ(c.positions[15], 0.0);
}

// combCost gives infinity for a comb it rejects. Positions follow pitch * rel / (1 + perspective *
// rel) with rel = k - anchor. For perspective -0.04 at column 31, the denominator is 1 - 0.04 * 16
// = 0.36. For pitch 7.5 and perspective 0.038, the gap between rel 15 and 16 is 120 / 1.608 -
// 112.5 / 1.57 ≈ 2.97 px.
TEST(ProjectiveComb, ValidityOfAComb) {
    std::vector<double> t;
    for (int k = 0; k < 32; ++k) t.push_back(9.0 * (k - 15));
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double pitch, perspective;
        bool valid;
    };
    const Case cases[] = {
        {"plain", 9.0, 0.0, true},
        {"gaps below 3 px", 2.9, 0.0, false},
        {"gaps above 30 px", 30.5, 0.0, false},
        {"denominator below 0.4 at column 31", 9.0, -0.04, false},
        {"steep perspective shrinks the far gaps below 3 px", 7.5, 0.038, false},
    };
    for (const auto& c : cases) {
        double cost = detail::combCost(t, 15, c.pitch, c.perspective);
        EXPECT_EQ(cost != inf, c.valid) << c.name;
    }
    // The exact comb on exact positions costs nothing.
    EXPECT_NEAR(detail::combCost(t, 15, 9.0, 0.0), 0.0, 1e-18);
}

TEST(ProjectiveComb, PointsThatCount) {
    struct Case {
        int n, m;
    };
    // Up to 8 points all count. From 10 on, two fewer do: 10 gives 8 and 32 gives 30.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{8, 8}, Case{10, 8}, Case{11, 9}, Case{32, 30}})
        EXPECT_EQ(detail::combPointCount(c.n), c.m) << c.n;
}

// The search skips combs whose cost provably reaches the best so far. Run the
// same three passes with every cost computed in full: the same comb must win,
// on point sets with clutter, gaps and the few points where fewer count.
TEST(ProjectiveComb, SkippingLosingCombsKeepsTheWinner) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 40; ++trial) {
        const double pitch = 8.0 + 3.0 * unit(rng), persp = -0.004 + 0.012 * unit(rng);
        // Every fourth trial uses only 9, 10 or 11 points, where combPointCount drops some.
        // Anchors alternate between 15 and 16.
        const int n = trial % 4 == 0 ? 9 + trial % 3 : 32;
        const int anchor = trial % 2 == 0 ? 15 : 16;
        std::vector<cv::Point2d> pts;
        for (int k = 0; k < n; ++k) {
            const double rel = k - anchor;
            // Points follow the projective model with up to ±0.6 px of jitter. About one in ten
            // also moves by up to ±20 px.
            double x = pitch * rel / (1.0 + persp * rel) + 1.2 * (unit(rng) - 0.5);
            if (unit(rng) < 0.1) x += 40.0 * (unit(rng) - 0.5);  // clutter
            pts.push_back({x, 0.0});
        }
        const CombFit fit = projectiveComb(pts, {0, 0}, {1, 0}, anchor, nullptr);

        std::vector<double> t;
        for (const auto& p : pts) t.push_back(p.x);
        double best = std::numeric_limits<double>::infinity(), bestPitch = 0.0, bestPersp = 0.0;
        // The grid includes both ends of each range, with pitch in the outer loop and perspective
        // in the inner one.
        auto pass = [&](double pLo, double pHi, int pSteps, double cLo, double cHi, int cSteps) {
            for (int i = 0; i < pSteps; ++i) {
                const double pp = pLo + i * (pHi - pLo) / (pSteps - 1);
                for (int j = 0; j < cSteps; ++j) {
                    const double cc = cLo + j * (cHi - cLo) / (cSteps - 1);
                    const double cost = detail::combCost(t, anchor, pp, cc);
                    // The strict comparison keeps the first of equal costs in scan order. The
                    // exact equality checks below compare against that choice.
                    if (cost < best) {
                        best = cost;
                        bestPitch = pp;
                        bestPersp = cc;
                    }
                }
            }
        };
        pass(7.5, 12.0, 21, -0.005, 0.015, 21);
        double p0 = bestPitch, c0 = bestPersp;
        // The second pass narrows to ±0.225 px and ±0.001 around the coarse winner. The third
        // narrows to ±0.0225 and ±0.0001 on 15 steps.
        pass(p0 - 0.225, p0 + 0.225, 21, c0 - 0.001, c0 + 0.001, 21);
        p0 = bestPitch, c0 = bestPersp;
        pass(p0 - 0.0225, p0 + 0.0225, 15, c0 - 0.0001, c0 + 0.0001, 15);
        EXPECT_EQ(fit.cost, best) << trial;
        EXPECT_EQ(fit.pitch, bestPitch) << trial;
        EXPECT_EQ(fit.perspective, bestPersp) << trial;
    }
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f
