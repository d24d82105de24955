/*
 * Decides whether a frame shows an item, or is empty, overexposed or underexposed. The frame's
 * largest dark region bounds the area measured. When that region is nearly the whole frame, a
 * bright-rimmed circle found at quarter scale can narrow it to a disc. The measured area is
 * downsampled to grid x grid, and the 90th percentile of per-tile standard deviations is compared
 * with min_std_p90; a failing frame is classified by its mean brightness. usable sanitises
 * parameters wherever they enter, and presenceParamsFrom reads them from the configuration. The
 * only shared state is the process-wide flags that limit each warning to one line.
 */
#include "pipeline/presence.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "pipeline/config_value.h"

namespace orvel::pipeline {

namespace {

// Writes a warning about an unusable setting the first time it is met; the gate
// runs on every frame and one line is enough to find the bad setting.
void warnOnce(std::atomic<bool>& logged, const char* text) {
    // exchange returns the old value, so only the first caller on any thread prints.
    if (!logged.exchange(true)) {
        std::fprintf(stderr, "[pipeline] presence: %s\n", text);
        std::fflush(stderr);
    }
}

// Replaces the values that would divide by zero (no tiles) or make OpenCV's
// circle search assert with their defaults.
PresenceParams usable(PresenceParams p) {
    // Static, so each warning appears once per process, whichever path passed the bad value.
    static std::atomic<bool> gridLogged{false}, tileLogged{false}, tileGridLogged{false},
        param2Logged{false};
    // The warning texts name the replacement values literally, so they must be kept in step with
    // the PresenceParams defaults.
    const PresenceParams d;
    if (p.grid <= 0) {
        warnOnce(gridLogged, "presence_grid must be positive, using 192");
        p.grid = d.grid;
    }
    if (p.tile <= 0) {
        warnOnce(tileLogged, "presence_tile must be positive, using 24");
        p.tile = d.tile;
    }
    // Both are reset, so tile <= grid always holds afterwards; tile 200 with grid 100 becomes 24
    // and 192.
    if (p.tile > p.grid) {
        warnOnce(tileGridLogged, "presence_tile larger than presence_grid, using 24 and 192");
        p.tile = d.tile;
        p.grid = d.grid;
    }
    // Written as !(x > 0) so NaN is replaced as well as zero and negative values.
    if (!(p.circle_param2 > 0.0f)) {
        warnOnce(param2Logged, "presence_circle_param2 must be positive, using 35");
        p.circle_param2 = d.circle_param2;
    }
    return p;
}

// Linear-interpolated 90th percentile; 0 for no values.
double percentile90(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // With 11 values t is 9 and values[9] is returned. With 10 values t is 8.1, giving 0.9 *
    // values[8] + 0.1 * values[9].
    const double t = 0.9 * double(values.size() - 1);
    const auto lo = std::size_t(std::floor(t));
    const auto hi = std::size_t(std::ceil(t));
    if (lo == hi) return values[lo];
    const double f = t - double(lo);
    return values[lo] * (1.0 - f) + values[hi] * f;
}

double stdDev(const cv::Mat& image, const cv::Mat& mask) {
    cv::Scalar mean, dev;
    cv::meanStdDev(image, mean, dev, mask);
    // Only the first channel is used; the callers pass single-channel float images.
    return dev[0];
}

// Standard deviations of smallF over the selected pixels of every tile in which
// they cover at least `cover` of the tile; tiles row by row.
std::vector<double> tileStdDevs(const cv::Mat& smallF, const cv::Mat& select, int grid, int tile,
                                float cover, bool zeroBelowTwo) {
    std::vector<double> out;
    // Only whole tiles are measured: grid 192 with tile 24 gives 8 x 8 = 64 tiles, and with grid
    // 200 the last 8 rows and columns are ignored.
    const int n = grid / tile;
    const double area = double(tile) * double(tile);
    for (int ty = 0; ty < n; ++ty) {
        for (int tx = 0; tx < n; ++tx) {
            const cv::Rect r(tile * tx, tile * ty, tile, tile);
            const cv::Mat m = select(r);
            const int count = cv::countNonZero(m);
            // Tiles under the cover fraction are left out entirely, so they neither lower the
            // percentile nor count in res.tiles.
            if (double(count) / area < double(cover)) continue;
            // With zeroBelowTwo set, a tile with only one selected pixel reports 0 instead of a
            // deviation from a single sample.
            out.push_back(zeroBelowTwo && count < 2 ? 0.0 : stdDev(smallF(r), m));
        }
    }
    return out;
}

cv::Rect wholeOf(const cv::Mat& m) { return {0, 0, m.cols, m.rows}; }

}  // namespace

// Any value other than the three failure verdicts, unknown ones included, reads as "pass".
std::string presenceVerdictText(int32_t verdict) {
    switch (verdict) {
    case kPresenceEmpty: return "empty";
    case kPresenceOverexposed: return "overexposed";
    case kPresenceUnderexposed: return "underexposed";
    default: return "pass";
    }
}

PresenceParams presenceParamsFrom(const nlohmann::json& cfg) {
    PresenceParams p;
    p.white_level = readInt(cfg, "presence_white_level", p.white_level);
    p.grid = readInt(cfg, "presence_grid", p.grid);
    p.tile = readInt(cfg, "presence_tile", p.tile);
    p.min_std_p90 = float(readDouble(cfg, "presence_min_std_p90", p.min_std_p90));
    p.disc_mean_max = float(readDouble(cfg, "presence_disc_mean_max", p.disc_mean_max));
    p.disc_mean_min = float(readDouble(cfg, "presence_disc_mean_min", p.disc_mean_min));
    p.circle_enabled = readBool(cfg, "presence_circle_enabled", p.circle_enabled);
    p.circle_whole_frac = float(readDouble(cfg, "presence_circle_whole_frac", p.circle_whole_frac));
    p.circle_param2 = float(readDouble(cfg, "presence_circle_param2", p.circle_param2));
    p.ring_delta = float(readDouble(cfg, "presence_circle_ring_delta", p.ring_delta));
    p.ring_cons = float(readDouble(cfg, "presence_circle_ring_cons", p.ring_cons));
    p.inset_px = readInt(cfg, "presence_circle_inset_px", p.inset_px);
    p.tile_cover = float(readDouble(cfg, "presence_tile_cover", p.tile_cover));
    p.outside_max_p90 =
        float(readDouble(cfg, "presence_circle_outside_max_p90", p.outside_max_p90));
    return usable(p);
}

PresenceResult measurePresence(const cv::Mat& image, const PresenceParams& params) {
    PresenceResult res;
    // An empty image is reported as empty with every other field at its default.
    if (image.empty()) {
        res.verdict = kPresenceEmpty;
        return res;
    }
    // Sanitised again because callers may build PresenceParams without presenceParamsFrom.
    const PresenceParams p = usable(params);

    cv::Mat gray;
    // Multi-channel input is treated as BGR.
    if (image.channels() > 1)
        cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    else
        gray = image;

    res.aperture = findAperture(gray, p.white_level);
    // findAperture can return an empty rectangle; the whole frame is then measured and reported as
    // the aperture.
    cv::Mat work = res.aperture.area() >= 1 ? gray(res.aperture) : gray;
    if (work.empty()) {
        work = gray;
        res.aperture = wholeOf(gray);
    }

    cv::Mat small, smallF;
    // The area is squeezed to a square grid whatever its aspect ratio; INTER_AREA averages pixels
    // rather than sampling them.
    cv::resize(work, small, cv::Size(p.grid, p.grid), 0, 0, cv::INTER_AREA);
    small.convertTo(smallF, CV_32F);
    // All ones selects every grid pixel until a circle narrows the selection.
    cv::Mat mask(p.grid, p.grid, CV_8U, cv::Scalar(1));

    // A circular aperture is looked for only when no darker region bounds the
    // item: then the aperture box is the whole frame and the bright surround
    // would otherwise dilute the texture measure.
    const double frameArea = double(gray.cols) * double(gray.rows);
    // The aperture box must cover at least circle_whole_frac of the frame, and the frame must
    // survive quarter scaling.
    if (p.circle_enabled &&
        double(res.aperture.width) * double(res.aperture.height) >= p.circle_whole_frac * frameArea &&
        gray.cols / 4 > 0 && gray.rows / 4 > 0) {
        cv::Mat quarter;
        // The circle is searched in the whole frame at quarter scale, so its centre and radius are
        // multiplied by 4 below.
        cv::resize(gray, quarter, cv::Size(gray.cols / 4, gray.rows / 4), 0, 0, cv::INTER_AREA);
        const ApertureCircle c = findApertureCircle(quarter, p);
        if (c.r > 0.0f) {
            // Radius in full-resolution pixels, shrunk by the inset; a quarter-scale radius of 60
            // with inset 10 gives 230.
            const float R = 4.0f * c.r - float(p.inset_px);
            if (R > 0.0f) {
                // The disc is drawn in frame coordinates, then cropped to the aperture and resized
                // to the grid. Thresholding at 0.5 turns the interpolated edge back into a binary
                // mask.
                cv::Mat disc = cv::Mat::zeros(gray.size(), CV_32F);
                cv::circle(disc,
                           cv::Point(int(std::lround(4.0f * c.cx)), int(std::lround(4.0f * c.cy))),
                           int(std::lround(R)), cv::Scalar(1.0), cv::FILLED);
                cv::Mat cut;
                cv::resize(disc(res.aperture), cut, cv::Size(p.grid, p.grid), 0, 0,
                           cv::INTER_LINEAR);
                mask = cut >= 0.5f;
                res.circle_used = true;
            }
        }
    }

    // A circle that leaves as much texture outside as a real item gives inside
    // is not the aperture's edge: measure the whole aperture instead.
    if (res.circle_used) {
        // The outside is measured without zeroBelowTwo, so single-pixel tiles there report their
        // real deviation of 0.
        const cv::Mat outside = mask == 0;
        const double p90 = percentile90(
            tileStdDevs(smallF, outside, p.grid, p.tile, p.tile_cover, false));
        if (p90 >= double(p.outside_max_p90)) {
            // Falling back selects the whole aperture again and clears circle_used.
            mask.setTo(cv::Scalar(1));
            res.circle_used = false;
        }
    }

    // A one-pixel tile inside the mask contributes 0, so thin slivers at the disc edge cannot
    // raise the percentile.
    const std::vector<double> devs = tileStdDevs(smallF, mask, p.grid, p.tile, p.tile_cover, true);
    res.tiles = int32_t(devs.size());
    res.std_p90 = float(percentile90(devs));
    // The mean is taken over the mask, or over the whole grid when the mask selects nothing.
    res.disc_mean = float(cv::countNonZero(mask) > 0 ? cv::mean(smallF, mask)[0]
                                                     : cv::mean(smallF)[0]);

    // Texture is checked first, so a bright but textured frame passes. Overexposure is tested
    // before underexposure, and a frame within both limits is empty.
    if (res.std_p90 >= p.min_std_p90)
        res.verdict = kPresencePass;
    else if (res.disc_mean > p.disc_mean_max)
        res.verdict = kPresenceOverexposed;
    else if (p.disc_mean_min > res.disc_mean)
        res.verdict = kPresenceUnderexposed;
    else
        res.verdict = kPresenceEmpty;
    return res;
}

// Returns the full-resolution box of the largest dark component found at quarter scale, or the
// whole frame when there is none.
cv::Rect findAperture(const cv::Mat& gray, int white_level) {
    const cv::Rect whole = wholeOf(gray);
    // Frames under 8 pixels on a side are returned whole, so the quarter image has at least 2 x 2
    // pixels.
    if (gray.cols < 8 || gray.rows < 8) return whole;
    cv::Mat q;
    cv::resize(gray, q, cv::Size(gray.cols / 4, gray.rows / 4), 0, 0, cv::INTER_AREA);
    if (q.empty()) return whole;

    cv::Mat dark = q < white_level;
    // A 3 x 3 opening removes dark specks and thin lines before labelling; the constant border
    // keeps the frame edge from joining regions.
    cv::morphologyEx(dark, dark, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U), cv::Point(-1, -1), 1,
                     cv::BORDER_CONSTANT);
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(dark, labels, stats, centroids, 8, CV_32S);
    // Label 0 is the background, so fewer than two labels means no dark region.
    if (n < 2) return whole;

    // The search starts at label 1, and ties keep the lower label.
    int best = 1;
    for (int i = 2; i < n; ++i)
        if (stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA)) best = i;
    const cv::Rect box(stats.at<int>(best, cv::CC_STAT_LEFT), stats.at<int>(best, cv::CC_STAT_TOP),
                       stats.at<int>(best, cv::CC_STAT_WIDTH),
                       stats.at<int>(best, cv::CC_STAT_HEIGHT));
    // Components under 8 quarter pixels, 32 full pixels, on either side are ignored and the whole
    // frame is used.
    if (box.width < 8 || box.height < 8) return whole;
    const cv::Rect full(box.x * 4, box.y * 4, box.width * 4, box.height * 4);
    // Scaling back by 4 is clipped to the frame; an empty intersection returns an empty rectangle,
    // which measurePresence replaces.
    const cv::Rect cut = full & whole;
    return cut.empty() ? cv::Rect() : cut;
}

// Works on the quarter-scale frame. It returns a zero radius when no circle passes, which callers
// read as no circle.
ApertureCircle findApertureCircle(const cv::Mat& gray, const PresenceParams& params) {
    ApertureCircle found;
    if (gray.cols < 16 || gray.rows < 16) return found;
    const PresenceParams p = usable(params);

    cv::Mat blurred;
    cv::medianBlur(gray, blurred, 5);
    const int m = std::min(gray.rows, gray.cols);
    std::vector<cv::Vec3f> circles;
    // Circle centres must lie at least a quarter of the smaller side apart, and radii are bounded
    // by fractions of that side.
    cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, 1.0, m * 0.25, p.hough_param1,
                     p.circle_param2, int(m * p.min_radius_frac), int(m * p.max_radius_frac));

    auto sample = [&](double x, double y) {
        const int ix = std::clamp(int(std::lround(x)), 0, gray.cols - 1);
        const int iy = std::clamp(int(std::lround(y)), 0, gray.rows - 1);
        return int(gray.at<uchar>(iy, ix));
    };

    float best = 0.0f;
    // At most the first five circles reported are examined.
    const std::size_t count = std::min<std::size_t>(circles.size(), 5);
    for (std::size_t k = 0; k < count; ++k) {
        const float cx = circles[k][0], cy = circles[k][1], r = circles[k][2];
        // The aperture is brighter outside its edge than inside it all round.
        std::array<int, 64> d{};
        int brighter = 0;
        for (int i = 0; i < 64; ++i) {
            const double a = double(i) * 2.0 * CV_PI / 64.0;
            const double c = std::cos(a), s = std::sin(a);
            // Brightness at 1.15 r minus brightness at 0.85 r along 64 directions; positive where
            // the outside is brighter.
            d[i] = sample(cx + 1.15 * r * c, cy + 1.15 * r * s) -
                   sample(cx + 0.85 * r * c, cy + 0.85 * r * s);
            if (d[i] > 0) ++brighter;
        }
        // For example, a ring_cons of 0.8 needs at least 52 of the 64 directions brighter outside.
        if (float(brighter) / 64.0f < p.ring_cons) continue;
        std::sort(d.begin(), d.end());
        // The median of 64 values is the mean of the two middle ones after sorting.
        const float median = 0.5f * float(d[31] + d[32]);
        // best starts at 0, so a circle must have a positive median as well as reach ring_delta;
        // the highest median among the candidates wins.
        if (median >= p.ring_delta && median > best) {
            best = median;
            found = {cx, cy, r};
        }
    }
    return found;
}

}  // namespace orvel::pipeline
