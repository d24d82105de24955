/*
 * Renders Data Matrix test scenes for the reader. makeScene draws the modules at a fixed 16 pixels
 * each and warps them with one perspective transform onto a scaled, rotated placement in the crop.
 * It then applies optional blur, a horizontal gradient and seeded noise, and reports the corner
 * quadrilateral normalised to the crop together with its L corner index. centredScene chains
 * encode and makeScene for a symbol at the crop centre. moduleMean samples the central half of one
 * module for tests that check gray levels.
 */
#include "support/pipeline_scene/scene.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace orvel::testsupport {

ModuleMatrix encode(const std::string& text, SymbolSize size) {
    auto m = testsupport::encodeDataMatrix(text, size);
    if (!m) throw std::runtime_error("text does not fit the symbol: " + text);
    return *m;
}

Scene makeScene(const ModuleMatrix& modules, int W, int H, double cx, double cy, double pitch,
                double angleDeg, const Look& look) {
    const int rows = static_cast<int>(modules.size());
    const int cols = static_cast<int>(modules[0].size());
    // Inversion swaps only the two gray values; the matrix, the quadrilateral and the L corner are
    // computed the same way.
    const int dark = look.inverted ? look.light : look.dark;
    const int light = look.inverted ? look.dark : look.light;

    // The modules at 16 pixels each, then one perspective warp into the crop.
    constexpr int kPx = 16;
    cv::Mat canon(rows * kPx, cols * kPx, CV_8UC1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            canon(cv::Rect(c * kPx, r * kPx, kPx, kPx)).setTo(modules[r][c] ? dark : light);

    const double a = angleDeg * CV_PI / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    auto place = [&](double mx, double my) {
        // place maps module units to crop pixels: it centres on the symbol, scales by pitch, then
        // rotates about (cx, cy). For example, angle 0, pitch 4 and 10 columns put module x 0 at
        // cx - 20.
        const double x = (mx - cols / 2.0) * pitch, y = (my - rows / 2.0) * pitch;
        return cv::Point2f(static_cast<float>(cx + ca * x - sa * y),
                           static_cast<float>(cy + sa * x + ca * y));
    };
    // Canonical corners TL, TR, BR, BL of the symbol; the L meets at BL.
    const pipeline::QuadF canonical{place(0, 0), place(cols, 0), place(cols, rows), place(0, rows)};

    const std::vector<cv::Point2f> src{{0, 0},
                                       {static_cast<float>(cols * kPx), 0},
                                       {static_cast<float>(cols * kPx), static_cast<float>(rows * kPx)},
                                       {0, static_cast<float>(rows * kPx)}};
    const std::vector<cv::Point2f> dst(canonical.begin(), canonical.end());
    const cv::Mat h = cv::getPerspectiveTransform(src, dst);
    cv::Mat gray(H, W, CV_8UC1, cv::Scalar(light));
    // With BORDER_TRANSPARENT, crop pixels that map outside the canonical image keep their value,
    // so the light ground filled above surrounds the symbol as its quiet zone.
    cv::warpPerspective(canon, gray, h, gray.size(), cv::INTER_AREA, cv::BORDER_TRANSPARENT);

    cv::Mat f;
    // The work is done in float so that gradient and noise may leave 0..255 without wrapping; the
    // final convertTo to 8 bits saturates them back into range.
    gray.convertTo(f, CV_32F);
    if (look.blur > 0) cv::GaussianBlur(f, f, cv::Size(0, 0), look.blur);
    if (look.gradient != 0) {
        for (int y = 0; y < H; ++y) {
            float* row = f.ptr<float>(y);
            for (int x = 0; x < W; ++x)
                row[x] += static_cast<float>(look.gradient * (static_cast<double>(x) / W - 0.5));
        }
    }
    if (look.noise > 0) {
        cv::Mat n(f.size(), CV_32F);
        cv::RNG rng(look.seed);
        rng.fill(n, cv::RNG::NORMAL, 0.0, look.noise);
        f += n;
    }
    f.convertTo(gray, CV_8U);
    Scene s;
    cv::cvtColor(gray, s.image, cv::COLOR_GRAY2BGR);
    s.modules = modules;

    // The quadrilateral in image order: the canonical one turned by the number of
    // clockwise quarter turns nearest the angle, its first corner the top-left.
    int k = static_cast<int>(std::lround(angleDeg / 90.0)) % 4;
    if (k < 0) k += 4;
    const pipeline::QuadF image = pipeline::startAtCorner(canonical, (4 - k) % 4);
    // Corners are stored as fractions of the crop size; for example, x 320 in a 640-wide crop
    // becomes 0.5.
    for (int i = 0; i < 4; ++i) s.quad[i] = {image[i].x / W, image[i].y / H};
    s.lCorner = (3 + k) % 4;
    return s;
}

Scene centredScene(const std::string& text, SymbolSize size, int W, int H, double pitch,
                   double angleDeg, const Look& look) {
    Scene s = makeScene(encode(text, size), W, H, W / 2.0, H / 2.0, pitch, angleDeg, look);
    s.text = text;
    return s;
}

double moduleMean(const cv::Mat& image, int rows, int cols, int r, int c) {
    cv::Mat gray = image;
    if (image.channels() == 3) cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    // Module size assumes the image shows exactly rows x cols modules with no margin. The ROI
    // starts a quarter module in and spans half a module, so with 16-pixel modules it covers
    // pixels 4..11 of each.
    const double mw = static_cast<double>(gray.cols) / cols, mh = static_cast<double>(gray.rows) / rows;
    const cv::Rect roi(static_cast<int>((c + 0.25) * mw), static_cast<int>((r + 0.25) * mh),
                       std::max(1, static_cast<int>(mw / 2)), std::max(1, static_cast<int>(mh / 2)));
    return cv::mean(gray(roi))[0];
}

}  // namespace orvel::testsupport
