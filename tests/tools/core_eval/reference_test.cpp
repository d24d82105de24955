// The reference reader: a clean scene read through its true geometry gives
// its UIN for both symbols and both polarities; a map one module off, or a
// truth with another UIN, does not count as read.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core_eval/reference.h"

namespace {

using namespace orvel;

struct Case {
    scenes::Symbol symbol;
    scenes::Polarity polarity;
};

class ReferenceRead : public ::testing::TestWithParam<Case> {
protected:
    scenes::Scene scene() const {
        scenes::SceneOptions o;
        o.seed = 4711;
        o.difficulty = scenes::Difficulty::Easy;
        o.symbol = GetParam().symbol;
        o.polarity = GetParam().polarity;
        return scenes::makeScene(o);
    }
};

TEST_P(ReferenceRead, TrueGeometryReadsAndWrongGeometryDoesNot) {
    const scenes::Scene s = scene();
    EXPECT_TRUE(core_eval::referenceRead(s.image, s.truth, s.truth.moduleToFrame));

    // One module along the columns: every sample lands on the neighbour.
    const cv::Matx33d shift(1, 0, 1, 0, 1, 0, 0, 0, 1);
    EXPECT_FALSE(core_eval::referenceRead(s.image, s.truth, s.truth.moduleToFrame * shift));

    scenes::SceneTruth other = s.truth;
    other.uin[0] = other.uin[0] == '9' ? '0' : static_cast<char>(other.uin[0] + 1);
    EXPECT_FALSE(core_eval::referenceRead(s.image, other, s.truth.moduleToFrame));
}

INSTANTIATE_TEST_SUITE_P(Symbols, ReferenceRead,
                         ::testing::Values(Case{scenes::Symbol::Square14, scenes::Polarity::DarkOnLight},
                                           Case{scenes::Symbol::Square14, scenes::Polarity::LightOnDark},
                                           Case{scenes::Symbol::Rect8x32, scenes::Polarity::DarkOnLight},
                                           Case{scenes::Symbol::Rect8x32, scenes::Polarity::LightOnDark}));

TEST(ReferenceMap, ZeroErrorKeepsTheTrueMapAndTheErrorIsInModules) {
    scenes::SceneOptions o;
    o.seed = 4712;
    const scenes::SceneTruth t = scenes::computeTruth(scenes::sampleParams(o));
    std::mt19937_64 rng(1);
    EXPECT_EQ(core_eval::perturbedMap(t, 0.0, rng), t.moduleToFrame);

    // The error is in module pitches: its spread per axis over many draws.
    double sum = 0;
    const int draws = 400;
    for (int i = 0; i < draws; ++i) {
        const cv::Vec3d p = core_eval::perturbedMap(t, 0.5, rng) * cv::Vec3d(0, 0, 1);
        sum += std::pow(p[0] / p[2] - t.symbolCorners[0].x, 2) + std::pow(p[1] / p[2] - t.symbolCorners[0].y, 2);
    }
    EXPECT_NEAR(std::sqrt(sum / (2 * draws)) / t.pitchPx, 0.5, 0.05);
}

}  // namespace
