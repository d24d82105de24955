// Debug images of grids and the status square.
#include "dmutil/dmutil.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvel::dmutil;

TEST(Render, ModuleImage) {
    BitMatrix b(14, std::vector<bool>(14, false));
    b[0][0] = true;
    b[13][13] = true;
    // Module (0, 0) covers pixels 16 to 23 after the 2 * 8 pixel quiet zone, so pixel 15 is quiet
    // zone and pixel 24 belongs to the light module (0, 1).
    const cv::Mat img = renderDM(b, 8, 2);
    ASSERT_EQ(img.size(), cv::Size(144, 144));
    ASSERT_EQ(img.type(), CV_8UC1);
    EXPECT_EQ(img.at<std::uint8_t>(15, 15), 255);  // quiet zone
    EXPECT_EQ(img.at<std::uint8_t>(16, 16), 0);    // module (0, 0)
    EXPECT_EQ(img.at<std::uint8_t>(23, 23), 0);
    EXPECT_EQ(img.at<std::uint8_t>(24, 24), 255);
    // Module (13, 13) begins at 16 + 13 * 8 = 120.
    EXPECT_EQ(img.at<std::uint8_t>(16 + 13 * 8, 16 + 13 * 8), 0);
    // A scale of 0 is raised to 1 pixel per module, giving a 14x14 image.
    EXPECT_EQ(renderBitsImage(b, 0).size(), cv::Size(14, 14));  // at least 1 pixel a module
    const cv::Mat none = renderDM({}, 8, 2);
    ASSERT_EQ(none.size(), cv::Size(1, 1));
    EXPECT_EQ(none.at<std::uint8_t>(0, 0), 255);
}

TEST(Render, ProbabilityImage) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values are clamped to [0, 1] and scaled by 255: 0.5 gives 127, not 128, and NaN gives 0.
    // Each module is 2 px, so 6 modules make a 12x2 image.
    const ProbabilityMatrix p{{-0.5f, 0.0f, 0.5f, 1.0f, 1.5f, nan}};
    const cv::Mat img = renderProbabilityMap(p, 2);
    ASSERT_EQ(img.size(), cv::Size(12, 2));
    const int expected[] = {0, 0, 127, 255, 255, 0};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(img.at<std::uint8_t>(0, 2 * c), expected[c]) << c;
        EXPECT_EQ(img.at<std::uint8_t>(1, 2 * c + 1), expected[c]) << c;
    }
    const cv::Mat none = renderProbabilityMap({}, 4);
    ASSERT_EQ(none.size(), cv::Size(1, 1));
    EXPECT_EQ(none.at<std::uint8_t>(0, 0), 0);
    // A short row draws its missing modules as 0.
    const cv::Mat ragged = renderProbabilityMap({{1.0f, 1.0f}, {1.0f}}, 1);
    EXPECT_EQ(ragged.at<std::uint8_t>(1, 1), 0);
}

TEST(Render, ResultIndicator) {
    // square is the side of the coloured block at (5, 5). It works out as min(20, size - 5): 10
    // gives 5, 25 and 30 give 20, 6 gives 1, and 5 gives none. The BGR colour is green when found
    // and valid, yellow when found but invalid, and red when not found.
    struct Case { int size; int channels; bool found, valid; cv::Vec3b colour; int square; };
    const Case cases[] = {
        {10, 1, true, true, {0, 255, 0}, 5},      {30, 1, true, false, {0, 255, 255}, 20},
        {30, 3, false, false, {0, 0, 255}, 20},   {25, 3, false, true, {0, 0, 255}, 20},
        {6, 1, true, true, {0, 255, 0}, 1},       {5, 1, true, true, {0, 255, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " px, " + std::to_string(c.channels) + " ch");
        cv::Mat img(c.size, c.size, c.channels == 1 ? CV_8UC1 : CV_8UC3, cv::Scalar::all(50));
        const cv::Mat out = drawResultIndicator(img, c.found, c.valid);
        // The output is always 3-channel and the size of the input, so a grey input comes back as
        // colour.
        ASSERT_EQ(out.type(), CV_8UC3);
        ASSERT_EQ(out.size(), img.size());
        int coloured = 0;
        for (int y = 0; y < out.rows; ++y)
            for (int x = 0; x < out.cols; ++x) {
                const bool inSquare = x >= 5 && y >= 5 && x < 5 + c.square && y < 5 + c.square;
                const cv::Vec3b px = out.at<cv::Vec3b>(y, x);
                if (inSquare) {
                    EXPECT_EQ(px, c.colour);
                    ++coloured;
                } else {
                    EXPECT_EQ(px, cv::Vec3b(50, 50, 50));
                }
            }
        EXPECT_EQ(coloured, c.square * c.square);
        // The input is left alone.
        EXPECT_EQ(cv::countNonZero(img.reshape(1) != 50), 0);
    }
    // An empty image comes back as it is.
    EXPECT_TRUE(drawResultIndicator(cv::Mat(), true, true).empty());
}
