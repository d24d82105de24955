#include "localizer/rect_relaxed_f/detail/blur.h"

#include <cstring>
#include <vector>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace orvel::localizer::rect_relaxed_f::detail {
namespace {

// A grey crop as the pixel path makes it: whole grey levels, and a noisy one.
cv::Mat greyImage(int rows, int cols, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(0, 255);
    cv::Mat image(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) image.at<float>(y, x) = static_cast<float>(level(rng));
    return image;
}

cv::Mat openCvBlur(const cv::Mat& image, cv::Rect area, double sigma) {
    cv::Mat out = cv::Mat::zeros(image.size(), CV_32F);
    cv::Mat target = out(area);
    cv::GaussianBlur(image(area), target, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    return out;
}

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Our filter gives OpenCV's values bit for bit: areas of odd widths (every
// remainder of the vector loops), one pixel, areas at each edge and corner
// of the image, and kernels from the smallest sigma of the pixel path to the
// largest (115 taps on an image not much wider than the kernel).
TEST(OwnGaussianBlur, GivesOpenCvsValuesBitForBit) {
    struct Case {
        const char* name;
        int rows, cols;
        double sigma;
        cv::Rect area;
    };
    const Case cases[] = {
        {"one pixel", 60, 70, 3.0, {30, 20, 1, 1}},
        {"width 7", 60, 70, 3.0, {10, 10, 7, 5}},
        {"width 13 at the left edge", 80, 90, 4.5, {0, 30, 13, 11}},
        {"width 33 at the right edge", 80, 90, 6.1, {57, 3, 33, 20}},
        {"width 127, whole rows", 140, 127, 9.5, {0, 40, 127, 17}},
        {"top-left corner", 120, 150, 14.25, {0, 0, 41, 29}},
        {"bottom-right corner", 120, 150, 14.25, {101, 83, 49, 37}},
        {"kernel wider than the image", 90, 100, 30.0, {5, 7, 63, 71}},
        {"the bench scene's size", 260, 420, 14.25, {52, 61, 313, 133}},
    };
    for (const Case& c : cases) {
        const cv::Mat image = greyImage(c.rows, c.cols, 7 + c.rows);
        cv::Mat own = cv::Mat::zeros(image.size(), CV_32F);
        if (!ownGaussianBlurArea(image, c.area, c.sigma, own)) GTEST_SKIP() << "no AVX2 and FMA here";
        EXPECT_TRUE(sameBits(own, openCvBlur(image, c.area, c.sigma))) << c.name;
    }
    EXPECT_TRUE(ownGaussianBlurInUse());
}

// Blurring chosen pixels alone gives the values of the whole image's blur
// there, bit for bit: scattered pixels, the four corners, a pixel given
// twice, and 2 x 2 blocks as the bilinear samples of a lattice read them.
TEST(OwnGaussianBlur, ChosenPixelsGetTheWholeImagesValues) {
    struct Case {
        const char* name;
        int rows, cols;
        double sigma;
    };
    const Case cases[] = {{"small kernel", 70, 90, 3.0}, {"the bench scene's kernel", 260, 420, 14.25},
                          {"kernel wider than the image", 60, 75, 30.0}};
    for (const Case& c : cases) {
        const cv::Mat image = greyImage(c.rows, c.cols, 11 + c.cols);
        const cv::Mat whole = openCvBlur(image, cv::Rect(0, 0, c.cols, c.rows), c.sigma);
        std::mt19937 rng(5);
        std::vector<cv::Point> pixels = {{0, 0}, {c.cols - 1, 0}, {0, c.rows - 1}, {c.cols - 1, c.rows - 1},
                                         {c.cols / 2, c.rows / 2}, {c.cols / 2, c.rows / 2}};
        for (int i = 0; i < 40; ++i) {
            const int x = std::uniform_int_distribution<int>(0, c.cols - 2)(rng);
            const int y = std::uniform_int_distribution<int>(0, c.rows - 2)(rng);
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) pixels.emplace_back(x + dx, y + dy);
        }
        cv::Mat own = cv::Mat::zeros(image.size(), CV_32F);
        if (!ownGaussianBlurPixels(image, pixels, c.sigma, own)) GTEST_SKIP() << "no AVX2 and FMA here";
        cv::Mat expected = cv::Mat::zeros(image.size(), CV_32F);
        for (const cv::Point& p : pixels) expected.at<float>(p) = whole.at<float>(p);
        EXPECT_TRUE(sameBits(own, expected)) << c.name;
    }
    cv::Mat out = cv::Mat::zeros(10, 10, CV_32F);
    EXPECT_FALSE(ownGaussianBlurPixels(out, {{3, 3}, {10, 3}}, 3.0, out)) << "a pixel outside";
    EXPECT_EQ(cv::countNonZero(out), 0);
}

// Whichever filter runs, the area gets OpenCV's values and nothing outside
// it changes; an area outside the image or a wrong type is refused by ours.
TEST(OwnGaussianBlur, AreaBlurKeepsTheRestAndRefusesBadInput) {
    const cv::Mat image = greyImage(100, 120, 3);
    const cv::Rect area(20, 30, 45, 21);
    cv::Mat out(image.size(), CV_32F, cv::Scalar(-1.0f));
    gaussianBlurArea(image, area, 5.0, out);
    cv::Mat expected(image.size(), CV_32F, cv::Scalar(-1.0f));
    cv::Mat target = expected(area);
    cv::GaussianBlur(image(area), target, cv::Size(0, 0), 5.0, 5.0, cv::BORDER_REPLICATE);
    EXPECT_TRUE(sameBits(out, expected));

    cv::Mat untouched(image.size(), CV_32F, cv::Scalar(0.0f));
    EXPECT_FALSE(ownGaussianBlurArea(image, cv::Rect(100, 90, 30, 20), 5.0, untouched));
    cv::Mat bytes(image.size(), CV_8U, cv::Scalar(0));
    EXPECT_FALSE(ownGaussianBlurArea(image, area, 5.0, bytes));
    EXPECT_FALSE(ownGaussianBlurArea(image, area, 0.0, untouched));
    EXPECT_EQ(cv::countNonZero(untouched), 0);

    // OpenCV blurs an image of one row or one column along that axis alone:
    // the area blur gives those values, our filter refuses such an image.
    for (const cv::Size size : {cv::Size(90, 1), cv::Size(1, 60)}) {
        const cv::Mat line = greyImage(size.height, size.width, 9);
        const cv::Rect all(0, 0, size.width, size.height);
        cv::Mat blurred = cv::Mat::zeros(line.size(), CV_32F);
        gaussianBlurArea(line, all, 14.25, blurred);
        EXPECT_TRUE(sameBits(blurred, openCvBlur(line, all, 14.25))) << size;
        cv::Mat lineUntouched = cv::Mat::zeros(line.size(), CV_32F);
        EXPECT_FALSE(ownGaussianBlurArea(line, all, 14.25, lineUntouched)) << size;
        EXPECT_FALSE(ownGaussianBlurPixels(line, {{0, 0}}, 14.25, lineUntouched)) << size;
        EXPECT_EQ(cv::countNonZero(lineUntouched), 0);
    }
}

}  // namespace
}  // namespace orvel::localizer::rect_relaxed_f::detail
