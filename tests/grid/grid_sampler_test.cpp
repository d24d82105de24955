// Module-grid sampler: window means, local-background classification, the
// fixed-pattern score and repairs, and the debug renderings. Symbols come from
// the independent encoder, rendered, warped, blurred and noised, and must be
// recovered through the same warp the readers use.
#include "grid/grid_sampler.h"

#include <gtest/gtest.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "imgproc/imgproc.h"
#include "support/dmtx/dmtx_encoder.h"

using namespace orvel::grid;
using orvel::testsupport::ModuleMatrix;
using orvel::testsupport::SymbolSize;

namespace {

GridConfig config(int modulePx, double centerFrac) {
    GridConfig c;
    c.module_px = modulePx;
    c.center_frac = centerFrac;
    return c;
}

Grid2D<bool> toGrid(const ModuleMatrix& m) {
    Grid2D<bool> g;
    g.rows = static_cast<int>(m.size());
    g.cols = static_cast<int>(m[0].size());
    for (const auto& row : m) {
        for (bool b : row) g.data.push_back(b ? 1 : 0);
    }
    return g;
}

Grid2D<bool> bitsGrid(int rows, int cols, std::uint8_t fill) {
    Grid2D<bool> g;
    g.rows = rows;
    g.cols = cols;
    g.data.assign(static_cast<std::size_t>(rows) * cols, fill);
    return g;
}

Grid2D<double> valueGrid(int rows, int cols, std::vector<double> v) {
    Grid2D<double> g;
    g.rows = rows;
    g.cols = cols;
    g.data = std::move(v);
    return g;
}

// A symbol seen by the camera: rendered at a known module size with a quiet
// zone, its module area mapped onto `quad` in a larger scene, blurred and
// noised.
struct Scene {
    cv::Mat image;
    orvel::imgproc::QuadF quad;
};

Scene renderScene(const ModuleMatrix& m, const orvel::imgproc::QuadF& quad, int dark, int light,
                  std::uint64_t seed, double blurSigma = 1.0, double noiseSigma = 6.0) {
    constexpr int kModule = 10, kQuiet = 2;
    const int rows = static_cast<int>(m.size()), cols = static_cast<int>(m[0].size());
    cv::Mat symbol((rows + 2 * kQuiet) * kModule, (cols + 2 * kQuiet) * kModule, CV_8UC1, cv::Scalar(light));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (m[r][c]) symbol(cv::Rect((c + kQuiet) * kModule, (r + kQuiet) * kModule, kModule, kModule)).setTo(dark);
        }
    }
    // Outer edges of the module area, in pixel-centre coordinates.
    const float e0 = kQuiet * kModule - 0.5f;
    const float ex = (kQuiet + cols) * kModule - 0.5f, ey = (kQuiet + rows) * kModule - 0.5f;
    const cv::Point2f src[4] = {{e0, e0}, {ex, e0}, {ex, ey}, {e0, ey}};
    const cv::Point2f dst[4] = {quad[0], quad[1], quad[2], quad[3]};
    Scene s;
    s.quad = quad;
    cv::warpPerspective(symbol, s.image, cv::getPerspectiveTransform(src, dst), cv::Size(400, 300), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(light));
    cv::GaussianBlur(s.image, s.image, cv::Size(0, 0), blurSigma);
    cv::Mat noise(s.image.size(), CV_16S);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, noiseSigma);
    cv::Mat noisy;
    s.image.convertTo(noisy, CV_16S);
    noisy += noise;
    noisy.convertTo(s.image, CV_8U);
    return s;
}

// The reader's road: warp the quad to module_px per module, take the means.
Grid2D<double> sampleScene(const Scene& s, int rows, int cols, const GridConfig& cfg) {
    const cv::Mat warped =
        orvel::imgproc::warp_quad_to_size(s.image, s.quad, cols * cfg.module_px, rows * cfg.module_px).warped;
    return calculate_means(warped, rows, cols, cfg);
}

Grid2D<bool> thresholdMid(const Grid2D<double>& means) {
    const auto [lo, hi] = std::minmax_element(means.data.begin(), means.data.end());
    const double t = (*lo + *hi) / 2.0;
    Grid2D<bool> g = bitsGrid(means.rows, means.cols, 0);
    for (std::size_t i = 0; i < means.data.size(); ++i) g.data[i] = means.data[i] < t ? 1 : 0;
    return g;
}

}  // namespace

TEST(GridMeans, WindowIsCentredAndTruncated) {
    // Pixel value = its column (rows: its row), so a window's mean shows where it sits.
    cv::Mat byCol(32, 32, CV_8UC1), byRow(32, 32, CV_8UC1);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            byCol.at<uchar>(y, x) = static_cast<uchar>(x);
            byRow.at<uchar>(y, x) = static_cast<uchar>(y);
        }
    }
    struct Case {
        double frac;
        double first;  // mean position of the window in module 0
    };
    // 0.6: 4 px from trunc(1.6) = 1, pixels 1..4; 0.1: 1 px at trunc(3.6) = 3; 1.0: all 8.
    for (Case c : {Case{0.6, 2.5}, Case{0.1, 3.0}, Case{1.0, 3.5}}) {
        const Grid2D<double> mc = calculate_means(byCol, 4, 4, config(8, c.frac));
        const Grid2D<double> mr = calculate_means(byRow, 4, 4, config(8, c.frac));
        ASSERT_EQ(mc.data.size(), 16u);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                EXPECT_DOUBLE_EQ(mc.at(i, j), 8.0 * j + c.first) << c.frac;
                EXPECT_DOUBLE_EQ(mr.at(i, j), 8.0 * i + c.first) << c.frac;
            }
        }
    }
}

TEST(GridMeans, WindowsPastTheEdgeAverageOnlyInsidePixels) {
    cv::Mat img(10, 10, CV_8UC1);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) img.at<uchar>(y, x) = static_cast<uchar>(10 * x + y);
    }
    const Grid2D<double> m = calculate_means(img, 3, 3, config(8, 0.6));
    ASSERT_EQ(m.rows, 3);
    ASSERT_EQ(m.cols, 3);
    // Module (1, 1) starts at 9 and keeps only pixel (9, 9).
    EXPECT_DOUBLE_EQ(m.at(1, 1), 99.0);
    // Module (0, 1): rows 1..4, column 9 only.
    EXPECT_DOUBLE_EQ(m.at(0, 1), 92.5);
    // Module row 2 starts at 17: wholly outside.
    EXPECT_EQ(m.at(2, 0), 0.0);
    EXPECT_EQ(m.at(2, 2), 0.0);
}

TEST(GridMeans, DegenerateInputsGiveZerosWithoutThrowing) {
    const cv::Mat img(40, 40, CV_8UC1, cv::Scalar(90));
    struct Case {
        cv::Mat image;
        int rows, cols;
        int wantRows, wantCols;
    };
    const Case cases[] = {
        {cv::Mat(), 14, 14, 14, 14},   // empty image: requested size, all zero
        {img, 0, 5, 0, 5},
        {img, -2, -3, 0, 0},           // the product of two negatives must not size the grid
        {img, -1, 14, 0, 14},
        {img, 14, -7, 14, 0},
    };
    for (const Case& c : cases) {
        Grid2D<double> m;
        ASSERT_NO_THROW(m = calculate_means(c.image, c.rows, c.cols, config(8, 0.6)));
        EXPECT_EQ(m.rows, c.wantRows);
        EXPECT_EQ(m.cols, c.wantCols);
        EXPECT_EQ(m.data.size(), static_cast<std::size_t>(c.wantRows) * c.wantCols);
        for (double v : m.data) EXPECT_EQ(v, 0.0);
    }
    // Odd pitches still stay inside the image.
    for (int px : {0, -8, 1, 1000}) {
        EXPECT_NO_THROW(calculate_means(img, 6, 6, config(px, 0.6))) << px;
    }
}

TEST(GridSampler, RecoversEncodedSymbolsThroughTheQuadWarp) {
    using orvel::imgproc::QuadF;
    const QuadF quads[] = {
        {cv::Point2f(80.f, 60.f), cv::Point2f(260.f, 70.f), cv::Point2f(250.f, 240.f), cv::Point2f(70.f, 230.f)},
        {cv::Point2f(150.f, 30.f), cv::Point2f(330.f, 110.f), cv::Point2f(250.f, 280.f), cv::Point2f(70.f, 200.f)},
        {cv::Point2f(60.f, 80.f), cv::Point2f(300.f, 60.f), cv::Point2f(320.f, 250.f), cv::Point2f(90.f, 220.f)},
    };
    std::mt19937 rng(4);
    for (SymbolSize size : {SymbolSize::Square14, SymbolSize::Rect8x32}) {
        for (int i = 0; i < 3; ++i) {
            const auto m = orvel::testsupport::encodeDataMatrix(orvel::testsupport::randomUin(rng), size);
            ASSERT_TRUE(m);
            const int rows = static_cast<int>(m->size()), cols = static_cast<int>((*m)[0].size());
            QuadF q = quads[i];
            if (size == SymbolSize::Rect8x32) {
                // Flatten the quad to the symbol's 1 : 4 shape around its centre line.
                for (int k = 0; k < 4; ++k) q[k].y = 150.f + (q[k].y - 150.f) * 0.3f;
            }
            const Scene s = renderScene(*m, q, 40, 200, 100 + i);
            const Grid2D<double> means = sampleScene(s, rows, cols, config(8, 0.6));
            const Grid2D<bool> bits = thresholdMid(means);
            EXPECT_EQ(bits.data, toGrid(*m).data) << "quad " << i << "\n"
                                                   << orvel::testsupport::matrixToText(*m);
        }
    }
}

TEST(GridSampler, SparseMarksAreFoundInTheirOwnPolarity) {
    // Isolated marked modules (every third row and column) through the scene
    // road: the local median is the field, so each mark stands out in its own
    // polarity and nothing shows in the other. The classifier's smallest
    // threshold is 3 gray levels, so the scene is kept sharp and quiet.
    ModuleMatrix sparse(14, std::vector<bool>(14, false));
    for (int r = 1; r < 14; r += 3) {
        for (int c = 1; c < 14; c += 3) sparse[r][c] = true;
    }
    const orvel::imgproc::QuadF q{cv::Point2f(80.f, 60.f), cv::Point2f(260.f, 70.f), cv::Point2f(250.f, 240.f),
                                  cv::Point2f(70.f, 230.f)};
    struct Case {
        int dark, light;
        bool darkMarks;
    };
    for (Case c : {Case{40, 200, true}, Case{200, 40, false}}) {
        const Scene s = renderScene(sparse, q, c.dark, c.light, 21, 0.5, 2.0);
        const cv::Mat warped = orvel::imgproc::warp_quad_to_size(s.image, s.quad, 112, 112).warped;
        const GridData d = calculate(warped, config(8, 0.6));
        ASSERT_TRUE(d.valid);
        ASSERT_EQ(d.rows, 14);
        ASSERT_EQ(d.cols, 14);
        const Grid2D<bool> truth = toGrid(sparse);
        EXPECT_EQ((c.darkMarks ? d.dark_bits : d.light_bits).data, truth.data);
        EXPECT_EQ((c.darkMarks ? d.light_bits : d.dark_bits).data, bitsGrid(14, 14, 0).data);
        for (std::size_t k = 0; k < truth.data.size(); ++k) {
            EXPECT_NEAR(d.contrast.data[k], d.means.data[k] - d.background.data[k], 1e-12);
            EXPECT_GE(d.spread.data[k], 1.0);
            if (truth.data[k]) {
                EXPECT_DOUBLE_EQ(d.dark_conf.data[k], 1.0);
            }
        }
        EXPECT_EQ(d.dark_score, finder_score(d.dark_bits));
        EXPECT_EQ(d.light_score, finder_score(d.light_bits));
    }
}

TEST(GridSampler, SelectPolarityByModeOrScore) {
    GridData d;
    d.dark_bits = bitsGrid(2, 2, 1);
    d.light_bits = bitsGrid(2, 2, 0);
    d.dark_conf = valueGrid(2, 2, {0.1, 0.2, 0.3, 0.4});
    d.light_conf = valueGrid(2, 2, {0.9, 0.8, 0.7, 0.6});
    struct Case {
        int darkScore, lightScore;
        const char* mode;
        const char* chosen;
    };
    const Case cases[] = {
        {30, 30, "auto", "dark"},  {30, 31, "auto", "light"}, {40, 12, "", "dark"},
        {40, 12, "light", "light"}, {0, 50, "dark", "dark"},   {0, 50, "Dark", "light"},
    };
    for (const Case& c : cases) {
        GridData g = d;
        g.dark_score = c.darkScore;
        g.light_score = c.lightScore;
        EXPECT_EQ(select_polarity(g, c.mode), c.chosen) << c.mode;
        EXPECT_EQ(g.polarity, c.chosen);
        const bool dark = std::string(c.chosen) == "dark";
        EXPECT_EQ(g.bits.data, (dark ? d.dark_bits : d.light_bits).data);
        EXPECT_EQ(g.conf.data, (dark ? d.dark_conf : d.light_conf).data);
    }
}

TEST(GridSampler, CalculateGuardsItsInputs) {
    const cv::Mat img(40, 40, CV_8UC1, cv::Scalar(90));
    EXPECT_FALSE(calculate(cv::Mat(), 14, 14, config(8, 0.6)).valid);
    EXPECT_EQ(calculate(cv::Mat(), 14, 14, config(8, 0.6)).rows, 14);
    for (int px : {0, -4, 41}) {
        const GridData d = calculate(img, config(px, 0.6));
        EXPECT_FALSE(d.valid) << px;
        EXPECT_EQ(d.rows, 0);
    }
    GridData neg;
    ASSERT_NO_THROW(neg = calculate(img, -3, -5, config(8, 0.6)));
    EXPECT_EQ(neg.rows, 0);
    EXPECT_EQ(neg.cols, 0);
    EXPECT_TRUE(neg.means.data.empty());

    // A negative background radius shrinks the window to the module itself.
    cv::Mat ramp(40, 40, CV_8UC1);
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) ramp.at<uchar>(y, x) = static_cast<uchar>(5 * x + y);
    }
    for (int r : {-1, -7}) {
        GridConfig c = config(8, 0.6);
        c.bg_radius = r;
        GridData d;
        ASSERT_NO_THROW(d = calculate(ramp, c));
        ASSERT_TRUE(d.valid);
        EXPECT_EQ(d.background.data, d.means.data);
        for (double s : d.spread.data) EXPECT_EQ(s, c.mad_floor);
    }
}

TEST(GridSampler, LocalThresholdAndConfidence) {
    // A single dark module in a light field: dark in the dark polarity with
    // full confidence, never light; its light neighbours stay unmarked.
    cv::Mat img(40, 40, CV_8UC1, cv::Scalar(200));
    img(cv::Rect(16, 16, 8, 8)).setTo(100);
    const GridData d = calculate(img, config(8, 1.0));
    EXPECT_EQ(d.dark_bits.at(2, 2), 1);
    EXPECT_EQ(d.light_bits.at(2, 2), 0);
    EXPECT_DOUBLE_EQ(d.dark_conf.at(2, 2), 1.0);
    EXPECT_EQ(d.background.at(2, 2), 200.0);
    EXPECT_EQ(std::count(d.dark_bits.data.begin(), d.dark_bits.data.end(), 1), 1);
    EXPECT_EQ(std::count(d.light_bits.data.begin(), d.light_bits.data.end(), 1), 0);
    EXPECT_EQ(d.dark_conf.at(0, 0), 0.0);
}

TEST(GridFinder, ScoresTheFixedPattern) {
    std::mt19937 rng(2);
    const auto m = orvel::testsupport::encodeDataMatrix(orvel::testsupport::randomUin(rng), SymbolSize::Square14);
    ASSERT_TRUE(m);
    const Grid2D<bool> perfect = toGrid(*m);
    EXPECT_EQ(finder_score(perfect), 56);
    EXPECT_EQ(finder_score(bitsGrid(14, 14, 0)), 14);
    EXPECT_EQ(finder_score(bitsGrid(14, 14, 1)), 28 + 7 + 7);
    EXPECT_EQ(finder_score(bitsGrid(8, 32, 1)), 0);
    EXPECT_EQ(finder_score(bitsGrid(13, 14, 1)), 0);
    Grid2D<bool> shortData = bitsGrid(14, 14, 1);
    shortData.data.resize(100);
    EXPECT_EQ(finder_score(shortData), 0);
    // Bytes other than 0 and 1 are neither dark nor light.
    EXPECT_EQ(finder_score(bitsGrid(14, 14, 2)), 0);
}

TEST(GridFinder, EnforcementKeepsTheMajorityPhase) {
    // Top row: how many of columns 1..12 match the even-column phase decides
    // the phase written (6 of 12 is enough).
    struct Case {
        int evenMatches;
    };
    for (Case c : {Case{6}, Case{5}, Case{12}, Case{0}}) {
        Grid2D<bool> g = bitsGrid(14, 14, 0);
        // Columns 1..12: the first evenMatches agree with the even phase, the rest disagree.
        for (int col = 1; col <= 12; ++col) {
            const std::uint8_t even = col % 2 == 0 ? 1 : 0;
            g.at(0, col) = col <= c.evenMatches ? even : static_cast<std::uint8_t>(1 - even);
        }
        apply_finder_enforcement(g);
        const bool evenPhase = c.evenMatches >= 6;
        for (int col = 1; col <= 12; ++col) {
            EXPECT_EQ(g.at(0, col), ((col % 2 == 0) == evenPhase) ? 1 : 0) << c.evenMatches << " col " << col;
        }
        for (int k = 0; k < 14; ++k) {
            EXPECT_EQ(g.at(k, 0), 1);
            EXPECT_EQ(g.at(13, k), 1);
        }
    }

    // Right column: the same rule on rows 1..12; it also decides the top-right module.
    struct RightCase {
        int evenMatches;
        std::uint8_t row0;
    };
    for (RightCase c : {RightCase{6, 1}, RightCase{5, 0}}) {
        Grid2D<bool> g = bitsGrid(14, 14, 0);
        for (int r = 1; r <= 12; ++r) {
            const std::uint8_t even = r % 2 == 0 ? 1 : 0;
            g.at(r, 13) = r <= c.evenMatches ? even : static_cast<std::uint8_t>(1 - even);
        }
        apply_finder_enforcement(g);
        EXPECT_EQ(g.at(0, 13), c.row0) << c.evenMatches;  // the right column decides the corner
        for (int r = 1; r <= 12; ++r) EXPECT_EQ(g.at(r, 13), ((r % 2 == 0) == (c.row0 == 1)) ? 1 : 0);
        EXPECT_EQ(g.at(13, 13), 1);
    }

    // A damaged real symbol gets its pattern back.
    std::mt19937 rng(3);
    const auto m = orvel::testsupport::encodeDataMatrix(orvel::testsupport::randomUin(rng), SymbolSize::Square14);
    ASSERT_TRUE(m);
    Grid2D<bool> damaged = toGrid(*m);
    for (int k : {0, 3, 7}) {
        damaged.at(k, 0) = 0;
        damaged.at(13, k + 2) = 0;
        damaged.at(0, k + 1) ^= 1;
        damaged.at(k + 2, 13) ^= 1;
    }
    ASSERT_LT(finder_score(damaged), 56);
    apply_finder_enforcement(damaged);
    EXPECT_EQ(damaged.data, toGrid(*m).data);

    Grid2D<bool> other = bitsGrid(8, 32, 0);
    apply_finder_enforcement(other);
    EXPECT_EQ(other.data, bitsGrid(8, 32, 0).data);
}

TEST(GridRefine, MajorityRepairsOnlyWeakInteriorModules) {
    GridConfig on = config(8, 0.6);
    on.refine = "majority3x3";
    // Module (2, 2) light with five dark neighbours.
    Grid2D<bool> bits = bitsGrid(5, 5, 0);
    for (auto [r, c] : {std::pair{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 3}}) bits.at(r, c) = 1;
    Grid2D<double> conf = valueGrid(5, 5, std::vector<double>(25, 1.0));
    conf.at(2, 2) = 0.3;

    Grid2D<bool> off = bits;
    apply_refine(off, conf, config(8, 0.6));
    EXPECT_EQ(off.data, bits.data);

    Grid2D<bool> fixed = bits;
    apply_refine(fixed, conf, on);
    EXPECT_EQ(fixed.at(2, 2), 1);
    Grid2D<bool> expected = bits;
    expected.at(2, 2) = 1;
    EXPECT_EQ(fixed.data, expected.data);

    // Four dark around a weak dark module (itself the fifth): stays dark; three: turns light.
    Grid2D<bool> b2 = bitsGrid(5, 5, 0);
    b2.at(2, 2) = 1;
    for (auto [r, c] : {std::pair{1, 1}, {1, 2}, {3, 3}}) b2.at(r, c) = 1;
    apply_refine(b2, conf, on);
    EXPECT_EQ(b2.at(2, 2), 0);

    // Confidence grids of another shape leave the bits alone.
    for (Grid2D<double> bad : {valueGrid(4, 5, std::vector<double>(20, 0.0)), valueGrid(5, 5, std::vector<double>(3, 0.0)),
                               valueGrid(-5, -5, {}), Grid2D<double>{}}) {
        Grid2D<bool> b = bits;
        ASSERT_NO_THROW(apply_refine(b, bad, on));
        EXPECT_EQ(b.data, bits.data);
    }
    Grid2D<bool> tiny = bitsGrid(2, 5, 1);
    apply_refine(tiny, valueGrid(2, 5, std::vector<double>(10, 0.0)), on);
    EXPECT_EQ(tiny.data, bitsGrid(2, 5, 1).data);
}

TEST(GridRender, ModuleBlocksAndValueMappings) {
    const Grid2D<double> v = valueGrid(2, 2, {10.0, 20.0, 30.0, 40.0});
    const cv::Mat h = render_heatmap(v, 4);
    ASSERT_EQ(h.size(), cv::Size(8, 8));
    ASSERT_EQ(h.type(), CV_8UC1);
    EXPECT_EQ(h.at<uchar>(0, 0), 0);
    EXPECT_EQ(h.at<uchar>(3, 7), 85);  // trunc(10 / 30 * 255)
    EXPECT_EQ(h.at<uchar>(7, 7), 255);
    EXPECT_EQ(cv::countNonZero(render_heatmap(valueGrid(1, 2, {5.0, 5.0}), 3)), 0);

    EXPECT_EQ(cv::norm(render_score_heatmap(valueGrid(3, 3, std::vector<double>(9, 0.0)), 2),
                       cv::Mat(6, 6, CV_8UC1, cv::Scalar(128)), cv::NORM_INF),
              0.0);
    const cv::Mat s = render_score_heatmap(valueGrid(1, 3, {-2.0, 1.0, 2.0}), 1);
    EXPECT_EQ(s.at<uchar>(0, 0), 1);
    EXPECT_EQ(s.at<uchar>(0, 1), 191);  // trunc(63.5 + 128)
    EXPECT_EQ(s.at<uchar>(0, 2), 255);

    const cv::Mat c = render_confidence(valueGrid(1, 3, {-1.0, 0.5, 3.0}), 0);
    ASSERT_EQ(c.size(), cv::Size(3, 1));  // px below 2 means 1
    EXPECT_EQ(c.at<uchar>(0, 0), 0);
    EXPECT_EQ(c.at<uchar>(0, 1), 127);
    EXPECT_EQ(c.at<uchar>(0, 2), 255);

    Grid2D<bool> b = bitsGrid(1, 2, 0);
    b.at(0, 0) = 1;
    EXPECT_EQ(render_bits(b, 2, false).at<uchar>(0, 0), 0);
    EXPECT_EQ(render_bits(b, 2, false).at<uchar>(0, 3), 255);
    EXPECT_EQ(render_bits(b, 2, true).at<uchar>(1, 1), 255);
    EXPECT_EQ(render_bits(b, 2, true).at<uchar>(1, 2), 0);

    // Empty and malformed grids render nothing.
    for (const Grid2D<double>& bad : {Grid2D<double>{}, valueGrid(-2, -2, {}), valueGrid(2, 2, {1.0})}) {
        EXPECT_TRUE(render_heatmap(bad, 4).empty());
        EXPECT_TRUE(render_confidence(bad, 4).empty());
        EXPECT_TRUE(render_score_heatmap(bad, 4).empty());
    }
    EXPECT_TRUE(render_bits(Grid2D<bool>{}, 4, false).empty());
    EXPECT_TRUE(render_bits(bitsGrid(-1, -3, 0), 4, false).empty());
}
