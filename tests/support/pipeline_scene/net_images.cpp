/*
 * Builds pooling-decoder test images from module matrices. netImage fills a light canvas and calls
 * paintModule for each dark module. modulesOfCodewords picks placement entries, so tests can
 * repaint the modules of chosen codewords in an image.
 */
#include "support/pipeline_scene/net_images.h"

namespace orvel::testsupport {

cv::Mat netImage(const testsupport::ModuleMatrix& m, int px, int margin) {
    const int rows = static_cast<int>(m.size()), cols = static_cast<int>(m[0].size());
    cv::Mat img((rows + 2 * margin) * px, (cols + 2 * margin) * px, CV_8UC1, cv::Scalar(kNetLight));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (m[r][c]) paintModule(img, px, margin, r, c, kNetDark);
    return img;
}

void paintModule(cv::Mat& img, int px, int margin, int r, int c, int value) {
    img(cv::Rect((c + margin) * px, (r + margin) * px, px, px)).setTo(value);
}

std::vector<cv::Point> modulesOfCodewords(const dmdecode::Profile& profile, int n) {
    std::vector<cv::Point> out;
    // Looks for codewords 0, 2, 4 and so on, taking the bit-3 entry of each as (col, row). It
    // stops at the first codeword with no such entry, so fewer than n points can come back.
    for (int want = 0; static_cast<int>(out.size()) < n; want += 2) {
        bool found = false;
        for (int i = 0; i < profile.placementSize && !found; ++i) {
            const auto& e = profile.placement[i];
            if (e.codeword == want && e.bit == 3) {
                out.push_back({e.col, e.row});
                found = true;
            }
        }
        if (!found) break;
    }
    return out;
}

}  // namespace orvel::testsupport
