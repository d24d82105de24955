// sampleclip: a short MJPG AVI for trying the scanner without a microscope.
// Grey frames, then an easy rendered 14 x 14 symbol, grey again, then an easy
// 8 x 32 symbol, all 1280 x 720 at 10 frames per second; the file source
// plays it in a loop. The UINs are printed, one per line.
//
//   sampleclip <out.avi>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "scenes/scene.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sampleclip <out.avi>\n");
        return 2;
    }
    const cv::Size size(1280, 720);
    cv::VideoWriter writer(argv[1], cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                           10.0, size, true);
    if (!writer.isOpened()) {
        std::fprintf(stderr, "sampleclip: cannot write %s\n", argv[1]);
        return 1;
    }
    struct Part {
        orvel::scenes::Symbol symbol;
        const char* uin;
        uint64_t seed;
    };
    const Part parts[] = {{orvel::scenes::Symbol::Square14, "1234567890123456", 11},
                          {orvel::scenes::Symbol::Rect8x32, "6543210987654321", 12}};
    const cv::Mat grey(size, CV_8UC3, cv::Scalar(128, 128, 128));
    for (const Part& p : parts) {
        orvel::scenes::SceneOptions o;
        o.seed = p.seed;
        o.difficulty = orvel::scenes::Difficulty::Easy;
        o.frameSize = size;
        o.colour = true;
        o.symbol = p.symbol;
        o.uin = p.uin;
        o.regionFrac = 0.7;
        const cv::Mat scene = orvel::scenes::makeScene(o).image;
        for (int i = 0; i < 10; ++i) writer.write(grey);
        for (int i = 0; i < 40; ++i) writer.write(scene);
        std::printf("%s\n", p.uin);
    }
    writer.release();
    return 0;
}
