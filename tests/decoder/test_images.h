#pragma once
// Crops and expected logits for the pooling decoders of tools/testmodels/generate.py:
// each module's logit is kDecGain x the mean of its 8 x 8 block of pixel / 255 plus
// kDecBias; the presence logit is kPresenceGain x the crop's mean plus kPresenceBias.

#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

namespace orvel::testsupport {

inline constexpr double kDecGain = 8.0;
inline constexpr double kDecBias = -4.0;
inline constexpr double kPresenceGain = 2.0;
inline constexpr double kPresenceBias = -1.0;
inline constexpr int kDecBlock = 8;

// A grey crop whose every pixel is a seeded random byte, so that a swapped row,
// column, block or scale shows in the logits.
inline cv::Mat randomCrop(int rows, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    cv::Mat m(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) m.at<uint8_t>(y, x) = static_cast<uint8_t>(byte(rng));
    return m;
}

// The pooling decoder's grid for the crop: rows x cols of 8 x 8 block logits.
inline std::vector<std::vector<double>> expectedGrid(const cv::Mat& crop) {
    std::vector<std::vector<double>> grid(crop.rows / kDecBlock, std::vector<double>(crop.cols / kDecBlock));
    for (int r = 0; r < crop.rows / kDecBlock; ++r)
        for (int c = 0; c < crop.cols / kDecBlock; ++c) {
            double sum = 0.0;
            for (int y = 0; y < kDecBlock; ++y)
                for (int x = 0; x < kDecBlock; ++x) sum += crop.at<uint8_t>(r * kDecBlock + y, c * kDecBlock + x);
            grid[r][c] = kDecGain * (sum / (kDecBlock * kDecBlock) / 255.0) + kDecBias;
        }
    return grid;
}

// The pooling decoder's presence logit for the crop.
inline double expectedPresence(const cv::Mat& crop) {
    return kPresenceGain * (cv::mean(crop)[0] / 255.0) + kPresenceBias;
}

}  // namespace orvel::testsupport
