// The scene generator's ground truth must match what it draws, or every
// relaxed-decoder test built on it proves nothing.
#include <gtest/gtest.h>

#include "support/rect_scene/rect_scene.h"

namespace orvel::testsupport {
namespace {

// Channel planes lie one after another in the heatmap data, so channel c starts at c·height·width
// floats and spans height·width of them. The frame point p is sampled in that plane through the
// crop box.
double heat(const RectScene& s, int channel, cv::Point2d p) {
    auto plane = std::span<const float>(s.heatmap.data)
                     .subspan(static_cast<size_t>(channel) * s.heatmap.height * s.heatmap.width,
                              static_cast<size_t>(s.heatmap.height) * s.heatmap.width);
    return localizer::rect_relaxed_f::bilinearSampleHalfCell(plane, s.heatmap.height,
                                                             s.heatmap.width, p, s.box);
}

TEST(RectScene, GroundTruthMatchesTheDrawing) {
    for (auto orientation : {RectOrientation::Upright, RectOrientation::HalfTurn}) {
        RectSceneOptions o;
        o.orientation = orientation;
        o.rotationDeg = 20.0;
        o.pitch = 10.0;
        RectScene s = makeRectScene(o);
        ASSERT_EQ(s.frame.type(), CV_8UC3);
        // Upright scenes flip rows only; half-turn scenes do not.
        EXPECT_EQ(s.flipRowsOnly, orientation == RectOrientation::Upright);
        EXPECT_EQ(s.box.w / s.box.hw, 2.0);
        EXPECT_EQ(s.heatmap.channels, 3);
        for (int r = 0; r < 8; ++r)
            for (int k = 0; k < 32; ++k) {
                // Grid row r counts up from the finder row while matrix row 7 - r counts down.
                // Columns keep their index when only rows flip and are mirrored otherwise. For
                // example, r = 0, k = 0 reads matrix[7][0] upright and matrix[7][31] after a half
                // turn.
                int row = 7 - r, col = s.flipRowsOnly ? k : 31 - k;
                bool dark = s.matrix[row][col];
                cv::Point2d p = s.grid[r][k];
                // The frame pixel nearest the module centre counts as dark when its third byte is
                // below 120, and the heatmap counts it as dark above 0.5. Both must agree with the
                // matrix.
                cv::Vec3b px = s.frame.at<cv::Vec3b>(cvRound(p.y), cvRound(p.x));
                EXPECT_EQ(px[2] < 120, dark) << r << "," << k;
                EXPECT_EQ(heat(s, 0, p) > 0.5, dark) << r << "," << k;
                if (r == 0) {
                    EXPECT_TRUE(dark) << "finder row, column " << k;
                }
                if (k == s.solidColumn) {
                    EXPECT_TRUE(dark) << "solid column, row " << r;
                }
                // The alternating column sits beside the solid column, on the side set by the
                // orientation. It is dark on even rows, starting with the finder row.
                int alternating = s.solidColumn + (s.flipRowsOnly ? -1 : 1);
                if (k == alternating) {
                    EXPECT_EQ(dark, r % 2 == 0) << "alternating column, row " << r;
                }
            }
        // 32 finder-row peaks and 7 more up the finder column.
        EXPECT_EQ(s.ch1Peaks.size(), 39u);
        // The seed's row direction steps from the finder row up the symbol.
        double a = s.rowAngleDeg * CV_PI / 180.0;
        // A one-row step along column 5 must equal the pitch of 10 along rowAngleDeg.
        cv::Point2d step = s.grid[1][5] - s.grid[0][5];
        EXPECT_NEAR(step.x, 10.0 * std::cos(a), 1e-9);
        EXPECT_NEAR(step.y, 10.0 * std::sin(a), 1e-9);
    }
}

// Sixty characters do not fit the symbol.
TEST(RectScene, TextThatDoesNotFitIsRefused) {
    RectSceneOptions o;
    o.text = std::string(60, '7');
    EXPECT_THROW(makeRectScene(o), std::invalid_argument);
}

}  // namespace
}  // namespace orvel::testsupport
