// The three shipped aligned-front networks, loaded by the scanner's own engines,
// on held-out scenes that no training run has seen (tests/data/shipped_models/truth.csv,
// re-rendered here): the detector must find the symbol with its kind and angle,
// and the constellation fields must put a peak on the ink modules of both
// polarities with few stray peaks, and stay quiet on the bare metal where a
// symbol would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "localizer/aligned/aligned_geometry.h"
#include "localizer/model/field_constellation_model.h"
#include "scenes/scene.h"
#include "front_data/field_net.h"
#include "front_data/samples.h"
#include "yolo/angle_detector.h"
#include "support/paths/paths.h"

namespace {

using namespace orvel;

const std::string kModels = testsupport::sourceDir() + "/models/";
const std::string kDetector = kModels + "dm_aligned_detector_df3_a2.onnx";
const std::string kRectField = kModels + "dm_aligned_constellation_x1nbq2_rect.onnx";
const std::string kSquareField = kModels + "dm_aligned_constellation_x1nbq2_square.onnx";
constexpr double kRegionFrac = 0.7;      // the front's default search region
constexpr float kDetectorGate = 0.52986f;  // the front's default confidence gate
constexpr float kPeakThreshold = 0.3f;   // the registration's default peak threshold
constexpr float kFinderThreshold = 0.15f;  // the finder-line peaks handed to the relaxed reader

std::vector<scenes::Scene> heldOutScenes() {
    std::ifstream in(testsupport::testDataDir() + "/shipped_models/truth.csv");
    std::vector<scenes::Scene> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::string error;
        auto row = scenes::parseTruthCsvRow(line, &error);
        if (!row) {
            ADD_FAILURE() << error;
            continue;
        }
        out.push_back(scenes::renderScene(row->params));
    }
    return out;
}

class ShippedFront : public ::testing::Test {
protected:
    static void SetUpTestSuite() { scenes_ = new std::vector<scenes::Scene>(heldOutScenes()); }
    static void TearDownTestSuite() {
        delete scenes_;
        scenes_ = nullptr;
    }
    static std::vector<scenes::Scene>* scenes_;

    // The field of the crop the front would cut from `picture` around `scene`'s
    // symbol, with the detector's usual errors: a few percent of the box and a
    // degree or two.
    static void fieldAt(localizer::FieldConstellationModel& model, const scenes::Scene& scene,
                        const scenes::Scene& picture, std::mt19937_64& rng, front_data::FieldSample& sample,
                        localizer::Heatmap& hm) {
        const auto truth = front_data::symbolBox(scene.truth);
        const auto box = front_data::jitterBox(truth, front_data::Jitter{0.02, 0.04, 1.5}, rng);
        sample = front_data::makeFieldSample(picture, box.box, box.angle, truth.rect);
        ASSERT_FALSE(sample.crop.empty());
        ASSERT_TRUE(model.selectField(sample.side, localizer::aligned::kBand));
        hm = model.infer(sample.crop);
    }
};
std::vector<scenes::Scene>* ShippedFront::scenes_ = nullptr;

TEST_F(ShippedFront, HeldOutSetHoldsBothSymbolsAndPolarities) {
    ASSERT_GE(scenes_->size(), 8u);
    int rect = 0, light = 0;
    for (const auto& s : *scenes_) {
        rect += s.truth.symbol == scenes::Symbol::Rect8x32;
        light += s.truth.polarity == scenes::Polarity::LightOnDark;
    }
    EXPECT_GT(rect, 0);
    EXPECT_LT(rect, int(scenes_->size()));
    EXPECT_GT(light, 0);
    EXPECT_LT(light, int(scenes_->size()));
}

TEST_F(ShippedFront, DetectorFindsTheSymbolItsKindAndAngle) {
    yolo::AngleDetector detector(kDetector);
    int found = 0;
    std::vector<double> errors;
    for (const auto& s : *scenes_) {
        cv::Mat frame = s.image;
        if (frame.channels() == 1) cv::cvtColor(s.image, frame, cv::COLOR_GRAY2BGR);
        const auto truth = front_data::symbolBox(s.truth);
        const auto d = detector.run(frame, kRegionFrac);
        const double iou = front_data::iou(truth.box, {d.x1, d.y1, d.x2, d.y2});
        const bool ok = d.score >= kDetectorGate && iou >= 0.5 && d.isRect == truth.rect;
        if (ok) {
            ++found;
            errors.push_back(front_data::angleDiff(d.angle, truth.angle, truth.rect ? M_PI : M_PI / 2) * 180 / M_PI);
        }
        std::printf("  %s score %.3f IoU %.3f rect %d/%d angle %.1f/%.1f deg\n", s.truth.uin.c_str(), d.score, iou,
                    int(d.isRect), int(truth.rect), d.angle * 180 / M_PI, truth.angle * 180 / M_PI);
    }
    ASSERT_FALSE(errors.empty());
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2];
    std::printf("detector: %d of %zu found (IoU >= 0.5, right kind); angle error median %.2f deg\n", found,
                scenes_->size(), median);
    EXPECT_GE(found, int(scenes_->size()) - 1);
    EXPECT_LT(median, 4.0);
}

TEST_F(ShippedFront, FieldsPutAPeakOnTheInkModulesOfBothPolarities) {
    localizer::FieldConstellationModel model(kRectField, kSquareField);
    // Both polarities are trained, so the pair must unlock the L-polarity reading.
    EXPECT_TRUE(model.polarityCapable()) << "shipped field digests missing from the digest table";
    std::mt19937_64 rng(16);
    front_data::FieldScore sum;
    for (const auto& s : *scenes_) {
        front_data::FieldSample sample;
        localizer::Heatmap hm;
        ASSERT_NO_FATAL_FAILURE(fieldAt(model, s, s, rng, sample, hm));
        ASSERT_EQ(hm.channels, 3);
        ASSERT_EQ(hm.width, sample.side / 2);
        const auto f = front_data::scoreField(hm, sample, kPeakThreshold);
        std::printf("  %s %s: ink %d hit %d peaks %d stray %d\n", s.truth.uin.c_str(),
                    s.truth.polarity == scenes::Polarity::DarkOnLight ? "dark" : "light", f.inkModules, f.inkHit,
                    f.peaks, f.falsePeaks);
        sum.inkModules += f.inkModules;
        sum.inkHit += f.inkHit;
        sum.peaks += f.peaks;
        sum.falsePeaks += f.falsePeaks;
    }
    const double hit = double(sum.inkHit) / std::max(1, sum.inkModules);
    const double stray = double(sum.falsePeaks) / std::max(1, sum.peaks);
    std::printf("fields: %.3f of ink modules with a peak within 1 cell; %.3f of peaks stray\n", hit, stray);
    EXPECT_GE(hit, 0.9);
    EXPECT_LE(stray, 0.1);
}

// Cut exactly where the detector would put the box, but from the same scene
// rendered without its symbol: a field that draws a lattice there from the crop's
// position alone would give registration a symbol that is not on the part.
TEST_F(ShippedFront, FieldsStayQuietOnBareMetalWhereTheSymbolWouldBe) {
    localizer::FieldConstellationModel model(kRectField, kSquareField);
    std::mt19937_64 rng(16);
    // A handful of stray maxima cannot make a lattice; a drawn lattice has 50 to 350.
    constexpr int kMaxPeaks = 6;
    int quiet = 0;
    for (const auto& s : *scenes_) {
        const auto bare = front_data::withoutSymbol(s);
        front_data::FieldSample sample;
        localizer::Heatmap hm;
        ASSERT_NO_FATAL_FAILURE(fieldAt(model, s, bare, rng, sample, hm));
        const size_t modules = front_data::localPeaks(hm, 0, kPeakThreshold).size();
        const size_t finder = front_data::localPeaks(hm, 1, kFinderThreshold).size();
        std::printf("  bare %s %s: module peaks %zu finder peaks %zu\n", s.truth.uin.c_str(),
                    s.truth.polarity == scenes::Polarity::DarkOnLight ? "dark" : "light", modules, finder);
        quiet += modules <= size_t(kMaxPeaks) && finder <= size_t(kMaxPeaks);
    }
    // A surface texture as fine as the module pitch can pass for a lattice: the
    // textured scene here with a 4.9 px pitch lit the earlier fields, hence the
    // margin. Fields trained without bare crops kept only 3 of these 10 quiet.
    EXPECT_GE(quiet, int(scenes_->size()) - 2);
}

}  // namespace
