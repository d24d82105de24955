#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/presence.h"

namespace {

using namespace orvel::pipeline;
using nlohmann::json;

cv::Mat flat(int w, int h, int v) { return cv::Mat(h, w, CV_8U, cv::Scalar(v)); }

// Columns alternating a, b: every 24 x 24 tile has population std |a - b| / 2.
cv::Mat stripes(int side, int a, int b) {
    cv::Mat m(side, side, CV_8U);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) m.at<uchar>(y, x) = uchar(x % 2 ? b : a);
    return m;
}

// A checkerboard of block x block squares of a and b.
cv::Mat checker(int w, int h, int block, int a, int b) {
    cv::Mat m(h, w, CV_8U);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<uchar>(y, x) = uchar(((x / block + y / block) % 2) ? b : a);
    return m;
}

// The part of `fill` inside a centred disc of the given radius, `outside` elsewhere.
cv::Mat disc(const cv::Mat& outside, const cv::Mat& fill, int radius) {
    cv::Mat mask = cv::Mat::zeros(outside.size(), CV_8U);
    cv::circle(mask, {outside.cols / 2, outside.rows / 2}, radius, cv::Scalar(255), cv::FILLED);
    cv::Mat out = outside.clone();
    fill.copyTo(out, mask);
    return out;
}

cv::Mat quarterOf(const cv::Mat& gray) {
    cv::Mat q;
    cv::resize(gray, q, cv::Size(gray.cols / 4, gray.rows / 4), 0, 0, cv::INTER_AREA);
    return q;
}

TEST(PresenceGate, VerdictsOfPlainFrames) {
    struct Case {
        const char* name;
        cv::Mat image;
        int verdict;
    };
    cv::Mat bgrWhite(240, 320, CV_8UC3, cv::Scalar(255, 255, 255));
    const Case cases[] = {
        {"white", flat(320, 240, 255), kPresenceOverexposed},
        {"white BGR", bgrWhite, kPresenceOverexposed},
        {"black", flat(320, 240, 0), kPresenceUnderexposed},
        {"mid grey", flat(320, 240, 128), kPresenceEmpty},
        {"empty", cv::Mat(), kPresenceEmpty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PresenceResult r = measurePresence(c.image, PresenceParams{});
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_FALSE(r.circle_used);
        if (!c.image.empty()) {
            // No smaller dark region: the whole frame is the aperture.
            EXPECT_EQ(r.aperture, cv::Rect(0, 0, c.image.cols, c.image.rows));
            EXPECT_EQ(r.tiles, 64);
            EXPECT_FLOAT_EQ(r.std_p90, 0.0f);
        }
    }
}

TEST(PresenceGate, TextureExactlyAtTheThresholdPasses) {
    const PresenceResult at = measurePresence(stripes(192, 100, 144), PresenceParams{});
    EXPECT_FLOAT_EQ(at.std_p90, 22.0f);
    EXPECT_EQ(at.verdict, kPresencePass);

    const PresenceResult below = measurePresence(stripes(192, 100, 143), PresenceParams{});
    EXPECT_FLOAT_EQ(below.std_p90, 21.5f);
    EXPECT_EQ(below.verdict, kPresenceEmpty);
}

TEST(PresenceGate, ADarkRegionBoundsTheMeasure) {
    // A textured dark square on a white field: only the square is measured.
    cv::Mat frame = flat(400, 400, 255);
    checker(200, 200, 8, 30, 120).copyTo(frame(cv::Rect(100, 100, 200, 200)));
    const PresenceResult r = measurePresence(frame, PresenceParams{});
    EXPECT_EQ(r.aperture, cv::Rect(100, 100, 200, 200));
    EXPECT_EQ(r.verdict, kPresencePass);
    EXPECT_NEAR(r.disc_mean, 75.0f, 2.0f);
}

TEST(PresenceGate, AnImageNarrowerThanEightPixelsIsMeasuredWhole) {
    const PresenceResult r = measurePresence(flat(6, 100, 10), PresenceParams{});
    EXPECT_EQ(r.aperture, cv::Rect(0, 0, 6, 100));
    EXPECT_EQ(r.verdict, kPresenceUnderexposed);
    EXPECT_EQ(findAperture(flat(7, 7, 0), 200), cv::Rect(0, 0, 7, 7));
}

// A bright frame whose lit disc is a little darker than its surround: no
// region counts as dark, the circle is found and kept, and only the disc is
// measured.
TEST(PresenceGate, CircleWithAFlatSurroundRestrictsTheMask) {
    const cv::Mat frame = disc(flat(768, 768, 255), checker(768, 768, 4, 200, 220), 300);

    const ApertureCircle c = findApertureCircle(quarterOf(frame), PresenceParams{});
    ASSERT_GT(c.r, 0.0f);
    EXPECT_NEAR(c.cx, 96.0f, 3.0f);
    EXPECT_NEAR(c.cy, 96.0f, 3.0f);
    EXPECT_NEAR(c.r, 75.0f, 4.0f);

    const PresenceResult r = measurePresence(frame, PresenceParams{});
    EXPECT_EQ(r.aperture, cv::Rect(0, 0, 768, 768));
    EXPECT_TRUE(r.circle_used);
    EXPECT_GT(r.tiles, 0);
    EXPECT_LT(r.tiles, 64);
    EXPECT_NEAR(r.disc_mean, 210.0f, 3.0f);  // the surround does not lift the mean
    EXPECT_EQ(r.verdict, kPresenceOverexposed);

    PresenceParams noCircle;
    noCircle.circle_enabled = false;
    EXPECT_GT(measurePresence(frame, noCircle).disc_mean, 225.0f);
}

// A surround as textured as an item: the circle is not the aperture's edge and
// the whole frame is measured.
TEST(PresenceGate, CircleWithATexturedSurroundIsDropped) {
    PresenceParams p;
    p.white_level = 10;
    const cv::Mat frame = disc(checker(768, 768, 16, 150, 250), flat(768, 768, 60), 300);

    ASSERT_GT(findApertureCircle(quarterOf(frame), p).r, 0.0f);
    const PresenceResult r = measurePresence(frame, p);
    EXPECT_FALSE(r.circle_used);
    EXPECT_EQ(r.tiles, 64);

    p.circle_enabled = false;
    const PresenceResult whole = measurePresence(frame, p);
    EXPECT_FLOAT_EQ(r.std_p90, whole.std_p90);
    EXPECT_FLOAT_EQ(r.disc_mean, whole.disc_mean);
}

TEST(PresenceGate, NoCircleInTinyOrFeaturelessImages) {
    EXPECT_LT(findApertureCircle(flat(15, 100, 30), PresenceParams{}).r, 0.0f);
    EXPECT_LT(findApertureCircle(flat(100, 15, 30), PresenceParams{}).r, 0.0f);
    EXPECT_LT(findApertureCircle(flat(100, 100, 30), PresenceParams{}).r, 0.0f);
}

// Settings that would divide by zero or make the circle search assert fall
// back to their defaults instead of failing every frame.
TEST(PresenceGate, UnusableSettingsFallBackToDefaults) {
    const cv::Mat frame = disc(flat(768, 768, 220), checker(768, 768, 16, 40, 130), 300);
    json base = {{"presence_white_level", 10}};
    const PresenceResult expected = measurePresence(frame, presenceParamsFrom(base));

    struct Case {
        const char* key;
        json value;
    };
    const Case cases[] = {
        {"presence_tile", 0},           {"presence_tile", -24},
        {"presence_grid", 0},           {"presence_grid", -192},
        {"presence_tile", 400},  // a tile larger than the grid
        {"presence_circle_param2", 0},  {"presence_circle_param2", -5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
        json cfg = base;
        cfg[c.key] = c.value;
        const PresenceParams p = presenceParamsFrom(cfg);
        EXPECT_EQ(p.grid, 192);
        EXPECT_EQ(p.tile, 24);
        EXPECT_FLOAT_EQ(p.circle_param2, 35.0f);
        PresenceResult r;
        ASSERT_NO_THROW(r = measurePresence(frame, p));
        EXPECT_EQ(r.verdict, expected.verdict);
        EXPECT_EQ(r.tiles, expected.tiles);

        // The same values handed in directly are guarded as well.
        PresenceParams raw;
        raw.white_level = 10;
        if (std::string(c.key) == "presence_tile") raw.tile = c.value.get<int>();
        if (std::string(c.key) == "presence_grid") raw.grid = c.value.get<int>();
        if (std::string(c.key) == "presence_circle_param2") raw.circle_param2 = c.value.get<float>();
        ASSERT_NO_THROW(r = measurePresence(frame, raw));
        EXPECT_EQ(r.tiles, expected.tiles);
    }
}

TEST(PresenceGate, ParametersAreReadLeniently) {
    const json cfg = {{"presence_grid", 96.7},         {"presence_tile", "12"},
                      {"presence_min_std_p90", 30},    {"presence_circle_enabled", 1},
                      {"presence_circle_inset_px", 4}, {"presence_tile_cover", nullptr}};
    const PresenceParams p = presenceParamsFrom(cfg);
    EXPECT_EQ(p.grid, 96);                 // numbers convert, integers by truncation
    EXPECT_EQ(p.tile, 24);                 // a text is not a number
    EXPECT_FLOAT_EQ(p.min_std_p90, 30.0f);
    EXPECT_TRUE(p.circle_enabled);         // a number is not a boolean: default true
    EXPECT_EQ(p.inset_px, 4);
    EXPECT_FLOAT_EQ(p.tile_cover, 0.9f);
    EXPECT_FLOAT_EQ(p.hough_param1, 100.0f);
}

TEST(PresenceGate, VerdictTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "pass"}, {1, "empty"}, {2, "overexposed"}, {3, "underexposed"}, {4, "pass"}, {-1, "pass"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(presenceVerdictText(v), text) << v;
}

}  // namespace
