#pragma once
// Video and image fixtures made at test time, in a scratch folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orvel::testsupport {

// A fresh folder under the system temporary folder, removed with its contents.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// BGR frames of one grey level each.
std::vector<cv::Mat> solidFrames(const std::vector<int>& greys, cv::Size size);

// BGR microscope scenes with a rendered Data Matrix symbol, one seed each.
std::vector<cv::Mat> sceneFrames(int count, cv::Size size, uint64_t seed);

// Writes the frames as an MJPG AVI with OpenCV's own MJPEG writer; throws
// std::runtime_error when the writer cannot open.
void writeMjpgClip(const std::string& path, const std::vector<cv::Mat>& frames, double fps);

// Mean of the first channel.
double meanLevel(const cv::Mat& image);

std::string readBytes(const std::string& path);

}  // namespace orvel::testsupport
