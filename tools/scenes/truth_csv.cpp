// Truth CSV and writing a folder of scenes.
#include "scenes/scene.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvel::scenes {

namespace {

// Shortest text that reads back to the same double.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    // Prefer the short form when it reads back exactly (most drawn values do not, pixels often do).
    for (int digits = 6; digits < 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) == v) return buf;
    }
    return s;
}

std::string matrixText(const ModuleMatrix& m) {
    std::string out;
    for (size_t r = 0; r < m.size(); ++r) {
        if (r) out += '/';
        for (bool dark : m[r]) out += dark ? '#' : '.';
    }
    return out;
}

std::string glareText(const std::vector<Glare>& glares) {
    // x;y;sigma_major;sigma_minor;angle;strength, glares separated by '|'.
    std::string out;
    for (size_t i = 0; i < glares.size(); ++i) {
        const Glare& g = glares[i];
        if (i) out += '|';
        out += num(g.x) + ';' + num(g.y) + ';' + num(g.sigmaMajor) + ';' + num(g.sigmaMinor) + ';' +
               num(g.angleDeg) + ';' + num(g.strength);
    }
    return out;
}

}  // namespace

std::string truthCsvHeader() {
    return "file,seed,difficulty,width,height,colour,symbol,uin,polarity,module_style,surface,"
           "rows,cols,angle_deg,quarter_turns,pitch_px,l_corner,"
           "c0x,c0y,c1x,c1y,c2x,c2y,c3x,c3y,q0x,q0y,q1x,q1y,q2x,q2y,q3x,q3y,"
           "h00,h01,h02,h10,h11,h12,h20,h21,h22,matrix,"
           "p_center_x,p_center_y,p_pitch_px,p_angle_deg,p_tilt_x_deg,p_tilt_y_deg,p_focal_px,"
           "p_module_fill,p_dot_jitter,p_module_variation,p_dot_shading,p_dot_light_deg,p_contrast,"
           "p_base_level,p_texture_strength,p_texture_scale_px,p_brush_angle_deg,p_gradient_x,p_gradient_y,"
           "p_vignette,p_ripple_amplitude,p_ripple_period_px,p_ripple_angle_deg,p_ripple_phase,"
           "p_tint_b,p_tint_g,p_tint_r,p_glares,p_scratch_count,p_scratch_strength,"
           "p_blur_sigma_px,p_noise_sigma,p_shot_noise,p_jpeg_quality,p_banding_amplitude,"
           "p_banding_period_px,p_banding_phase";
}

std::string truthCsvRow(const std::string& fileName, const Scene& scene) {
    const SceneParams& p = scene.params;
    const SceneTruth& t = scene.truth;
    std::ostringstream o;
    o << fileName << ',' << p.seed << ',' << toString(p.difficulty) << ',' << p.width << ',' << p.height << ','
      << (p.colour ? 1 : 0) << ',' << toString(t.symbol) << ',' << t.uin << ',' << toString(t.polarity) << ','
      << toString(p.moduleStyle) << ',' << toString(p.surface) << ',' << t.rows << ',' << t.cols << ','
      << num(t.angleDeg) << ',' << t.quarterTurns << ',' << num(t.pitchPx) << ',' << t.lCorner;
    for (const cv::Point2d& c : t.symbolCorners) o << ',' << num(c.x) << ',' << num(c.y);
    for (const cv::Point2d& c : t.quad) o << ',' << num(c.x) << ',' << num(c.y);
    for (int i = 0; i < 9; ++i) o << ',' << num(t.moduleToFrame.val[i]);
    o << ',' << matrixText(t.matrix);
    for (double v : {p.centerX, p.centerY, p.pitchPx, p.angleDeg, p.tiltXDeg, p.tiltYDeg, p.focalPx,
                     p.moduleFill, p.dotJitter, p.moduleVariation, p.dotShading, p.dotLightDeg, p.contrast,
                     p.baseLevel, p.textureStrength, p.textureScalePx, p.brushAngleDeg, p.gradientX,
                     p.gradientY, p.vignette, p.rippleAmplitude, p.ripplePeriodPx, p.rippleAngleDeg,
                     p.ripplePhase, p.tint[0], p.tint[1], p.tint[2]})
        o << ',' << num(v);
    o << ',' << glareText(p.glares) << ',' << p.scratchCount << ',' << num(p.scratchStrength);
    for (double v : {p.blurSigmaPx, p.noiseSigma, p.shotNoise}) o << ',' << num(v);
    o << ',' << p.jpegQuality;
    for (double v : {p.bandingAmplitude, p.bandingPeriodPx, p.bandingPhase}) o << ',' << num(v);
    return o.str();
}

bool writeSceneSet(const std::string& dir, const SceneOptions& options, int count, bool mixDifficulty,
                   std::string* error) {
    auto fail = [error](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    if (count < 0) return fail("scene count must not be negative");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cannot create " + dir + ": " + ec.message());
    const std::filesystem::path root(dir);
    const std::filesystem::path csvPath = root / "truth.csv";
    const std::filesystem::path tmpPath = root / "truth.csv.tmp";
    std::ofstream csv(tmpPath, std::ios::binary | std::ios::trunc);
    if (!csv) return fail("cannot write " + tmpPath.string());
    csv << truthCsvHeader() << '\n';
    for (int i = 0; i < count; ++i) {
        SceneOptions o = options;
        o.seed = sceneSeed(options.seed, static_cast<std::uint64_t>(i));
        if (mixDifficulty) o.difficulty = static_cast<Difficulty>(i % 3);
        Scene scene;
        try {
            scene = makeScene(o);
        } catch (const std::exception& e) {
            return fail(std::string("scene ") + std::to_string(i) + ": " + e.what());
        }
        char name[32];
        std::snprintf(name, sizeof name, "scene_%06d.png", i);
        const std::filesystem::path file = root / name;
        bool written = false;
        try {
            written = cv::imwrite(file.string(), scene.image);
        } catch (const cv::Exception& e) {
            return fail("cannot write " + file.string() + ": " + e.what());
        }
        if (!written) return fail("cannot write " + file.string());
        csv << truthCsvRow(name, scene) << '\n';
    }
    csv.close();
    if (!csv) return fail("cannot write " + tmpPath.string());
    // The CSV appears only complete, so a reader never mistakes a cut-off set for a whole one.
    std::filesystem::rename(tmpPath, csvPath, ec);
    if (ec) return fail("cannot move " + tmpPath.string() + " to " + csvPath.string() + ": " + ec.message());
    return true;
}

}  // namespace orvel::scenes
