#pragma once
// Synthetic microscope scenes: frames of a marked jewellery surface as a USB
// microscope sees them, together with the exact truth of the Data Matrix
// symbol drawn into them. Training data, read-rate evaluation and tests are
// built on these frames.
//
// Include as "scenes/scene.h" (the orvel::scenes target puts tools/ on its
// public include path). The symbol comes from the independent test encoder
// (libdmtx, orvel::test_dmtx), never from our own placement tables.
//
// Contents
//   1. Enumerations: Difficulty, Symbol, ModuleStyle, Polarity, Surface
//   2. SceneParams: every value the renderer uses (plain, editable record)
//   3. SceneTruth: what a reader should find in the frame
//   4. SceneOptions: what sampleParams may draw, with optional overrides
//   5. Free functions: sampling, rendering, geometry helpers, truth CSV,
//      writing a folder of scenes
//
// Geometry conventions
// - Frame coordinates are OpenCV's: pixel (x, y) has its centre at (x, y),
//   x to the right, y downwards. "Clockwise" means clockwise on screen.
// - Module space: u runs along the columns, v along the rows of the module
//   matrix; the symbol (quiet zone excluded) covers [0, cols] x [0, rows] and
//   module (r, c) has its centre at (c + 0.5, r + 0.5).
//   SceneTruth::moduleToFrame maps module space to frame coordinates.
// - The module matrix is the encoder's: row 0 at the top, column 0 at the
//   left, true = a module of the symbol's dark colour in the ISO/IEC 16022
//   sense (the solid finder L runs along column 0 and the last row, so the
//   finder corner is matrix corner 3). Polarity says how true modules look:
//   darker than the surface (DarkOnLight) or lighter (LightOnDark).
// - SceneTruth::symbolCorners are the symbol's outer corners in MATRIX order:
//   [0] = (u, v) = (0, 0), the row-0/column-0 corner; [1] = (cols, 0);
//   [2] = (cols, rows); [3] = (0, rows), the finder corner.
// - SceneTruth::quad holds the same four points in FRAME order, as the
//   image utilities and the localizer order quads (top-left, top-right,
//   bottom-right, bottom-left): quad[0] is the corner that becomes the
//   top-left one when the symbol is turned back by its nearest quarter turn,
//   the others follow clockwise. quad[i] = symbolCorners[(i - quarterTurns)
//   mod 4]; lCorner = index in quad of the finder corner = (3 + quarterTurns)
//   mod 4. Edges quad[0]-quad[1] and quad[3]-quad[2] run along the rows of
//   matrixInQuadOrder(truth).
// - SceneTruth::angleDeg is the direction of the symbol's column axis
//   (from the middle of edge 0-3 to the middle of edge 1-2) in degrees
//   clockwise from +x, in [0, 360); quarterTurns = round(angleDeg / 90) mod 4.
//
// Determinism: sampleParams draws every value from SceneOptions::seed with
// this module's own generator (not std:: distributions, whose results differ
// between standard libraries), so the parameters and the truth agree between
// platforms up to the rounding of the maths library. renderScene is a pure
// function of its SceneParams (its noise, texture, scratch and banding streams
// are derived from SceneParams::seed): the same parameters give the same bytes
// with the same OpenCV build, whatever OpenCV's thread count. Every function
// here is safe to call from several threads at once.
//
// Typical use (a data tool):
//   SceneOptions o;  o.seed = sceneSeed(base, i);  o.difficulty = Difficulty::Medium;
//   Scene s = makeScene(o);               // s.image, s.truth, s.params
//   // s.truth.quad + s.truth.lCorner: what the localizer should find;
//   // matrixInQuadOrder(s.truth): what an upright warp of s.truth.quad shows.
// To vary one thing, edit the sampled SceneParams and call renderScene.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orvel::scenes {

// ---------------------------------------------------------------- 1. enums

// Parameter ranges of sampleParams; evaluations report read rates per level.
enum class Difficulty { Easy, Medium, Hard };
// The two symbol sizes the scanner reads.
enum class Symbol { Square14, Rect8x32 };
// Laser-marked square modules or dot-peened round ones.
enum class ModuleStyle { Square, Round };
// How the matrix's true (dark) modules look against the surface.
enum class Polarity { DarkOnLight, LightOnDark };
// Brushed (long streaks in one direction) or textured (blasted, cast) metal.
enum class Surface { Brushed, Textured };

using ModuleMatrix = std::vector<std::vector<bool>>;  // [row][col], true = dark

// A specular highlight: an additive elliptical Gaussian.
struct Glare {
    double x = 0, y = 0;          // centre, frame pixels
    double sigmaMajor = 0;        // pixels
    double sigmaMinor = 0;        // pixels
    double angleDeg = 0;          // direction of the major axis
    double strength = 0;          // peak added to the 0..1 luminance
};

// ---------------------------------------------------------- 2. parameters

struct SceneParams {
    std::uint64_t seed = 0;       // root of every random stream the renderer draws
    Difficulty difficulty = Difficulty::Medium;  // the preset the values came from
    int width = 1280, height = 720;
    bool colour = true;           // BGR CV_8UC3 when true, CV_8UC1 otherwise

    // Symbol and its placement.
    Symbol symbol = Symbol::Square14;
    std::string uin;              // 16 digits
    double centerX = 640, centerY = 360;  // frame position of the symbol centre
    double pitchPx = 10;          // module pitch in the symbol plane
    double angleDeg = 0;          // in-plane turn, clockwise
    double tiltXDeg = 0;          // plane tilt about the frame's x axis (after the turn)
    double tiltYDeg = 0;          // plane tilt about the frame's y axis
    double focalPx = 2000;        // pinhole focal length that turns the tilt into perspective

    // Marking.
    ModuleStyle moduleStyle = ModuleStyle::Square;
    double moduleFill = 1.0;      // square side, or dot diameter, as a fraction of the pitch
    double dotJitter = 0;         // round modules: largest centre offset, in modules
    double moduleVariation = 0;   // per-module spread of the mark's depth (0..1)
    double dotShading = 0;        // round modules: crater shading amplitude (0..1)
    double dotLightDeg = 0;       // round modules: direction the crater light comes from
    Polarity polarity = Polarity::DarkOnLight;
    double contrast = 0.5;        // mark depth: fraction of the way to black (or white)

    // Surface.
    Surface surface = Surface::Brushed;
    double baseLevel = 0.6;       // mean surface luminance, 0..1
    double textureStrength = 0.05;  // relative amplitude of the metal texture
    double textureScalePx = 2;    // grain width (brushed) or finest octave (textured)
    double brushAngleDeg = 0;     // direction of the brush streaks
    double gradientX = 0;         // relative brightness change across the frame width
    double gradientY = 0;         // ... and height
    double vignette = 0;          // relative darkening at the frame corners
    double rippleAmplitude = 0;   // broad shading of a curved surface (relative)
    double ripplePeriodPx = 400;
    double rippleAngleDeg = 0;
    double ripplePhase = 0;       // radians
    std::array<double, 3> tint = {1, 1, 1};  // B, G, R gains of the metal colour
    std::vector<Glare> glares;
    int scratchCount = 0;         // scratch geometry comes from the seed
    double scratchStrength = 0;   // largest scratch amplitude (relative)

    // Camera.
    double blurSigmaPx = 0;       // Gaussian defocus
    double noiseSigma = 0;        // sensor noise floor, 0..1 units
    double shotNoise = 0;         // extra noise that grows with sqrt(luminance)
    int jpegQuality = 0;          // 1..100; 0 = no JPEG round trip
    double bandingAmplitude = 0;  // horizontal banding: relative row brightness swing
    double bandingPeriodPx = 60;  // rows per band cycle
    double bandingPhase = 0;      // radians
};

// ----------------------------------------------------------------- 3. truth

struct SceneTruth {
    std::string uin;
    Symbol symbol = Symbol::Square14;
    int rows = 0, cols = 0;
    ModuleMatrix matrix;                         // encoder order, see the conventions
    std::array<cv::Point2d, 4> symbolCorners{};  // matrix order
    std::array<cv::Point2d, 4> quad{};           // frame order
    int lCorner = 3;                             // index in quad of the finder corner
    cv::Matx33d moduleToFrame = cv::Matx33d::eye();
    double pitchPx = 0;                          // mean module pitch along the four edges
    double angleDeg = 0;                         // column axis direction, [0, 360)
    int quarterTurns = 0;                        // round(angleDeg / 90) mod 4
    Polarity polarity = Polarity::DarkOnLight;
};

struct Scene {
    cv::Mat image;  // width x height, CV_8UC3 (BGR) or CV_8UC1
    SceneTruth truth;
    SceneParams params;
};

// --------------------------------------------------------------- 4. options

// What sampleParams draws. Every unset override is drawn from the seed;
// a set override replaces the drawn value without shifting the other draws.
struct SceneOptions {
    std::uint64_t seed = 1;
    Difficulty difficulty = Difficulty::Medium;
    std::optional<cv::Size> frameSize;        // 640 x 480 or 1280 x 720 drawn otherwise
    std::optional<bool> colour;
    std::optional<Symbol> symbol;
    std::optional<ModuleStyle> moduleStyle;
    std::optional<Polarity> polarity;
    std::optional<Surface> surface;
    std::optional<std::string> uin;           // a random 16-digit UIN otherwise
    // Place the symbol with its quiet zone inside the centred region of this
    // fraction of the frame (the scanner's search region; the operator aims
    // the item there); anywhere in the frame otherwise. A symbol too large for
    // the region is centred in it.
    std::optional<double> regionFrac;
    // Draw past the preset where frames of other makings differ from ours: the
    // symbol's long side up to the whole search region (or frame), square and
    // round modules from wide gaps to none, both polarities alike, and blur,
    // noise, JPEG and uneven light over the span of all three presets. The
    // preset keeps contrast, texture, glare and scratches. The extra values
    // come from a stream of their own, so the preset's draws stay as they are.
    bool widened = false;
};

// ------------------------------------------------------------ 5. functions

// Draws every parameter of a scene from the options' seed and difficulty.
SceneParams sampleParams(const SceneOptions& options);

// Renders the frame and its truth; throws std::invalid_argument ("scenes: ...")
// for parameters it cannot honour (bad frame size, UIN the encoder refuses).
Scene renderScene(const SceneParams& params);

// sampleParams followed by renderScene.
Scene makeScene(const SceneOptions& options);

// The truth of a parameter set without rendering pixels (same numbers as renderScene).
SceneTruth computeTruth(const SceneParams& params);

// Homography from module space to frame coordinates for the given placement.
cv::Matx33d moduleToFrame(const SceneParams& params);

// The matrix turned by the truth's quarter turns: row 0 runs from quad[0] to
// quad[1], column 0 from quad[0] to quad[3] (what an upright warp of quad shows).
ModuleMatrix matrixInQuadOrder(const SceneTruth& truth);

// Seed of scene `index` of a set started from `baseSeed` (well mixed, so sets
// with neighbouring base seeds share no scenes).
std::uint64_t sceneSeed(std::uint64_t baseSeed, std::uint64_t index);

// Names used on the command line and in the truth CSV ("easy", "square14",
// "round", "dark_on_light", "brushed", ...), and their parsers (nullopt when unknown).
std::string toString(Difficulty d);
std::string toString(Symbol s);
std::string toString(ModuleStyle s);
std::string toString(Polarity p);
std::string toString(Surface s);
std::optional<Difficulty> parseDifficulty(const std::string& s);
std::optional<Symbol> parseSymbol(const std::string& s);

// Truth CSV: one header line and one line per scene (no line breaks inside),
// with every SceneParams value and the truth. The matrix column holds the rows
// top to bottom separated by '/', '#' dark and '.' light.
std::string truthCsvHeader();
std::string truthCsvRow(const std::string& fileName, const Scene& scene);

// One row of the truth CSV back to the file name and the parameters it was
// rendered from: renderScene(*params) gives the same bytes and truth again.
// nullopt, with the reason in `error`, for a row that is not such a line.
struct CsvScene {
    std::string fileName;
    SceneParams params;
};
std::optional<CsvScene> parseTruthCsvRow(const std::string& row, std::string* error);

// Writes `count` scenes of options (seed replaced by sceneSeed(options.seed, i))
// as "scene_000000.png" ... into `dir` (created when missing) and their truth
// as "truth.csv". With `mixDifficulty` scene i gets difficulty i mod 3
// (easy, medium, hard). Returns false with a message in `error` on failure.
bool writeSceneSet(const std::string& dir, const SceneOptions& options, int count,
                   bool mixDifficulty, std::string* error);

}  // namespace orvel::scenes
