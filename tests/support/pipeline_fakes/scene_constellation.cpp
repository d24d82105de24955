/*
 * Builds synthetic symbol scenes for pipeline tests and the matching outputs of ideal engines.
 * makeScene places a module matrix in the frame as a rotated quad, whose corners (top-left,
 * top-right, bottom-right, bottom-left in module order) are the state every other function reads.
 * drawScene paints that quad into a frame, and perfectDetection derives the angle detection
 * implied by its geometry. frontAffine runs the aligned-geometry helpers on a detection to get a
 * frame-to-crop affine. renderSceneHeatmap maps the quad through that affine and renders the
 * heatmap a constellation model would produce for the crop.
 */
#include "support/pipeline_fakes/scene_constellation.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "localizer/aligned/aligned_geometry.h"

namespace orvel::testsupport {

namespace {

// Applies a 2x3 affine: x' = a00 x + a01 y + a02 and y' = a10 x + a11 y + a12.
cv::Point2f apply(const cv::Matx<double, 2, 3>& a, cv::Point2f p) {
    return {float(a(0, 0) * p.x + a(0, 1) * p.y + a(0, 2)),
            float(a(1, 0) * p.x + a(1, 1) * p.y + a(1, 2))};
}

// Module (column, row) corners -> frame pixels through the outline.
cv::Matx33d moduleToFrame(const SymbolScene& s) {
    // Maps module corners (0,0), (cols,0), (cols,rows), (0,rows) onto frame_quad in that same
    // order, so the quad must keep that order.
    const float rows = float(s.matrix.size()), cols = float(s.matrix.front().size());
    const cv::Point2f src[4] = {{0, 0}, {cols, 0}, {cols, rows}, {0, rows}};
    return cv::Matx33d(cv::getPerspectiveTransform(src, s.frame_quad.data()));
}

}  // namespace

SymbolScene makeScene(ModuleMatrix matrix, cv::Point2f centre, double pitch, double angle) {
    SymbolScene s;
    // The matrix must be non-empty, since front() is read. The sizes are taken before the move
    // empties `matrix`.
    const double rows = double(matrix.size()), cols = double(matrix.front().size());
    s.matrix = std::move(matrix);
    const double c = std::cos(angle), sn = std::sin(angle);
    const cv::Point2d mod[4] = {{0, 0}, {cols, 0}, {cols, rows}, {0, rows}};
    for (int i = 0; i < 4; ++i) {
        // Each corner is offset from the symbol centre in pixels and then rotated by angle. For
        // example, a 10x10 matrix with pitch 4, angle 0 and centre (100,100) gets corner 0 at
        // (80,80) and corner 2 at (120,120).
        const double x = (mod[i].x - cols / 2) * pitch, y = (mod[i].y - rows / 2) * pitch;
        s.frame_quad[i] = {float(centre.x + x * c - y * sn), float(centre.y + x * sn + y * c)};
    }
    return s;
}

void drawScene(cv::Mat& frame, const SymbolScene& scene) {
    const cv::Matx33d h = moduleToFrame(scene);
    auto at = [&](double x, double y) {
        const cv::Vec3d v = h * cv::Vec3d(x, y, 1.0);
        // Coordinates are scaled by 16 to match the shift of 4 passed to fillConvexPoly, giving
        // sub-pixel accuracy; 12.5 px becomes 200.
        return cv::Point(int(std::lround(v[0] / v[2] * 16)), int(std::lround(v[1] / v[2] * 16)));
    };
    const int rows = int(scene.matrix.size()), cols = int(scene.matrix.front().size());
    // The quiet zone reaches one module beyond the symbol on each side. It is filled light (230)
    // first so that dark modules (20) are painted over it.
    const cv::Point quiet[4] = {at(-1, -1), at(cols + 1, -1), at(cols + 1, rows + 1), at(-1, rows + 1)};
    cv::fillConvexPoly(frame, quiet, 4, cv::Scalar::all(230), cv::LINE_AA, 4);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (!scene.matrix[r][c]) continue;
            const cv::Point cell[4] = {at(c, r), at(c + 1, r), at(c + 1, r + 1), at(c, r + 1)};
            cv::fillConvexPoly(frame, cell, 4, cv::Scalar::all(20), cv::LINE_AA, 4);
        }
}

yolo::AngleDetection perfectDetection(const SymbolScene& scene, float score) {
    yolo::AngleDetection d;
    d.score = score;
    // The symbol counts as rectangular whenever the row count differs from the column count.
    d.isRect = scene.matrix.size() != scene.matrix.front().size();
    const auto& q = scene.frame_quad;
    // The long axis runs along the matrix's rows (for the square: its top edge).
    const cv::Point2f e = q[1] - q[0];
    // The angle of the q0→q1 edge, later wrapped into the period. For example, a square whose top
    // edge points at 100° is reported at 10°.
    d.angle = std::atan2(double(e.y), double(e.x));
    // The detector reports a rectangle's axis in [-pi/2, pi/2] and a square's in [-pi/4, pi/4].
    const double period = d.isRect ? CV_PI : CV_PI / 2;
    while (d.angle > period / 2) d.angle -= period;
    while (d.angle < -period / 2) d.angle += period;
    // The detector's box is that of a code of length L and width aspect x L
    // round the symbol's centre (the rectangle's aspect is the detector's
    // convention, wider than the 8 x 32 modules themselves).
    const double L = cv::norm(e);
    // The box is taken as L long and r·L wide, with r from the aligned geometry for rectangles and
    // 1 for squares.
    const double r = d.isRect ? localizer::aligned::kRectAspect : 1.0;
    const double c = std::abs(std::cos(d.angle)), s = std::abs(std::sin(d.angle));
    // This is the axis-aligned extent of the rotated box. A square with L = 40 gives 40 x 40 at
    // angle 0 and about 56.6 x 56.6 at 45°.
    const double bw = L * (c + r * s), bh = L * (s + r * c);
    // The box centre is the mean of the four corners.
    const cv::Point2f mid = (q[0] + q[1] + q[2] + q[3]) * 0.25f;
    d.x1 = mid.x - bw / 2;
    d.y1 = mid.y - bh / 2;
    d.x2 = mid.x + bw / 2;
    d.y2 = mid.y + bh / 2;
    return d;
}

// Chains searchRegion, completeBox and alignedFrameMatrix. side is passed by reference to
// alignedFrameMatrix, and the mode and band values produced along the way are discarded.
cv::Matx<double, 2, 3> frontAffine(const yolo::AngleDetection& det, int frameWidth,
                                   int frameHeight, double regionFrac, int& side) {
    using namespace localizer::aligned;
    const Region region = searchRegion(frameWidth, frameHeight, regionFrac);
    std::string mode;
    const Box box = completeBox({det.x1, det.y1, det.x2, det.y2}, det.angle, det.isRect, region, mode);
    int band = 0;
    return cv::Matx<double, 2, 3>(alignedFrameMatrix(box, det.angle, det.isRect, side, band));
}

localizer::Heatmap renderSceneHeatmap(const SymbolScene& scene,
                                      const cv::Matx<double, 2, 3>& frameToCrop, int side,
                                      int fieldHeight, SynthSymbol* truth) {
    // A heatmap point p lies at crop pixel 2p.
    std::array<cv::Point2f, 4> cells;
    // Heatmap points are at half the crop's resolution, so crop coordinates are scaled by 0.5.
    for (int i = 0; i < 4; ++i) cells[i] = apply(frameToCrop, scene.frame_quad[i]) * 0.5f;
    const float cols = float(scene.matrix.front().size());

    SynthOptions o;
    o.map_size = side / 2;
    const cv::Point2f top = cells[1] - cells[0];
    // Pitch is in heatmap cells per module; a top edge of 40 cells over 20 columns gives 2.
    o.pitch = float(cv::norm(top)) / cols;
    o.rotation_deg = float(std::atan2(top.y, top.x) * 180.0 / CV_PI);
    const cv::Point2f centre = (cells[0] + cells[1] + cells[2] + cells[3]) * 0.25f;
    // The middle of an n-cell map is (n - 1) / 2, for example 37.5 when n is 76. centre_offset is
    // the symbol centre relative to that point.
    const float mid = (float(o.map_size) - 1.0f) * 0.5f;
    o.centre_offset = centre - cv::Point2f(mid, mid);
    o.noise = 0.0f;
    SynthSymbol s = renderSymbol(scene.matrix, o);

    // Only the field's rows of the square frame carry values.
    const int n = o.map_size;
    // The field fills fieldHeight rows centred in the square crop, which is half as many rows in
    // the heatmap. With side 360 and fieldHeight 152, first is 52 and last is 128, and every row
    // outside [52, 128) is zeroed.
    const int first = (side - fieldHeight) / 4, last = first + fieldHeight / 2;
    // The data is channel-major: row y of channel c starts at (c·n + y)·n.
    for (int c = 0; c < s.heatmap.channels; ++c)
        for (int y = 0; y < n; ++y)
            if (y < first || y >= last)
                std::fill_n(s.heatmap.data.begin() + (std::size_t(c) * n + y) * n, n, 0.0f);
    localizer::Heatmap h = s.heatmap;
    // h is copied before the move, and the truth receives the symbol with its heatmap already
    // masked.
    if (truth) *truth = std::move(s);
    return h;
}

}  // namespace orvel::testsupport
