// Truth CSV and writing a folder of scenes.
#include "scenes/scene.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvel::scenes {

namespace {

// Shortest text that reads back to the same double.
std::string num(double v) {
    // The %.17g text always reads back to the same double and is kept as the fallback. The loop
    // tries 6 to 16 significant digits and returns the first that strtod reads back exactly. For
    // 0.1, %.17g gives "0.10000000000000001", but 6 digits give "0.1", which reads back equal and
    // wins.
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

// Joins rows with '/', writing '#' for dark and '.' for light, so a 2x3 matrix becomes for example
// "#.#/.##". The text holds no comma, so it fits in one CSV field. An empty matrix gives an empty
// string.
std::string matrixText(const ModuleMatrix& m) {
    std::string out;
    for (size_t r = 0; r < m.size(); ++r) {
        if (r) out += '/';
        for (bool dark : m[r]) out += dark ? '#' : '.';
    }
    return out;
}

// No glares give an empty field, which parseTruthCsvRow reads back as no glares. Using ';' and '|'
// keeps commas out of the field.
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

// Column order must match the order truthCsvRow writes. parseTruthCsvRow splits this header to
// find columns by name, so renaming a column here also changes what the parser looks up.
std::string truthCsvHeader() {
    return "file,seed,level,width,height,colour,symbol,uin,polarity,module_style,surface,"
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

// Fields are written unquoted in header order. A value containing a comma would shift every later
// column, and the parser would reject the row by its field count.
std::string truthCsvRow(const std::string& fileName, const Scene& scene) {
    const SceneParams& p = scene.params;
    const SceneTruth& t = scene.truth;
    std::ostringstream o;
    o << fileName << ',' << p.seed << ',' << toString(p.difficulty) << ',' << p.width << ',' << p.height << ','
      << (p.colour ? 1 : 0) << ',' << toString(t.symbol) << ',' << t.uin << ',' << toString(t.polarity) << ','
      << toString(p.moduleStyle) << ',' << toString(p.surface) << ',' << t.rows << ',' << t.cols << ','
      << num(t.angleDeg) << ',' << t.quarterTurns << ',' << num(t.pitchPx) << ',' << t.lCorner;
    // The header has x,y columns for four symbol corners (c0..c3) and four quad points (q0..q3).
    for (const cv::Point2d& c : t.symbolCorners) o << ',' << num(c.x) << ',' << num(c.y);
    for (const cv::Point2d& c : t.quad) o << ',' << num(c.x) << ',' << num(c.y);
    // The nine homography values are written in storage order, matching h00 to h22.
    for (int i = 0; i < 9; ++i) o << ',' << num(t.moduleToFrame.val[i]);
    o << ',' << matrixText(t.matrix);
    // This list must follow the p_ columns of the header exactly; the tint is written in b, g, r
    // order.
    for (double v : {p.centerX, p.centerY, p.pitchPx, p.angleDeg, p.tiltXDeg, p.tiltYDeg, p.focalPx,
                     p.moduleFill, p.dotJitter, p.moduleVariation, p.dotShading, p.dotLightDeg, p.contrast,
                     p.baseLevel, p.textureStrength, p.textureScalePx, p.brushAngleDeg, p.gradientX,
                     p.gradientY, p.vignette, p.rippleAmplitude, p.ripplePeriodPx, p.rippleAngleDeg,
                     p.ripplePhase, p.tint[0], p.tint[1], p.tint[2]})
        o << ',' << num(v);
    // scratchCount and jpegQuality are integers and are streamed as they are, not through num.
    o << ',' << glareText(p.glares) << ',' << p.scratchCount << ',' << num(p.scratchStrength);
    for (double v : {p.blurSigmaPx, p.noiseSigma, p.shotNoise}) o << ',' << num(v);
    o << ',' << p.jpegQuality;
    for (double v : {p.bandingAmplitude, p.bandingPeriodPx, p.bandingPhase}) o << ',' << num(v);
    return o.str();
}

namespace {

// Always returns at least one piece, keeping empty pieces: "" gives {""}, and "a,,b" gives
// {"a","","b"}. This keeps field counts exact without any quoting.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// errno is cleared first because strtod only sets it on error. The function rejects empty text,
// trailing characters, ERANGE and values that are not finite.
bool toDouble(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && errno != ERANGE && std::isfinite(out);
}

bool toInt(const std::string& s, int& out) {
    double d = 0;
    if (!toDouble(s, d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return false;
    out = static_cast<int>(d);
    return true;
}

// A linear search comparing each candidate's toString name; it returns nullopt when none match.
template <typename E>
std::optional<E> parseName(const std::string& s, std::initializer_list<E> values) {
    for (E v : values)
        if (toString(v) == s) return v;
    return std::nullopt;
}

}  // namespace

// Rebuilds only the file name and the SceneParams from a row. Truth columns such as rows or matrix
// count toward the field check but are not read.
std::optional<CsvScene> parseTruthCsvRow(const std::string& row, std::string* error) {
    auto fail = [error](const std::string& message) -> std::optional<CsvScene> {
        if (error) *error = message;
        return std::nullopt;
    };
    // The header is split once and reused on every call.
    static const std::vector<std::string> names = split(truthCsvHeader(), ',');
    std::string line = row;
    // A trailing '\r' is dropped so rows from CRLF files still parse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> fields = split(line, ',');
    if (fields.size() != names.size())
        return fail("truth row has " + std::to_string(fields.size()) + " fields, expected " +
                    std::to_string(names.size()));
    // Looks up a column by header name. An unknown name returns an empty static string, which
    // every converter rejects. The reference points into fields and is valid only while fields
    // exists.
    auto field = [&](const char* name) -> const std::string& {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return fields[i];
        static const std::string none;
        return none;
    };
    CsvScene out;
    SceneParams& p = out.params;
    out.fileName = field("file");
    // bad keeps only the first failing column. The conversions keep running, and the failure is
    // reported once after all of them.
    std::string bad;
    auto number = [&](const char* name, double& v) {
        if (!toDouble(field(name), v) && bad.empty()) bad = name;
    };
    auto integer = [&](const char* name, int& v) {
        if (!toInt(field(name), v) && bad.empty()) bad = name;
    };
    {
        // The seed is parsed as a full unsigned 64-bit value, rejecting empty text, '-', trailing
        // characters and overflow.
        const std::string& seed = field("seed");
        char* end = nullptr;
        errno = 0;
        p.seed = std::strtoull(seed.c_str(), &end, 10);
        if (seed.empty() || seed[0] == '-' || end != seed.c_str() + seed.size() || errno == ERANGE) bad = "seed";
    }
    const auto difficulty = parseDifficulty(field("level"));
    const auto symbol = parseSymbol(field("symbol"));
    const auto polarity = parseName(field("polarity"), {Polarity::DarkOnLight, Polarity::LightOnDark});
    const auto style = parseName(field("module_style"), {ModuleStyle::Square, ModuleStyle::Round});
    const auto surface = parseName(field("surface"), {Surface::Brushed, Surface::Textured});
    // The name lookups all run first, then the first unknown one is reported, checked in this
    // order.
    if (!difficulty) return fail("unknown level \"" + field("level") + "\"");
    if (!symbol) return fail("unknown symbol \"" + field("symbol") + "\"");
    if (!polarity) return fail("unknown polarity \"" + field("polarity") + "\"");
    if (!style) return fail("unknown module style \"" + field("module_style") + "\"");
    if (!surface) return fail("unknown surface \"" + field("surface") + "\"");
    p.difficulty = *difficulty;
    p.symbol = *symbol;
    p.polarity = *polarity;
    p.moduleStyle = *style;
    p.surface = *surface;
    p.uin = field("uin");
    // Any nonzero integer in the colour column means colour.
    int colour = 0;
    integer("width", p.width);
    integer("height", p.height);
    integer("colour", colour);
    p.colour = colour != 0;
    number("p_center_x", p.centerX);
    number("p_center_y", p.centerY);
    number("p_pitch_px", p.pitchPx);
    number("p_angle_deg", p.angleDeg);
    number("p_tilt_x_deg", p.tiltXDeg);
    number("p_tilt_y_deg", p.tiltYDeg);
    number("p_focal_px", p.focalPx);
    number("p_module_fill", p.moduleFill);
    number("p_dot_jitter", p.dotJitter);
    number("p_module_variation", p.moduleVariation);
    number("p_dot_shading", p.dotShading);
    number("p_dot_light_deg", p.dotLightDeg);
    number("p_contrast", p.contrast);
    number("p_base_level", p.baseLevel);
    number("p_texture_strength", p.textureStrength);
    number("p_texture_scale_px", p.textureScalePx);
    number("p_brush_angle_deg", p.brushAngleDeg);
    number("p_gradient_x", p.gradientX);
    number("p_gradient_y", p.gradientY);
    number("p_vignette", p.vignette);
    number("p_ripple_amplitude", p.rippleAmplitude);
    number("p_ripple_period_px", p.ripplePeriodPx);
    number("p_ripple_angle_deg", p.rippleAngleDeg);
    number("p_ripple_phase", p.ripplePhase);
    number("p_tint_b", p.tint[0]);
    number("p_tint_g", p.tint[1]);
    number("p_tint_r", p.tint[2]);
    integer("p_scratch_count", p.scratchCount);
    number("p_scratch_strength", p.scratchStrength);
    number("p_blur_sigma_px", p.blurSigmaPx);
    number("p_noise_sigma", p.noiseSigma);
    number("p_shot_noise", p.shotNoise);
    integer("p_jpeg_quality", p.jpegQuality);
    number("p_banding_amplitude", p.bandingAmplitude);
    number("p_banding_period_px", p.bandingPeriodPx);
    number("p_banding_phase", p.bandingPhase);
    // Values already stored in p are discarded here, because out is not returned.
    if (!bad.empty()) return fail("bad value \"" + field(bad.c_str()) + "\" in column " + bad);
    // An empty field means no glares; otherwise each '|'-separated entry must hold exactly six
    // numbers.
    if (!field("p_glares").empty()) {
        for (const std::string& g : split(field("p_glares"), '|')) {
            const std::vector<std::string> v = split(g, ';');
            Glare glare;
            if (v.size() != 6 || !toDouble(v[0], glare.x) || !toDouble(v[1], glare.y) ||
                !toDouble(v[2], glare.sigmaMajor) || !toDouble(v[3], glare.sigmaMinor) ||
                !toDouble(v[4], glare.angleDeg) || !toDouble(v[5], glare.strength))
                return fail("bad glare \"" + g + "\"");
            p.glares.push_back(glare);
        }
    }
    return out;
}

// A count of 0 still produces a truth.csv containing only the header.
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
    // Rows go to a temporary file that is renamed to truth.csv at the end; binary mode writes each
    // '\n' unchanged.
    std::ofstream csv(tmpPath, std::ios::binary | std::ios::trunc);
    if (!csv) return fail("cannot write " + tmpPath.string());
    csv << truthCsvHeader() << '\n';
    for (int i = 0; i < count; ++i) {
        SceneOptions o = options;
        // Each seed comes from the base seed and the index, so scene i is the same whatever count
        // is.
        o.seed = sceneSeed(options.seed, static_cast<std::uint64_t>(i));
        // Scenes 0, 3, 6 and so on get difficulty value 0, then 1 and 2 in turn.
        if (mixDifficulty) o.difficulty = static_cast<Difficulty>(i % 3);
        Scene scene;
        // If a scene cannot be made, the error names its index. Images written so far stay, and
        // truth.csv is not replaced.
        try {
            scene = makeScene(o);
        } catch (const std::exception& e) {
            return fail(std::string("scene ") + std::to_string(i) + ": " + e.what());
        }
        char name[32];
        // The index is zero-padded to six digits: i = 42 gives scene_000042.png.
        std::snprintf(name, sizeof name, "scene_%06d.png", i);
        const std::filesystem::path file = root / name;
        bool written = false;
        try {
            // imwrite can either throw or return false, and both cases fail.
            written = cv::imwrite(file.string(), scene.image);
        } catch (const cv::Exception& e) {
            return fail("cannot write " + file.string() + ": " + e.what());
        }
        if (!written) return fail("cannot write " + file.string());
        // The row is written only after its image is saved, so every row names a file that exists.
        csv << truthCsvRow(name, scene) << '\n';
    }
    // The stream is checked after close so that a failed final flush is also caught.
    csv.close();
    if (!csv) return fail("cannot write " + tmpPath.string());
    // The CSV appears only complete, so a reader never mistakes a cut-off set for a whole one.
    std::filesystem::rename(tmpPath, csvPath, ec);
    // If the rename fails, the temporary file stays under its .tmp name.
    if (ec) return fail("cannot move " + tmpPath.string() + " to " + csvPath.string() + ": " + ec.message());
    return true;
}

}  // namespace orvel::scenes
