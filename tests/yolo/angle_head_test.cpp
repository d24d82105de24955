// Pre- and post-processing of the angle detector, without a network.
#include "yolo/angle_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace ah = orvel::yolo::angle_head;

namespace {

// The network input is a square of kSide pixels per colour plane. kPlane is the number of floats
// in one plane, and the buffer holds the three planes back to back.
constexpr int kSide = 256;
constexpr std::size_t kPlane = std::size_t(kSide) * kSide;

// Reads one value from the planar buffer. The plane index selects R, G or B (0, 1, 2), and the
// values inside a plane are row-major. For example, plane 1, row 2, column 3 sits at 65536 + 2 *
// 256 + 3 = 66051.
float at(const std::vector<float>& buf, int plane, int row, int col) {
    return buf[plane * kPlane + std::size_t(row) * kSide + col];
}

// ------------------------------------------------------------------ preprocess

struct LetterboxCase {
    // Each case gives a frame size and the fraction of it to search, then the letterbox that
    // preprocess must return: the scale, the resized size, the padding and where the search region
    // starts in the frame.
    const char* name;
    int frameW, frameH;
    // For "720p at 0.4", the region is 512 x 288 at ((1280 - 512) / 2, (720 - 288) / 2) = (384,
    // 216). Its scale is 256 / 512 = 0.5, so the resized height is 144 and padY is (256 - 144) / 2
    // = 56.
    double frac;
    double scale;
    int nw, nh;  // the resized region
    // The padding is half the leftover and may fall on a half pixel. For "scaled height 255", 996
    // * 0.256 = 254.976 rounds to 255, so padY is 0.5 while the image still starts at row 0.
    double padX, padY;
    int originX, originY;
};

// The whole 256 x 256 buffer is checked, pixel by pixel. Pixels inside the resized region must
// carry the frame colour over 255 in red, green, blue order, and every other pixel the grey 114 /
// 255. In "height 2.5", 5 * 0.5 = 2.5 rounds to 2, which leaves padY = (256 - 2) / 2 = 127.
TEST(AngleHeadPreprocess, LetterboxScalePaddingAndTiesToEven) {
    const LetterboxCase cases[] = {
        {"400 x 200 region", 400, 200, 1.0, 0.64, 256, 128, 0, 64, 0, 0},
        {"scaled height 255", 1000, 996, 1.0, 0.256, 256, 255, 0, 0.5, 0, 0},
        {"720p at 0.4", 1280, 720, 0.4, 0.5, 256, 144, 0, 56, 384, 216},
        // 2.5 rounds to 2, 1.5 to 2, 3.5 to 4 (ties to even).
        {"height 2.5", 512, 5, 1.0, 0.5, 256, 2, 0, 127, 0, 0},
        {"height 1.5", 512, 3, 1.0, 0.5, 256, 2, 0, 127, 0, 0},
        {"height 3.5", 512, 7, 1.0, 0.5, 256, 4, 0, 126, 0, 0},
        {"width 2.5", 5, 512, 1.0, 0.5, 2, 256, 127, 0, 0, 0},
    };
    // The frame colour is given in BGR, so plane 0 (red) must read 30 and plane 2 (blue) 10.
    const cv::Scalar bgr(10, 20, 30);
    const float pad = 114.0f / 255.0f;
    for (const auto& c : cases) {
        cv::Mat frame(c.frameH, c.frameW, CV_8UC3, bgr);
        std::vector<float> buf(7, 1.0f);  // any size on entry
        const ah::Letterbox lb = ah::preprocess(frame, c.frac, buf);
        EXPECT_DOUBLE_EQ(lb.scale, c.scale) << c.name;
        EXPECT_EQ(lb.padX, c.padX) << c.name;
        EXPECT_EQ(lb.padY, c.padY) << c.name;
        EXPECT_EQ(lb.originX, c.originX) << c.name;
        EXPECT_EQ(lb.originY, c.originY) << c.name;
        // The size is asserted before the pixel loop so that at() never reads past the end of a
        // buffer left at its entry size of 7.
        ASSERT_EQ(buf.size(), ah::kInputSize) << c.name;

        // The image occupies columns [left, left + nw) and rows [top, top + nh), integer division.
        const int left = (kSide - c.nw) / 2, top = (kSide - c.nh) / 2;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                // For "400 x 200 region", nh is 128 and top is (256 - 128) / 2 = 64, so rows 64 to
                // 191 hold the image and the rest is padding.
                const bool inside = x >= left && x < left + c.nw && y >= top && y < top + c.nh;
                // A uniform frame leaves no blending at the edges of the resized region, so exact
                // float equality is expected.
                ASSERT_EQ(at(buf, 0, y, x), inside ? 30.0f / 255.0f : pad) << c.name << " R y" << y << " x" << x;
                ASSERT_EQ(at(buf, 1, y, x), inside ? 20.0f / 255.0f : pad) << c.name << " G y" << y << " x" << x;
                ASSERT_EQ(at(buf, 2, y, x), inside ? 10.0f / 255.0f : pad) << c.name << " B y" << y << " x" << x;
            }
    }
}

// With fraction 1.0 the region is the whole 256 x 256 frame at scale 1 with no padding, so each
// pixel keeps its row and column. BGR (1, 2, 3) at the top right must come out as R 3, G 2, B 1.
TEST(AngleHeadPreprocess, PlanesAreRedGreenBlueRowMajor) {
    // Distinct colours at the four corners of a 256 x 256 region map one to one.
    cv::Mat frame(256, 256, CV_8UC3, cv::Scalar(0, 0, 0));
    frame.at<cv::Vec3b>(0, 255) = {1, 2, 3};    // top right
    frame.at<cv::Vec3b>(255, 0) = {4, 5, 6};    // bottom left
    std::vector<float> buf;
    ah::preprocess(frame, 1.0, buf);
    EXPECT_EQ(at(buf, 0, 0, 255), 3.0f / 255.0f);
    EXPECT_EQ(at(buf, 1, 0, 255), 2.0f / 255.0f);
    EXPECT_EQ(at(buf, 2, 0, 255), 1.0f / 255.0f);
    EXPECT_EQ(at(buf, 0, 255, 0), 6.0f / 255.0f);
    EXPECT_EQ(at(buf, 2, 255, 0), 4.0f / 255.0f);
    // The neighbour of a set pixel stays 0, which shows no colour spreads at scale 1.
    EXPECT_EQ(at(buf, 0, 255, 1), 0.0f);
}

// An empty Mat, and a 1 x 1 frame searched at fraction 0.5, must both raise a runtime_error
// carrying this text. Frames that are not 8-bit with three channels raise cv::Exception instead.
TEST(AngleHeadPreprocess, RefusesAnEmptyRegionAndForeignFrameTypes) {
    std::vector<float> buf;
    for (const cv::Mat& frame : {cv::Mat(), cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0))}) {
        try {
            ah::preprocess(frame, 0.5, buf);
            // Reaching this line means preprocess returned, and that is wrong for both inputs.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The text is searched for rather than compared, so the message may carry more after
            // it.
            EXPECT_NE(std::string(e.what()).find("AngleDetector: search region is empty"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_THROW(ah::preprocess(cv::Mat(64, 64, CV_8UC1, cv::Scalar(0)), 1.0, buf), cv::Exception);
    EXPECT_THROW(ah::preprocess(cv::Mat(64, 64, CV_16UC3, cv::Scalar::all(0)), 1.0, buf), cv::Exception);
    EXPECT_THROW(ah::preprocess(cv::Mat(64, 64, CV_8UC4, cv::Scalar::all(0)), 1.0, buf), cv::Exception);
}

// ----------------------------------------------------------------- postprocess

// Candidates written in network pixels; converted to the network's fractions.
struct Cands {
    // K is the number of classes and A the number of angle features per candidate. scores and
    // angles are flat arrays of n * K and n * A values.
    int K = 0, A = 0;
    std::vector<float> boxes, scores, angles;

    Cands(int k, int a) : K(k), A(a) {}
    // The corners x1, y1, x2, y2 are divided by 256 into the fractions postprocess reads. Missing
    // scores and features are padded with zeros and extra ones are cut, so each candidate adds
    // exactly K and A values. It returns *this so that calls can be chained.
    Cands& add(std::array<float, 4> px, std::vector<float> s, std::vector<float> f = {}) {
        for (float v : px) boxes.push_back(v / 256.0f);
        s.resize(K, 0.0f);
        scores.insert(scores.end(), s.begin(), s.end());
        f.resize(A, 0.0f);
        angles.insert(angles.end(), f.begin(), f.end());
        return *this;
    }
    // Four box values per candidate.
    int n() const { return int(boxes.size() / 4); }
    orvel::yolo::AngleDetection run(const ah::Letterbox& lb = {}) const {
        return ah::postprocess(boxes.data(), scores.data(), angles.data(), n(), K, A, lb);
    }
};

// Six angle features: the sine and cosine of twice the rect angle, two filler values, then the
// sine and cosine of four times the square angle. A rect angle is recovered by halving atan2 and a
// square angle by quartering it, which is how the test with features(-0.5, 0.15) gets 0.15 back as
// a square.
std::vector<float> features(double rectTheta, double squareTheta) {
    return {float(std::sin(2 * rectTheta)), float(std::cos(2 * rectTheta)), 0.7f, -0.3f,
            float(std::sin(4 * squareTheta)), float(std::cos(4 * squareTheta))};
}

// The angle the vote gives when candidates with these rect angles and weights contribute.
double votedRectAngle(std::vector<std::pair<double, float>> votes) {
    // Mirrors the vote. Each candidate's sine and cosine are rounded to float as features stores
    // them and weighted by its score. The sums are averaged by the total weight, and atan2 is
    // halved. One voter at 0.2 gives back 0.2 up to float rounding.
    double s = 0, c = 0, w = 0;
    for (auto [theta, weight] : votes) {
        s += float(std::sin(2 * theta)) * weight;
        c += float(std::cos(2 * theta)) * weight;
        w += weight;
    }
    return std::atan2(float(s / w), float(c / w)) * 0.5;
}

// Candidate 0 (0.9, class 0) is always the best. Candidate 1 votes only with an IoU of at least
// 0.5 against it and a score of at least 0.05, and then its angle 0.6 pulls the result away from
// 0.2. In "iou 0.48", the overlap is 31 * 32 = 992 over a union of 2048, about 0.484.
TEST(AngleHeadPostprocess, VotingNeedsIouOfHalfAndAScoreOf005) {
    // d is 64 x 32 px; an overlap of 32 x 32 is IoU exactly 0.5 in single precision
    // (in double, the 1e-9 in the union would make it 0.4999999998 and drop the vote).
    const std::array<float, 4> d{64, 64, 128, 96};
    const struct {
        const char* name;
        std::array<float, 4> box;
        float score;
        bool votes;
    } cases[] = {
        {"iou exactly 0.5", {64, 64, 96, 96}, 0.6f, true},
        {"iou 0.48", {64, 64, 95, 96}, 0.6f, false},
        {"full overlap, score 0.04", {64, 64, 128, 96}, 0.04f, false},
        {"full overlap, score 0.05", {64, 64, 128, 96}, 0.05f, true},
        {"disjoint", {0, 0, 10, 10}, 0.6f, false},
    };
    for (const auto& c : cases) {
        Cands cands(2, 6);
        // Candidate 1's class-0 score is its vote weight. The detection's score stays 0.9 from
        // candidate 0 in every case.
        cands.add(d, {0.9f, 0.1f}, features(0.2, 0)).add(c.box, {c.score, 0.0f}, features(0.6, 0));
        const auto det = cands.run();
        const double want = c.votes ? votedRectAngle({{0.2, 0.9f}, {0.6, c.score}}) : votedRectAngle({{0.2, 0.9f}});
        EXPECT_NEAR(det.angle, want, 1e-6) << c.name;
        EXPECT_TRUE(det.isRect) << c.name;
        EXPECT_FLOAT_EQ(det.score, 0.9f) << c.name;
    }
}

// Each case has one candidate with rect angle -0.5 and square angle 0.15. The class with the
// highest score decides between rect (class 0) and square (classes 1 and 2 here), and a tie goes
// to class 0. With fewer than six features the angle is 0, even for a square, whose features are
// the fifth and sixth.
TEST(AngleHeadPostprocess, ClassAngleAndTies) {
    const std::array<float, 4> box{10, 20, 50, 40};
    const struct {
        const char* name;
        int K, A;
        std::vector<float> bestScores;
        bool isRect;
        double angle;
    } cases[] = {
        {"square uses 4 theta", 2, 6, {0.2f, 0.7f}, false, 0.15},
        {"score tie picks class 0", 2, 6, {0.7f, 0.7f}, true, -0.5},
        {"one class is rect", 1, 6, {0.7f}, true, -0.5},
        {"three classes, class 2 is square", 3, 6, {0.1f, 0.2f, 0.3f}, false, 0.15},
        {"A = 5 gives no angle", 2, 5, {0.7f, 0.1f}, true, 0.0},
        {"A = 4 gives no angle", 2, 4, {0.2f, 0.7f}, false, 0.0},
        {"A = 0 gives no angle", 2, 0, {0.7f, 0.1f}, true, 0.0},
    };
    for (const auto& c : cases) {
        Cands cands(c.K, c.A);
        cands.add(box, c.bestScores, features(-0.5, 0.15));
        const auto det = cands.run();
        EXPECT_EQ(det.isRect, c.isRect) << c.name;
        EXPECT_NEAR(det.angle, c.angle, 1e-6) << c.name;
    }
}

TEST(AngleHeadPostprocess, BestCandidateAndItsOwnBox) {
    // Equal best scores: the lower index wins, and its own box is the answer.
    Cands cands(2, 6);
    // Candidates 1 and 2 tie at 0.8 in different classes, and the lower index wins, so the result
    // is rect. The box is candidate 1's own, not a blend. Candidate 2 is shifted 2 px down, which
    // gives an IoU of 30 / 34 rows, about 0.88, so it still votes.
    cands.add({0, 0, 32, 32}, {0.1f, 0.3f}, features(0.1, 0.1))
        .add({64, 128, 192, 160}, {0.8f, 0.2f}, features(0.3, 0))
        .add({64, 130, 192, 162}, {0.2f, 0.8f}, features(0.3, 0));
    // The same letterbox as the "400 x 200 region" case, with the search region placed at (100,
    // 50) in the frame.
    ah::Letterbox lb;
    lb.scale = 0.64;
    lb.padX = 0;
    lb.padY = 64;
    lb.originX = 100;
    lb.originY = 50;
    const auto det = cands.run(lb);
    EXPECT_FLOAT_EQ(det.score, 0.8f);
    EXPECT_TRUE(det.isRect);
    // Corners in single precision: (256 * fraction - pad) / scale + origin.
    EXPECT_EQ(det.x1, double((64.0f - 0.0f) / 0.64f + 100.0f));
    EXPECT_EQ(det.y1, double((128.0f - 64.0f) / 0.64f + 50.0f));
    EXPECT_EQ(det.x2, double((192.0f - 0.0f) / 0.64f + 100.0f));
    EXPECT_EQ(det.y2, double((160.0f - 64.0f) / 0.64f + 50.0f));
    // Candidate 2 overlaps enough to vote with the same angle.
    EXPECT_NEAR(det.angle, 0.3, 1e-6);
}

TEST(AngleHeadPostprocess, WeakBestOrNoCandidatesGiveDefaults) {
    Cands weak(2, 6);
    // The best score of 0.03 is below the vote threshold of 0.05, so the best candidate's score is
    // reported but even it does not vote.
    weak.add({10, 10, 40, 40}, {0.03f, 0.01f}, features(0.4, 0.1));
    const auto w = weak.run();
    EXPECT_FLOAT_EQ(w.score, 0.03f);
    EXPECT_EQ(w.angle, 0.0);  // nothing voted: atan2(0, 0) * 0.5

    Cands none(2, 6);
    // Two empty inputs: three candidates with no classes, and no candidates with two classes. Both
    // must give an all-zero rect detection.
    for (int k : {0, 2}) {
        const auto det = ah::postprocess(none.boxes.data(), none.scores.data(), none.angles.data(), k == 0 ? 3 : 0,
                                         k, 6, ah::Letterbox{});
        EXPECT_EQ(det.score, 0.0f);
        EXPECT_TRUE(det.isRect);
        EXPECT_EQ(det.angle, 0.0);
        EXPECT_EQ(det.x1, 0.0);
        EXPECT_EQ(det.y1, 0.0);
        EXPECT_EQ(det.x2, 0.0);
        EXPECT_EQ(det.y2, 0.0);
    }
}

}  // namespace
