/*
 * Tests mapAlignedResult, which moves a reader Result found in an aligned crop back into frame
 * coordinates, and detectorBoxRect, which clips a detector box to the frame. affineCases builds
 * frame-to-crop affines with alignedFrameMatrix and adds one hand-written shear. infoFor wraps a
 * case in an AlignedFrontInfo with a fixed 1280 x 720 frame, region, box and score. After mapping,
 * toCrop and toCropPx apply the forward affine again, so every mapped point must land back where
 * it started in the crop. A mismatch points at the mapping code, not at the test algebra.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "localizer/aligned/aligned_geometry.h"
#include "pipeline/detector_pipeline.h"

namespace orvel::pipeline {
namespace {

// Used below to check that non-finite box coordinates still give a clipped rectangle of at least 1
// x 1.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One frame-to-crop transform: affine takes frame pixels to crop pixels, and side is the crop's
// edge length in pixels, used to normalise crop coordinates.
struct AffineCase {
    const char* name;
    cv::Matx<double, 2, 3> affine;
    int side;
};

// Affines as the front makes them (rotation, scale, translation onto an S x S
// crop), plus a shear the front never makes, to keep the algebra honest.
std::vector<AffineCase> affineCases() {
    std::vector<AffineCase> out;
    // alignedFrameMatrix writes the crop side through its out-parameter, and the case keeps it
    // next to the matrix it belongs to.
    auto aligned = [&](const char* name, std::array<double, 4> box, double angle, bool rect) {
        int side = 0, band = 0;
        cv::Mat m = localizer::aligned::alignedFrameMatrix(box, angle, rect, side, band);
        out.push_back({name, cv::Matx<double, 2, 3>(m), side});
    };
    aligned("square, level", {100, 100, 176, 176}, 0.0, false);
    aligned("square, turned", {300, 180, 420, 300}, 0.6, false);
    aligned("rect, turned back", {200, 150, 520, 330}, -1.2, true);
    aligned("rect, steep", {600, 400, 700, 800}, 1.5, true);
    // A shear with a 152 px crop, outside what alignedFrameMatrix builds, so the mapping is tested
    // as a general affine inverse.
    out.push_back({"shear", cv::Matx<double, 2, 3>(1.7, 0.4, -90.0, -0.2, 2.1, -15.5), 152});
    return out;
}

// Every field except affine, crop_side and rect is fixed, so the expectations below can use
// literal values such as 1280, 720 and 0.77.
AlignedFrontInfo infoFor(const AffineCase& c, bool rect) {
    AlignedFrontInfo info;
    info.affine = c.affine;
    info.crop_side = c.side;
    info.frame_width = 1280;
    info.frame_height = 720;
    info.region = {192, 108, 896, 504};
    info.box = {300.2, 180.7, 420.1, 300.9};
    info.score = 0.77f;
    info.rect = rect;
    return info;
}

// Frame-normalised point back into crop-normalised coordinates.
cv::Point2d toCrop(const AlignedFrontInfo& info, cv::Point2f p) {
    const double x = double(p.x) * info.frame_width, y = double(p.y) * info.frame_height;
    const auto& A = info.affine;
    return {(A(0, 0) * x + A(0, 1) * y + A(0, 2)) / info.crop_side,
            (A(1, 0) * x + A(1, 1) * y + A(1, 2)) / info.crop_side};
}

// Same affine, but for the stage-trace quads, which hold pixels on both sides and so need no
// scaling.
cv::Point2d toCropPx(const AlignedFrontInfo& info, cv::Point2f p) {
    const auto& A = info.affine;
    return {A(0, 0) * p.x + A(0, 1) * p.y + A(0, 2), A(1, 0) * p.x + A(1, 1) * p.y + A(1, 2)};
}

// A crop-normalised quadrilateral inside the unit square, used as both the detection quad and the
// localizer quad.
const Quad2f kCropQuad{cv::Point2f(0.12f, 0.31f), {0.88f, 0.29f}, {0.91f, 0.72f}, {0.08f, 0.69f}};

TEST(MapAlignedResult, PointsMapToTheFrameAndBack) {
    for (const AffineCase& c : affineCases()) {
        SCOPED_TRACE(c.name);
        // info.rect is true only for the cases whose crop side is 360, so both class names are
        // exercised.
        const AlignedFrontInfo info = infoFor(c, c.side == 360);
        Result r;
        r.found = true;
        r.detection = std::make_unique<DetectionInfo>();
        r.detection->quad = std::make_unique<Quad2f>(kCropQuad);
        r.localizer = std::make_unique<LocalizerDebug>();
        // The last point lies outside the unit square, which checks that mapping keeps out-of-crop
        // points as they are.
        r.localizer->points = {cv::Point2f(0.5f, 0.5f), {0.0f, 0.0f}, {1.0f, 1.0f}, {-0.2f, 1.3f}};
        const auto cropPoints = r.localizer->points;
        r.localizer->quad = std::make_unique<Quad2f>(kCropQuad);
        r.localizer->has_quad = true;
        // A non-empty overlay, which the mapping is expected to empty.
        r.localizer->overlay = cv::Mat(10, 10, CV_8UC3);
        r.stage_trace = std::make_unique<StageTrace>();
        // Both success flags are set so that both trace quads should be mapped. The next test
        // leaves them false.
        r.stage_trace->registration_ok = true;
        r.stage_trace->relaxed_valid = true;
        const Quad2f px{cv::Point2f(10, 20), {140, 22}, {141, 130}, {12, 131}};
        r.stage_trace->reg_quad_px = px;
        r.stage_trace->relaxed_quad_px = px;

        mapAlignedResult(r, info);

        for (int i = 0; i < 4; ++i) {
            // Tolerance is 1e-4 in normalised units for crop-normalised quads and 1e-3 px for the
            // pixel quads below.
            const cv::Point2d back = toCrop(info, (*r.detection->quad)[i]);
            EXPECT_NEAR(back.x, kCropQuad[i].x, 1e-4);
            EXPECT_NEAR(back.y, kCropQuad[i].y, 1e-4);
            const cv::Point2d locBack = toCrop(info, (*r.localizer->quad)[i]);
            EXPECT_NEAR(locBack.x, kCropQuad[i].x, 1e-4);
            const cv::Point2d regBack = toCropPx(info, r.stage_trace->reg_quad_px[i]);
            EXPECT_NEAR(regBack.x, px[i].x, 1e-3);
            EXPECT_NEAR(regBack.y, px[i].y, 1e-3);
            const cv::Point2d relBack = toCropPx(info, r.stage_trace->relaxed_quad_px[i]);
            EXPECT_NEAR(relBack.y, px[i].y, 1e-3);
        }
        for (std::size_t i = 0; i < cropPoints.size(); ++i) {
            // Not clamped: points outside the crop stay outside.
            const cv::Point2d back = toCrop(info, r.localizer->points[i]);
            EXPECT_NEAR(back.x, cropPoints[i].x, 1e-4);
            EXPECT_NEAR(back.y, cropPoints[i].y, 1e-4);
        }
        // The integer quad is the detection quadrilateral reversed, in frame pixels.
        for (int i = 0; i < 4; ++i) {
            // Corner order is reversed: r.quad[0] comes from detection corner 3, scaled to 1280 x
            // 720 and truncated by int().
            const cv::Point2f& q = (*r.detection->quad)[3 - i];
            EXPECT_EQ(r.quad[i], cv::Point(int(double(q.x) * 1280), int(double(q.y) * 720)));
        }
        EXPECT_TRUE(r.localizer->overlay.empty());
        EXPECT_EQ(r.localizer->frame_width, 1280);
        // The localizer box is the detector box clipped to the frame by the same function tested
        // at the end.
        EXPECT_EQ(r.localizer->box, detectorBoxRect(info.box, 1280, 720));
        EXPECT_FLOAT_EQ(r.localizer->confidence, 0.77f);
        EXPECT_EQ(r.localizer->class_name, info.rect ? "dm_rect" : "dm_square");
        EXPECT_EQ(r.detection->class_name, info.rect ? "dm_rect" : "dm_square");
        EXPECT_EQ(r.detection->region, info.region);
        EXPECT_EQ(r.detection->frame_height, 720);
        EXPECT_TRUE(r.stage_trace->detector_ran);
        // The class index is 0 for the rectangle and 1 for the square.
        EXPECT_EQ(r.stage_trace->detector_class, info.rect ? 0 : 1);
    }
}

TEST(MapAlignedResult, FoundWithoutDetectionMapsTheIntegerQuadAsCropPixels) {
    // Uses the "square, turned" case.
    const AffineCase c = affineCases()[1];
    const AlignedFrontInfo info = infoFor(c, false);
    Result r;
    r.found = true;
    // With no detection, r.quad is read as crop pixels and mapped through the inverse affine, each
    // coordinate truncated by int().
    r.quad = {cv::Point(10, 10), {100, 12}, {101, 140}, {9, 141}};
    const auto before = r.quad;
    mapAlignedResult(r, info);
    cv::Matx<double, 2, 3> M;
    // invertAffineTransform gives the crop-to-frame matrix used to work out the expected corners.
    cv::invertAffineTransform(info.affine, M);
    for (int i = 0; i < 4; ++i) {
        const double x = M(0, 0) * before[i].x + M(0, 1) * before[i].y + M(0, 2);
        const double y = M(1, 0) * before[i].x + M(1, 1) * before[i].y + M(1, 2);
        EXPECT_EQ(r.quad[i], cv::Point(int(x), int(y)));
    }
    // The mapping must not create a detection where none existed.
    EXPECT_FALSE(r.detection);
}

TEST(MapAlignedResult, TraceQuadsMoveOnlyWhenTheirStageSucceeded) {
    // The stage-trace flags keep their defaults here, so neither trace quad may move.
    const AlignedFrontInfo info = infoFor(affineCases()[2], true);
    Result r;
    r.stage_trace = std::make_unique<StageTrace>();
    const Quad2f px{cv::Point2f(10, 20), {140, 22}, {141, 130}, {12, 131}};
    r.stage_trace->reg_quad_px = px;
    r.stage_trace->relaxed_quad_px = px;
    // found keeps its default here, and the last assertion expects the quad to stay unmapped.
    Result notFound;
    notFound.quad = {cv::Point(1, 2), {3, 4}, {5, 6}, {7, 8}};
    mapAlignedResult(r, info);
    mapAlignedResult(notFound, info);
    EXPECT_EQ(r.stage_trace->reg_quad_px, px);
    EXPECT_EQ(r.stage_trace->relaxed_quad_px, px);
    // The detector score is copied from info even when no stage succeeded.
    EXPECT_FLOAT_EQ(r.stage_trace->detector_score, 0.77f);
    EXPECT_EQ(notFound.quad[3], cv::Point(7, 8));  // nothing found: left as it was
}

// As the cases show, the origin is rounded down and clamped to the frame, and the far edge is
// rounded up and clamped. Width and height are at least 1, a NaN origin gives 0, and a NaN far
// edge gives size 1. Example "inside": floor(10.2) = 10 and ceil(50.1) = 51 give width 41, while
// 20 and 60 give height 40.
TEST(DetectorBoxRect, Edges) {
    struct Case {
        const char* name;
        std::array<double, 4> box;
        cv::Rect expected;
    };
    const Case cases[] = {
        {"inside", {10.2, 20.7, 50.1, 60.0}, {10, 20, 41, 40}},
        {"negative origin", {-15.0, -0.5, 30.0, 40.0}, {0, 0, 30, 40}},
        {"past the far edges", {600.0, 400.0, 700.0, 500.0}, {600, 400, 40, 80}},
        {"past the frame", {700.0, 500.0, 800.0, 600.0}, {639, 479, 1, 1}},
        {"empty box", {100.0, 100.0, 100.0, 100.0}, {100, 100, 1, 1}},
        {"inverted box", {100.0, 100.0, 50.0, 80.0}, {100, 100, 1, 1}},
        {"NaN everywhere", {kNaN, kNaN, kNaN, kNaN}, {0, 0, 1, 1}},
        {"NaN far edge", {10.0, 10.0, kNaN, 30.0}, {10, 10, 1, 20}},
        {"huge", {-1e300, -1e300, 1e300, 1e300}, {0, 0, 640, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detectorBoxRect(c.box, 640, 480), c.expected);
    }
}

}  // namespace
}  // namespace orvel::pipeline
