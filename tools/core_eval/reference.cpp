#include "core_eval/reference.h"

#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "dmdecode/dmdecode.h"
#include "localizer/rect_relaxed_f/pixel.h"

namespace orvel::core_eval {
namespace {

// Modules of quiet zone sampled around the symbol, so that the local mean of an
// edge module sees the surface beside it as well.
constexpr int kMargin = 2;
// Where inside a module to sample: its centre alone, or a 3 x 3 pattern this
// far (in modules) from it; blur and dot jitter favour different ones.
constexpr std::array<double, 3> kSpreads = {0.0, 0.2, 0.3};
// Side of the local-mean window, in modules: small follows glare and gradients,
// large steadies a faint symbol.
constexpr std::array<int, 4> kWindows = {5, 7, 11, 17};

cv::Point2d apply(const cv::Matx33d& h, double u, double v) {
    const cv::Vec3d p = h * cv::Vec3d(u, v, 1.0);
    return {p[0] / p[2], p[1] / p[2]};
}

// Mean luminance around each module centre of the symbol grown by kMargin
// modules, oriented so that the matrix's true modules are the low values.
cv::Mat sampleModules(const cv::Mat& gray, const scenes::SceneTruth& truth, const cv::Matx33d& map,
                      double spread) {
    std::vector<cv::Point2d> offsets = {{0.0, 0.0}};
    if (spread > 0)
        for (double dy : {-spread, 0.0, spread})
            for (double dx : {-spread, 0.0, spread})
                if (dx != 0.0 || dy != 0.0) offsets.emplace_back(dx, dy);
    const int rows = truth.rows + 2 * kMargin, cols = truth.cols + 2 * kMargin;
    cv::Mat values(rows, cols, CV_32F);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            double sum = 0;
            for (const cv::Point2d& o : offsets)
                sum += localizer::rect_relaxed_f::bilinearSampleReplicate(
                    gray, apply(map, c - kMargin + 0.5 + o.x, r - kMargin + 0.5 + o.y));
            values.at<float>(r, c) = static_cast<float>(sum / offsets.size());
        }
    if (truth.polarity == scenes::Polarity::LightOnDark) values = 255.0f - values;
    return values;
}

}  // namespace

bool referenceRead(const cv::Mat& image, const scenes::SceneTruth& truth, const cv::Matx33d& moduleToFrame) {
    if (image.empty() || truth.rows <= 0 || truth.cols <= 0) return false;
    cv::Mat gray = image;
    if (image.channels() == 3) cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    gray.convertTo(gray, CV_32F);
    const dmdecode::Profile& profile =
        truth.symbol == scenes::Symbol::Square14 ? dmdecode::profile14x14() : dmdecode::profile8x32();
    const cv::Rect symbol(kMargin, kMargin, truth.cols, truth.rows);

    for (double spread : kSpreads) {
        const cv::Mat values = sampleModules(gray, truth, moduleToFrame, spread);
        for (int window : kWindows) {
            cv::Mat mean;
            cv::blur(values, mean, cv::Size(window, window), cv::Point(-1, -1), cv::BORDER_REPLICATE);
            const cv::Mat deviation = values - mean;
            cv::Scalar mu, sd;
            cv::meanStdDev(deviation(symbol), mu, sd);
            const float scale = 0.35f * static_cast<float>(sd[0]) + 1e-3f;
            dmdecode::ProbabilityMatrix probabilities(truth.rows, std::vector<float>(truth.cols));
            dmdecode::BitMatrix bits(truth.rows, std::vector<bool>(truth.cols));
            for (int r = 0; r < truth.rows; ++r)
                for (int c = 0; c < truth.cols; ++c) {
                    const float d = deviation.at<float>(r + kMargin, c + kMargin);
                    probabilities[r][c] = 1.0f / (1.0f + std::exp(d / scale));
                    bits[r][c] = d < 0;
                }
            const dmdecode::DecodeResult soft = dmdecode::decodeSoft(probabilities, profile, 0);
            if (soft.ok && soft.text == truth.uin) return true;
            const dmdecode::DecodeResult hard = dmdecode::decode(bits, profile);
            if (hard.ok && hard.text == truth.uin) return true;
        }
    }
    return false;
}

cv::Matx33d perturbedMap(const scenes::SceneTruth& truth, double sigmaModules, std::mt19937_64& rng) {
    if (sigmaModules <= 0) return truth.moduleToFrame;
    std::normal_distribution<double> error(0.0, sigmaModules * truth.pitchPx);
    const float w = static_cast<float>(truth.cols), h = static_cast<float>(truth.rows);
    const std::vector<cv::Point2f> modules = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    std::vector<cv::Point2f> frame;
    for (const cv::Point2d& c : truth.symbolCorners)
        frame.emplace_back(static_cast<float>(c.x + error(rng)), static_cast<float>(c.y + error(rng)));
    return cv::Matx33d(cv::getPerspectiveTransform(modules, frame));
}

}  // namespace orvel::core_eval
