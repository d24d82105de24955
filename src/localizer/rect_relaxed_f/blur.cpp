#include "localizer/rect_relaxed_f/detail/blur.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ORVEL_OWN_BLUR 1
#endif

namespace orvel::localizer::rect_relaxed_f::detail {

namespace {

// The kernel size cv::GaussianBlur picks for a float image.
int kernelSize(double sigma) { return cvRound(sigma * 4 * 2 + 1) | 1; }

#if ORVEL_OWN_BLUR

// OpenCV runs its float blur with AVX2 and FMA where the processor has them,
// as two passes whose every value is a chain of fused multiply-adds in a
// fixed order:
//   rows:    taps 0 .. n-1 from the left, starting from the first product;
//   columns: the centre product, then the pairs of rows 1 .. n/2 away, each
//            pair summed before its multiply-add.
// The passes below compute the very same chains, several vectors at once
// (OpenCV's own runs one chain at a time and waits on each step).

bool processorRunsOwnBlur() {
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return runs;
}

__attribute__((target("avx2,fma"))) void rowPass(const float* line, const float* kernel, int n, float* out,
                                                 int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256 f = _mm256_set1_ps(kernel[0]);
        __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(line + x), f);
        __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(line + x + 8), f);
        __m256 s2 = _mm256_mul_ps(_mm256_loadu_ps(line + x + 16), f);
        __m256 s3 = _mm256_mul_ps(_mm256_loadu_ps(line + x + 24), f);
        for (int k = 1; k < n; ++k) {
            f = _mm256_set1_ps(kernel[k]);
            const float* p = line + x + k;
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), f, s0);
            s1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8), f, s1);
            s2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 16), f, s2);
            s3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 24), f, s3);
        }
        _mm256_storeu_ps(out + x, s0);
        _mm256_storeu_ps(out + x + 8, s1);
        _mm256_storeu_ps(out + x + 16, s2);
        _mm256_storeu_ps(out + x + 24, s3);
    }
    for (; x + 8 <= width; x += 8) {
        __m256 s = _mm256_mul_ps(_mm256_loadu_ps(line + x), _mm256_set1_ps(kernel[0]));
        for (int k = 1; k < n; ++k) s = _mm256_fmadd_ps(_mm256_loadu_ps(line + x + k), _mm256_set1_ps(kernel[k]), s);
        _mm256_storeu_ps(out + x, s);
    }
    for (; x < width; ++x) {
        float s = line[x] * kernel[0];
        for (int k = 1; k < n; ++k) s = std::fma(line[x + k], kernel[k], s);
        out[x] = s;
    }
}

// `centre` is the row-pass output of the output row, `stride` apart from the
// rows above and below; `half` holds the kernel from its centre on.
__attribute__((target("avx2,fma"))) void columnPass(const float* centre, size_t stride, const float* half, int a,
                                                    float* out, int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256 f = _mm256_set1_ps(half[0]);
        __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(centre + x), f);
        __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(centre + x + 8), f);
        __m256 s2 = _mm256_mul_ps(_mm256_loadu_ps(centre + x + 16), f);
        __m256 s3 = _mm256_mul_ps(_mm256_loadu_ps(centre + x + 24), f);
        for (int k = 1; k <= a; ++k) {
            f = _mm256_set1_ps(half[k]);
            const float* below = centre + static_cast<size_t>(k) * stride + x;
            const float* above = centre - static_cast<size_t>(k) * stride + x;
            s0 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below), _mm256_loadu_ps(above)), f, s0);
            s1 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below + 8), _mm256_loadu_ps(above + 8)), f, s1);
            s2 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below + 16), _mm256_loadu_ps(above + 16)), f, s2);
            s3 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below + 24), _mm256_loadu_ps(above + 24)), f, s3);
        }
        _mm256_storeu_ps(out + x, s0);
        _mm256_storeu_ps(out + x + 8, s1);
        _mm256_storeu_ps(out + x + 16, s2);
        _mm256_storeu_ps(out + x + 24, s3);
    }
    for (; x + 8 <= width; x += 8) {
        __m256 s = _mm256_mul_ps(_mm256_loadu_ps(centre + x), _mm256_set1_ps(half[0]));
        for (int k = 1; k <= a; ++k) {
            const float* below = centre + static_cast<size_t>(k) * stride + x;
            const float* above = centre - static_cast<size_t>(k) * stride + x;
            s = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below), _mm256_loadu_ps(above)),
                                _mm256_set1_ps(half[k]), s);
        }
        _mm256_storeu_ps(out + x, s);
    }
    for (; x < width; ++x) {
        float s = centre[x] * half[0];
        for (int k = 1; k <= a; ++k)
            s = std::fma(centre[x + static_cast<size_t>(k) * stride] + centre[x - static_cast<size_t>(k) * stride],
                         half[k], s);
        out[x] = s;
    }
}

// The column chain of one pixel: `centre` is its row-pass value, `stride`
// apart from the rows above and below.
__attribute__((target("avx2,fma"))) float columnChain(const float* centre, size_t stride, const float* half,
                                                      int a) {
    float s = centre[0] * half[0];
    for (int k = 1; k <= a; ++k)
        s = std::fma(centre[static_cast<size_t>(k) * stride] + centre[-static_cast<std::ptrdiff_t>(k * stride)],
                     half[k], s);
    return s;
}

// Fills `line` with image row y from column `first` on, the edges repeated.
void sourceLine(const cv::Mat& image, int y, int first, std::vector<float>& line) {
    const float* src = image.ptr<float>(std::clamp(y, 0, image.rows - 1));
    const int last = first + static_cast<int>(line.size());  // one past
    const int copyFrom = std::clamp(first, 0, image.cols), copyTo = std::clamp(last, 0, image.cols);
    size_t j = 0;
    for (; j < line.size() && first + static_cast<int>(j) < copyFrom; ++j) line[j] = src[0];
    if (copyTo > copyFrom) {
        std::memcpy(line.data() + j, src + copyFrom, static_cast<size_t>(copyTo - copyFrom) * sizeof(float));
        j += static_cast<size_t>(copyTo - copyFrom);
    }
    for (; j < line.size(); ++j) line[j] = src[image.cols - 1];
}

#endif  // ORVEL_OWN_BLUR

// OpenCV blurs an image of one row or one column along that axis alone;
// our filter always blurs along both, so it leaves such images to OpenCV.
[[maybe_unused]] bool imageOurFilterTakes(const cv::Mat& image, const cv::Mat& out) {
    return image.type() == CV_32F && out.type() == CV_32F && out.size() == image.size() && image.rows > 1 &&
           image.cols > 1;
}

// The Gaussian kernel cv::GaussianBlur uses for a float image; empty when
// it is not symmetric (OpenCV would filter it another way) or too small.
cv::Mat symmetricKernel(double sigma) {
    if (!(sigma > 0.0) || !(sigma <= 1000.0)) return {};
    const int n = kernelSize(sigma);
    if (n < 3) return {};
    cv::Mat k = cv::getGaussianKernel(n, sigma, CV_32F);
    const float* kernel = k.ptr<float>();
    for (int i = 0; i < n / 2; ++i)
        if (kernel[i] != kernel[n - 1 - i]) return {};
    return k;
}

// Our filter against OpenCV's on a small fixed image (the check runs in the
// first read that blurs, so it must be quick): whole, at each edge, a kernel
// wider than the image, and areas whose widths leave every kind of remainder
// to the vector loops and the single-pixel chains.
bool ownBlurMatchesOpenCv() {
    cv::Mat image(48, 56, CV_32F);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<float>(y, x) = static_cast<float>((y * 131 + x * 71 + (x * y) % 13) % 256);
    struct Case {
        double sigma;
        cv::Rect area;
    };
    const Case cases[] = {
        {3.0, {0, 0, 56, 48}}, {5.3, {1, 30, 45, 18}}, {9.7, {40, 2, 16, 13}}, {4.1, {20, 0, 7, 48}}};
    for (const Case& c : cases) {
        cv::Mat expected = cv::Mat::zeros(image.size(), CV_32F), own = cv::Mat::zeros(image.size(), CV_32F);
        cv::Mat target = expected(c.area);
        cv::GaussianBlur(image(c.area), target, cv::Size(0, 0), c.sigma, c.sigma, cv::BORDER_REPLICATE);
        if (!ownGaussianBlurArea(image, c.area, c.sigma, own)) return false;
        if (std::memcmp(expected.data, own.data, expected.total() * expected.elemSize()) != 0) return false;
    }
    return true;
}

}  // namespace

bool ownGaussianBlurArea(const cv::Mat& image, cv::Rect area, double sigma, cv::Mat& out) {
#if ORVEL_OWN_BLUR
    if (!processorRunsOwnBlur() || !imageOurFilterTakes(image, out)) return false;
    if (area.width <= 0 || area.height <= 0 || (area & cv::Rect(0, 0, image.cols, image.rows)) != area)
        return false;
    const cv::Mat k = symmetricKernel(sigma);
    if (k.empty()) return false;
    const float* kernel = k.ptr<float>();
    const int n = k.rows, a = n / 2;
    const int width = area.width, height = area.height;
    const size_t stride = static_cast<size_t>(width);
    // The row pass over the area's columns for every row the column pass
    // reaches; rows and columns past the image's edges repeat its edge.
    std::vector<float> line(static_cast<size_t>(width) + 2 * static_cast<size_t>(a));
    std::vector<float> rows(static_cast<size_t>(height + 2 * a) * stride);
    for (int i = 0; i < height + 2 * a; ++i) {
        sourceLine(image, area.y - a + i, area.x - a, line);
        rowPass(line.data(), kernel, n, rows.data() + static_cast<size_t>(i) * stride, width);
    }
    for (int r = 0; r < height; ++r)
        columnPass(rows.data() + static_cast<size_t>(r + a) * stride, stride, kernel + a, a,
                   out.ptr<float>(area.y + r) + area.x, width);
    return true;
#else
    (void)image, (void)area, (void)sigma, (void)out;
    return false;
#endif
}

bool ownGaussianBlurPixels(const cv::Mat& image, const std::vector<cv::Point>& pixels, double sigma,
                           cv::Mat& out) {
#if ORVEL_OWN_BLUR
    if (!processorRunsOwnBlur() || !imageOurFilterTakes(image, out)) return false;
    const cv::Rect whole(0, 0, image.cols, image.rows);
    for (const cv::Point& p : pixels)
        if (!whole.contains(p)) return false;
    const cv::Mat k = symmetricKernel(sigma);
    if (k.empty()) return false;
    if (pixels.empty()) return true;
    const float* kernel = k.ptr<float>();
    const int n = k.rows, a = n / 2;
    int x0 = image.cols, x1 = -1, y0 = image.rows, y1 = -1;
    for (const cv::Point& p : pixels) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    // Columns wanted in each pixel row, then in each row the column pass
    // reaches (a rotated lattice wants few columns near its ends).
    const int pixelRows = y1 - y0 + 1;
    std::vector<int> wantLo(static_cast<size_t>(pixelRows), x1 + 1), wantHi(static_cast<size_t>(pixelRows), x0 - 1);
    for (const cv::Point& p : pixels) {
        const size_t r = static_cast<size_t>(p.y - y0);
        wantLo[r] = std::min(wantLo[r], p.x);
        wantHi[r] = std::max(wantHi[r], p.x);
    }
    const size_t stride = static_cast<size_t>(x1 - x0 + 1);
    const int passRows = pixelRows + 2 * a;  // row i is image row y0 - a + i
    std::vector<float> rows(static_cast<size_t>(passRows) * stride);
    std::vector<float> line;
    for (int i = 0; i < passRows; ++i) {
        const int y = y0 - a + i;
        int lo = x1 + 1, hi = x0 - 1;
        for (int r = std::max(y - a, y0); r <= std::min(y + a, y1); ++r) {
            lo = std::min(lo, wantLo[static_cast<size_t>(r - y0)]);
            hi = std::max(hi, wantHi[static_cast<size_t>(r - y0)]);
        }
        if (lo > hi) continue;
        line.resize(static_cast<size_t>(hi - lo + 1) + 2 * static_cast<size_t>(a));
        sourceLine(image, y, lo - a, line);
        rowPass(line.data(), kernel, n, rows.data() + static_cast<size_t>(i) * stride + (lo - x0), hi - lo + 1);
    }
    for (const cv::Point& p : pixels)
        out.at<float>(p.y, p.x) = columnChain(
            rows.data() + static_cast<size_t>(p.y - y0 + a) * stride + static_cast<size_t>(p.x - x0), stride,
            kernel + a, a);
    return true;
#else
    (void)image, (void)pixels, (void)sigma, (void)out;
    return false;
#endif
}

bool ownGaussianBlurInUse() {
    static const bool inUse = ownBlurMatchesOpenCv();
    return inUse;
}

void gaussianBlurArea(const cv::Mat& image, cv::Rect area, double sigma, cv::Mat& out) {
    if (ownGaussianBlurInUse() && ownGaussianBlurArea(image, area, sigma, out)) return;
    cv::Mat target = out(area);
    cv::GaussianBlur(image(area), target, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
}

}  // namespace orvel::localizer::rect_relaxed_f::detail
