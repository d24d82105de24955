/*
 * Makes test images (uniform grey frames or seeded scenes), writes frames as an MJPG AVI through
 * OpenCV, and measures the mean of the first channel.
 */
#include "support/media/media_fixtures.h"

#include <stdexcept>

#include <opencv2/videoio.hpp>

#include "scenes/scene.h"

namespace orvel::testsupport {

std::vector<cv::Mat> solidFrames(const std::vector<int>& greys, cv::Size size) {
    std::vector<cv::Mat> frames;
    // Every channel gets g, so a grey of 128 gives BGR (128, 128, 128).
    for (const int g : greys) frames.emplace_back(size, CV_8UC3, cv::Scalar::all(g));
    return frames;
}

std::vector<cv::Mat> sceneFrames(int count, cv::Size size, uint64_t seed) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        scenes::SceneOptions o;
        // seed + i makes each frame different, while the same seed repeats the whole sequence.
        o.seed = seed + static_cast<uint64_t>(i);
        o.difficulty = scenes::Difficulty::Easy;
        o.frameSize = size;
        o.colour = true;
        frames.push_back(scenes::makeScene(o).image);
    }
    return frames;
}

void writeMjpgClip(const std::string& path, const std::vector<cv::Mat>& frames, double fps) {
    if (frames.empty()) throw std::runtime_error("writeMjpgClip: no frames");
    // The clip takes its size from the first frame, and isColor is true, so frames are expected to
    // be 3-channel and the same size.
    cv::VideoWriter writer(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                           frames.front().size(), true);
    if (!writer.isOpened()) throw std::runtime_error("writeMjpgClip: cannot open " + path);
    for (const auto& f : frames) writer.write(f);
    writer.release();
}

double meanLevel(const cv::Mat& image) {
    // Channel 0 is blue in BGR; for solidFrames output it equals the grey level.
    return cv::mean(image)[0];
}

}  // namespace orvel::testsupport
