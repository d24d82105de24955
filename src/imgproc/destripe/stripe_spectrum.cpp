#include "imgproc/destripe/stripe_spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace orvel::imgproc {
namespace {

constexpr const char* kSourceFile = "src/imgproc/destripe";

void checkFormat(const cv::Mat& img, const char* func) {
    if (!(img.depth() == CV_8U && (img.channels() == 1 || img.channels() == 3))) {
        cv::error(cv::Error::StsAssert, "img.depth() == CV_8U && (img.channels() == 1 || img.channels() == 3)",
                  func, kSourceFile, __LINE__);
    }
}

// Four times the gray level of one pixel: B + 2G + R, or 4v for one channel.
inline std::uint16_t sample4(const uchar* row, int x, int channels) {
    if (channels == 3) {
        const uchar* p = row + 3 * x;
        return static_cast<std::uint16_t>(p[0] + 2 * p[1] + p[2]);
    }
    return static_cast<std::uint16_t>(4 * row[x]);
}

// Largest sample value: B + 2G + R, or 4v, of 255s.
constexpr int kMaxSample = 4 * 255;

// Mean of the middle half of a set of samples (ranks w .. n-w-1 of the sorted
// samples, w = n/4) in gray levels: the lowest and highest quarters drop out.
// The samples are small integers, so a histogram finds the same ranks, and
// the same sum, as partial selections would, at a fraction of their cost on
// every row of every frame.
class MiddleHalf {
public:
    MiddleHalf() : hist_(kMaxSample + 1, 0) {}

    void add(std::uint16_t v) {
        ++hist_[v];
        ++n_;
        lo_ = std::min<int>(lo_, v);
        hi_ = std::max<int>(hi_, v);
    }

    // The mean of the samples added since the last call; clears them.
    float takeMean() {
        if (n_ == 0) return 0.0f;
        const std::uint64_t w = n_ / 4;
        const std::uint64_t first = w, last = n_ - w - 1;  // inclusive ranks
        std::uint64_t rank = 0, sum = 0;
        for (int v = lo_; v <= hi_ && rank <= last; ++v) {
            const std::uint64_t c = hist_[v];
            if (c == 0) continue;
            const std::uint64_t b = std::max(rank, first), e = std::min(rank + c - 1, last);
            if (e >= b) sum += (e - b + 1) * static_cast<std::uint64_t>(v);
            rank += c;
        }
        const float mean = static_cast<float>(static_cast<double>(sum) / (static_cast<double>(n_ - 2 * w) * 4.0));
        std::fill(hist_.begin() + lo_, hist_.begin() + hi_ + 1, 0u);
        n_ = 0;
        lo_ = kMaxSample;
        hi_ = 0;
        return mean;
    }

private:
    std::vector<std::uint32_t> hist_;
    std::uint64_t n_ = 0;
    int lo_ = kMaxSample;
    int hi_ = 0;
};

}  // namespace

void rowProfile(const cv::Mat& img, int step, std::vector<float>& out) {
    checkFormat(img, "rowProfile");
    out.assign(static_cast<std::size_t>(img.rows), 0.0f);
    const int s = step < 2 ? 1 : step;
    const int x0 = s / 2;
    if (x0 >= img.cols) return;
    const int channels = img.channels();
    MiddleHalf middle;
    for (int y = 0; y < img.rows; ++y) {
        const uchar* row = img.ptr<uchar>(y);
        for (int x = x0; x < img.cols; x += s) middle.add(sample4(row, x, channels));
        out[static_cast<std::size_t>(y)] = middle.takeMean();
    }
}

void colProfile(const cv::Mat& img, int step, std::vector<float>& out) {
    checkFormat(img, "colProfile");
    out.assign(static_cast<std::size_t>(img.cols), 0.0f);
    const int s = step < 2 ? 1 : step;
    const int y0 = s / 2;
    if (y0 >= img.rows) return;
    const int channels = img.channels();
    const int h = (img.rows - y0 + s - 1) / s;
    // Gather the sampled rows once, column-major, so each column's samples
    // are read contiguously.
    std::vector<std::uint16_t> grid(static_cast<std::size_t>(h) * img.cols);
    for (int k = 0; k < h; ++k) {
        const uchar* row = img.ptr<uchar>(y0 + k * s);
        for (int x = 0; x < img.cols; ++x) {
            grid[static_cast<std::size_t>(x) * h + k] = sample4(row, x, channels);
        }
    }
    MiddleHalf middle;
    for (int x = 0; x < img.cols; ++x) {
        const std::uint16_t* col = grid.data() + static_cast<std::size_t>(x) * h;
        for (int k = 0; k < h; ++k) middle.add(col[k]);
        out[static_cast<std::size_t>(x)] = middle.takeMean();
    }
}

void profileDeviation(const std::vector<float>& profile, double sigma, std::vector<float>& out) {
    const std::size_t n = profile.size();
    out.assign(n, 0.0f);
    if (n == 0) return;
    // OpenCV cannot size a kernel from a sigma of 0 or less. Shrinking sigma
    // toward 0 makes the smoothed copy equal the profile, so no smoothing
    // means no deviation.
    if (!(sigma > 0.0)) return;
    const cv::Mat src(static_cast<int>(n), 1, CV_32F, const_cast<float*>(profile.data()));
    cv::Mat smooth;
    cv::GaussianBlur(src, smooth, cv::Size(1, 0), 0.0, sigma, cv::BORDER_REFLECT_101);
    const float* sm = smooth.ptr<float>();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = sm[i] > 1.0f ? profile[i] / sm[i] - 1.0f : 0.0f;
    }
}

StripeLine findRowLine(const std::vector<float>& deviation, const DestripeParams& params,
                       double nearPeriod) {
    const StripeLine none;
    if (deviation.size() < 64) return none;
    // The spectrum has a fixed length; a longer profile (a frame taller, or
    // for the column check wider, than 4096 pixels) is analysed over its
    // first 4096 samples rather than written past the buffer.
    const int n = static_cast<int>(std::min<std::size_t>(deviation.size(), kSpectrumLength));

    // Band of bins; periods that are not positive make the band empty.
    if (!(params.minPeriod > 0.0) || !(params.maxPeriod > 0.0)) return none;
    const double loD = std::ceil(kSpectrumLength / params.maxPeriod);
    const double hiD = std::min(kSpectrumLength / 2.0, std::floor(kSpectrumLength / params.minPeriod));
    if (!(hiD > loD) || loD > kSpectrumLength / 2.0) return none;
    const int lo = static_cast<int>(loD);
    const int hi = static_cast<int>(hiD);

    cv::Mat buf(1, kSpectrumLength, CV_32F, cv::Scalar(0));
    float* b = buf.ptr<float>();
    double weightSum = 0.0;
    const double twoPi = 2.0 * CV_PI;
    for (int i = 0; i < n; ++i) {
        const double h = 0.5 - 0.5 * std::cos(twoPi * i / (n - 1));
        weightSum += h;
        b[i] = static_cast<float>(deviation[static_cast<std::size_t>(i)] * h);
    }
    cv::Mat spectrum;
    cv::dft(buf, spectrum, cv::DFT_COMPLEX_OUTPUT | cv::DFT_ROWS);
    const cv::Vec2f* c = spectrum.ptr<cv::Vec2f>();

    std::vector<float> mag(static_cast<std::size_t>(hi - lo + 1));
    for (int k = lo; k <= hi; ++k) {
        const float re = c[k][0], im = c[k][1];
        mag[static_cast<std::size_t>(k - lo)] = std::sqrt(re * re + im * im);
    }
    auto at = [&](int k) { return mag[static_cast<std::size_t>(k - lo)]; };

    int bin = -1;
    if (nearPeriod > 0.0) {
        const double w = params.periodWindow;
        const double aD = std::max<double>(lo, std::ceil(kSpectrumLength / ((1.0 + w) * nearPeriod)));
        double bD = hi;
        const double den = (1.0 - w) * nearPeriod;
        if (den > 0.0) bD = std::min<double>(hi, std::floor(kSpectrumLength / den));
        if (!(bD >= aD)) return none;
        const int a = static_cast<int>(aD), bb = static_cast<int>(bD);
        bin = a;
        for (int k = a + 1; k <= bb; ++k) {
            if (at(k) > at(bin)) bin = k;
        }
    } else {
        if (hi - 1 <= lo) return none;
        for (int k = lo + 1; k <= hi - 1; ++k) {
            if (at(k) >= at(k - 1) && at(k) >= at(k + 1) && (bin < 0 || at(k) > at(bin))) bin = k;
        }
        if (bin < 0) return none;
    }

    std::vector<float> sorted = mag;
    const std::size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
    const double median = sorted[mid];

    StripeLine line;
    line.period = static_cast<double>(kSpectrumLength) / bin;
    line.snr = at(bin) / (median + 1e-12);
    line.amp = 2.0 * at(bin) / weightSum;
    return line;
}

}  // namespace orvel::imgproc
