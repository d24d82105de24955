// Rendering of a scene: surface, marks, light and the camera's faults.
//
// Work happens on one float luminance plane (0..1); colour is a per-channel
// gain applied at the end, after blur, which commutes with it. Smooth fields
// (shading, glare) are computed on a coarse grid and interpolated up, so a
// 1280 x 720 frame costs a few milliseconds.
#include "scenes/scene.h"

#include "scenes/detail/random.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvel::scenes {

namespace {

using detail::Rng;
using detail::Stream;
using detail::streamSeed;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// The smooth fields are evaluated every kCoarse pixels and interpolated:
// the narrowest glare (sigma 20 px) still spans several grid steps.
constexpr int kCoarse = 8;
constexpr double kCentre = 0.5 * (kCoarse - 1);

// A brush streak is this many grains long.
constexpr double kStreakGrains = 16.0;

// Approximately standard-normal noise from its own seeded stream: the sum of
// four 16-bit uniforms (Irwin-Hall, rescaled) from one 64-bit draw. Sensor
// grain does not need exact Gaussian tails, and this is some thirty times
// faster than OpenCV's Gaussian generator, which dominated the frame time.
class NormalSource {
public:
    explicit NormalSource(std::uint64_t seed) : rng_(seed) {}
    float operator()() {
        const std::uint64_t r = rng_.next();
        const std::uint32_t sum = static_cast<std::uint32_t>(r & 0xFFFF) + static_cast<std::uint32_t>((r >> 16) & 0xFFFF) +
                                  static_cast<std::uint32_t>((r >> 32) & 0xFFFF) + static_cast<std::uint32_t>(r >> 48);
        return (static_cast<float>(sum) - 131070.0f) * kScale;
    }

private:
    // Four uniforms on [0, 65536) have mean 131070 and variance 4 * (65536^2 - 1) / 12.
    static constexpr float kScale = 2.6429e-5f;  // 1 / sqrt(4 * (65536^2 - 1) / 12)
    Rng rng_;
};

cv::Mat normalNoise(int rows, int cols, std::uint64_t seed) {
    cv::Mat m(rows, cols, CV_32F);
    NormalSource normal(seed);
    for (int y = 0; y < rows; ++y) {
        float* row = m.ptr<float>(y);
        for (int x = 0; x < cols; ++x) row[x] = normal();
    }
    return m;
}

// Surface shading (gradient, vignette, curvature ripple) and glare, on the
// coarse grid, each interpolated to full size.
void smoothFields(const SceneParams& p, cv::Mat& shading, cv::Mat& glare) {
    const int gw = (p.width + kCoarse - 1) / kCoarse, gh = (p.height + kCoarse - 1) / kCoarse;
    cv::Mat s(gh, gw, CV_32F), g(gh, gw, CV_32F, cv::Scalar(0));
    const double cx = 0.5 * p.width, cy = 0.5 * p.height;
    const double r2max = cx * cx + cy * cy;
    const double ra = p.rippleAngleDeg * kDeg;
    const double rdx = std::cos(ra), rdy = std::sin(ra);
    for (int j = 0; j < gh; ++j) {
        float* row = s.ptr<float>(j);
        const double y = j * kCoarse + kCentre;
        for (int i = 0; i < gw; ++i) {
            const double x = i * kCoarse + kCentre;
            double v = 1.0 + p.gradientX * (x - cx) / p.width * 2.0 + p.gradientY * (y - cy) / p.height * 2.0;
            v *= 1.0 - p.vignette * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2max;
            v *= 1.0 + p.rippleAmplitude * std::sin(2 * kPi * (x * rdx + y * rdy) / p.ripplePeriodPx + p.ripplePhase);
            row[i] = static_cast<float>(p.baseLevel * std::max(v, 0.05));
        }
    }
    for (const Glare& gl : p.glares) {
        const double a = gl.angleDeg * kDeg, ca = std::cos(a), sa = std::sin(a);
        const double ia = 1.0 / (2 * gl.sigmaMajor * gl.sigmaMajor), ib = 1.0 / (2 * gl.sigmaMinor * gl.sigmaMinor);
        for (int j = 0; j < gh; ++j) {
            float* row = g.ptr<float>(j);
            for (int i = 0; i < gw; ++i) {
                const double dx = i * kCoarse + kCentre - gl.x, dy = j * kCoarse + kCentre - gl.y;
                const double along = dx * ca + dy * sa, across = -dx * sa + dy * ca;
                const double e = along * along * ia + across * across * ib;
                if (e < 12) row[i] += static_cast<float>(gl.strength * std::exp(-e));
            }
        }
    }
    // A k-fold linear resize puts grid sample i at pixel i * k + (k - 1) / 2,
    // where it was evaluated; the frame is a view of the top-left of the result.
    auto upsample = [&](const cv::Mat& coarse) {
        cv::Mat big;
        cv::resize(coarse, big, cv::Size(gw * kCoarse, gh * kCoarse), 0, 0, cv::INTER_LINEAR);
        return big(cv::Rect(0, 0, p.width, p.height));
    };
    shading = upsample(s);
    glare = p.glares.empty() ? cv::Mat() : upsample(g);
}

// Zero-mean, roughly unit-spread metal texture.
cv::Mat texture(const SceneParams& p) {
    const std::uint64_t seed = streamSeed(p.seed, Stream::Texture);
    const double grain = std::max(0.5, p.textureScalePx);
    cv::Mat out;
    if (p.surface == Surface::Brushed) {
        // Few samples along the streaks, many across; a stretched, turned
        // linear interpolation turns them into long streaks.
        const double along = grain * kStreakGrains, across = grain;
        const double diag = std::hypot(p.width, p.height);
        const int nw = static_cast<int>(diag / along) + 4, nh = static_cast<int>(diag / across) + 4;
        cv::Mat src = normalNoise(nh, nw, seed);
        // Coarser bands across the streaks (wider tool marks) over the fine grain.
        cv::Mat coarse;
        cv::GaussianBlur(src, coarse, cv::Size(1, 0), 1.0, 4.0, cv::BORDER_REFLECT);
        cv::addWeighted(src, 0.8, coarse, 1.6, 0.0, src);
        const double a = p.brushAngleDeg * kDeg, ca = std::cos(a), sa = std::sin(a);
        // Frame pixel -> source sample: turn back by the brush angle, then scale.
        cv::Matx23d m(ca / along, sa / along, 0, -sa / across, ca / across, 0);
        const double cx = 0.5 * p.width, cy = 0.5 * p.height;
        m(0, 2) = 0.5 * nw - (m(0, 0) * cx + m(0, 1) * cy);
        m(1, 2) = 0.5 * nh - (m(1, 0) * cx + m(1, 1) * cy);
        cv::warpAffine(src, out, cv::Mat(m), cv::Size(p.width, p.height), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REFLECT);
    } else {
        // Three octaves of value noise (blasted or cast metal), accumulated
        // coarse to fine so only the last step works at full size.
        const double scales[3] = {grain * 32, grain * 8, grain * 2};
        const float weights[3] = {0.6f, 0.5f, 0.6f};
        for (int k = 0; k < 3; ++k) {
            const int w = static_cast<int>(p.width / scales[k]) + 2, h = static_cast<int>(p.height / scales[k]) + 2;
            cv::Mat n = normalNoise(h, w, seed + static_cast<std::uint64_t>(k) * 0x9E3779B9ull);
            n *= weights[k];
            if (out.empty()) {
                out = n;
            } else {
                cv::Mat up;
                cv::resize(out, up, n.size(), 0, 0, cv::INTER_CUBIC);
                out = up + n;
            }
        }
        cv::resize(out, out, cv::Size(p.width, p.height), 0, 0, cv::INTER_CUBIC);
    }
    return out;
}

struct ModuleLook {
    float depth = 1;    // 1 - variation draw
    float dx = 0, dy = 0;  // dot centre offset, modules
};

// Draws the marked modules into lum with analytic anti-aliasing: each pixel
// is a box of one pixel's width in module space, intersected with the
// module squares (or tested against the dot edges) of the 2 x 2 nearest cells.
void drawSymbol(cv::Mat& lum, const SceneParams& p, const SceneTruth& t) {
    const int rows = t.rows, cols = t.cols;
    Rng rng(streamSeed(p.seed, Stream::Modules));
    std::vector<ModuleLook> look(static_cast<size_t>(rows * cols));
    for (ModuleLook& m : look) {
        m.depth = static_cast<float>(1.0 - p.moduleVariation * rng.uniform());
        m.dx = static_cast<float>(p.dotJitter * rng.uniform(-1, 1));
        m.dy = static_cast<float>(p.dotJitter * rng.uniform(-1, 1));
    }
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const cv::Point2d& c : t.symbolCorners) {
        x0 = std::min(x0, c.x);
        y0 = std::min(y0, c.y);
        x1 = std::max(x1, c.x);
        y1 = std::max(y1, c.y);
    }
    const int ix0 = std::max(0, static_cast<int>(std::floor(x0)) - 2);
    const int iy0 = std::max(0, static_cast<int>(std::floor(y0)) - 2);
    const int ix1 = std::min(p.width - 1, static_cast<int>(std::ceil(x1)) + 2);
    const int iy1 = std::min(p.height - 1, static_cast<int>(std::ceil(y1)) + 2);
    if (ix0 > ix1 || iy0 > iy1) return;

    const cv::Matx33d hi = t.moduleToFrame.inv();
    const double w = 1.0 / std::max(t.pitchPx, 1e-6);  // one pixel, in modules
    const double half = 0.5 * p.moduleFill;
    const bool round = p.moduleStyle == ModuleStyle::Round;
    const double la = p.dotLightDeg * kDeg, lx = std::cos(la), ly = std::sin(la);
    const bool dark = p.polarity == Polarity::DarkOnLight;
    const double contrast = std::clamp(p.contrast, 0.0, 1.0);
    auto overlap = [w](double centre, double halfSide, double at) {
        const double lo = std::max(centre - halfSide, at - 0.5 * w);
        const double hi2 = std::min(centre + halfSide, at + 0.5 * w);
        return std::max(0.0, hi2 - lo) / w;
    };
    for (int y = iy0; y <= iy1; ++y) {
        float* row = lum.ptr<float>(y);
        for (int x = ix0; x <= ix1; ++x) {
            const double zx = hi(0, 0) * x + hi(0, 1) * y + hi(0, 2);
            const double zy = hi(1, 0) * x + hi(1, 1) * y + hi(1, 2);
            const double zw = hi(2, 0) * x + hi(2, 1) * y + hi(2, 2);
            const double u = zx / zw, v = zy / zw;
            if (u < -1 || v < -1 || u > cols + 1 || v > rows + 1) continue;
            const int c0 = static_cast<int>(std::floor(u - 0.5)), r0 = static_cast<int>(std::floor(v - 0.5));
            double alpha = 0, depth = 0;
            for (int r = r0; r <= r0 + 1; ++r) {
                if (r < 0 || r >= rows) continue;
                for (int c = c0; c <= c0 + 1; ++c) {
                    if (c < 0 || c >= cols || !t.matrix[r][c]) continue;
                    const ModuleLook& m = look[static_cast<size_t>(r * cols + c)];
                    const double cu = c + 0.5 + m.dx, cv = r + 0.5 + m.dy;
                    double a, d = m.depth;
                    if (round) {
                        const double du = u - cu, dv = v - cv;
                        const double dist = std::sqrt(du * du + dv * dv);
                        a = std::clamp(0.5 + (half - dist) / w, 0.0, 1.0);
                        // A peened crater: the wall facing away from the light is the bright one.
                        const double side = std::clamp((du * lx + dv * ly) / std::max(half, 1e-6), -1.0, 1.0);
                        d *= 1.0 + p.dotShading * side;
                    } else {
                        a = overlap(cu, half, u) * overlap(cv, half, v);
                    }
                    alpha += a;
                    depth += a * d;
                }
            }
            if (alpha <= 0) continue;
            depth /= alpha;
            alpha = std::min(alpha, 1.0);
            const double k = std::clamp(contrast * depth, 0.0, 1.0) * alpha;
            const double l = row[x];
            // A light mark brightens towards white; on metal a highlight already
            // drove past white it disappears, but never turns darker than the metal.
            const double lc = std::min(l, 1.0);
            row[x] = static_cast<float>(dark ? l * (1.0 - k) : std::max(l, lc + k * (1.0 - lc)));
        }
    }
}

// Thin scratches as anti-aliased polylines: one mask brightens, one darkens.
void drawScratches(const SceneParams& p, cv::Mat& brighten, cv::Mat& darken) {
    if (p.scratchCount <= 0 || p.scratchStrength <= 0) return;
    Rng rng(streamSeed(p.seed, Stream::Scratches));
    brighten = cv::Mat::zeros(p.height, p.width, CV_8U);
    darken = cv::Mat::zeros(p.height, p.width, CV_8U);
    const double diag = std::hypot(p.width, p.height);
    for (int i = 0; i < p.scratchCount; ++i) {
        cv::Mat& target = rng.chance(0.6) ? brighten : darken;
        const double amp = std::clamp(p.scratchStrength * rng.uniform(0.3, 1.0), 0.0, 1.0);
        const int thickness = rng.chance(0.2) ? 2 : 1;
        double x = rng.uniform(0, p.width), y = rng.uniform(0, p.height);
        double dir = rng.uniform(0, 2 * kPi);
        const double length = rng.uniform(0.05, 0.6) * diag;
        const double bend = rng.uniform(-0.3, 0.3);  // radians over the whole scratch
        constexpr int kSegments = 6;
        std::vector<cv::Point> pts;
        pts.emplace_back(cvRound(x * 16), cvRound(y * 16));
        for (int s = 0; s < kSegments; ++s) {
            x += std::cos(dir) * length / kSegments;
            y += std::sin(dir) * length / kSegments;
            dir += bend / kSegments;
            pts.emplace_back(cvRound(x * 16), cvRound(y * 16));
        }
        // Four fractional bits keep the sub-pixel position.
        cv::polylines(target, std::vector<std::vector<cv::Point>>{pts}, false,
                      cv::Scalar(std::round(255 * amp)), thickness, cv::LINE_AA, 4);
    }
}

}  // namespace

Scene renderScene(const SceneParams& p) {
    if (p.width < 16 || p.height < 16 || p.width > 8192 || p.height > 8192)
        throw std::invalid_argument("scenes: frame size " + std::to_string(p.width) + " x " +
                                    std::to_string(p.height) + " is outside 16..8192");
    if (p.jpegQuality < 0 || p.jpegQuality > 100)
        throw std::invalid_argument("scenes: JPEG quality must be 0 (off) or 1..100");
    if (!(p.baseLevel >= 0 && p.baseLevel <= 1))
        throw std::invalid_argument("scenes: base level must lie in 0..1");
    for (const Glare& g : p.glares)
        if (!(g.sigmaMajor > 0 && g.sigmaMinor > 0))
            throw std::invalid_argument("scenes: glare widths must be positive");
    Scene scene;
    scene.params = p;
    scene.truth = computeTruth(p);

    // Surface: shading times (1 + texture).
    cv::Mat lum, glare;
    smoothFields(p, lum, glare);
    if (p.textureStrength > 0) {
        const cv::Mat tex = texture(p);
        const float ts = static_cast<float>(p.textureStrength);
        for (int y = 0; y < p.height; ++y) {
            float* l = lum.ptr<float>(y);
            const float* t = tex.ptr<float>(y);
            for (int x = 0; x < p.width; ++x) l[x] *= std::max(0.0f, 1.0f + ts * t[x]);
        }
    }
    // A highlight is light the surface reflects, so it goes in before the
    // marks: a blackened mark stays dark inside a glare patch, while the bare
    // metal around it may clip.
    if (!glare.empty()) lum += glare;
    drawSymbol(lum, p, scene.truth);

    // Scratches cut through marks and metal alike.
    cv::Mat brighten, darken;
    drawScratches(p, brighten, darken);
    if (!brighten.empty()) {
        for (int y = 0; y < p.height; ++y) {
            float* l = lum.ptr<float>(y);
            const uchar* b = brighten.ptr<uchar>(y);
            const uchar* d = darken.ptr<uchar>(y);
            for (int x = 0; x < p.width; ++x) {
                if (b[x]) l[x] += (b[x] / 255.0f) * std::max(0.0f, 1.0f - l[x]);
                if (d[x]) l[x] *= 1.0f - d[x] / 255.0f;
            }
        }
    }

    // Camera: defocus, row banding, sensor noise, quantisation, JPEG.
    // lum is a view into a larger plane: isolate it, so no pixel beyond the frame leaks in.
    if (p.blurSigmaPx > 0.05)
        cv::GaussianBlur(lum, lum, cv::Size(0, 0), p.blurSigmaPx, p.blurSigmaPx, cv::BORDER_REFLECT | cv::BORDER_ISOLATED);
    std::vector<float> rowGain(static_cast<size_t>(p.height), 1.0f);
    if (p.bandingAmplitude > 0) {
        // Lamp flicker against the rolling shutter: a slow sine plus a little row-to-row jitter.
        Rng rng(streamSeed(p.seed, Stream::Banding));
        for (int y = 0; y < p.height; ++y) {
            const double s = std::sin(2 * kPi * y / std::max(p.bandingPeriodPx, 1.0) + p.bandingPhase);
            rowGain[static_cast<size_t>(y)] =
                static_cast<float>(1.0 + p.bandingAmplitude * (s + 0.3 * rng.uniform(-1, 1)));
        }
    }
    const int channels = p.colour ? 3 : 1;
    // Sensor noise is drawn in the output loop: a frame-sized noise buffer
    // cost more in page faults than in arithmetic.
    NormalSource normal(streamSeed(p.seed, Stream::Noise));
    const bool noisy = p.noiseSigma > 0 || p.shotNoise > 0;
    float gain[3] = {1, 1, 1};
    if (p.colour)
        for (int c = 0; c < 3; ++c) gain[c] = static_cast<float>(p.tint[c]);
    const float n0 = static_cast<float>(p.noiseSigma), n1 = static_cast<float>(p.shotNoise);
    cv::Mat out(p.height, p.width, channels == 3 ? CV_8UC3 : CV_8UC1);
    for (int y = 0; y < p.height; ++y) {
        const float* l = lum.ptr<float>(y);
        uchar* o = out.ptr<uchar>(y);
        const float g = rowGain[static_cast<size_t>(y)];
        for (int x = 0; x < p.width; ++x) {
            const float v = std::max(0.0f, l[x] * g);
            const float sigma = n0 + n1 * std::sqrt(std::min(v, 1.0f));
            for (int c = 0; c < channels; ++c) {
                float s = v * gain[c];
                if (noisy) s += sigma * normal();
                o[x * channels + c] = cv::saturate_cast<uchar>(s * 255.0f);
            }
        }
    }
    if (p.jpegQuality > 0) {
        std::vector<uchar> buf;
        cv::imencode(".jpg", out, buf, {cv::IMWRITE_JPEG_QUALITY, p.jpegQuality});
        out = cv::imdecode(buf, channels == 3 ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE);
    }
    scene.image = out;
    return scene;
}

}  // namespace orvel::scenes
