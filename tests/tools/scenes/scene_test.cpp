// The scene renderer feeds training and read-rate evaluation: a frame whose
// truth disagrees with its pixels would teach a network the wrong answer or
// blame a reader for the renderer's fault. These tests read the pixels back
// through the recorded geometry and through libdmtx's own decoder.
#include "scenes/scene.h"

#include <dmtx.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace orvel::scenes;

namespace {

// A single-channel image is returned as is, sharing its data; anything else is taken as BGR.
cv::Mat toGrey(const cv::Mat& img) {
    if (img.channels() == 1) return img;
    cv::Mat g;
    cv::cvtColor(img, g, cv::COLOR_BGR2GRAY);
    return g;
}

double bilinear(const cv::Mat& grey, double x, double y) {
    cv::Mat patch;
    // A 1 x 1 getRectSubPix patch is the bilinear interpolation at the sub-pixel point; CV_32F
    // keeps the fraction.
    cv::getRectSubPix(grey, cv::Size(1, 1), cv::Point2f(static_cast<float>(x), static_cast<float>(y)), patch, CV_32F);
    return patch.at<float>(0, 0);
}

// Grey values at the module centres of a rows x cols grid whose outer corners
// are `corners` (row-0/col-0, row-0/col-last, row-last/col-last, row-last/col-0).
std::vector<std::vector<double>> sampleModules(const cv::Mat& grey, const std::array<cv::Point2d, 4>& corners,
                                               int rows, int cols) {
    // In module space the grid spans (0,0) to (cols,rows), so module (r, c) has its centre at
    // (c+0.5, r+0.5), and the perspective transform carries that point into the frame.
    const std::vector<cv::Point2f> src = {{0, 0}, {float(cols), 0}, {float(cols), float(rows)}, {0, float(rows)}};
    std::vector<cv::Point2f> dst;
    for (const auto& c : corners) dst.emplace_back(static_cast<float>(c.x), static_cast<float>(c.y));
    const cv::Matx33d h = cv::getPerspectiveTransform(src, dst);
    std::vector<std::vector<double>> v(rows, std::vector<double>(cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const cv::Vec3d q = h * cv::Vec3d(c + 0.5, r + 0.5, 1);
            // Divides by the homogeneous coordinate to get frame pixels.
            v[r][c] = bilinear(grey, q[0] / q[2], q[1] / q[2]);
        }
    return v;
}

// Splits the samples into two classes (1-D two-means) and reads them as
// matrix values under the given polarity.
ModuleMatrix classify(const std::vector<std::vector<double>>& v, Polarity polarity) {
    // Two-means threshold: it starts at the midpoint of the extremes, then moves to the midpoint
    // of the two class means; for samples 40, 50, 200 and 210 it starts at 125, the means are 45
    // and 205, and it stays at 125.
    double lo = 1e9, hi = -1e9;
    for (const auto& row : v)
        for (double x : row) lo = std::min(lo, x), hi = std::max(hi, x);
    double t = 0.5 * (lo + hi);
    for (int it = 0; it < 20; ++it) {
        double s0 = 0, s1 = 0;
        int n0 = 0, n1 = 0;
        for (const auto& row : v)
            for (double x : row) (x < t ? (s0 += x, ++n0) : (s1 += x, ++n1));
        // A class with no samples (all values equal) stops the iteration, keeping the last
        // threshold.
        if (!n0 || !n1) break;
        t = 0.5 * (s0 / n0 + s1 / n1);
    }
    // The result has v's shape; v must have at least one row.
    ModuleMatrix m(v.size(), std::vector<bool>(v[0].size()));
    for (size_t r = 0; r < v.size(); ++r)
        for (size_t c = 0; c < v[r].size(); ++c)
            m[r][c] = polarity == Polarity::DarkOnLight ? v[r][c] < t : v[r][c] >= t;
    return m;
}

// Counts differing cells; b must have at least a's shape.
int mismatches(const ModuleMatrix& a, const ModuleMatrix& b) {
    int n = 0;
    for (size_t r = 0; r < a.size(); ++r)
        for (size_t c = 0; c < a[r].size(); ++c) n += a[r][c] != b[r][c];
    return n;
}

// A scene with only the symbol and a faint surface: no lighting faults, no camera faults.
SceneParams cleanParams(std::uint64_t seed, Symbol symbol, ModuleStyle style, Polarity polarity) {
    // Uses sampleParams' own draws for geometry and UIN, then zeroes every degradation;
    // jpegQuality 0 stands for a frame without JPEG, as the widened-range test counts it.
    SceneOptions o;
    o.seed = seed;
    o.difficulty = Difficulty::Easy;
    o.symbol = symbol;
    o.moduleStyle = style;
    o.polarity = polarity;
    SceneParams p = sampleParams(o);
    p.glares.clear();
    p.scratchCount = 0;
    p.blurSigmaPx = 0;
    p.noiseSigma = 0;
    p.shotNoise = 0;
    p.jpegQuality = 0;
    p.bandingAmplitude = 0;
    p.moduleVariation = 0;
    p.dotShading = 0;
    p.dotJitter = 0;
    return p;
}

std::optional<std::string> decodeWithLibdmtx(const cv::Mat& grey) {
    // The clone gives a buffer owned here that libdmtx reads in place for the whole call.
    cv::Mat img = grey.clone();
    DmtxImage* dimg = dmtxImageCreate(img.data, img.cols, img.rows, DmtxPack8bppK);
    if (!dimg) return std::nullopt;
    // Tells libdmtx about any padding at row ends; it is zero for a continuous clone.
    dmtxImageSetProp(dimg, DmtxPropRowPadBytes, static_cast<int>(img.step - img.cols));
    DmtxDecode* dec = dmtxDecodeCreate(dimg, 1);
    std::optional<std::string> text;
    if (dec) {
        // Allows the region search 3000 ms.
        DmtxTime timeout = dmtxTimeAdd(dmtxTimeNow(), 3000);
        // Only the first region found is decoded.
        if (DmtxRegion* reg = dmtxRegionFindNext(dec, &timeout)) {
            if (DmtxMessage* msg = dmtxDecodeMatrixRegion(dec, reg, DmtxUndefined)) {
                // outputIdx is the length of the decoded text in output.
                text = std::string(reinterpret_cast<const char*>(msg->output), msg->outputIdx);
                dmtxMessageDestroy(&msg);
            }
            dmtxRegionDestroy(&reg);
        }
        // The decoder is destroyed before the image it was created on.
        dmtxDecodeDestroy(&dec);
    }
    dmtxImageDestroy(&dimg);
    return text;
}

}  // namespace

TEST(SceneDeterminism, SameSeedGivesSameBytesAndTruth) {
    struct Case { Difficulty d; cv::Size size; bool colour; };
    // The cases cover every difficulty, both frame sizes, and colour as well as grey output.
    for (Case c : {Case{Difficulty::Easy, {640, 480}, true}, Case{Difficulty::Medium, {1280, 720}, false},
                   Case{Difficulty::Hard, {1280, 720}, true}, Case{Difficulty::Hard, {640, 480}, false}}) {
        SceneOptions o;
        o.seed = 4242;
        o.difficulty = c.d;
        o.frameSize = c.size;
        o.colour = c.colour;
        const Scene a = makeScene(o), b = makeScene(o);
        ASSERT_EQ(a.image.size(), c.size);
        ASSERT_EQ(a.image.type(), c.colour ? CV_8UC3 : CV_8UC1);
        ASSERT_EQ(a.image.type(), b.image.type());
        EXPECT_EQ(cv::norm(a.image, b.image, cv::NORM_INF), 0) << toString(c.d);
        EXPECT_EQ(a.truth.uin, b.truth.uin);
        EXPECT_EQ(a.truth.symbolCorners, b.truth.symbolCorners);
        // The truth CSV row must be reproducible too, not just the pixels.
        EXPECT_EQ(truthCsvRow("x", a), truthCsvRow("x", b));

        // A neighbouring seed must change both the pixels and the UIN, so the seed really drives
        // the draws.
        o.seed = 4243;
        const Scene other = makeScene(o);
        EXPECT_GT(cv::norm(a.image, other.image, cv::NORM_L1), 0);
        EXPECT_NE(a.truth.uin, other.truth.uin);
    }
}

TEST(SceneDeterminism, ThreadsDoNotChangeTheBytes) {
    // Training sets are rendered on many threads, each scene on OpenCV's own pool or on one thread.
    std::vector<SceneParams> params;
    for (std::uint64_t i = 0; i < 4; ++i) {
        SceneOptions o;
        o.seed = sceneSeed(404, i);
        // sceneSeed(404, i) gives each scene its own seed; the difficulty cycles through enum
        // values 0, 1, 2 and back to 0.
        o.difficulty = static_cast<Difficulty>(i % 3);
        o.frameSize = cv::Size(1280, 720);
        params.push_back(sampleParams(o));
    }
    std::vector<cv::Mat> sequential;
    for (const SceneParams& p : params) sequential.push_back(renderScene(p).image);
    const int threads = cv::getNumThreads();
    // Inside each worker OpenCV runs single-threaded, so pool rendering is compared with rendering
    // on plain threads; the previous count is restored afterwards.
    cv::setNumThreads(1);
    std::vector<cv::Mat> parallel(params.size());
    {
        std::vector<std::thread> workers;
        for (size_t i = 0; i < params.size(); ++i)
            workers.emplace_back([&, i] { parallel[i] = renderScene(params[i]).image; });
        for (std::thread& t : workers) t.join();
    }
    cv::setNumThreads(threads);
    for (size_t i = 0; i < params.size(); ++i)
        EXPECT_EQ(cv::norm(sequential[i], parallel[i], cv::NORM_INF), 0) << "scene " << i;
}

TEST(SceneDeterminism, OverridesLeaveTheOtherDrawsAlone) {
    SceneOptions o;
    o.seed = 99;
    const SceneParams base = sampleParams(o);
    // Both overridden fields are flipped; every other draw must come out identical, so overrides
    // neither use nor shift the random stream.
    o.polarity = base.polarity == Polarity::DarkOnLight ? Polarity::LightOnDark : Polarity::DarkOnLight;
    o.moduleStyle = base.moduleStyle == ModuleStyle::Square ? ModuleStyle::Round : ModuleStyle::Square;
    const SceneParams changed = sampleParams(o);
    EXPECT_EQ(changed.polarity, *o.polarity);
    EXPECT_EQ(changed.moduleStyle, *o.moduleStyle);
    EXPECT_EQ(changed.uin, base.uin);
    EXPECT_EQ(changed.angleDeg, base.angleDeg);
    EXPECT_EQ(changed.pitchPx, base.pitchPx);
    EXPECT_EQ(changed.noiseSigma, base.noiseSigma);
}

TEST(SceneTruth, CleanScenesReadBackExactlyThroughRecordedCorners) {
    for (Symbol symbol : {Symbol::Square14, Symbol::Rect8x32})
        for (ModuleStyle style : {ModuleStyle::Square, ModuleStyle::Round})
            for (Polarity polarity : {Polarity::DarkOnLight, Polarity::LightOnDark})
                for (std::uint64_t seed = 1; seed <= 4; ++seed) {
                    // Multiplying by 7919 spreads the four seeds apart.
                    const Scene s = renderScene(cleanParams(seed * 7919, symbol, style, polarity));
                    const SceneTruth& t = s.truth;
                    SCOPED_TRACE(toString(symbol) + " " + toString(style) + " " + toString(polarity) + " seed " +
                                 std::to_string(seed) + " angle " + std::to_string(t.angleDeg));
                    ASSERT_EQ(static_cast<int>(t.matrix.size()), t.rows);
                    ASSERT_EQ(static_cast<int>(t.matrix[0].size()), t.cols);
                    // The homography and the corners tell the same story.
                    const std::array<cv::Point2d, 4> uv = {cv::Point2d(0, 0), cv::Point2d(t.cols, 0),
                                                          cv::Point2d(t.cols, t.rows), cv::Point2d(0, t.rows)};
                    for (int i = 0; i < 4; ++i) {
                        const cv::Vec3d q = t.moduleToFrame * cv::Vec3d(uv[i].x, uv[i].y, 1);
                        EXPECT_NEAR(q[0] / q[2], t.symbolCorners[i].x, 1e-6);
                        EXPECT_NEAR(q[1] / q[2], t.symbolCorners[i].y, 1e-6);
                        EXPECT_GE(t.symbolCorners[i].x, 0);
                        EXPECT_LT(t.symbolCorners[i].x, s.params.width);
                        EXPECT_GE(t.symbolCorners[i].y, 0);
                        EXPECT_LT(t.symbolCorners[i].y, s.params.height);
                    }
                    const auto v = sampleModules(toGrey(s.image), t.symbolCorners, t.rows, t.cols);
                    // Without degradations, every module must read back exactly.
                    EXPECT_EQ(mismatches(classify(v, t.polarity), t.matrix), 0);
                }
}

TEST(SceneTruth, EasyScenesAgreeWithTheirMatrix) {
    for (std::uint64_t i = 0; i < 30; ++i) {
        SceneOptions o;
        o.seed = sceneSeed(11, i);
        o.difficulty = Difficulty::Easy;
        const Scene s = makeScene(o);
        const SceneTruth& t = s.truth;
        // Average over about a third of a module, as any reader would, so sensor grain does not decide.
        cv::Mat grey;
        // The blur sigma is 0.15 of the module pitch with a floor of 0.5 px: a 6 px pitch gives
        // 0.9, and a 2 px pitch gives 0.5.
        cv::GaussianBlur(toGrey(s.image), grey, cv::Size(0, 0), std::max(0.5, 0.15 * t.pitchPx));
        const auto v = sampleModules(grey, t.symbolCorners, t.rows, t.cols);
        // Up to two of the modules may disagree in easy scenes.
        EXPECT_LE(mismatches(classify(v, t.polarity), t.matrix), 2)
            << "seed " << o.seed << " " << toString(t.symbol) << " " << toString(s.params.moduleStyle) << " "
            << toString(t.polarity);
    }
}

TEST(SceneTruth, LibdmtxReadsEasyScenesAsTheRecordedUin) {
    // libdmtx reads dark-on-light symbols with square modules best; the other
    // kinds are checked through the matrix tests above.
    int read = 0, wrong = 0;
    constexpr int kScenes = 12;
    for (int i = 0; i < kScenes; ++i) {
        SceneOptions o;
        o.seed = sceneSeed(23, static_cast<std::uint64_t>(i));
        o.difficulty = Difficulty::Easy;
        o.moduleStyle = ModuleStyle::Square;
        o.polarity = Polarity::DarkOnLight;
        const Scene s = makeScene(o);
        const SceneTruth& t = s.truth;
        // Crop around the symbol with its quiet zone: the decoder's search over a whole frame is slow.
        cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(
            {cv::Point2f(t.quad[0]), cv::Point2f(t.quad[1]), cv::Point2f(t.quad[2]), cv::Point2f(t.quad[3])}));
        const int margin = static_cast<int>(3 * t.pitchPx);
        // Widens the box by three module pitches on every side, then intersects it with the frame
        // so the crop stays valid.
        box = cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
              cv::Rect(0, 0, s.image.cols, s.image.rows);
        const auto text = decodeWithLibdmtx(toGrey(s.image)(box));
        if (!text) continue;
        ++read;
        wrong += *text != t.uin;
        EXPECT_EQ(*text, t.uin) << "seed " << o.seed;
    }
    EXPECT_EQ(wrong, 0);
    // At least 9 of the 12 scenes must be read, and no read may be wrong.
    EXPECT_GE(read, kScenes * 3 / 4);
}

TEST(SceneGeometry, QuarterTurnsPutTheFinderAtTheRecordedCorner) {
    struct Case { double angle; int turns; };
    // Quarter turns are the angle rounded to the nearest 90 degrees, modulo 4: 44 gives 0, 46
    // gives 1, 224 gives 2, 226 gives 3 and 359 wraps to 0.
    for (Case c : {Case{0, 0}, Case{90, 1}, Case{180, 2}, Case{270, 3}, Case{44, 0}, Case{46, 1}, Case{359, 0},
                   Case{224, 2}, Case{226, 3}})
        for (Symbol symbol : {Symbol::Square14, Symbol::Rect8x32})
            for (Polarity polarity : {Polarity::DarkOnLight, Polarity::LightOnDark}) {
                SceneParams p = cleanParams(5, symbol, ModuleStyle::Square, polarity);
                p.angleDeg = c.angle;
                // Flat, 8 px modules and centred in a 640 x 480 frame, so the whole symbol is
                // visible and the angle alone decides the corner order.
                p.tiltXDeg = p.tiltYDeg = 0;
                p.pitchPx = 8;
                p.width = 640;
                p.height = 480;
                p.centerX = 320;
                p.centerY = 240;
                const Scene s = renderScene(p);
                const SceneTruth& t = s.truth;
                SCOPED_TRACE(toString(symbol) + " " + toString(polarity) + " angle " + std::to_string(c.angle));
                EXPECT_EQ(t.quarterTurns, c.turns);
                // With 0 turns the L corner is 3 (lower left in quad order); each turn advances it
                // by one.
                EXPECT_EQ(t.lCorner, (3 + c.turns) % 4);
                EXPECT_NEAR(t.angleDeg, c.angle, 1e-9);
                EXPECT_EQ(t.polarity, polarity);
                // Frame order: quad[0] upper left, then clockwise on screen.
                const cv::Point2d centre = 0.25 * (t.quad[0] + t.quad[1] + t.quad[2] + t.quad[3]);
                EXPECT_LT(t.quad[0].x, centre.x);
                EXPECT_LT(t.quad[0].y, centre.y);
                for (int i = 0; i < 4; ++i) {
                    const cv::Point2d a = t.quad[i] - centre, b = t.quad[(i + 1) % 4] - centre;
                    // With y pointing down, a positive cross product between neighbouring corners
                    // means clockwise on screen.
                    EXPECT_GT(a.x * b.y - a.y * b.x, 0) << "corner " << i;  // clockwise with y down
                }
                // The warp of quad shows matrixInQuadOrder, finder L at lCorner.
                const ModuleMatrix seen = matrixInQuadOrder(t);
                const int rows = static_cast<int>(seen.size()), cols = static_cast<int>(seen[0].size());
                const cv::Mat grey = toGrey(s.image);
                const auto v = sampleModules(grey, t.quad, rows, cols);
                EXPECT_EQ(mismatches(classify(v, polarity), seen), 0);
                // In quad order, corners 0 and 1 are the top ones and corners 0 and 3 the left
                // ones; the finder's solid column and row lie on those sides.
                const bool top = t.lCorner <= 1, left = t.lCorner == 0 || t.lCorner == 3;
                for (int r = 0; r < rows; ++r) EXPECT_TRUE(seen[r][left ? 0 : cols - 1]) << "row " << r;
                for (int col = 0; col < cols; ++col) EXPECT_TRUE(seen[top ? 0 : rows - 1][col]) << "col " << col;
                // Polarity: true modules are darker than false ones exactly when dark-on-light.
                double sumTrue = 0, sumFalse = 0;
                int nTrue = 0, nFalse = 0;
                for (int r = 0; r < rows; ++r)
                    for (int col = 0; col < cols; ++col)
                        (seen[r][col] ? (sumTrue += v[r][col], ++nTrue) : (sumFalse += v[r][col], ++nFalse));
                // The mean grey of true modules is below that of false ones exactly for
                // DarkOnLight.
                EXPECT_EQ(sumTrue / nTrue < sumFalse / nFalse, polarity == Polarity::DarkOnLight);
            }
}

TEST(SceneSampling, PresetsKeepTheSymbolInsideTheFrame) {
    for (Difficulty d : {Difficulty::Easy, Difficulty::Medium, Difficulty::Hard})
        for (std::uint64_t i = 0; i < 300; ++i) {
            SceneOptions o;
            o.seed = sceneSeed(31, i);
            o.difficulty = d;
            const SceneParams p = sampleParams(o);
            const SceneTruth t = computeTruth(p);
            ASSERT_EQ(t.uin.size(), 16u);
            // The presets only ever draw these two frame sizes.
            const bool sizeOk = (p.width == 640 && p.height == 480) || (p.width == 1280 && p.height == 720);
            EXPECT_TRUE(sizeOk);
            // The long side is the longer of the two edges leaving corner 0, and must lie between
            // 70 and 340 px.
            const double longSide = std::max(cv::norm(t.symbolCorners[1] - t.symbolCorners[0]),
                                             cv::norm(t.symbolCorners[3] - t.symbolCorners[0]));
            EXPECT_GE(longSide, 70) << toString(d) << " seed " << o.seed;
            EXPECT_LE(longSide, 340) << toString(d) << " seed " << o.seed;
            for (const cv::Point2d& c : t.symbolCorners) {
                EXPECT_GE(c.x, 0) << toString(d) << " seed " << o.seed;
                EXPECT_GE(c.y, 0) << toString(d) << " seed " << o.seed;
                // Corners must lie on pixels inside the frame, 0 to size minus 1.
                EXPECT_LE(c.x, p.width - 1) << toString(d) << " seed " << o.seed;
                EXPECT_LE(c.y, p.height - 1) << toString(d) << " seed " << o.seed;
            }
        }
}

TEST(SceneSampling, RegionPlacementKeepsTheSymbolInTheSearchRegionAndTheOtherDraws) {
    int inside = 0, total = 0;
    for (Difficulty d : {Difficulty::Easy, Difficulty::Hard})
        for (std::uint64_t i = 0; i < 150; ++i) {
            SceneOptions o;
            o.seed = sceneSeed(37, i);
            o.difficulty = d;
            o.frameSize = cv::Size(1280, 720);
            // The same seed without a region; placing into the region must not change the UIN,
            // pitch or contrast.
            const SceneParams free = sampleParams(o);
            o.regionFrac = 0.7;
            const SceneParams p = sampleParams(o);
            EXPECT_EQ(p.uin, free.uin);
            EXPECT_EQ(p.pitchPx, free.pitchPx);
            EXPECT_EQ(p.contrast, free.contrast);
            const SceneTruth t = computeTruth(p);
            // The desktop's search region of a 1280 x 720 frame: 896 x 504 from (192, 108).
            bool in = true;
            for (const cv::Point2d& c : t.symbolCorners)
                in = in && c.x >= 192 && c.x <= 192 + 896 && c.y >= 108 && c.y <= 108 + 504;
            inside += in;
            ++total;
        }
    EXPECT_EQ(inside, total);
    SceneOptions bad;
    // A fraction of zero, a negative one or one above 1 is refused with invalid_argument.
    for (double f : {0.0, -0.5, 1.5}) {
        bad.regionFrac = f;
        EXPECT_THROW(sampleParams(bad), std::invalid_argument) << f;
    }
}

// The widened range keeps the preset's own draws and the search region, and
// reaches what the presets never draw: symbols over half the region, module
// gaps, light marks on half the scenes, sharp and JPEG-free frames at hard.
TEST(SceneSampling, WidenedRangeKeepsThePresetDrawsAndTheRegion) {
    // Counts over 400 scenes, 200 at easy and 200 at hard.
    int large = 0, gaps = 0, light = 0, sharpHard = 0, total = 0;
    for (Difficulty d : {Difficulty::Easy, Difficulty::Hard})
        for (std::uint64_t i = 0; i < 200; ++i) {
            SceneOptions o;
            o.seed = sceneSeed(41, i);
            o.difficulty = d;
            o.frameSize = cv::Size(1280, 720);
            o.regionFrac = 0.7;
            const SceneParams preset = sampleParams(o);
            o.widened = true;
            const SceneParams p = sampleParams(o);
            EXPECT_EQ(p.uin, preset.uin);
            EXPECT_EQ(p.contrast, preset.contrast);
            EXPECT_EQ(p.angleDeg, preset.angleDeg);
            EXPECT_EQ(p.scratchCount, preset.scratchCount);
            EXPECT_EQ(p.glares.size(), preset.glares.size());
            const SceneTruth t = computeTruth(p);
            for (const cv::Point2d& c : t.symbolCorners) {
                EXPECT_TRUE(c.x >= 192 && c.x <= 192 + 896 && c.y >= 108 && c.y <= 108 + 504)
                    << toString(d) << " seed " << o.seed;
            }
            const double longSide = std::max(cv::norm(t.symbolCorners[1] - t.symbolCorners[0]),
                                             cv::norm(t.symbolCorners[3] - t.symbolCorners[0]));
            large += longSide > 300;
            gaps += p.moduleFill < 0.6;
            light += p.polarity == Polarity::LightOnDark;
            sharpHard += d == Difficulty::Hard && p.blurSigmaPx < 0.4 && p.jpegQuality == 0;
            ++total;
        }
    // The required shares: over 10% large, over 5% with gaps, between 40% and 60% light on dark,
    // and at least one sharp, JPEG-free hard frame.
    EXPECT_GT(large, total / 10);
    EXPECT_GT(gaps, total / 20);
    EXPECT_GT(light, total * 4 / 10);
    EXPECT_LT(light, total * 6 / 10);
    EXPECT_GT(sharpHard, 0);
}

TEST(SceneParamsCheck, RefusesWhatItCannotRender) {
    SceneParams p = cleanParams(3, Symbol::Square14, ModuleStyle::Square, Polarity::DarkOnLight);
    // The UIN must be exactly 16 digits: 5 digits, a letter among digits, an empty string and 17
    // digits are all refused.
    for (const std::string uin : {"12345", "12345678901234x6", "", "12345678901234567"}) {
        SceneParams bad = p;
        bad.uin = uin;
        EXPECT_THROW(renderScene(bad), std::invalid_argument) << uin;
    }
    SceneParams bad = p;
    // A zero frame width or a zero pitch cannot be rendered.
    bad.width = 0;
    EXPECT_THROW(renderScene(bad), std::invalid_argument);
    bad = p;
    bad.pitchPx = 0;
    EXPECT_THROW(renderScene(bad), std::invalid_argument);
    bad = p;
    // JPEG quality 101 is out of range.
    bad.jpegQuality = 101;
    EXPECT_THROW(renderScene(bad), std::invalid_argument);
    bad = p;
    // A glare whose third and fourth values are zero is refused; a glare with non-zero values
    // there is accepted in MalformedTruthRowsAreRefusedWithAReason.
    bad.glares.push_back(Glare{100, 100, 0, 0, 0, 0.5});
    EXPECT_THROW(renderScene(bad), std::invalid_argument);
}

TEST(SceneParamsCheck, SymbolReachingPastTheFrameEdgeStillRenders) {
    SceneParams p = cleanParams(3, Symbol::Rect8x32, ModuleStyle::Round, Polarity::LightOnDark);
    // Centres on the frame's corner, on its far corner and far off its left edge; clipping must
    // still yield a full-size frame.
    for (cv::Point2d centre : {cv::Point2d(0, 0), cv::Point2d(p.width, p.height), cv::Point2d(-500, 100)}) {
        p.centerX = centre.x;
        p.centerY = centre.y;
        const Scene s = renderScene(p);
        EXPECT_EQ(s.image.cols, p.width);
        EXPECT_EQ(s.image.rows, p.height);
    }
}

TEST(SceneSet, WritesReproducibleImagesAndOneCsvRowEach) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orvel_scenes_test_" + std::to_string(::getpid()));
    // The folder name carries the process id and is cleared first, so results from an earlier run
    // cannot pass the checks.
    std::filesystem::remove_all(dir);
    SceneOptions o;
    o.seed = 77;
    o.frameSize = cv::Size(640, 480);
    std::string error;
    ASSERT_TRUE(writeSceneSet(dir.string(), o, 3, true, &error)) << error;
    std::ifstream csv(dir / "truth.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);) lines.push_back(line);
    // One header line and one row for each of the three scenes.
    ASSERT_EQ(lines.size(), 4u);
    auto fields = [](const std::string& s) { return std::count(s.begin(), s.end(), ',') + 1; };
    EXPECT_EQ(lines[0], truthCsvHeader());
    for (int i = 0; i < 3; ++i) {
        SceneOptions oi = o;
        // The set derives scene i from sceneSeed(base, i), with difficulty i; the files are named
        // scene_000000.png and so on.
        oi.seed = sceneSeed(77, static_cast<std::uint64_t>(i));
        oi.difficulty = static_cast<Difficulty>(i);
        const Scene s = makeScene(oi);
        char name[32];
        std::snprintf(name, sizeof name, "scene_%06d.png", i);
        EXPECT_EQ(lines[i + 1], truthCsvRow(name, s));
        EXPECT_EQ(fields(lines[i + 1]), fields(lines[0]));
        EXPECT_NE(lines[i + 1].find("," + toString(oi.difficulty) + ","), std::string::npos);
        const cv::Mat back = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), s.image.type());
        // PNG is lossless, so the file read back must equal the rendered pixels exactly.
        EXPECT_EQ(cv::norm(back, s.image, cv::NORM_INF), 0) << name;
        // The row alone is enough to render the scene again.
        std::string error;
        // Parsing the row and rendering again must give the same pixels and the same row, so the
        // CSV alone reproduces each scene.
        const auto parsed = parseTruthCsvRow(lines[i + 1], &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->fileName, name);
        const Scene again = renderScene(parsed->params);
        EXPECT_EQ(cv::norm(again.image, s.image, cv::NORM_INF), 0) << name;
        EXPECT_EQ(truthCsvRow(name, again), lines[i + 1]);
    }
    // No temporary truth file may be left behind after a successful write.
    EXPECT_FALSE(std::filesystem::exists(dir / "truth.csv.tmp"));

    // A file where the folder should be is a clear failure, not a crash.
    const std::filesystem::path blocker = dir / "truth.csv";
    // truth.csv is a file, so a folder below it cannot be created; the call must fail and report
    // why.
    EXPECT_FALSE(writeSceneSet((blocker / "sub").string(), o, 1, false, &error));
    EXPECT_FALSE(error.empty());
    std::filesystem::remove_all(dir);
}

TEST(SceneSet, MalformedTruthRowsAreRefusedWithAReason) {
    SceneOptions o;
    o.seed = 5;
    o.difficulty = Difficulty::Hard;  // hard scenes carry glares, so the glare column is filled
    Scene s = makeScene(o);
    if (s.params.glares.empty()) s.params.glares.push_back(Glare{10, 10, 30, 20, 0, 0.3});
    const std::string good = truthCsvRow("a.png", s);
    // Finds the column's index by counting the commas before its name in the header, skips that
    // many commas in the good row and replaces that field.
    auto replaceField = [&](const std::string& column, const std::string& value) {
        const std::string header = truthCsvHeader();
        const auto names = std::count(header.begin(), header.begin() + header.find(column), ',');
        std::string row = good;
        size_t start = 0;
        for (long i = 0; i < names; ++i) start = row.find(',', start) + 1;
        const size_t end = row.find(',', start);
        return row.replace(start, end - start, value);
    };
    struct Case { std::string row; std::string reason; };
    const Case cases[] = {
        {good.substr(0, good.rfind(',')), "fields"},
        {good + ",extra", "fields"},
        {replaceField("level", "brutal"), "level"},
        {replaceField("p_contrast", "abc"), "p_contrast"},
        {replaceField("p_pitch_px", "nan"), "p_pitch_px"},
        {replaceField("p_jpeg_quality", "7.5"), "p_jpeg_quality"},
        {replaceField("seed", "-3"), "seed"},
        {replaceField("p_glares", "1;2;3"), "glare"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseTruthCsvRow(c.row, &error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    // A trailing carriage return, as left by a CRLF file, must still parse.
    EXPECT_TRUE(parseTruthCsvRow(good + "\r", &error)) << error;
}
