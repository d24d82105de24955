// Difficulty presets and the drawing of scene parameters.
#include "scenes/scene.h"

#include "scenes/detail/random.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvel::scenes {

namespace {

using detail::Rng;

struct Range {
    double lo, hi;
};

// Parameter ranges per difficulty. Chosen by eye against microscope frames of
// marked rings and pendants: "easy" is what a careful operator gets with a
// steady item, "hard" the worst frames still worth reading. Luminance values
// are on a 0..1 scale; "relative" amplitudes multiply the local luminance.
struct Preset {
    double minPitchPx;        // smallest module pitch (bounds the 8 x 32 symbol's size from below)
    Range symbolPx;           // long side of the symbol, drawn log-uniformly
    double maxTiltDeg;        // per axis
    Range contrast;
    Range squareFill;
    Range dotFill;
    double maxDotJitter;      // modules
    double maxModuleVariation;
    Range dotShading;
    Range darkOnLightBase;    // surface level under dark marks
    Range lightOnDarkBase;    // surface level under light marks
    Range textureStrength;
    double maxGradient;
    double maxVignette;
    double maxRipple;
    int maxGlares;
    Range glareStrength;
    int maxScratches;
    double maxScratchStrength;
    Range blurSigmaPx;
    double maxBlurPerPitch;   // blur never exceeds this fraction of the pitch
    Range noiseSigma;
    double maxShotNoise;
    double jpegChance;
    Range jpegQuality;
    double bandingChance;
    Range bandingAmplitude;
};

constexpr Preset kPresets[3] = {
    // easy
    {7.0, {110, 300}, 6, {0.45, 0.75}, {0.90, 1.00}, {0.80, 1.00}, 0.03, 0.10, {0.0, 0.2},
     {0.55, 0.85}, {0.15, 0.40}, {0.01, 0.05}, 0.15, 0.10, 0.05, 1, {0.05, 0.25}, 2, 0.08,
     {0.0, 0.8}, 0.15, {0.003, 0.015}, 0.01, 0.5, {75, 95}, 0.3, {0.0, 0.03}},
    // medium
    {5.0, {85, 300}, 14, {0.25, 0.65}, {0.78, 1.00}, {0.65, 1.00}, 0.07, 0.25, {0.0, 0.4},
     {0.45, 0.88}, {0.10, 0.45}, {0.03, 0.10}, 0.30, 0.25, 0.15, 2, {0.10, 0.40}, 8, 0.20,
     {0.2, 1.5}, 0.25, {0.008, 0.030}, 0.03, 0.8, {45, 90}, 0.6, {0.01, 0.06}},
    // hard
    {3.5, {80, 300}, 24, {0.15, 0.50}, {0.65, 1.00}, {0.55, 1.00}, 0.12, 0.40, {0.1, 0.6},
     {0.35, 0.92}, {0.06, 0.50}, {0.04, 0.14}, 0.50, 0.40, 0.30, 3, {0.20, 0.80}, 20, 0.35,
     {0.4, 2.5}, 0.35, {0.012, 0.045}, 0.05, 1.0, {20, 70}, 0.9, {0.03, 0.12}},
};

// The widened draws (SceneOptions::widened): the span of all three presets.
constexpr double kWideSquareFillLo = 0.55;   // square modules with gaps of nearly half the pitch
constexpr double kWideDotFillLo = 0.45;
constexpr double kWideLightOnDarkShare = 0.5;
constexpr Range kWideBlurSigmaPx = {0.0, 2.5};
constexpr double kWideMaxBlurPerPitch = 0.35;
constexpr Range kWideNoiseSigma = {0.003, 0.045};
constexpr double kWideMaxShotNoise = 0.05;
constexpr double kWideJpegChance = 0.8;
constexpr Range kWideJpegQuality = {20, 95};
constexpr double kWideMaxGradient = 0.5;
constexpr double kWideMaxVignette = 0.4;
constexpr double kWideMaxRipple = 0.3;

// B, G, R gains of the metals the scanner meets: silver / white gold, yellow gold, rose gold.
constexpr std::array<double, 3> kTints[3] = {{1.00, 1.00, 1.00}, {0.62, 0.86, 1.00}, {0.74, 0.80, 1.00}};

// The symbol and its quiet zone stay this far inside the frame.
constexpr double kQuietModules = 2.0;
constexpr double kEdgePx = 2.0;

std::string randomUin(Rng& rng) {
    std::string s(16, '0');
    for (char& ch : s) ch = static_cast<char>('0' + rng.uniformInt(0, 9));
    return s;
}

// Bounding box of the symbol grown by its quiet zone, relative to the symbol centre.
cv::Rect2d placedExtent(SceneParams p) {
    p.centerX = 0;
    p.centerY = 0;
    const cv::Matx33d h = moduleToFrame(p);
    const double rows = p.symbol == Symbol::Square14 ? 14 : 8;
    const double cols = p.symbol == Symbol::Square14 ? 14 : 32;
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (auto [u, v] : {std::pair{-kQuietModules, -kQuietModules}, std::pair{cols + kQuietModules, -kQuietModules},
                        std::pair{cols + kQuietModules, rows + kQuietModules},
                        std::pair{-kQuietModules, rows + kQuietModules}}) {
        const cv::Vec3d q = h * cv::Vec3d(u, v, 1);
        const double x = q[0] / q[2], y = q[1] / q[2];
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

SceneParams sampleParams(const SceneOptions& o) {
    const Preset& k = kPresets[static_cast<int>(o.difficulty)];
    Rng rng(detail::streamSeed(o.seed, detail::Stream::Params));
    SceneParams p;
    p.seed = o.seed;
    p.difficulty = o.difficulty;

    // Categorical choices first; an override replaces the drawn value only.
    const bool large = rng.chance(0.5);
    const cv::Size size = o.frameSize.value_or(large ? cv::Size(1280, 720) : cv::Size(640, 480));
    p.width = size.width;
    p.height = size.height;
    const bool colour = rng.chance(0.7);
    p.colour = o.colour.value_or(colour);
    const Symbol symbol = rng.chance(0.5) ? Symbol::Square14 : Symbol::Rect8x32;
    p.symbol = o.symbol.value_or(symbol);
    const ModuleStyle style = rng.chance(0.5) ? ModuleStyle::Square : ModuleStyle::Round;
    p.moduleStyle = o.moduleStyle.value_or(style);
    // Every widened value is drawn, used or not, so that one override leaves the others alone.
    Rng wide(detail::streamSeed(o.seed, detail::Stream::Widened));
    auto widen = [&](double preset, double lo, double hi) {
        const double v = wide.uniform(lo, hi);
        return o.widened ? v : preset;
    };
    Polarity polarity = rng.chance(0.65) ? Polarity::DarkOnLight : Polarity::LightOnDark;
    const bool wideLight = wide.chance(kWideLightOnDarkShare);
    if (o.widened) polarity = wideLight ? Polarity::LightOnDark : Polarity::DarkOnLight;
    p.polarity = o.polarity.value_or(polarity);
    const Surface surface = rng.chance(0.5) ? Surface::Brushed : Surface::Textured;
    p.surface = o.surface.value_or(surface);
    const std::string uin = randomUin(rng);
    p.uin = o.uin.value_or(uin);

    // Geometry.
    const double cols = p.symbol == Symbol::Square14 ? 14 : 32;
    double longSide = rng.logUniform(k.symbolPx.lo, k.symbolPx.hi);
    // The search region the symbol is placed in (the frame without one).
    cv::Rect2d area(0, 0, p.width, p.height);
    if (o.regionFrac) {
        if (!(*o.regionFrac > 0.0 && *o.regionFrac <= 1.0))
            throw std::invalid_argument("scenes: region fraction must lie in (0, 1]");
        // The scanner's centred search region, in whole pixels as it cuts it.
        const double rw = std::floor(p.width * *o.regionFrac), rh = std::floor(p.height * *o.regionFrac);
        area = {std::floor((p.width - rw) / 2), std::floor((p.height - rh) / 2), rw, rh};
    }
    const double wideSide = wide.logUniform(k.symbolPx.lo, std::max(k.symbolPx.lo, p.symbol == Symbol::Square14
                                                                                    ? std::min(area.width, area.height)
                                                                                    : std::max(area.width, area.height)));
    if (o.widened) longSide = wideSide;
    p.pitchPx = std::max(longSide / cols, k.minPitchPx);
    p.angleDeg = rng.uniform(0, 360);
    p.tiltXDeg = rng.uniform(-k.maxTiltDeg, k.maxTiltDeg);
    p.tiltYDeg = rng.uniform(-k.maxTiltDeg, k.maxTiltDeg);
    p.focalPx = p.width * rng.uniform(1.0, 2.5);
    // Shrink until the symbol with its quiet zone fits (a long 8 x 32 symbol
    // turned diagonally in a 640 x 480 frame may not).
    // Widened symbols as large as the search region shrink until they fit in it.
    const cv::Size2d fit = o.widened ? area.size() : cv::Size2d(p.width, p.height);
    cv::Rect2d ext = placedExtent(p);
    while ((ext.width > fit.width - 2 * kEdgePx || ext.height > fit.height - 2 * kEdgePx) && p.pitchPx > 1.0) {
        p.pitchPx *= 0.95;
        ext = placedExtent(p);
    }
    const double ux = rng.uniform(), uy = rng.uniform();
    const double xlo = area.x + kEdgePx - ext.x, xhi = area.x + area.width - kEdgePx - (ext.x + ext.width);
    const double ylo = area.y + kEdgePx - ext.y, yhi = area.y + area.height - kEdgePx - (ext.y + ext.height);
    p.centerX = xhi > xlo ? xlo + (xhi - xlo) * ux : area.x + 0.5 * area.width;
    p.centerY = yhi > ylo ? ylo + (yhi - ylo) * uy : area.y + 0.5 * area.height;

    // Marking.
    const Range fill = p.moduleStyle == ModuleStyle::Square ? k.squareFill : k.dotFill;
    p.moduleFill = widen(rng.uniform(fill.lo, fill.hi),
                         p.moduleStyle == ModuleStyle::Square ? kWideSquareFillLo : kWideDotFillLo, 1.0);
    const double jitter = rng.uniform(0, k.maxDotJitter);
    p.dotJitter = p.moduleStyle == ModuleStyle::Round ? jitter : 0.0;
    p.moduleVariation = rng.uniform(0, k.maxModuleVariation);
    const double shading = rng.uniform(k.dotShading.lo, k.dotShading.hi);
    p.dotShading = p.moduleStyle == ModuleStyle::Round ? shading : 0.0;
    p.dotLightDeg = rng.uniform(0, 360);
    p.contrast = rng.uniform(k.contrast.lo, k.contrast.hi);

    // Surface.
    const Range base = p.polarity == Polarity::DarkOnLight ? k.darkOnLightBase : k.lightOnDarkBase;
    p.baseLevel = rng.uniform(base.lo, base.hi);
    p.textureStrength = rng.uniform(k.textureStrength.lo, k.textureStrength.hi);
    p.textureScalePx = rng.uniform(1.0, 3.0);
    p.brushAngleDeg = rng.uniform(0, 180);
    p.gradientX = widen(rng.uniform(-k.maxGradient, k.maxGradient), -kWideMaxGradient, kWideMaxGradient);
    p.gradientY = widen(rng.uniform(-k.maxGradient, k.maxGradient), -kWideMaxGradient, kWideMaxGradient);
    p.vignette = widen(rng.uniform(0, k.maxVignette), 0, kWideMaxVignette);
    p.rippleAmplitude = widen(rng.uniform(0, k.maxRipple), 0, kWideMaxRipple);
    p.ripplePeriodPx = rng.uniform(0.5, 2.0) * p.width;
    p.rippleAngleDeg = rng.uniform(0, 180);
    p.ripplePhase = rng.uniform(0, 2 * 3.14159265358979323846);
    const int metal = rng.uniformInt(0, 2);
    for (int c = 0; c < 3; ++c) p.tint[c] = std::min(1.0, kTints[metal][c] + rng.uniform(-0.03, 0.03));
    const int glares = rng.uniformInt(0, k.maxGlares);
    const double symbolExtent = std::max(ext.width, ext.height);
    for (int i = 0; i < glares; ++i) {
        Glare g;
        // Half of the highlights fall on the symbol, where they hurt.
        if (rng.chance(0.5)) {
            g.x = p.centerX + rng.uniform(-0.5, 0.5) * symbolExtent;
            g.y = p.centerY + rng.uniform(-0.5, 0.5) * symbolExtent;
        } else {
            g.x = rng.uniform(0, p.width);
            g.y = rng.uniform(0, p.height);
        }
        g.sigmaMajor = rng.uniform(20, 0.25 * p.width);
        g.sigmaMinor = g.sigmaMajor * rng.uniform(0.2, 1.0);
        g.angleDeg = rng.uniform(0, 180);
        g.strength = rng.uniform(k.glareStrength.lo, k.glareStrength.hi);
        p.glares.push_back(g);
    }
    p.scratchCount = rng.uniformInt(0, k.maxScratches);
    p.scratchStrength = rng.uniform(0.3, 1.0) * k.maxScratchStrength;

    // Camera.
    const double blur = rng.uniform(k.blurSigmaPx.lo, k.blurSigmaPx.hi);
    const double wideBlur = wide.uniform(kWideBlurSigmaPx.lo, kWideBlurSigmaPx.hi);
    p.blurSigmaPx = o.widened ? std::min(wideBlur, kWideMaxBlurPerPitch * p.pitchPx)
                              : std::min(blur, k.maxBlurPerPitch * p.pitchPx);
    p.noiseSigma = widen(rng.uniform(k.noiseSigma.lo, k.noiseSigma.hi), kWideNoiseSigma.lo, kWideNoiseSigma.hi);
    p.shotNoise = widen(rng.uniform(0, k.maxShotNoise), 0, kWideMaxShotNoise);
    bool jpeg = rng.chance(k.jpegChance);
    int quality = static_cast<int>(std::lround(rng.uniform(k.jpegQuality.lo, k.jpegQuality.hi)));
    const bool wideJpeg = wide.chance(kWideJpegChance);
    const int wideQuality = static_cast<int>(std::lround(wide.uniform(kWideJpegQuality.lo, kWideJpegQuality.hi)));
    if (o.widened) jpeg = wideJpeg, quality = wideQuality;
    p.jpegQuality = jpeg ? quality : 0;
    const bool banding = rng.chance(k.bandingChance);
    const double bandAmp = rng.uniform(k.bandingAmplitude.lo, k.bandingAmplitude.hi);
    p.bandingAmplitude = banding ? bandAmp : 0.0;
    p.bandingPeriodPx = rng.uniform(20, 200);
    p.bandingPhase = rng.uniform(0, 2 * 3.14159265358979323846);
    return p;
}

Scene makeScene(const SceneOptions& options) { return renderScene(sampleParams(options)); }

std::uint64_t sceneSeed(std::uint64_t baseSeed, std::uint64_t index) {
    return detail::mix64(baseSeed ^ detail::mix64(index + 0x5CE9E5ull));
}

std::string toString(Difficulty d) {
    switch (d) {
        case Difficulty::Easy: return "easy";
        case Difficulty::Medium: return "medium";
        case Difficulty::Hard: return "hard";
    }
    return "?";
}
std::string toString(Symbol s) { return s == Symbol::Square14 ? "square14" : "rect8x32"; }
std::string toString(ModuleStyle s) { return s == ModuleStyle::Square ? "square" : "round"; }
std::string toString(Polarity p) { return p == Polarity::DarkOnLight ? "dark_on_light" : "light_on_dark"; }
std::string toString(Surface s) { return s == Surface::Brushed ? "brushed" : "textured"; }

std::optional<Difficulty> parseDifficulty(const std::string& s) {
    for (Difficulty d : {Difficulty::Easy, Difficulty::Medium, Difficulty::Hard})
        if (toString(d) == s) return d;
    return std::nullopt;
}

std::optional<Symbol> parseSymbol(const std::string& s) {
    for (Symbol v : {Symbol::Square14, Symbol::Rect8x32})
        if (toString(v) == s) return v;
    return std::nullopt;
}

}  // namespace orvel::scenes
