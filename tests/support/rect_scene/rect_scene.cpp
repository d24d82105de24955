/*
 * Builds a synthetic 8 x 32 scene for the relaxed decoder in one pass of makeRectScene. It encodes
 * the text and fixes a module-to-frame homography. It then places a square crop box with two frame
 * pixels per heatmap cell and fills the ground-truth grid in the decoder's convention. Next it
 * splats a three-channel heatmap of dark data, finder and timing modules, takes the channel-1
 * peaks, and optionally renders a supersampled, tinted BGR frame. A single mt19937 drives
 * amplitudes, scrambling and heatmap noise in a fixed order, so enabling one knob can shift the
 * draws seen by later steps.
 */
#include "support/rect_scene/rect_scene.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace orvel::testsupport {

namespace rrf = orvel::localizer::rect_relaxed_f;

namespace {

constexpr int kRows = 8;
constexpr int kCols = 32;

// Applies a projective map with division by the third coordinate; callers pass (column, row) in
// module units.
cv::Point2d apply(const cv::Matx33d& h, double u, double v) {
    cv::Vec3d p = h * cv::Vec3d(u, v, 1.0);
    return {p[0] / p[2], p[1] / p[2]};
}

// Max of Gaussian blobs, rendered at the cells' frame positions (half-cell convention).
void splat(orvel::localizer::Heatmap& hm, int channel, const rrf::CropBox& box,
           cv::Point2d centre, double sigma, double amplitude) {
    cv::Point2d cell = rrf::frameToHeatmapHalfCell(centre, box);
    // Blob reach is 3.5 sigma, converted from frame pixels to cells by hw / w, which is 0.5 here.
    // For example, a 9-pixel pitch with sigma 0.25 pitches gives 2.25 pixels and a reach of about
    // 3.9 cells.
    double reachCells = 3.5 * sigma * box.hw / box.w;
    int c0 = std::max(0, static_cast<int>(std::floor(cell.x - reachCells)));
    int c1 = std::min(hm.width - 1, static_cast<int>(std::ceil(cell.x + reachCells)));
    int r0 = std::max(0, static_cast<int>(std::floor(cell.y - reachCells)));
    int r1 = std::min(hm.height - 1, static_cast<int>(std::ceil(cell.y + reachCells)));
    float* plane = hm.data.data() + static_cast<size_t>(channel) * hm.height * hm.width;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) {
            // Each cell is evaluated at its own frame position, so blob shape follows the
            // half-cell convention exactly. Max compositing keeps neighbouring blobs from adding
            // up.
            cv::Point2d p = rrf::heatmapToFrameHalfCell(cv::Point2d(c, r), box);
            cv::Point2d d = p - centre;
            double v = amplitude * std::exp(-0.5 * d.dot(d) / (sigma * sigma));
            float& cur = plane[static_cast<size_t>(r) * hm.width + c];
            cur = std::max(cur, static_cast<float>(v));
        }
}

// The fixed pattern is the outer border plus the solid alignment columns 15 and 16; scrambling
// leaves these modules as encoded.
bool isFixedPattern(int row, int col) {
    return row == 0 || row == kRows - 1 || col == 0 || col == kCols - 1 || col == 15 || col == 16;
}

}  // namespace

cv::Point2d moduleCentre(const RectScene& scene, double row, double column) {
    return apply(scene.moduleToFrame, column + 0.5, row + 0.5);
}

RectScene makeRectScene(const RectSceneOptions& o) {
    RectScene s;
    auto m = encodeDataMatrix(o.text, SymbolSize::Rect8x32);
    if (!m) throw std::invalid_argument("text does not fit an 8 x 32 symbol: " + o.text);
    s.matrix = *m;
    s.text = o.text;
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    // Geometry: a first pass with the symbol centred at the origin sizes the frame.
    double theta = o.rotationDeg * CV_PI / 180.0;
    if (o.orientation == RectOrientation::HalfTurn) theta += CV_PI;
    const double cs = std::cos(theta), sn = std::sin(theta);
    // T moves the symbol centre to the origin in module units; M then scales by pitch, rotates by
    // theta and translates to the centre. The bottom-row p gives w = 1 + p * X, and the centre.x *
    // p and centre.y * p entries cancel w's effect on the translation, so the symbol centre still
    // lands exactly on `centre`.
    auto homography = [&](cv::Point2d centre) {
        const double p = o.perspective, sc = o.pitch;
        cv::Matx33d M(sc * cs + centre.x * p, -sc * sn, centre.x,
                      sc * sn + centre.y * p, sc * cs, centre.y,
                      p, 0.0, 1.0);
        cv::Matx33d T(1, 0, -kCols / 2.0, 0, 1, -kRows / 2.0, 0, 0, 1);
        return M * T;
    };
    // Because the translation cancels as above, frame offsets from the centre do not depend on the
    // centre. The extents found here with the centre at the origin therefore hold for the final
    // placement.
    cv::Matx33d h0 = homography({0, 0});
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (double u : {0.0, double(kCols)})
        for (double v : {0.0, double(kRows)}) {
            cv::Point2d p = apply(h0, u, v);
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        }
    // The side is the larger extent plus two pitches of margin on each side, rounded up and made
    // even so that side / 2 cells is exact. For example, an unrotated 9-pixel symbol spans 288
    // pixels, giving 288 + 36 = 324.
    int side = static_cast<int>(std::ceil(std::max(maxX - minX, maxY - minY) + 4.0 * o.pitch));
    side += side % 2;
    cv::Size size = o.frameSize;
    // A zero frame size gives at least 640 x 480, grown to 64 pixels beyond the crop side when the
    // symbol is large.
    if (size.width <= 0 || size.height <= 0) {
        size.width = std::max(640, side + 64);
        size.height = std::max(480, side + 64);
    }
    cv::Point2d centre = cv::Point2d(size.width / 2.0, size.height / 2.0) + o.offset;
    s.moduleToFrame = homography(centre);

    // The crop box: an integer square around the symbol, 2 pixels per cell.
    int bx = static_cast<int>(std::floor(centre.x + 0.5 * (minX + maxX) - side / 2.0));
    int by = static_cast<int>(std::floor(centre.y + 0.5 * (minY + maxY) - side / 2.0));
    if (side <= size.width) bx = std::clamp(bx, 0, size.width - side);
    if (side <= size.height) by = std::clamp(by, 0, size.height - side);
    s.box = rrf::CropBox{double(bx), double(by), double(side), double(side), side / 2, side / 2};
    if (o.alignModulesToCells) {
        // Shifts the box by the fractional part of module (0, 0)'s cell position, scaled by w / hw
        // (2 pixels per cell), so that module centre falls on a whole cell.
        cv::Point2d cell = rrf::frameToHeatmapHalfCell(moduleCentre(s, 0, 0), s.box);
        s.box.x0 += (cell.x - std::round(cell.x)) * s.box.w / s.box.hw;
        s.box.y0 += (cell.y - std::round(cell.y)) * s.box.h / s.box.hh;
    }

    // Ground truth.
    cv::Point2d colDir(cs, sn);
    // flipRowsOnly is set when the long axis points right on screen (cos theta > 0). Grid rows are
    // always reversed so that row 0 is the finder row. Columns are reversed only when the axis
    // points left, which moves the solid column from 16 to 15.
    s.flipRowsOnly = colDir.x > 0;
    s.solidColumn = s.flipRowsOnly ? 16 : 15;
    for (int r = 0; r < kRows; ++r)
        for (int k = 0; k < kCols; ++k)
            s.grid[r][k] = moduleCentre(s, kRows - 1 - r, s.flipRowsOnly ? k : kCols - 1 - k);
    s.longPitch = o.pitch;
    s.rowPitch = o.pitch;
    // The row index steps away from the finder row, i.e. up the symbol.
    double rowAngle = std::atan2(-cs, sn) * 180.0 / CV_PI;
    if (o.rowAngleTowardFinder) rowAngle += 180.0;
    s.rowAngleDeg = rowAngle + o.rowAngleErrorDeg;
    s.rowPitchPrior = o.rowPitchScale * o.pitch;

    // Heatmap.
    auto& hm = s.heatmap;
    hm.channels = 3;
    hm.height = s.box.hh;
    hm.width = s.box.hw;
    hm.data.assign(static_cast<size_t>(3) * hm.height * hm.width, 0.0f);
    // Each splatted blob draws its own amplitude in [1 - spread, 1]. Draws happen only for dark
    // modules, and scrambling draws once per data module, so the sequence depends on the matrix
    // and the options.
    auto amplitude = [&] { return 1.0 - o.amplitudeSpread * unit(rng); };
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            bool dark = s.matrix[r][c];
            if (o.scrambleChannel0Data && !isFixedPattern(r, c)) dark = unit(rng) < 0.5;
            if (dark) splat(hm, 0, s.box, moduleCentre(s, r, c), o.blobSigma * o.pitch, amplitude());
        }
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            // Channel 1 covers every bottom-row and left-column module regardless of colour.
            // Channel 2 covers only the dark modules of the top row and right column. Module (0,
            // 0) can land in both channels.
            bool finder = r == kRows - 1 || c == 0;
            bool timing = (r == 0 || c == kCols - 1) && s.matrix[r][c];
            if (finder) splat(hm, 1, s.box, moduleCentre(s, r, c), o.lineSigma * o.pitch, amplitude());
            if (timing) splat(hm, 2, s.box, moduleCentre(s, r, c), o.lineSigma * o.pitch, amplitude());
        }
    // Noise only raises values, and the result is capped at 1.
    if (o.heatmapNoise > 0)
        for (float& v : hm.data)
            v = static_cast<float>(std::min(1.0, v + o.heatmapNoise * unit(rng)));
    // Peaks are taken after noise at threshold 0.15, so they match what the decoder would extract
    // from this heatmap.
    s.ch1Peaks = rrf::framePeaksHalfCell(hm, 1, 0.15f, s.box).points;

    if (!o.renderFrame) return s;
    // Frame: supersampled module coverage near the symbol, light elsewhere.
    cv::Matx33d inv = s.moduleToFrame.inv();
    cv::Mat coverage(size, CV_64F, cv::Scalar(0.0));
    int x0 = std::max(0, static_cast<int>(std::floor(centre.x + minX - 2)));
    int x1 = std::min(size.width - 1, static_cast<int>(std::ceil(centre.x + maxX + 2)));
    int y0 = std::max(0, static_cast<int>(std::floor(centre.y + minY - 2)));
    int y1 = std::min(size.height - 1, static_cast<int>(std::ceil(centre.y + maxY + 2)));
    const int ss = std::max(1, o.supersample);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            int darkCount = 0;
            for (int j = 0; j < ss; ++j)
                for (int i = 0; i < ss; ++i) {
                    // Pixel (x, y) covers [x - 0.5, x + 0.5) around its centre.
                    cv::Point2d uv = apply(inv, x - 0.5 + (i + 0.5) / ss, y - 0.5 + (j + 0.5) / ss);
                    // Samples outside the 8 x 32 module area count as light, which forms the quiet
                    // zone.
                    if (!(uv.x >= 0 && uv.x < kCols && uv.y >= 0 && uv.y < kRows)) continue;
                    if (s.matrix[static_cast<int>(uv.y)][static_cast<int>(uv.x)]) ++darkCount;
                }
            coverage.at<double>(y, x) = double(darkCount) / (ss * ss);
        }
    cv::Mat grey(size, CV_64F);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // The gradient scales brightness multiplicatively, from 1 - g/2 at the left edge to
            // just under 1 + g/2 at the right.
            double shade = 1.0 + o.gradient * (double(x) / size.width - 0.5);
            double a = coverage.at<double>(y, x);
            grey.at<double>(y, x) = shade * (a * o.darkLevel + (1.0 - a) * o.lightLevel);
        }
    if (o.blurSigma > 0) cv::GaussianBlur(grey, grey, cv::Size(0, 0), o.blurSigma);
    if (o.noiseSigma > 0) {
        cv::Mat noise(size, CV_64F);
        // The noise uses a separate cv::RNG seeded with the same seed, so it does not consume
        // draws from the mt19937 above.
        cv::RNG cvRng(o.seed);
        cvRng.fill(noise, cv::RNG::NORMAL, 0.0, o.noiseSigma);
        grey += noise;
    }
    // A warm tint, as under the microscope's light on gold.
    const double tint[3] = {0.8, 0.93, 1.0};
    s.frame.create(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            cv::Vec3b& px = s.frame.at<cv::Vec3b>(y, x);
            // The tint factors apply in B, G, R order, and saturate_cast clips each channel into
            // 0..255.
            for (int c = 0; c < 3; ++c)
                px[c] = cv::saturate_cast<uchar>(grey.at<double>(y, x) * tint[c]);
        }
    return s;
}

}  // namespace orvel::testsupport
