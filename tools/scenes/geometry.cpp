// Placement of the symbol in the frame and the truth derived from it.
#include "scenes/scene.h"

#include "support/dmtx/dmtx_encoder.h"

#include <cmath>
#include <stdexcept>

namespace orvel::scenes {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Homogeneous divide by w, needed once tilt makes the bottom row non-trivial.
cv::Point2d apply(const cv::Matx33d& h, double u, double v) {
    const double x = h(0, 0) * u + h(0, 1) * v + h(0, 2);
    const double y = h(1, 0) * u + h(1, 1) * v + h(1, 2);
    const double w = h(2, 0) * u + h(2, 1) * v + h(2, 2);
    return {x / w, y / w};
}

int moduleRows(Symbol s) { return s == Symbol::Square14 ? 14 : 8; }
int moduleCols(Symbol s) { return s == Symbol::Square14 ? 14 : 32; }

// Exactly 16 ASCII digits; anything else is rejected.
bool isUin(const std::string& s) {
    if (s.size() != 16) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// One quarter turn clockwise on screen: what was the left column becomes the top row.
ModuleMatrix turnClockwise(const ModuleMatrix& m) {
    // Rows and cols swap, e.g. 8 x 32 becomes 32 x 8; out[0][0] takes m[rows - 1][0], the
    // bottom-left module. An empty matrix gives an empty result.
    const size_t rows = m.size(), cols = rows ? m[0].size() : 0;
    ModuleMatrix out(cols, std::vector<bool>(rows));
    for (size_t r = 0; r < cols; ++r)
        for (size_t c = 0; c < rows; ++c) out[r][c] = m[rows - 1 - c][r];
    return out;
}

}  // namespace

cv::Matx33d moduleToFrame(const SceneParams& p) {
    // toPlane sends the grid centre (cols/2, rows/2) to the origin, so turn and tilt pivot about
    // it.
    const double rows = moduleRows(p.symbol), cols = moduleCols(p.symbol);
    // Module space to the symbol plane, in pixels, centred on the symbol.
    const cv::Matx33d toPlane(p.pitchPx, 0, -0.5 * cols * p.pitchPx,
                              0, p.pitchPx, -0.5 * rows * p.pitchPx,
                              0, 0, 1);
    const double a = p.angleDeg * kPi / 180.0;
    const cv::Matx33d turn(std::cos(a), -std::sin(a), 0,
                           std::sin(a), std::cos(a), 0,
                           0, 0, 1);
    // Tilt the plane (about y, then about x) and look at it through a pinhole
    // at distance f: the symbol centre keeps its scale, the far side shrinks.
    const double tx = p.tiltXDeg * kPi / 180.0, ty = p.tiltYDeg * kPi / 180.0;
    const cv::Matx33d rotY(std::cos(ty), 0, std::sin(ty),
                           0, 1, 0,
                           -std::sin(ty), 0, std::cos(ty));
    const cv::Matx33d rotX(1, 0, 0,
                           0, std::cos(tx), -std::sin(tx),
                           0, std::sin(tx), std::cos(tx));
    const cv::Matx33d r = rotX * rotY;
    const double f = p.focalPx;
    const cv::Matx33d project(f * r(0, 0), f * r(0, 1), 0,
                              f * r(1, 0), f * r(1, 1), 0,
                              r(2, 0), r(2, 1), f);
    const cv::Matx33d shift(1, 0, p.centerX,
                            0, 1, p.centerY,
                            0, 0, 1);
    // Applied right to left. The grid centre becomes (0, 0, 1), then (0, 0, f), then (centerX,
    // centerY, f), so it always lands on (centerX, centerY).
    cv::Matx33d h = shift * project * turn * toPlane;
    // Scaling a homography does not change the mapping; it only sets h(2,2) = 1.
    return h * (1.0 / h(2, 2));
}

SceneTruth computeTruth(const SceneParams& p) {
    if (!isUin(p.uin)) throw std::invalid_argument("scenes: UIN must be 16 digits, got \"" + p.uin + "\"");
    if (!(p.pitchPx > 0) || !(p.focalPx > 0))
        throw std::invalid_argument("scenes: module pitch and focal length must be positive");
    // The bound keeps the pinhole's w positive over the symbol.
    if (std::abs(p.tiltXDeg) >= 60 || std::abs(p.tiltYDeg) >= 60)
        throw std::invalid_argument("scenes: tilt must stay below 60 degrees");
    SceneTruth t;
    t.uin = p.uin;
    t.symbol = p.symbol;
    t.rows = moduleRows(p.symbol);
    t.cols = moduleCols(p.symbol);
    auto m = testsupport::encodeDataMatrix(
        p.uin, p.symbol == Symbol::Square14 ? testsupport::SymbolSize::Square14
                                            : testsupport::SymbolSize::Rect8x32);
    // An empty encoder result is turned into an exception rather than an empty matrix.
    if (!m) throw std::invalid_argument("scenes: the encoder refused UIN " + p.uin);
    t.matrix = std::move(*m);
    t.moduleToFrame = moduleToFrame(p);
    const double rows = t.rows, cols = t.cols;
    t.symbolCorners = {apply(t.moduleToFrame, 0, 0), apply(t.moduleToFrame, cols, 0),
                       apply(t.moduleToFrame, cols, rows), apply(t.moduleToFrame, 0, rows)};
    const auto& c = t.symbolCorners;
    // Pitch is measured from the projected corners, averaging opposite edges; without tilt it
    // equals p.pitchPx.
    const double along = (cv::norm(c[1] - c[0]) + cv::norm(c[2] - c[3])) / (2 * cols);
    const double across = (cv::norm(c[3] - c[0]) + cv::norm(c[2] - c[1])) / (2 * rows);
    t.pitchPx = 0.5 * (along + across);
    // Vector from the midpoint of the left edge to that of the right edge: the column (long) axis.
    const cv::Point2d axis = 0.5 * (c[1] + c[2]) - 0.5 * (c[0] + c[3]);
    double angle = std::atan2(axis.y, axis.x) * 180.0 / kPi;
    if (angle < 0) angle += 360.0;
    if (angle >= 360.0) angle -= 360.0;
    t.angleDeg = angle;
    // The % 4 handles rounding up to 4, e.g. 350° gives lround(3.89) = 4, hence 0, while 300°
    // gives 3.
    t.quarterTurns = static_cast<int>(std::lround(angle / 90.0)) % 4;
    // quad[i] = c[(i - q) mod 4], e.g. with q = 1 quad[0] = c[3].
    for (int i = 0; i < 4; ++i) t.quad[i] = c[(i - t.quarterTurns + 4) % 4];
    // lCorner always indexes the same physical corner c[3], (0, rows): column 0 and the last row,
    // where the finder's L meets.
    t.lCorner = (3 + t.quarterTurns) % 4;
    t.polarity = p.polarity;
    return t;
}

// Turns the matrix clockwise quarterTurns times so its rows and columns follow quad's corner
// order.
ModuleMatrix matrixInQuadOrder(const SceneTruth& truth) {
    ModuleMatrix m = truth.matrix;
    for (int i = 0; i < truth.quarterTurns; ++i) m = turnClockwise(m);
    return m;
}

}  // namespace orvel::scenes
