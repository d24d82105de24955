// The training samples must show what their labels say: a wrong turn or a
// polarity mix-up in the labels would teach the networks to misread.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "dmdecode/dmdecode.h"
#include "dmutil/dmutil.h"
#include "road.h"
#include "scene_set.h"
#include "shards.h"

namespace dd = orvel::decoder_data;
namespace scenes = orvel::scenes;

namespace {

// A road without errors: the warp of the true corners, the right L corner.
dd::RoadOptions cleanRoad() {
    // With every jitter and share at zero, the samples are the exact warp of the true corners,
    // with the right L corner, upright polarity and no raw crops.
    dd::RoadOptions r;
    r.boxJitter = r.angleJitterDeg = r.cornerJitter = r.shiftJitter = 0;
    r.wrongLCorner = r.rawShare = r.invertShare = 0;
    return r;
}

// The fixed baseSeed 77 makes the samples identical on every run; scenes 0 to scenesN-1 each give
// two samples, and the thread count must not change them (SameSamplesOnAnyThreadCount).
std::vector<dd::Sample> easySamples(dd::Network net, const dd::RoadOptions& road, int scenesN,
                                    int threads = 2) {
    dd::SceneSetOptions o;
    o.baseSeed = 77;
    o.net = net;
    o.difficulty = scenes::Difficulty::Easy;
    o.samplesPerScene = 2;
    o.road = road;
    return dd::makeSceneSamples(o, 0, scenesN, threads);
}

// Grid of the label without the 16-module network's ring.
orvel::dmutil::BitMatrix symbolBits(const dd::Sample& s, dd::Network net) {
    // The label is a row-major outputSize grid; for Square16 a one-module border is stripped, so a
    // 16 x 16 label becomes 14 x 14 bits, bit (r, c) being label[(r+1)*16 + c+1].
    const cv::Size o = dd::outputSize(net);
    const int ring = net == dd::Network::Square16 ? 1 : 0;
    orvel::dmutil::BitMatrix bits(o.height - 2 * ring, std::vector<bool>(o.width - 2 * ring));
    for (int r = 0; r < o.height - 2 * ring; ++r)
        for (int c = 0; c < o.width - 2 * ring; ++c)
            bits[r][c] = s.label[(r + ring) * o.width + c + ring] != 0;
    return bits;
}

class DecoderSamples : public ::testing::TestWithParam<dd::Network> {};

TEST_P(DecoderSamples, LabelsDecodeToTheSceneText) {
    const dd::Network net = GetParam();
    // The default road keeps its jitters; even so, every label must decode to the scene's UIN.
    const auto samples = easySamples(net, dd::RoadOptions{}, 6);
    ASSERT_GE(samples.size(), 8u);
    // The Rect network uses the 8x32 profile, and both square networks the 14x14 one.
    const auto& profile = net == dd::Network::Rect ? orvel::dmdecode::profile8x32()
                                                   : orvel::dmdecode::profile14x14();
    for (const auto& s : samples) {
        EXPECT_EQ(s.input.type(), CV_8UC1);
        EXPECT_EQ(s.input.size(), dd::inputSize(net));
        const auto d = orvel::dmutil::decodeNormalizedDirect(symbolBits(s, net), profile);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.text, s.uin);
        // The decode finds the turn the label was given: the label is the warp's view.
        EXPECT_EQ(d.quarterTurns, (4 - s.quarterTurns) % 4);
    }
}

TEST_P(DecoderSamples, InputShowsTheLabelAtEveryModule) {
    // Module centres of an error-free warp, split at the midpoint of the two
    // classes' means, agree with the label almost everywhere.
    const dd::Network net = GetParam();
    const auto samples = easySamples(net, cleanRoad(), 6);
    ASSERT_GE(samples.size(), 8u);
    const cv::Size in = dd::inputSize(net), o = dd::outputSize(net);
    // The 16-module ring is quiet zone by label, but the crop may end there
    // (black beyond it): only the symbol's own modules are compared.
    const int ring = net == dd::Network::Square16 ? 1 : 0;
    for (const auto& s : samples) {
        std::vector<double> v(s.label.size());
        double sum[2] = {0, 0};
        int n[2] = {0, 0};
        for (int r = ring; r < o.height - ring; ++r)
            for (int c = ring; c < o.width - ring; ++c) {
                // Maps each module centre to the nearest input pixel; for example, with an output
                // 8 wide and an input 64 wide, c = 0 gives lround(0.5 / 8 * 63) = lround(3.94) =
                // 4.
                const int x = static_cast<int>(std::lround((c + 0.5) / o.width * (in.width - 1)));
                const int y = static_cast<int>(std::lround((r + 0.5) / o.height * (in.height - 1)));
                const std::size_t i = static_cast<std::size_t>(r) * o.width + c;
                v[i] = s.input.at<std::uint8_t>(y, x);
                // The label value, 0 or 1, indexes the sums, so "light" and "dark" below name the
                // means of classes 0 and 1, not measured brightness; the polarity check orders
                // them.
                sum[s.label[i]] += v[i];
                ++n[s.label[i]];
            }
        ASSERT_GT(n[0], 0);
        ASSERT_GT(n[1], 0);
        const double light = sum[0] / n[0], dark = sum[1] / n[1];
        if (s.polarity == scenes::Polarity::DarkOnLight) EXPECT_LT(dark, light);
        else EXPECT_GT(dark, light);
        int errors = 0;
        const double mid = (light + dark) / 2;
        int compared = 0;
        for (int r = ring; r < o.height - ring; ++r)
            for (int c = ring; c < o.width - ring; ++c, ++compared) {
                const std::size_t i = static_cast<std::size_t>(r) * o.width + c;
                // A pixel below the midpoint predicts label 1 exactly when class 1 is the darker
                // one; each disagreement with the label counts as an error.
                errors += ((v[i] < mid) == (dark < light)) != (s.label[i] != 0);
            }
        // Up to 5% of the compared modules may disagree, for sampling at a single pixel.
        EXPECT_LE(errors, compared / 20) << "scene text " << s.uin;
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, DecoderSamples,
                         ::testing::Values(dd::Network::Square, dd::Network::Rect,
                                           dd::Network::Square16),
                         [](const auto& info) { return std::string(dd::toString(info.param)); });

// Splitting the same four scenes over 1 and over 3 threads must give identical samples in the same
// order.
TEST(DecoderSampleSet, SameSamplesOnAnyThreadCount) {
    const auto a = easySamples(dd::Network::Square, dd::RoadOptions{}, 4, 1);
    const auto b = easySamples(dd::Network::Square, dd::RoadOptions{}, 4, 3);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(cv::norm(a[i].input, b[i].input, cv::NORM_INF), 0.0);
        EXPECT_EQ(a[i].label, b[i].label);
    }
}

// The jitter flags reach the road's own fields; anything else leaves the road
// as it was, so a typo in a recipe stops the tool instead of training on defaults.
TEST(RoadFlags, SetTheJittersAndRefuseTheRest) {
    struct Case {
        const char* flag;
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"--corner-jitter", "0.4", true}, {"--shift-jitter", "0", true},  {"--corner-jitter", "2", true},
        {"--corner-jitter", "-0.1", false}, {"--corner-jitter", "2.5", false}, {"--shift-jitter", "0.4x", false},
        {"--shift-jitter", "", false},     {"--corner-jitter", "nan", false}, {"--box-jitter", "0.1", false},
    };
    for (const Case& c : cases) {
        dd::RoadOptions road;
        // The defaults are kept so that a refused flag can be shown to leave both fields exactly
        // as they were.
        const double corner = road.cornerJitter, shift = road.shiftJitter;
        EXPECT_EQ(dd::parseRoadFlag(c.flag, c.value, road), c.ok) << c.flag << " " << c.value;
        const bool cornerFlag = std::string(c.flag) == "--corner-jitter";
        // stod runs only on accepted values, so the bad ones such as "0.4x" or "" are never parsed
        // here.
        const double want = c.ok ? std::stod(c.value) : 0;
        EXPECT_EQ(road.cornerJitter, c.ok && cornerFlag ? want : corner) << c.flag << " " << c.value;
        // Accepted range seen here: 0 to 2 inclusive; -0.1, 2.5, trailing characters, an empty
        // value, nan and --box-jitter are all refused.
        EXPECT_EQ(road.shiftJitter, c.ok && !cornerFlag ? want : shift) << c.flag << " " << c.value;
    }
}

TEST(DecoderShards, RecordsAndCountLandInTheFile) {
    const auto samples = easySamples(dd::Network::Rect, dd::RoadOptions{}, 2);
    const auto path = (std::filesystem::temp_directory_path() / "decoder_data_test.ods").string();
    // A writer for the Rect network, whose samples must all match its sizes.
    dd::ShardWriter w(path, dd::Network::Rect);
    for (const auto& s : samples) ASSERT_TRUE(w.add(s));
    dd::Sample wrongSize = samples.front();
    wrongSize.label.pop_back();
    // A label one value short is refused and not counted, so the header count equals
    // samples.size().
    EXPECT_FALSE(w.add(wrongSize));
    ASSERT_TRUE(w.close());
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    // The 24-byte header is "ODS1" followed by five little-endian 32-bit values.
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 4), "ODS1");
    // Reads a little-endian uint32, casting to uint8 first so sign extension of char cannot set
    // high bits.
    const auto u32 = [&](int at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
    };
    EXPECT_EQ(u32(4), 64u);
    EXPECT_EQ(u32(8), 256u);
    EXPECT_EQ(u32(12), 8u);
    EXPECT_EQ(u32(16), 32u);
    EXPECT_EQ(u32(20), samples.size());
    // Each record is 24 bytes followed by 64 * 256 input bytes and 8 * 32 label bytes; the first
    // record's 16-character UIN sits 8 bytes into it.
    EXPECT_EQ(bytes.size(), 24 + samples.size() * (24 + 64 * 256 + 8 * 32));
    EXPECT_EQ(bytes.substr(24 + 8, 16), samples.front().uin);
}

}  // namespace
